/*
 * Identifies reporters by a random cookie name and a network prefix, resolves the client's address
 * behind trusted proxies, and rate-limits reports per hour. TReportLimiter keeps per-reporter and
 * per-network counts under one mutex and clears both maps when the hour changes.
 */
#include "listd/Reporters.h"

#include <sodium.h>

#include <array>

namespace listd {

namespace {

// The cookie lasts as long as a client cares to keep it; the engine keeps it for its life anyway.
constexpr const char* kCookieAttributes = "; Path=/; Max-Age=315360000; HttpOnly";
constexpr int kIpv4NetworkBits = 24;
constexpr int kIpv6NetworkBits = 48;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string NewReporterName() {
    // 16 random bytes make 32 hexadecimal digits.
    std::array<unsigned char, kReporterNameLength / 2> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    std::string name(kReporterNameLength, '0');
    // The +1 counts the terminating null that std::string keeps past its size, which
    // sodium_bin2hex writes.
    sodium_bin2hex(name.data(), name.size() + 1, bytes.data(), bytes.size());
    return name;
}

std::optional<std::string_view> ReporterFromCookies(std::string_view cookies) {
    while (!cookies.empty()) {
        std::size_t end = cookies.find(';');
        std::string_view pair = Trim(cookies.substr(0, end));
        std::size_t equals = pair.find('=');
        // A cookie with the right name but a malformed value is skipped, so a later well-formed
        // one can still match.
        if (equals != std::string_view::npos && pair.substr(0, equals) == kReporterCookie) {
            std::string_view value = pair.substr(equals + 1);
            bool wellFormed = value.size() == kReporterNameLength;
            for (char c : value) wellFormed = wellFormed && IsLowerHex(c);
            if (wellFormed) return value;
        }
        if (end == std::string_view::npos) break;
        cookies.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string ReporterCookie(const std::string& name) {
    return std::string(kReporterCookie) + "=" + name + kCookieAttributes;
}

std::string NetworkOf(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return NetworkOf(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
    if (address.is_v4()) {
        uint32_t bits = address.to_v4().to_uint() & ~((1u << (32 - kIpv4NetworkBits)) - 1);
        return ip::address_v4(bits).to_string() + "/" + std::to_string(kIpv4NetworkBits);
    }
    ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    // Zeroes every byte from index 6 on, keeping the first 48 bits.
    for (std::size_t i = kIpv6NetworkBits / 8; i < bytes.size(); ++i) bytes[i] = 0;
    return ip::address_v6(bytes).to_string() + "/" + std::to_string(kIpv6NetworkBits);
}

boost::asio::ip::address ClientAddress(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                                       const std::vector<boost::asio::ip::address>& trustedProxies) {
    auto trusted = [&](const boost::asio::ip::address& address) {
        for (const auto& proxy : trustedProxies)
            if (proxy == address) return true;
        return false;
    };
    // An untrusted peer is the client itself, whatever the header says.
    if (!trusted(peer)) return peer;
    // From the right: each trusted proxy appended the address it took the request from.
    while (!forwardedFor.empty()) {
        std::size_t comma = forwardedFor.rfind(',');
        std::string_view item = Trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        boost::system::error_code error;
        boost::asio::ip::address address = boost::asio::ip::make_address(std::string(item), error);
        if (error) return peer;
        if (!trusted(address)) return address;
        if (comma == std::string_view::npos) break;
        forwardedFor.remove_suffix(forwardedFor.size() - comma);
    }
    return peer;
}

TReportLimiter::TReportLimiter(int64_t perReporter, int64_t perNetwork, platform::TClock& clock,
                               std::size_t maxRemembered)
    : FPerReporter(perReporter), FPerNetwork(perNetwork), FClock(clock), FMaxRemembered(maxRemembered) {}

bool TReportLimiter::Admit(const std::string& reporter, const std::string& network) {
    // The number of whole hours since the clock's epoch, divided by the window length of one hour.
    int64_t window =
        std::chrono::duration_cast<std::chrono::hours>(FClock.Now().time_since_epoch()).count() / kWindow.count();
    std::scoped_lock lock(FLock);
    // A new hour forgets the last one's counts, and with them every reporter that has gone quiet.
    if (window != FWindow) {
        FWindow = window;
        FByReporter.clear();
        FByNetwork.clear();
    }
    // Nothing is remembered before the report is admitted.
    auto byNetwork = FByNetwork.find(network);
    // An unknown network is refused once the map already holds FMaxRemembered networks.
    if (byNetwork != FByNetwork.end() ? byNetwork->second >= FPerNetwork : FByNetwork.size() >= FMaxRemembered)
        return false;
    auto byReporter = FByReporter.find(reporter);
    if (byReporter != FByReporter.end() && byReporter->second >= FPerReporter) return false;
    if (byNetwork == FByNetwork.end()) byNetwork = FByNetwork.emplace(network, 0).first;
    ++byNetwork->second;
    // With the reporter map full, a new reporter goes unrecorded, and its report counts only
    // toward its network.
    if (byReporter == FByReporter.end() && FByReporter.size() < FMaxRemembered)
        byReporter = FByReporter.emplace(reporter, 0).first;
    if (byReporter != FByReporter.end()) ++byReporter->second;
    return true;
}

std::size_t TReportLimiter::Reporters() {
    std::scoped_lock lock(FLock);
    return FByReporter.size();
}

}  // namespace listd
