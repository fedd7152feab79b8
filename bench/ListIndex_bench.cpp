// The cost of one varnok-listd check against its list in memory, a million listed senders, as the HTTP
// service asks it: the engine's three facts, a tenth of them listed. The table is read at random, so this is
// mostly the cost of the memory it reaches; it runs in one thread, as each serving thread asks it.
//
// Run: build/bin/ListIndex_bench

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "listd/ListIndex.h"

namespace {

constexpr int kEntries = 1'000'000;
// The facts asked about in turn: enough that they are not all in the processor's caches.
constexpr int kQuestions = 1 << 16;
constexpr double kListedShare = 0.1;

std::string Sender(int i) { return "SENDER" + std::to_string(i) + "@SPAM" + std::to_string(i % 1000) + ".EXAMPLE"; }

struct TQuestion {
    std::string Sender, Domain;
};

void BM_CheckOfAMillion(benchmark::State& state) {
    listd::TListIndex index(3);
    std::vector<listd::TEntryRecord> records(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        records[i].Key = listd::TEntryKey::Make(listd::kSender, Sender(i), "", "");
        records[i].State.Blocks = 3;
    }
    index.Reserve(kEntries);
    index.Apply(records);
    records.clear();

    std::mt19937 random(4711);
    std::vector<TQuestion> questions(kQuestions);
    for (TQuestion& question : questions) {
        question.Sender =
            std::uniform_real_distribution<>(0, 1)(random) < kListedShare
                ? Sender(static_cast<int>(random() % kEntries))
                : "MISS" + std::to_string(random()) + "@HAM" + std::to_string(random() % 1000) + ".EXAMPLE";
        question.Domain = question.Sender.substr(question.Sender.find('@') + 1);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const TQuestion& question = questions[next++ % kQuestions];
        benchmark::DoNotOptimize(index.Check(question.Sender, question.Domain, "CHEAP PILLS NOW"));
    }
}
BENCHMARK(BM_CheckOfAMillion);

}  // namespace

BENCHMARK_MAIN();
