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
// The reporter named by the Cookie header `cookies`, when it names one of the right form.
std::optional<std::string> ReporterFromCookies(std::string_view cookies);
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
class TReportLimiter {
public:
    TReportLimiter(int64_t perReporter, int64_t perNetwork, platform::TClock& clock);
    // True, and the report counted, when neither the reporter nor its network has reached its limit.
    bool Admit(const std::string& reporter, const std::string& network);

    static constexpr std::chrono::hours kWindow{1};

private:
    const int64_t FPerReporter;
    const int64_t FPerNetwork;
    platform::TClock& FClock;
    std::mutex FLock;
    int64_t FWindow = -1;                                  // guarded by FLock: the hour counted
    std::unordered_map<std::string, int64_t> FByReporter;  // guarded by FLock
    std::unordered_map<std::string, int64_t> FByNetwork;   // guarded by FLock
};

}  // namespace listd
