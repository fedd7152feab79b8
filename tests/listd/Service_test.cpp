// varnok-listd as its clients meet it over HTTP on loopback: the list answers byte for byte, the reporter's
// cookie, every request it refuses and why, the rate limits, and clients behind a load balancer.

#include <gtest/gtest.h>

#include "ListdSupport.h"
#include "StoreFixture.h"
#include "listd/ListStore.h"

namespace listdtest {
namespace {

// A 32-character lowercase hex reporter name; a client that presents it gets no Set-Cookie in its
// answers.
const std::string kCookie = "Cookie: VarnokReporter=0123456789abcdef0123456789abcdef";

// Each test has its own TTempDir, so no store file is shared between tests.
class ServiceTest : public ::testing::Test {
protected:
    std::string Store() const { return FDir.File("list.db"); }
    testsupport::TTempDir FDir;
};

// --min-networks 1 lets one report list an entry. The steps run in order on one store, each
// building on those before; every answer has status 200, type text/html and a Content-Length equal
// to the body, which ends without a line break.
TEST_F(ServiceTest, ListAnswersAreTheEnginesBodiesWithStatus200AndNoLineBreak) {
    TListd listd({"--store", Store(), "--min-networks", "1"});
    struct TStep {
        const char* Label;
        std::string Target;
        std::string Body;
    } steps[] = {
        {"not listed", ListTarget("checkurl.asp", "joe@example.com", "example.com", "Hi"), "<HTML>OK</HTML>"},
        {"unblock of what is not listed", ListTarget("unblock.asp", "joe@example.com", "example.com", "Hi", 1),
         "<HTML>NOTBLOCKED</HTML>"},
        {"block", ListTarget("block.asp", "joe@example.com", "example.com", "Hi", 1), "<HTML>OK</HTML>"},
        {"listed", ListTarget("checkurl.asp", "Joe@Example.com", "example.com", "other"), "<HTML>BLOCK</HTML>"},
        {"at the server's root too", "/checkurl.asp?Sender=JOE%40EXAMPLE.COM&subject=&Domain=EXAMPLE.COM",
         "<HTML>BLOCK</HTML>"},
        {"block of what is listed", ListTarget("block.asp", "joe@example.com", "example.com", "Hi", 3),
         "<HTML>ISBLOCKED</HTML>"},
        {"sender and domain fold to sender", ListTarget("unblock.asp", "joe@example.com", "example.com", "Hi", 3),
         "<HTML>OK</HTML>"},
        {"unblocked as often as blocked", ListTarget("checkurl.asp", "joe@example.com", "example.com", "Hi"),
         "<HTML>OK</HTML>"},
        {"a sender that is no plain address", ListTarget("block.asp", "Joe <joe@example.com>", "example.com", "", 1),
         "<HTML>INVALIDBLOCKEMAIL</HTML>"},
        {"the same for unblock", ListTarget("unblock.asp", "joe", "", "Hi", 5), "<HTML>INVALIDBLOCKEMAIL</HTML>"},
        {"a domain that is no name", ListTarget("block.asp", "", "local host", "", 2),
         "<HTML>INVALIDBLOCKEMAIL</HTML>"},
        {"a subject entry names no address", ListTarget("block.asp", "", "", "Cheap & #1 100%", 4), "<HTML>OK</HTML>"},
        {"its subject decoded", ListTarget("checkurl.asp", "a@b.example", "b.example", "cheap & #1 100%"),
         "<HTML>BLOCK</HTML>"},
    };
    for (const TStep& s : steps) {
        SCOPED_TRACE(s.Label);
        // Every step sends kCookie, so all reports come from one reporter in one network, which
        // min-networks 1 allows.
        THttpResponse response = Get(listd.Port(), s.Target, {kCookie});
        EXPECT_EQ(response.Status, 200);
        EXPECT_EQ(response.Body, s.Body);
        EXPECT_EQ(response.Header("content-type"), "text/html");
        EXPECT_EQ(response.Header("content-length"), std::to_string(s.Body.size()));
        EXPECT_EQ(response.Header("set-cookie"), "") << "the client sent its cookie";
    }
}

TEST_F(ServiceTest, AClientWithoutTheCookieGetsOneWithItsFirstAnswerAndKeepsItsNameWithIt) {
    TListd listd({"--store", Store(), "--min-networks", "2"});
    const std::string block = ListTarget("block.asp", "spam@bad.example", "bad.example", "", 1);
    THttpResponse first = Get(listd.Port(), ListTarget("checkurl.asp", "a@b.example", "b.example", ""));
    // A client that sent no cookie gets one with Path=/; the pair before the first ';' becomes
    // this client's Cookie header.
    std::string setCookie = first.Header("set-cookie");
    ASSERT_TRUE(setCookie.starts_with("VarnokReporter=")) << setCookie;
    EXPECT_NE(setCookie.find("; Path=/"), std::string::npos);
    std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));

