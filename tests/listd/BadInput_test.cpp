// varnok-listd under bad input: garbage, a huge query, a client that trickles, a thousand idle connections.
// Each time the service stays up and answers others at once.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <list>
#include <random>

#include "ListdSupport.h"

namespace listdtest {
namespace {

class BadInputTest : public ::testing::Test {
protected:
    BadInputTest() : FListd({"--store", FDir.File("list.db"), "--read-timeout", "3"}) {}

    // Another client is answered while the bad one does its worst.
    void ExpectOthersAnswered() {
        auto start = std::chrono::steady_clock::now();
        THttpResponse response = Get(FListd.Port(), ListTarget("checkurl.asp", "a@b.example", "b.example", "x"));
        EXPECT_EQ(response.Body, "<HTML>OK</HTML>");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_TRUE(FListd.Running());
    }

    testsupport::TTempDir FDir;
    TListd FListd;
};

TEST_F(BadInputTest, GarbageIsRefusedOrDroppedAndNothingBreaks) {
    std::mt19937 random(4711);
    for (int round = 0; round < 50; ++round) {
        std::string garbage(1 + random() % 3000, '\0');
        for (char& c : garbage) c = static_cast<char>(random());
        if (round % 2 == 0) garbage = "GET /varnok/checkurl.asp?" + garbage + "\r\n\r\n";
        TClient client(FListd.Port());
        client.Send(garbage);
        // Each gets an answer or a closed connection within the read time-out.
        EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(6))) << round;
    }
    ExpectOthersAnswered();
}

TEST_F(BadInputTest, AMegabyteQueryGets414) {
    TClient client(FListd.Port());
    std::string request = "GET /varnok/checkurl.asp?Sender=" + std::string(1 << 20, 'A') + " HTTP/1.1\r\n\r\n";
    std::thread sender([&] { client.Send(request); });
    THttpResponse response = client.Read();
    sender.join();
    EXPECT_EQ(response.Status, 414);
    EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
    ExpectOthersAnswered();
}

TEST_F(BadInputTest, AClientSendingOneByteASecondIsCutOffAtTheReadTimeOut) {
    TClient slow(FListd.Port());
    const std::string request = "GET " + ListTarget("checkurl.asp", "a@b.example", "b.example", "x") + " HTTP/1.1\r\n";
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (std::size_t i = 0; i < request.size() && !cut; ++i) {
        if (!slow.Send(request.substr(i, 1))) break;
        ExpectOthersAnswered();
        cut = slow.ClosedWithin(std::chrono::seconds(1));
    }
    EXPECT_TRUE(cut || slow.ClosedWithin(std::chrono::seconds(2)));
    auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, std::chrono::seconds(2));
    EXPECT_LT(held, std::chrono::seconds(8)) << "--read-timeout 3";
}

TEST_F(BadInputTest, AThousandIdleConnectionsHoldNothingBack) {
    // The test's own files: a thousand connections and what it needs besides.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200 && limit.rlim_max >= 1200) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1200) GTEST_SKIP() << "this process may not open 1,200 files";
    std::list<TClient> idle;
    for (int i = 0; i < 1000; ++i) idle.emplace_back(FListd.Port(), "127.0.12." + std::to_string(1 + i % 250));
    // Half of them have sent half a request; none of them holds the others back.
    int n = 0;
    for (TClient& client : idle)
        if (n++ % 2 == 0) client.Send("GET /healthz HTTP/1.1\r\n");
    ExpectOthersAnswered();
    // At the read time-out they are closed; the service goes on.
    int closed = 0;
    for (TClient& client : idle) closed += client.ClosedWithin(std::chrono::milliseconds(closed == 0 ? 6000 : 500));
    EXPECT_EQ(closed, 1000);
    ExpectOthersAnswered();
}

}  // namespace
}  // namespace listdtest
