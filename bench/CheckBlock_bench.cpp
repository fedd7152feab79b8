// The cost of one CheckBlock decision of a message that matches nothing, off line, against a whitelist of
// 10,000 lines: with empty rule tables and with 100,000 rules in each, beside a plain read of the whitelist
// and a decision without any whitelist file. And the cost of CheckMessage of a whole 20 KB message, the
// classifier judging it after it has learned 1,000 messages. Goal for the latter: at most 0.25 ms of CPU.
//
// Run: build-<dir>/bin/CheckBlock_bench (it makes its own user, settings and tables under $TMPDIR).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/VarnokEngineApi.h"
#include "platform/Loader.h"
#include "platform/Network.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/ShortString.h"
#include "platform/TableStore.h"
#include "shared/FirstStart.h"

namespace {

constexpr int kWhiteListLines = 10'000;
constexpr int kTypicalWhiteListLines = 200;
constexpr int kRulesPerTable = 100'000;
// The kinds that Block stores, in turn.
constexpr int kKinds[] = {1, 2, 4, 5, 6};

// A private user with first-start settings and two data directories: one with empty rule tables and one
// with kRulesPerTable rules in each; both hold the same whitelist.
class TBenchData {
public:
    TBenchData() {
        std::string pattern =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/varnok-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        FRoot = pattern;
        for (const char* folder : {"/home", "/registry", "/data", "/program", "/empty", "/full", "/nolist", "/trained"})
            std::filesystem::create_directories(FRoot + folder);
        setenv("HOME", (FRoot + "/home").c_str(), 1);
        setenv("VARNOK_REGISTRY_DIR", (FRoot + "/registry").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (FRoot + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (FRoot + "/data").c_str(), 1);
        setenv(platform::kConnectionStateVariable, "offline", 1);
        shared::SetUpSettingsAndTables(FRoot + "/program/");
        for (const std::string& dir : {EmptyDir(), FullDir()}) {
            shared::CreateFilterTables(dir);
            WriteWhiteList(dir + shared::kWhiteListFileName);
        }
        FillRules(FullDir());
        shared::CreateFilterTables(NoWhiteListDir());
        shared::CreateFilterTables(TrainedDir());
        // The classifier's cost is measured beside a whitelist of a size people keep; the cost of a huge one is
        // measured above.
        WriteWhiteList(TrainedDir() + shared::kWhiteListFileName, kTypicalWhiteListLines);
    }
    ~TBenchData() {
        std::error_code ignored;
        std::filesystem::remove_all(FRoot, ignored);
    }

    std::string EmptyDir() const { return FRoot + "/empty/"; }
    std::string FullDir() const { return FRoot + "/full/"; }
    std::string NoWhiteListDir() const { return FRoot + "/nolist/"; }
    std::string TrainedDir() const { return FRoot + "/trained/"; }

private:
    static void WriteWhiteList(const std::string& path, int lines = kWhiteListLines) {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < lines; ++i)
            out << (i % 2 ? "friend" + std::to_string(i) + "@company" + std::to_string(i % 97) + ".example"
                          : "trusted" + std::to_string(i) + ".example")
                << "\r\n";
    }

    static void FillRules(const std::string& dir) {
        platform::TDatabase db(dir);
        for (const char* table : {"blocklist", "unblocklist"}) {
            platform::TTransaction transaction(db);
            SQLite::Statement insert =
                db.Prepare(std::string("insert into ") + table +
                           " (Sender_Email, DomainName, Subject, BlockType) values (:S, :D, :J, :T)");
            for (int i = 0; i < kRulesPerTable; ++i) {
                int kind = kKinds[i % 5];
                std::string domain = "SPAM" + std::to_string(i % 1000) + ".EXAMPLE";
                insert.bind(":S", "SENDER" + std::to_string(i) + "@" + domain);
                // Rules folded from kinds 3 and 7 keep an empty domain.
                insert.bind(":D", i % 7 == 0 ? std::string() : domain);
                insert.bind(":J", "OFFER NUMBER " + std::to_string(i));
                insert.bind(":T", kind);
                insert.exec();
                insert.reset();
            }
            transaction.Commit();
        }
    }