    // One reporter, two networks: its second block replaces its first, so one network counts.
    EXPECT_EQ(Get(listd.Port(), block, {cookie}, "127.0.7.1").Body, "<HTML>OK</HTML>");
    EXPECT_EQ(Get(listd.Port(), block, {cookie}, "127.0.8.1").Body, "<HTML>OK</HTML>");
    std::string check = ListTarget("checkurl.asp", "spam@bad.example", "bad.example", "");
    EXPECT_EQ(Get(listd.Port(), check, {cookie}).Body, "<HTML>OK</HTML>");
    // Without the cookie each report is another reporter's: a second network lists it.
    THttpResponse anonymous = Get(listd.Port(), block, {}, "127.0.7.1");
    EXPECT_EQ(anonymous.Body, "<HTML>OK</HTML>");
    // The anonymous report is answered with a fresh cookie of its own.
    EXPECT_NE(anonymous.Header("set-cookie"), "");
    EXPECT_EQ(Get(listd.Port(), check, {cookie}).Body, "<HTML>BLOCK</HTML>");
}

// Two identical requests go out in one write; HTTP/1.1 keeps the connection by default and answers
// with no Connection header, HTTP/1.0 closes by default, and the answer names the Connection value
// whenever the default is changed.
TEST_F(ServiceTest, ConnectionsStayOpenForAsManyRequestsAsTheClientAsks) {
    TListd listd({"--store", Store()});
    const std::string target = ListTarget("checkurl.asp", "a@b.example", "b.example", "x");
    struct TCase {
        const char* Label;
        std::string Request;
        std::string Connection;  // the answer's Connection header
        bool Closed;
    } cases[] = {
        {"HTTP/1.1", "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
        {"HTTP/1.1, close", "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n", "close", true},
        {"HTTP/1.0", "GET " + target + " HTTP/1.0\r\n\r\n", "close", true},
        {"HTTP/1.0, keep-alive", "GET " + target + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // A fresh client for each case, so one case's close cannot reach the next.
        TClient client(listd.Port());
        // Two requests at once: the second is answered after the first, unless the first ends the connection.
        ASSERT_TRUE(client.Send(c.Request + c.Request));
        THttpResponse first = client.Read();
        EXPECT_EQ(first.Body, "<HTML>OK</HTML>");
        EXPECT_EQ(first.Header("connection"), c.Connection);
        if (c.Closed) {
            EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
        } else {
            EXPECT_EQ(client.Read().Body, "<HTML>OK</HTML>");
        }
    }
}

// Each case on its own connection must get its status, a plain-text reason and, for 405, Allow:
// GET; afterwards a valid check and /healthz still answer and the process still runs.
TEST_F(ServiceTest, RequestsThatBreakARuleGetAClear4xxAndTheServiceGoesOn) {
    TListd listd({"--store", Store()});
    const std::string fine = ListTarget("checkurl.asp", "a@b.example", "b.example", "x");
    // ListTarget leaves BlockType out for 0, so the no BlockType case has none and the BlockType 0
    // case appends it by hand; 256 S is one byte past the 255-byte limit, and 10000 bytes of
    // request line or header give 414 and 431.
    struct TCase {
        const char* Label;
        std::string Request;
        int Status;
    } cases[] = {
        {"unknown path", "GET /varnok/other.asp HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"unknown path under a list page", "GET /varnok/checkurl.asp/x?Sender=&subject=&Domain= HTTP/1.1\r\n\r\n", 404},
        {"POST", "POST " + fine + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"a body", "GET " + fine + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"a bad escape", "GET /varnok/checkurl.asp?Sender=%ZZ&subject=&Domain= HTTP/1.1\r\n\r\n", 400},
        {"a cut escape", "GET /varnok/checkurl.asp?Sender=&subject=&Domain=%4 HTTP/1.1\r\n\r\n", 400},
        {"a missing field", "GET /varnok/checkurl.asp?Sender=A%40B.EXAMPLE&subject=X HTTP/1.1\r\n\r\n", 400},
        {"a field twice", "GET /varnok/checkurl.asp?Sender=&Sender=&subject=&Domain= HTTP/1.1\r\n\r\n", 400},
        {"a value beyond 255 bytes",
         "GET /varnok/checkurl.asp?Sender=&subject=" + std::string(256, 'S') + "&Domain= HTTP/1.1\r\n\r\n", 400},
        {"no BlockType", "GET " + ListTarget("block.asp", "a@b.example", "b.example", "x") + " HTTP/1.1\r\n\r\n", 400},
        {"BlockType 0",
         "GET " + ListTarget("block.asp", "a@b.example", "b.example", "x", 0) + "&BlockType=0 HTTP/1.1\r\n\r\n", 400},
        {"BlockType 8", "GET " + ListTarget("block.asp", "a@b.example", "b.example", "x", 8) + " HTTP/1.1\r\n\r\n",
         400},
        {"a subject entry without a subject",
         "GET " + ListTarget("block.asp", "a@b.example", "b.example", "", 4) + " HTTP/1.1\r\n\r\n", 400},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"a bad version", "GET / HTTP/9.7\r\n\r\n", 400},
        {"a request line too long", "GET /varnok/checkurl.asp?" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"a header too large", "GET " + fine + " HTTP/1.1\r\nX-Filler: " + std::string(10000, 'b') + "\r\n\r\n", 431},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TClient client(listd.Port());
        ASSERT_TRUE(client.Send(c.Request));
        THttpResponse response = client.Read();
        EXPECT_EQ(response.Status, c.Status);
        EXPECT_FALSE(response.Body.empty()) << "a reason for people";
        EXPECT_EQ(response.Header("content-type"), "text/plain; charset=utf-8");
        if (c.Status == 405) {
            EXPECT_EQ(response.Header("allow"), "GET");
        }
        // A request that HTTP itself refuses ends its connection.
        if (c.Status > 405) {
            EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
        }
    }
    EXPECT_EQ(Get(listd.Port(), fine).Body, "<HTML>OK</HTML>");
    EXPECT_EQ(Get(listd.Port(), "/healthz").Status, 200);
    EXPECT_TRUE(listd.Running());
}

TEST_F(ServiceTest, ReportsBeyondAReportersOrANetworksHourlyLimitAreRefused) {
    TListd listd({"--store", Store(), "--reporter-limit", "2", "--network-limit", "3"});
    auto report = [&](const std::string& cookie, const std::string& source, int n) {
        std::string target = ListTarget("block.asp", "s" + std::to_string(n) + "@bad.example", "", "", 1);
        return Get(listd.Port(), target, {"Cookie: VarnokReporter=" + cookie}, source).Status;
    };
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
    EXPECT_EQ(report(a, "127.0.9.1", 1), 200);
    EXPECT_EQ(report(a, "127.0.9.2", 2), 200);
    EXPECT_EQ(report(a, "127.0.10.1", 3), 429) << "the reporter's third, from another network too";
    EXPECT_EQ(report(b, "127.0.9.3", 4), 200);
    EXPECT_EQ(report(c, "127.0.9.4", 5), 429) << "the network's fourth";
    EXPECT_EQ(report(c, "127.0.10.1", 6), 200);
    // Checks are never limited.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Get(listd.Port(), ListTarget("checkurl.asp", "x@y.example", "", ""), {}, "127.0.9.1").Status, 200);
}

TEST_F(ServiceTest, BehindATrustedLoadBalancerTheForwardedClientIsTheReporter) {
    TListd listd({"--store", Store(), "--min-networks", "3", "--trusted-proxy", "127.0.0.1"});
    const std::string block = ListTarget("block.asp", "spam@bad.example", "", "", 1);
    const std::string check = ListTarget("checkurl.asp", "spam@bad.example", "bad.example", "");
    // From an address that is no trusted proxy the header names nobody: both count for 127.0.11.0/24.
    EXPECT_EQ(Get(listd.Port(), block, {"X-Forwarded-For: 192.0.2.1"}, "127.0.11.1").Body, "<HTML>OK</HTML>");
    EXPECT_EQ(Get(listd.Port(), block, {"X-Forwarded-For: 198.51.100.1"}, "127.0.11.1").Body, "<HTML>OK</HTML>");
    // Through the balancer the client's network counts.
    EXPECT_EQ(Get(listd.Port(), block, {"X-Forwarded-For: 203.0.113.9"}, "127.0.0.1").Body, "<HTML>OK</HTML>");
    // These checks carry no forwarded header and change no count.
    EXPECT_EQ(Get(listd.Port(), check).Body, "<HTML>OK</HTML>") << "two networks so far";
    EXPECT_EQ(Get(listd.Port(), block, {"X-Forwarded-For: 192.0.2.77"}, "127.0.0.1").Body, "<HTML>OK</HTML>");
    EXPECT_EQ(Get(listd.Port(), check).Body, "<HTML>BLOCK</HTML>");
}

TEST_F(ServiceTest, ABalancerThatAddsItsOwnForwardedLineStillNamesTheClient) {
    if (!TNginxProxy::Installed()) GTEST_SKIP() << "nginx is not installed";
    TListd listd({"--store", Store(), "--min-networks", "3", "--trusted-proxy", "127.0.0.1"});
    // The balancer passes the client's own line on and adds one of its own after it, so listd gets two lines:
    // the one that the client wrote first, the address that the balancer saw last.
    TNginxProxy balancer(
        listd.Port(), R"(proxy_set_header X-Forwarded-For "$http_x_forwarded_for\r\nX-Forwarded-For: $remote_addr";)");
    const std::string block = ListTarget("block.asp", "ceo@bank.example", "", "", 1);
    const std::string forged[] = {"192.0.2.1", "198.51.100.1", "203.0.113.1"};
    for (const std::string& address : forged) {
        SCOPED_TRACE(address);
        // A fresh reporter each time, from one host, each naming another network as its own.
        EXPECT_EQ(Get(balancer.Port(), block, {"X-Forwarded-For: " + address}, "127.0.13.1").Body, "<HTML>OK</HTML>");
    }
    const std::string check = ListTarget("checkurl.asp", "ceo@bank.example", "bank.example", "");
    // The check goes straight to listd, not through the balancer.
    EXPECT_EQ(Get(listd.Port(), check).Body, "<HTML>OK</HTML>") << "one network reported it, not three";
    // Three hosts of three networks do list it.
    for (const char* source : {"127.0.14.1", "127.0.15.1"})
        EXPECT_EQ(Get(balancer.Port(), block, {}, source).Body, "<HTML>OK</HTML>") << source;
    EXPECT_EQ(Get(listd.Port(), check).Body, "<HTML>BLOCK</HTML>");
}

// A node that is still loading its list listens already: a balancer asks /healthz and hears 503, a client's
// check or report is refused with 503 and a reason, never answered from a part of the list.
class LoadingTest : public TStoreTest {};
// Store() comes from TStoreTest, and the TEST_P below runs once for each parameter this macro
// registers.
LISTD_FOR_EACH_STORE(LoadingTest);

TEST_P(LoadingTest, WhileTheListLoadsTheNodeAnswers503AndThenServes) {
    // The test holds the store's schema lock (a write transaction), so listd cannot read the list until it lets go.
    listd::TListStore holder(listd::OpenConnection(Store()));
    holder.CreateSchema();
    holder.SetVirus({listd::kSender, "VIRUS@BAD.EXAMPLE", "", ""}, true);
    // Kept in an optional so that reset can end the transaction at a chosen point; it is opened
    // before TListd, so listd cannot finish loading before the 503s are seen.
    std::optional<listd::TSqlTransaction> hold(std::in_place, holder.Connection(), true);
    // Listening readiness: the constructor returns after the start line, since waiting for the
    // loaded line would block while this test holds the lock.
    TListd listd({"--store", Store()}, TListd::TReady::Listening);
    const std::string check = ListTarget("checkurl.asp", "virus@bad.example", "bad.example", "");
    struct TCase {
        const char* Label;
        std::string Target;
    } cases[] = {
        {"health", "/healthz"},
        {"check", check},
        {"report", ListTarget("block.asp", "spam@bad.example", "", "", 1)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        THttpResponse response = Get(listd.Port(), c.Target, {kCookie});
        EXPECT_EQ(response.Status, 503);
        EXPECT_EQ(response.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_NE(response.Body.find("being loaded"), std::string::npos) << response.Body;
    }
    // An unknown path still gets 404 during loading, so the 503 covers only /healthz and the
    // list's own pages.
    EXPECT_EQ(Get(listd.Port(), "/varnok/other.asp").Status, 404);
    // Ending the transaction frees the store; WaitUntilLoaded reads the loaded line, after which
    // /healthz is 200 and the check finds the virus entry written before the start.
    hold.reset();
    listd.WaitUntilLoaded();
    EXPECT_EQ(Get(listd.Port(), "/healthz").Status, 200);
    EXPECT_EQ(Get(listd.Port(), check, {kCookie}).Body, "<HTML>VIRUS</HTML>");
}

}  // namespace
}  // namespace listdtest
