// Who a reporter is (its cookie, its network, through a load balancer) and how many reports it may send.

#include "listd/Reporters.h"

#include <gtest/gtest.h>

#include "testsupport/VirtualClock.h"

namespace {

using namespace listd;
using boost::asio::ip::make_address;

// A new name has kReporterNameLength characters and differs from the next; the part of
// ReporterCookie before its first ';' is a Cookie header for that name. The cases refuse a name
// one short or one long, 32 G and 32 A (while 32 lowercase a serves as a cookie in Service_test),
// and a cookie whose name only ends in VarnokReporter; with two VarnokReporter pairs a junk one
// does not hide a valid one.
TEST(ReportersTest, TheCookieNamesAReporterOnlyInItsOwnForm) {
    const std::string name = NewReporterName();
    EXPECT_EQ(name.size(), kReporterNameLength);
    EXPECT_NE(NewReporterName(), name);
    EXPECT_EQ(ReporterFromCookies(ReporterCookie(name).substr(0, ReporterCookie(name).find(';'))), name);
    struct TCase {
        std::string Cookies;
        std::optional<std::string> Reporter;
    } cases[] = {
        {"a=1; VarnokReporter=" + name + "; b=2", name},
        {"VarnokReporter=" + name, name},
        {"", std::nullopt},
        {"VarnokReporter=", std::nullopt},
        {"VarnokReporter=" + name.substr(1), std::nullopt},
        {"VarnokReporter=" + name + "0", std::nullopt},
        {"VarnokReporter=" + std::string(32, 'G'), std::nullopt},
        {"VarnokReporter=" + std::string(32, 'A'), std::nullopt},
        {"XVarnokReporter=" + name, std::nullopt},
        {"VarnokReporter=junk; VarnokReporter=" + name, name},
    };
    for (const TCase& c : cases) EXPECT_EQ(ReporterFromCookies(c.Cookies), c.Reporter) << c.Cookies;
}

// IPv4 keeps its first three bytes, an IPv4-mapped IPv6 address counts as its IPv4 network, and
// other IPv6 keeps its first 48 bits, so 2001:db8:1:ffff::1 and 2001:db8:1:2:3:4:5:6 share a
// network and ::1 falls in ::/48.
TEST(ReportersTest, AReporterCountsForItsSlash24OrSlash48) {
    struct TCase {
        const char* Address;
        const char* Network;
    } cases[] = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"127.0.1.1", "127.0.1.0/24"},
        {"::ffff:198.51.100.9", "198.51.100.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::1", "2001:db8:1::/48"},
        {"::1", "::/48"},
    };
    for (const TCase& c : cases) EXPECT_EQ(NetworkOf(make_address(c.Address)), c.Network) << c.Address;
}

