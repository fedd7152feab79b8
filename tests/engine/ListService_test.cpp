// The global list service as the engine meets it: the three requests byte for byte, the answers, the
// failures, cookies and proxies, against a real HTTP server on loopback.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <future>

#include "EngineFixture.h"
#include "ListServiceServer.h"
#include "platform/Text.h"

namespace enginetest {
namespace {

// Every test in this fixture runs with VARNOK_CONNECTION_STATE set to "online" for as long as the
// fixture exists.
class ListServiceTest : public TEngineTest {
protected:
    testsupport::TScopedEnv FOnline{"VARNOK_CONNECTION_STATE", "online"};
};

// The sender is mixed case and the subject has a space, so the expected targets show both
// upper-casing and the "%40" and "%20" escapes.
const TFacts kMessage{.Sender = "Joe@Example.com", .Domain = "example.com", .Subject = "Hello world"};

TEST_F(ListServiceTest, EachRequestIsOneGetWithTheValuesInQueryOrderUpperCased) {
    TListServiceServer service;
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    const TFacts all{.Sender = "a@b.c", .From = "f", .Domain = "b.c", .Subject = "s", .Recipient = "r@x"};
    // Each case pairs a call with the exact target it must send. In the folding cases, block type
    // 3 goes out as 1 with Domain emptied and 7 goes out as 5, while unblock passes 8 through and
    // keeps the domain.
    struct TCase {
        const char* Label;
        std::function<int16_t()> Call;
        std::string Target;  // nothing: no request
    } cases[] = {
        {"check", [&] { return CheckBlock(kMessage); },
         "/varnok/checkurl.asp?Sender=JOE%40EXAMPLE.COM&from=&recipient=&subject=HELLO%20WORLD&Domain=EXAMPLE.COM"},
        {"check with every fact", [&] { return CheckBlock(all); },
         "/varnok/checkurl.asp?Sender=A%40B.C&from=F&recipient=R%40X&subject=S&Domain=B.C"},
        {"block", [&] { return Block(all, 5, true); },
         "/varnok/block.asp?Sender=A%40B.C&from=F&recipient=R%40X&subject=S&Domain=B.C&BlockType=5"},
        {"unblock", [&] { return UnBlock(all, 2, true); },
         "/varnok/unblock.asp?Sender=A%40B.C&from=F&recipient=R%40X&subject=S&Domain=B.C&BlockType=2"},
        {"block, sender and domain fold to sender", [&] { return Block(kMessage, 3, true); },
         "/varnok/block.asp?Sender=JOE%40EXAMPLE.COM&from=&recipient=&subject=HELLO%20WORLD&Domain=&BlockType=1"},
        {"block, all three fold to sender and subject", [&] { return Block(kMessage, 7, true); },
         "/varnok/block.asp?Sender=JOE%40EXAMPLE.COM&from=&recipient=&subject=HELLO%20WORLD&Domain=&BlockType=5"},
        {"unblock, a code of no kind is sent as it is", [&] { return UnBlock(kMessage, 8, true); },
         "/varnok/unblock.asp?Sender=JOE%40EXAMPLE.COM&from=&recipient=&subject=HELLO%20WORLD&Domain=EXAMPLE.COM"
         "&BlockType=8"},
        {"block, code 0 sends nothing", [&] { return Block(kMessage, 0, true); }, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // Counting requests before and after each call lets one server serve every case, and it
        // proves that code 0 sends nothing at all.
        std::size_t before = service.Requests().size();
        EXPECT_EQ(c.Call(), 0);
        std::vector<TRecordedRequest> requests = service.Requests();
        ASSERT_EQ(requests.size(), before + (c.Target.empty() ? 0 : 1));
        if (c.Target.empty()) continue;
        const TRecordedRequest& request = requests.back();
        EXPECT_EQ(request.RequestLine, "GET " + c.Target + " HTTP/1.1");
        // Each request must carry exactly these header values and none of the credential, proxy or
        // cookie headers.
        EXPECT_EQ(request.Header("Accept"), "text/html, */*");
        EXPECT_EQ(request.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
        EXPECT_EQ(request.Header("Content-Type"), "text/html");
        EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(service.Port()));
        for (const char* absent : {"Authorization", "Proxy-Authorization", "Proxy-Connection", "Cookie"})
            EXPECT_FALSE(request.HasHeader(absent)) << absent;
    }
    // Nothing reported to the service is kept on the machine.
    EXPECT_TRUE(Rows("blocklist").empty());
    EXPECT_TRUE(Rows("unblocklist").empty());
}

TEST_F(ListServiceTest, AwkwardBytesArriveAsTheSameUpperCasedText) {
    TListServiceServer service;
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    std::string everyByte;
    // This covers bytes 1 to 255; NUL is covered by the separate subject built with an explicit
    // length of 10.
    for (int byte = 1; byte < 256; ++byte) everyByte += static_cast<char>(byte);
    const std::string subjects[] = {"Buy now & save 100% #1 deal", "a+b=c?d/e;f,g:h@i$j!k'l(m)n*o",
                                    "caf\xE9 \xA0\xFF\x80 gr\xFC\xDF", std::string("nul\0inside", 10), everyByte};
    for (const std::string& subject : subjects) {
        SCOPED_TRACE(subject);
        ASSERT_EQ(CheckBlock({.Sender = "x@y", .Domain = "y", .Subject = subject}), 0);
        const TRecordedRequest request = service.Requests().back();
        // Field decodes the value, so this checks that the round trip through the engine's
        // encoding changed nothing but the case of ASCII letters.
        EXPECT_EQ(request.Field("subject"), platform::UpperAscii(subject));
        // The encoding: letters, digits and "-._~" stand as they are, every other byte as "%" and two
        // upper-case hexadecimal digits.
        const std::string& raw = request.RawQuery;
        // 9 is the length of "&subject="; the value ends at the next "&" or at the end of the
        // query.
        std::string encoded = raw.substr(raw.find("&subject=") + 9);
        encoded = encoded.substr(0, encoded.find('&'));
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            char c = encoded[i];
            if (c == '%') {
                // Makes sure two characters follow the "%" before they are read, which means i + 2
                // must be a valid index.
                ASSERT_LE(i + 2, encoded.size() - 1);
                for (char digit : encoded.substr(i + 1, 2))
                    EXPECT_TRUE(std::isdigit(digit) || (digit >= 'A' && digit <= 'F'));
                i += 2;
            } else {
                EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~", c) != nullptr) << c;
            }
        }
    }
}

TEST_F(ListServiceTest, AnswersMapByRoutineAfterUpperCasingWithoutTrimming) {
    TListServiceServer service;
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    struct TCase {
        std::string Body;
        int16_t Check, Block, UnBlock;
    } cases[] = {
        {"<HTML>OK</HTML>", 0, 0, 0},
        {"<HTML>BLOCK</HTML>", 1, -1, -1},
        {"<HTML>VIRUS</HTML>", 2, -1, -1},
        {"<HTML>ISBLOCKED</HTML>", -1, 1, -1},
        {"<HTML>NOTBLOCKED</HTML>", -1, -1, 1},
        {"<HTML>INVALIDBLOCKEMAIL</HTML>", -1, 2, 2},
        {"<html>block</html>", 1, -1, -1},
        {"<Html>IsBlocked</hTML>", -1, 1, -1},
        {"<HTML>BLOCK</HTML>\r\n", -1, -1, -1},
        {"<HTML>OK</HTML>\n", -1, -1, -1},
        {" <HTML>OK</HTML>", -1, -1, -1},
        {"<HTML>NOT_CONNECTED</HTML>", -1, -1, -1},
        {"", -1, -1, -1},
        {"OK", -1, -1, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Body);
        // SetBody swaps the handler on the running server between cases.
        service.SetBody(c.Body);
        EXPECT_EQ(CheckBlock(kMessage), c.Check);
        EXPECT_EQ(Block(kMessage, 1, true), c.Block);
        EXPECT_EQ(UnBlock(kMessage, 1, true), c.UnBlock);
    }
    EXPECT_TRUE(Rows("blocklist").empty());
}

TEST_F(ListServiceTest, ErrorStatusesRedirectsAndLostConnectionsGiveMinusOne) {
    struct TCase {
        const char* Label;
        TAnswer Answer;
    } cases[] = {
        {"404 with the OK body", {404, "<HTML>OK</HTML>"}},
        {"500 with the block body", {500, "<HTML>BLOCK</HTML>"}},
        {"a redirect is not followed", {302, "<HTML>BLOCK</HTML>", {"Location: /varnok/elsewhere.asp"}}},
        {"a body larger than any answer", {200, std::string(1 << 20, 'x')}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // Each case gets a fresh server. The handler captures c by reference, which works because
        // the server is destroyed at the end of each iteration, before c changes.
        TListServiceServer service([&](const TRecordedRequest&) { return c.Answer; });
        ASSERT_TRUE(LoadEngine(service.BaseUrl()));
        EXPECT_EQ(CheckBlock(kMessage), -1);
        EXPECT_EQ(Block(kMessage, 1, true), -1);
        // Two recorded requests prove that both calls reached the server, so the -1 comes from the
        // answer and not from a failure to send.
        EXPECT_EQ(service.Requests().size(), 2u);
    }
    // Nothing listens: the request fails at once.
    ASSERT_TRUE(LoadEngine("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/varnok/"));
    EXPECT_EQ(CheckBlock(kMessage), -1);
    EXPECT_EQ(UnBlock(kMessage, 1, true), -1);
    // An address that is not http is never fetched, even where the file it names gives the block answer.
    testsupport::WriteFile(DataDirectory() + "checkurl.asp", "<HTML>BLOCK</HTML>");
    ASSERT_TRUE(LoadEngine("file://" + DataDirectory()));
    EXPECT_EQ(CheckBlock(kMessage), -1);
    // No address at all: nothing is sent.
    ASSERT_TRUE(LoadEngine(""));
    EXPECT_EQ(CheckBlock(kMessage), -1);
    EXPECT_EQ(Block(kMessage, 1, true), -1);
    // None of the failed block calls left a local rule.
    EXPECT_TRUE(Rows("blocklist").empty());
}

TEST_F(ListServiceTest, AServiceThatNeverAnswersTimesOutAndTheCheckReturns) {
    TListServiceServer service([](const TRecordedRequest&) { return TAnswer{.Silent = true}; });
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    // The check runs on another thread so that a hang shows up as a timed-out wait instead of
    // stalling the test run.
    std::future<int16_t> result = std::async(std::launch::async, [&] { return CheckBlock(kMessage); });
    // The total time-out is 30 s; the wait is bounded well beyond it.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
    // The server holds the silent connection open until its destructor runs, and exactly one
    // request arrived.
    EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(ListServiceTest, CookiesLiveInMemoryForTheLifeOfTheEngineCopy) {
    TListServiceServer service([](const TRecordedRequest& request) {
        TAnswer answer{200, "<HTML>OK</HTML>"};
        // The cookie is set only on a request that carries none, so a later request without it
        // would get a fresh cookie and fail the checks below.
        if (!request.HasHeader("Cookie")) answer.Headers.push_back("Set-Cookie: visitor=42; Path=/");
        return answer;
    });
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    ASSERT_EQ(CheckBlock(kMessage), 0);
    ASSERT_EQ(Block(kMessage, 1, true), 0);
    ASSERT_EQ(UnBlock(kMessage, 1, true), 0);
    // A new copy of the engine starts without cookies, and nothing was written to disk.
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    ASSERT_EQ(CheckBlock(kMessage), 0);
    std::vector<TRecordedRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].HasHeader("Cookie"));
    // Only the name=value pair comes back; the Path attribute is not sent.
    EXPECT_EQ(requests[1].Header("Cookie"), "visitor=42");
    EXPECT_EQ(requests[2].Header("Cookie"), "visitor=42");
    // Four requests were made: three by the first engine copy and one by the second.
    EXPECT_FALSE(requests[3].HasHeader("Cookie"));
}

TEST_F(ListServiceTest, ProxiesNamedByTheEnvironmentAreNotUsed) {
    TListServiceServer service("<HTML>BLOCK</HTML>");
    // The proxy answers OK and the service answers BLOCK, so a result of 1 can only come from a
    // direct request to the service.
    TListServiceServer proxy("<HTML>OK</HTML>");
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    testsupport::TScopedEnv httpProxy("http_proxy", proxyUrl.c_str());
    testsupport::TScopedEnv httpProxyUpper("HTTP_PROXY", proxyUrl.c_str());
    testsupport::TScopedEnv allProxy("ALL_PROXY", proxyUrl.c_str());
    testsupport::TScopedEnv noProxy("no_proxy", nullptr);
    ASSERT_TRUE(LoadEngine(service.BaseUrl()));
    EXPECT_EQ(CheckBlock(kMessage), 1);
    EXPECT_EQ(service.Requests().size(), 1u);
    // Together with the single request the service recorded, this shows that the proxies named in
    // the environment were ignored.
    EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
}  // namespace enginetest
