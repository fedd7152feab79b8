// Callers in several threads of one process share one engine copy; processes each have their own and meet
// only in the tables.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

// A call that waits on the list service holds up no other call: the engine asks the service without its lock.
// Every wait here is bounded generously; the service's own time-out (30 s) is what the old lock made others wait.
TEST_F(ConcurrencyTest, ACallWaitingOnASilentServiceHoldsUpNoOtherCall) {
    testsupport::TScopedEnv online("VARNOK_CONNECTION_STATE", "online");
    // The service sets a cookie at the first request, and then answers nothing about anyone "slow".
    TListServiceServer service([](const TRecordedRequest& request) {
        if (request.Field("Sender").starts_with("SLOW")) return TAnswer{.Silent = true};
        TAnswer answer{200, "<HTML>OK</HTML>"};
        if (!request.HasHeader("Cookie")) answer.Headers.push_back("Set-Cookie: visitor=42; Path=/");
        return answer;
    });
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    ASSERT_EQ(Block({.Sender = "blocked@example.com"}, 1), 0);
    ASSERT_EQ(CheckBlock({.Sender = "first@example.com"}), 0);
    auto requests = [&] { return service.Requests().size(); };
    auto waitForRequests = [&](std::size_t count) {
        for (int i = 0; i < 1000 && requests() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return requests() == count;
    };
    // A report and a check, each waiting for the silent service on a thread of its own.
    std::future<int16_t> report =
        std::async(std::launch::async, [&] { return Block({.Sender = "slow-report@example.com"}, 1, true); });
    ASSERT_TRUE(waitForRequests(2));
    std::future<int16_t> check =
        std::async(std::launch::async, [&] { return CheckBlock({.Sender = "slow-check@example.com"}); });
    ASSERT_TRUE(waitForRequests(3));

    // Meanwhile every other kind of call answers, the service's own ones included.
    std::future<bool> others = std::async(std::launch::async, [&] {
        return CheckBlock({.Sender = "blocked@example.com"}) == 1 &&
               CheckMessage({.Sender = "blocked@example.com"}, "Subject: hi\r\n\r\nbody\r\n").Result == 1 &&
               CheckBlock({.Sender = "someone@example.com"}) == 0 && Block({.Sender = "new@example.com"}, 1) == 0 &&
               UnBlock({.Sender = "other@example.com"}, 1, true) == 0 && List(true) && List(true)->size() == 2;
    });
    ASSERT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "held up by the waiting calls";
    EXPECT_TRUE(others.get());
    EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Requests on a connection of their own carry the cookie of the copy all the same.
    std::vector<TRecordedRequest> sent = service.Requests();
    ASSERT_EQ(sent.size(), 5u);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].Header("Cookie"), "visitor=42") << i;

    // A host that stops ends the waits within a few seconds, with no answer. What it sends meanwhile still
    // reaches a service that answers; afterwards nothing is sent, and the local rules keep working.
    Engine.CancelRequests();
    EXPECT_EQ(UnBlock({.Sender = "last@example.com"}, 1, true), 0);
    ASSERT_EQ(report.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(check.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(report.get(), -1);
    EXPECT_EQ(check.get(), -1);
    EXPECT_EQ(CheckBlock({.Sender = "someone@example.com"}), -1);
    EXPECT_EQ(CheckBlock({.Sender = "blocked@example.com"}), 1);
    EXPECT_EQ(service.Requests().size(), 6u) << "nothing is sent after the waits ended";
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
