// Callers in several threads of one process share one engine copy; processes each have their own and meet
// only in the tables.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "EngineFixture.h"
#include "ListServiceServer.h"

namespace enginetest {
namespace {

using ConcurrencyTest = TEngineTest;

TEST_F(ConcurrencyTest, ThreadsGetTheAnswersTheyWouldGetOneAfterTheOther) {
    testsupport::TScopedEnv online("VARNOK_CONNECTION_STATE", "online");
    TListServiceServer service([](const TRecordedRequest& request) {
        return TAnswer{200, request.Path == "/varnok/checkurl.asp" ? "<HTML>VIRUS</HTML>" : "<HTML>ISBLOCKED</HTML>"};
    });
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    WriteWhiteList("friend@example.com\r\n");
    ASSERT_EQ(Block({.Sender = "blocked@example.com"}, 1), 0);
    constexpr int kRounds = 60;
    std::atomic<int> wrong{0};
    auto expect = [&](bool ok) {
        if (!ok) ++wrong;
    };
    std::thread checker([&] {
        for (int i = 0; i < kRounds; ++i) {
            expect(CheckBlock({.Sender = "unknown@example.com", .Subject = std::to_string(i)}) == 2);
            expect(CheckBlock({.Sender = "blocked@example.com"}) == 1);
            expect(CheckBlock({.Sender = "friend@example.com"}) == 0);
        }
    });
    std::thread recorder([&] {
        for (int i = 0; i < kRounds; ++i) {
            TFacts rule{.Sender = "s" + std::to_string(i) + "@example.com"};
            expect(Block(rule, 1) == 0);
            expect(Block(rule, 1, true) == 1);
            expect(UnBlock(rule, 1) == 0);
            std::optional<std::vector<TListEntry>> list = List(true);
            expect(list && list->size() == static_cast<std::size_t>(i) + 2);
        }
    });
    checker.join();
    recorder.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Rows("blocklist").size(), kRounds + 1u);
    EXPECT_EQ(service.Requests().size(), 2u * kRounds);
}

// Starts `body` in a child process of its own; the child ends with the body's result.
pid_t StartChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    return pid;
}

int WaitForChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ConcurrencyTest, TwoProcessesRecordAndCheckOnTheSameTablesWithoutLosingARule) {
    constexpr int kRules = 60;
    auto rule = [](int process, int i) {
        return TFacts{.Sender = "p" + std::to_string(process) + "-" + std::to_string(i) + "@example.com"};
    };
    // Each process loads its own engine copy, records its rules and checks its own and the other's.
    auto work = [&](int process) {
        if (!LoadEngine()) return 1;
        for (int i = 0; i < kRules; ++i) {
            if (Block(rule(process, i), 1) != 0) return 2;
            if (CheckBlock(rule(process, i)) != 1) return 3;
            int16_t theirs = CheckBlock(rule(1 - process, i));
            if (theirs != 0 && theirs != 1) return 4;
            if (!List(true)) return 5;
        }
        return 0;
    };
    pid_t first = StartChild([&] { return work(0); });
    pid_t second = StartChild([&] { return work(1); });
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitForChild(first), 0);
    EXPECT_EQ(WaitForChild(second), 0);

    ASSERT_TRUE(LoadEngine());
    EXPECT_EQ(Rows("blocklist").size(), 2u * kRules);
    for (int process : {0, 1})
        for (int i = 0; i < kRules; ++i) EXPECT_EQ(CheckBlock(rule(process, i)), 1) << process << " " << i;
}

}  // namespace
}  // namespace enginetest