TEST(ReportersTest, OnlyATrustedProxyNamesTheClient) {
    const std::vector<boost::asio::ip::address> proxies = {make_address("10.0.0.1"), make_address("10.0.0.2")};
    struct TCase {
        const char* Peer;
        const char* ForwardedFor;
        const char* Client;
    } cases[] = {
        {"10.0.0.1", "192.0.2.7", "192.0.2.7"},
        {"10.0.0.1", "203.0.113.5, 192.0.2.7", "192.0.2.7"},
        {"10.0.0.1", "192.0.2.7, 10.0.0.2", "192.0.2.7"},
        {"10.0.0.1", " 2001:db8::1 ", "2001:db8::1"},
        {"10.0.0.1", "", "10.0.0.1"},
        {"10.0.0.1", "not an address", "10.0.0.1"},
        {"10.0.0.1", "10.0.0.2", "10.0.0.1"},
        {"192.0.2.99", "198.51.100.1", "192.0.2.99"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ClientAddress(make_address(c.Peer), c.ForwardedFor, proxies), make_address(c.Client))
            << c.Peer << " / " << c.ForwardedFor;
}

TEST(ReportersTest, ReportsAreLimitedPerReporterAndPerNetworkInEachHour) {
    // The clock starts on a whole hour, so the 59-minute step below stays inside it and the next
    // minute reaches its end.
    testsupport::TVirtualClock clock(platform::TClockTime(std::chrono::hours(480000)));
    // At most 2 reports per reporter and 3 per network in an hour. Trace: a reports twice from n1,
    // and its third is refused from n1 and n2 alike; that refused try does not count for n1, so
    // b's report is n1's third and c's is its fourth.
    TReportLimiter limiter(2, 3, clock);
    EXPECT_TRUE(limiter.Admit("a", "n1"));
    EXPECT_TRUE(limiter.Admit("a", "n1"));
    EXPECT_FALSE(limiter.Admit("a", "n1")) << "the reporter's third";
    EXPECT_FALSE(limiter.Admit("a", "n2")) << "from another network too";
    EXPECT_TRUE(limiter.Admit("b", "n1"));
    EXPECT_FALSE(limiter.Admit("c", "n1")) << "the network's fourth";
    EXPECT_TRUE(limiter.Admit("c", "n2"));
    clock.Advance(std::chrono::minutes(59), 0);
    EXPECT_FALSE(limiter.Admit("a", "n3"));
    clock.Advance(std::chrono::minutes(1), 0);
    // After 60 minutes every count starts over, so a is admitted in n1 again.
    EXPECT_TRUE(limiter.Admit("a", "n1")) << "a new hour";
}

// Three reporters fill n1's limit of 3 while each uses only one of its own 2.
TEST(ReportersTest, OnlyAnAdmittedReportIsRemembered) {
    testsupport::TVirtualClock clock(platform::TClockTime(std::chrono::hours(480000)));
    TReportLimiter limiter(2, 3, clock);
    for (const char* reporter : {"a", "b", "c"}) EXPECT_TRUE(limiter.Admit(reporter, "n1"));
    // A fresh cookie with every report from a network at its limit: refused, and nobody new remembered.
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.Admit("fresh" + std::to_string(i), "n1"));
    EXPECT_EQ(limiter.Reporters(), 3u);
    // Nor is a reporter refused for its own limit.
    EXPECT_TRUE(limiter.Admit("a", "n2"));
    // a's refused third still leaves the remembered reporters at 3.
    EXPECT_FALSE(limiter.Admit("a", "n3"));
    EXPECT_EQ(limiter.Reporters(), 3u);
}

TEST(ReportersTest, AnHourRemembersAtMostSoManyReportersAndNetworks) {
    testsupport::TVirtualClock clock(platform::TClockTime(std::chrono::hours(480000)));
    // The fourth argument bounds what one hour remembers, here 3 reporters and 3 networks, with a
    // reporter limit of 1 and a network limit of 1000.
    TReportLimiter limiter(1, 1000, clock, 3);
    for (const char* reporter : {"a", "b", "c"}) EXPECT_TRUE(limiter.Admit(reporter, "n1"));
    // Reporters beyond the bound count for their network only.
    EXPECT_TRUE(limiter.Admit("d", "n1"));
    // d is not remembered, so its reporter limit of 1 is not applied and its second report passes
    // too.
    EXPECT_TRUE(limiter.Admit("d", "n1"));
    EXPECT_EQ(limiter.Reporters(), 3u);
    EXPECT_FALSE(limiter.Admit("a", "n1")) << "a remembered reporter keeps its limit";
    // Networks beyond the bound are refused until the hour turns.
    EXPECT_TRUE(limiter.Admit("e", "n2"));
    EXPECT_TRUE(limiter.Admit("f", "n3"));
    EXPECT_FALSE(limiter.Admit("g", "n4"));
    // A new hour forgets all of it: g in n4 is admitted and only g is remembered.
    clock.Advance(std::chrono::hours(1), 0);
    EXPECT_TRUE(limiter.Admit("g", "n4"));
    EXPECT_EQ(limiter.Reporters(), 1u);
}

}  // namespace