    std::string FRoot;
};

TBenchData& Data() {
    static TBenchData data;
    return data;
}

// Loads the engine by file name with `dataDir` as its data directory and times CheckBlock of a message that
// no rule and no whitelist line matches.
void CheckBlockOf(benchmark::State& state, const std::string& dataDir) {
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", dataDir);
    auto library = platform::TLibrary::Load(platform::ExecutableDir() + kEngineFileName);
    TCheckBlockProc checkBlock = nullptr;
    if (library == nullptr || !library->Bind("CheckBlock", checkBlock)) {
        state.SkipWithError("the engine does not load");
        return;
    }
    platform::TShortString sender("nobody@nowhere.example"), from, domain("nowhere.example"),
        subject("Quarterly report"), recipient;
    for (auto _ : state) {
        int16_t result = checkBlock(sender.Data(), from.Data(), domain.Data(), subject.Data(), recipient.Data());
        if (result != 0) {
            state.SkipWithError("the message was not judged clean");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

void BM_CheckBlock_EmptyRuleTables(benchmark::State& state) { CheckBlockOf(state, Data().EmptyDir()); }
void BM_CheckBlock_100000RulesEach(benchmark::State& state) { CheckBlockOf(state, Data().FullDir()); }
// What the decision costs beside the whitelist: empty rule tables and no whitelist file.
void BM_CheckBlock_NoWhiteListFile(benchmark::State& state) { CheckBlockOf(state, Data().NoWhiteListDir()); }

// The yardstick: open, read whole and close the same whitelist file.
void BM_PlainReadOfTheWhiteList(benchmark::State& state) {
    const std::string path = Data().EmptyDir() + shared::kWhiteListFileName;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        fstat(fd, &info);
        auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(info.st_size));
        ssize_t n = read(fd, buffer.get(), static_cast<std::size_t>(info.st_size));
        close(fd);
        benchmark::DoNotOptimize(buffer.get());
        benchmark::DoNotOptimize(n);
    }
}

// A message of about `size` octets of words drawn from `words` of a vocabulary of 5,000 that start at `first`,
// the mix set by `seed`.
std::string MessageOf(std::size_t size, unsigned seed, unsigned first = 0, unsigned words = 5000) {
    std::string message = "From: sender" + std::to_string(seed % 50) + "@mail" + std::to_string(seed % 7) +
                          ".example\r\nTo: me@example.org\r\nSubject: Message " + std::to_string(seed) +
                          "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    unsigned state = seed * 2654435761u + 1;
    for (int word = 0; message.size() < size; ++word) {
        state = state * 1103515245u + 12345u;
        message += "word" + std::to_string(first + (state >> 8) % words) + (word % 10 == 9 ? "\r\n" : " ");
    }
    return message;
}

// CheckMessage of a 20 KB message after 500 junk and 500 good messages were learned, whose words overlap in
// part, as junk and good mail do.
void BM_CheckMessage_20KB_Trained(benchmark::State& state) {
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", Data().TrainedDir());
    auto library = platform::TLibrary::Load(platform::ExecutableDir() + kEngineFileName);
    TCheckMessageProc checkMessage = nullptr;
    TLearnMessageProc learnMessage = nullptr;
    if (library == nullptr || !library->Bind("CheckMessage", checkMessage) ||
        !library->Bind("LearnMessage", learnMessage)) {
        state.SkipWithError("the engine does not load");
        return;
    }
    static bool trained = false;
    for (unsigned i = 0; !trained && i < 1000; ++i) {
        const bool junk = i % 2 != 0;
        std::string message = MessageOf(20000, i, junk ? 0 : 2000, 3000);
        learnMessage(message.data(), static_cast<int32_t>(message.size()), junk);
    }
    trained = true;
    // Mail of the junk kind, which the classifier is sure of: judged, not learned.
    const std::string message = MessageOf(20000, 5001, 0, 2500);
    platform::TShortString sender("nobody@nowhere.example"), from, domain("nowhere.example"),
        subject("Quarterly report"), recipient;
    for (auto _ : state) {
        int32_t score = 0, reason = 0;
        int16_t result = checkMessage(sender.Data(), from.Data(), domain.Data(), subject.Data(), recipient.Data(),
                                      message.data(), static_cast<int32_t>(message.size()), &score, &reason);
        if (score < 0) {
            state.SkipWithError("the classifier did not judge");
            break;
        }
        benchmark::DoNotOptimize(result);
        state.counters["score"] = score;
    }
}

BENCHMARK(BM_PlainReadOfTheWhiteList);
BENCHMARK(BM_CheckMessage_20KB_Trained);
BENCHMARK(BM_CheckBlock_EmptyRuleTables);
BENCHMARK(BM_CheckBlock_100000RulesEach);
BENCHMARK(BM_CheckBlock_NoWhiteListFile);

}  // namespace

BENCHMARK_MAIN();
