#pragma once
// Who reports: a reporter is its cookie and its network; what a reporter may report in an hour.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"

namespace listd {

// The cookie that names a reporter; the service sets it on its first answer to a client without one, and the
// engine sends it back for its life.
inline constexpr const char* kReporterCookie = "VarnokReporter";
// A reporter's name: 32 lower-case hexadecimal digits (128 random bits).
inline constexpr std::size_t kReporterNameLength = 32;

// A fresh reporter name from the system's random source.
std::string NewReporterName();
// The reporter named by the Cookie header `cookies`, when it names one of the right form; a part of `cookies`.
std::optional<std::string_view> ReporterFromCookies(std::string_view cookies);
// "VarnokReporter=<name>; Path=/; Max-Age=...; HttpOnly", the Set-Cookie value for `name`.
std::string ReporterCookie(const std::string& name);

// The network that a reporter's address counts for: the /24 of an IPv4 address ("192.0.2.0/24"), the /48 of
// an IPv6 one ("2001:db8:1::/48"); an IPv4 address mapped into IPv6 counts as IPv4.
std::string NetworkOf(const boost::asio::ip::address& address);

// The address of the client: `peer`, or, when `peer` is one of `trustedProxies` (a load balancer in front
// of the node), the rightmost address of the X-Forwarded-For header that is not one of them. A header that
// does not read as addresses leaves `peer`.
boost::asio::ip::address ClientAddress(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                                       const std::vector<boost::asio::ip::address>& trustedProxies);

// Counts the reports of each reporter and each network in the current hour of `clock` and refuses those
// beyond the limits. The counts are this node's own: behind a load balancer of n nodes a reporter may get
// up to n times the limit through. Thread-safe.
//
// A reporter is only its cookie, which the client chooses: a client that sends a fresh one with each report is
// held back by its network's limit alone. So the network is asked first, and only an admitted report makes a
// reporter or a network remembered; what is remembered in an hour is bounded by `maxRemembered` each.
class TReportLimiter {
public:
    // The reporters, and the networks, that one hour remembers at most: about 130 bytes each, so the two
    // together stay within some 25 MiB. 100,000 reporters in an hour is far beyond what one node hears from the
    // engines it serves; a flood of fresh cookies from many networks meets this bound.
    static constexpr std::size_t kMaxRemembered = 100'000;
    static constexpr std::chrono::hours kWindow{1};

    TReportLimiter(int64_t perReporter, int64_t perNetwork, platform::TClock& clock,
                   std::size_t maxRemembered = kMaxRemembered);
    // True, and the report counted, when neither the reporter nor its network has reached its limit. Once the
    // hour remembers `maxRemembered` reporters, a new reporter's report counts for its network only (a fresh
    // cookie gets it no further than that anyway); once it remembers `maxRemembered` networks, a new network's
    // reports are refused until the hour turns.
    bool Admit(const std::string& reporter, const std::string& network);
    // The reporters that the current hour remembers.
    std::size_t Reporters();

private:
    const int64_t FPerReporter;
    const int64_t FPerNetwork;
    platform::TClock& FClock;
    const std::size_t FMaxRemembered;
    std::mutex FLock;
    int64_t FWindow = -1;                                  // guarded by FLock: the hour counted
    std::unordered_map<std::string, int64_t> FByReporter;  // guarded by FLock
    std::unordered_map<std::string, int64_t> FByNetwork;   // guarded by FLock
};

}  // namespace listd
