// The real filter engine (libVarnokEngine.so, loaded as its callers load it) against real varnok-listd nodes
// on loopback, on each store: three users on three networks list a sender with Global Block, every node
// then answers junk; their Global Unblock delists it; the operator's virus mark; the engine's other answers.
//
// The three reporters are three engine copies in child processes (listd_engine_reporter), each connecting
// from its own loopback address (127.0.1.1, 127.0.2.1, 127.0.3.1: three /24 networks) and keeping its cookie
// for its life, as one user's engine does. The checks come from an engine copy in the test itself, asking
// another node than the one the reports went to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "../engine/EngineFixture.h"
#include "ListdSupport.h"
#include "StoreFixture.h"

namespace listdtest {
namespace {

// A node answers what another node was told within this time.
constexpr std::chrono::seconds kFollowWait{5};

// One user's engine in a child process, reporting from `source`.
class TReporter {
public:
    explicit TReporter(const std::string& source) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::string program = testsupport::BuildBinDir() + "listd_engine_reporter";
        FPid = fork();
        if (FPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(program.c_str(), program.c_str(), source.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FIn = fdopen(in[1], "w");
        FOut = fdopen(out[0], "r");
        if (ReadLine() != "ready") throw std::runtime_error("the reporter's engine did not load");
    }
    ~TReporter() {
        fclose(FIn);
        fclose(FOut);
        int status = 0;
        waitpid(FPid, &status, 0);
    }
    // Global Block or Global Unblock of the message's rule kind `code`; the engine's result.
    int Report(bool block, int code, const enginetest::TFacts& facts) {
        std::fprintf(FIn, "%s\t%d\t%s\t%s\t%s\n", block ? "block" : "unblock", code, facts.Sender.c_str(),
                     facts.Domain.c_str(), facts.Subject.c_str());
        std::fflush(FIn);
        return std::stoi(ReadLine());
    }

private:
    std::string ReadLine() {
        char line[64] = {};
        if (std::fgets(line, sizeof line, FOut) == nullptr) return {};
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    pid_t FPid = -1;
    FILE* FIn = nullptr;
    FILE* FOut = nullptr;
};

class EngineListdTest : public enginetest::TEngineTest, public ::testing::WithParamInterface<TStoreKind> {
protected:
    // Asks the engine until it answers `wanted`, for kFollowWait at most; its last answer.
    int16_t CheckUntil(const enginetest::TFacts& facts, int16_t wanted) {
        auto deadline = std::chrono::steady_clock::now() + kFollowWait;
        int16_t result = CheckBlock(facts);
        while (result != wanted && std::chrono::steady_clock::now() < deadline) {
            usleep(50'000);
            result = CheckBlock(facts);
        }
        return result;
    }

    testsupport::TScopedEnv FOnline{"VARNOK_CONNECTION_STATE", "online"};
    testsupport::TTempDir FDir;
};
INSTANTIATE_TEST_SUITE_P(Stores, EngineListdTest, ::testing::Values(TStoreKind::Sqlite, TStoreKind::Postgres),
                         [](const auto& store) { return PrintToString(store.param); });

TEST_P(EngineListdTest, ThreeNetworksListASenderForEveryNodeAndTheirUnblocksDelistIt) {
    std::optional<std::string> store = NewStore(GetParam(), FDir);
    if (!store) GTEST_SKIP() << "PostgreSQL is not installed";
    // Two nodes on one store, as behind a load balancer: the reports go to A, the checks to B.
    TListd nodeA({"--store", *store});
    TListd nodeB({"--store", *store});

    // Each reporter's engine reads the service's address (node A) when it loads.
    ASSERT_TRUE(LoadEngine(nodeA.BaseUrl()));
    TReporter home("127.0.1.1"), office("127.0.2.1"), cafe("127.0.3.1");
    ASSERT_TRUE(LoadEngine(nodeB.BaseUrl()));

    const enginetest::TFacts spam{.Sender = "Spammer@Junk.example", .Domain = "junk.example", .Subject = "Cheap"};
    const enginetest::TFacts sameSender{.Sender = "spammer@junk.example", .Domain = "junk.example", .Subject = "Hi"};
    EXPECT_EQ(CheckBlock(spam), 0);
    EXPECT_EQ(home.Report(true, 1, spam), 0);
    EXPECT_EQ(home.Report(true, 1, spam), 0) << "a repeated report counts once, and is not yet listed";
    EXPECT_EQ(office.Report(true, 3, spam), 0) << "sender and domain fold to the sender";
    EXPECT_EQ(CheckBlock(spam), 0) << "two networks do not list it";

    auto reported = std::chrono::steady_clock::now();
    EXPECT_EQ(cafe.Report(true, 1, spam), 0);
    EXPECT_EQ(CheckUntil(spam, 1), 1) << "the third network lists it, and node B answers junk";
    EXPECT_LT(std::chrono::steady_clock::now() - reported, kFollowWait);
    EXPECT_EQ(CheckBlock(sameSender), 1) << "a sender entry, whatever the subject";
    EXPECT_EQ(home.Report(true, 1, spam), 1) << "ISBLOCKED";

    // Those who listed it unblock it.
    EXPECT_EQ(home.Report(false, 1, spam), 0);
    EXPECT_EQ(CheckUntil(spam, 0), 0) << "two blocks, one unblock: below three networks";
    EXPECT_EQ(office.Report(false, 1, spam), 1) << "NOTBLOCKED";
    EXPECT_EQ(cafe.Report(false, 1, spam), 1) << "NOTBLOCKED";
    EXPECT_EQ(CheckBlock(spam), 0);

    // The operator marks it as carrying a virus.
    TProgramResult marked = RunProgram("varnok-listctl", {"--store", *store, "virus", "sender", spam.Sender});
    ASSERT_EQ(marked.Status, 0) << marked.Err;
    EXPECT_EQ(CheckUntil(spam, 2), 2) << "VIRUS";
    EXPECT_EQ(office.Report(true, 5, spam), 0) << "sender and subject is another entry";
    EXPECT_EQ(cafe.Report(true, 1, spam), 1) << "ISBLOCKED: marked entries are listed";

    // Addresses that are not plain ones are refused, by block and unblock alike.
    const enginetest::TFacts named{.Sender = "Joe <joe@junk.example>", .Domain = "junk.example", .Subject = "x"};
    const enginetest::TFacts bare{.Sender = "joe", .Domain = "", .Subject = "x"};
    EXPECT_EQ(home.Report(true, 1, named), 2) << "INVALIDBLOCKEMAIL";
    EXPECT_EQ(home.Report(true, 5, bare), 2);
    EXPECT_EQ(home.Report(false, 1, bare), 2);
    EXPECT_EQ(home.Report(true, 2, bare), 2) << "no domain to list";

    // Each engine kept its cookie: three reporters, each on one network.
    TProgramResult reporters = RunProgram("varnok-listctl", {"--store", *store, "reporters"});
    EXPECT_EQ(std::count(reporters.Out.begin(), reporters.Out.end(), '\n'), 4) << reporters.Out;
    EXPECT_EQ(reporters.Out.find("\t2\t"), std::string::npos) << "nobody on two networks";
}

}  // namespace
}  // namespace listdtest
