#pragma once
// What the service answers, apart from HTTP itself: the engine's three requests (checkurl.asp, block.asp,
// unblock.asp, under "/varnok/" or at the root) and /healthz for load balancers.
//
// checkurl answers from memory (TListIndex). block and unblock are checked here (the address, the never-list,
// the rate limits) and written to the store by one store thread of this node; the answer comes once this node's
// index holds the report, so that the reporter's next check already sees it.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listd/ListFollower.h"
#include "listd/ListIndex.h"
#include "listd/Query.h"
#include "listd/Reporters.h"
#include "platform/Clock.h"

namespace listd {

// The answers that the engine understands (always with status 200), without a line break.
inline constexpr std::string_view kAnswerOk = "<HTML>OK</HTML>";
inline constexpr std::string_view kAnswerBlock = "<HTML>BLOCK</HTML>";
inline constexpr std::string_view kAnswerVirus = "<HTML>VIRUS</HTML>";
inline constexpr std::string_view kAnswerIsBlocked = "<HTML>ISBLOCKED</HTML>";
inline constexpr std::string_view kAnswerNotBlocked = "<HTML>NOTBLOCKED</HTML>";
inline constexpr std::string_view kAnswerInvalidBlockEmail = "<HTML>INVALIDBLOCKEMAIL</HTML>";

struct TServiceOptions {
    int64_t MinNetworks = 3;                               // networks that must block an entry before it is listed
    int64_t ReportsPerReporter = 60;                       // reports that one reporter may send in an hour
    int64_t ReportsPerNetwork = 600;                       // reports that one network may send in an hour
    std::vector<boost::asio::ip::address> TrustedProxies;  // load balancers that name the client
};

// What a request asks, as the HTTP layer gives it.
struct TListRequest {
    std::string_view Target;        // path and query, as received
    std::string_view Cookies;       // the Cookie header, empty without one
    std::string_view ForwardedFor;  // every X-Forwarded-For line in order, joined with ", "; empty without one
    boost::asio::ip::address Peer;  // the address the connection comes from
};

struct TListReply {
    unsigned Status = 200;
    bool Html = true;       // a list answer (text/html); else a plain text for people
    std::string_view Body;  // static text
    std::string SetCookie;  // a Set-Cookie value; empty for none
};

struct TRequestFacts;

// Thread-safe: any number of threads may call Handle at once.
class TListService {
public:
    using TDone = std::function<void(TListReply)>;

    // A report that this node's index does not hold by then is answered all the same.
    static constexpr std::chrono::seconds kCatchUpWait{3};
    // Reports waiting for the store thread; more are refused (503) rather than queued without end.
    static constexpr int kMaxPendingReports = 1000;
    // /healthz fails once the index has not been brought up to date with the store for this long.
    static constexpr std::chrono::seconds kStaleAfter{15};
    // The longest value the engine sends (its texts are at most 255 characters).
    static constexpr std::size_t kMaxValueBytes = 255;

    TListService(const TServiceOptions& options, TListIndex& index, TListFollower& follower, TConnectionFactory connect,
                 platform::TClock& clock, std::string program);
    ~TListService() { Finish(); }
    TListService(const TListService&) = delete;
    TListService& operator=(const TListService&) = delete;

    // The reply to `request`, or nothing when a report went to the store thread: `done` is then called there,
    // with its reply, exactly once. Until Loaded, the list's pages and /healthz answer 503.
    std::optional<TListReply> Handle(const TListRequest& request, const TDone& done);
    // Says that the index holds the whole list now: checks and reports are served from then on.
    void Loaded() { FLoaded = true; }
    // Waits until the reports in hand are written and answered; no report is taken after.
    void Finish();

private:
    std::optional<TListReply> Report(int64_t stance, const TListRequest& request, std::string reporter,
                                     TListReply reply, const TRequestFacts& facts, const TDone& done);
    TListReply Write(const TReport& report, TListReply reply);

    const TServiceOptions FOptions;
    TListIndex& FIndex;
    TListFollower& FFollower;
    TConnectionFactory FConnect;
    platform::TClock& FClock;
    const std::string FProgram;
    TReportLimiter FLimiter;
    std::atomic<bool> FLoaded{false};
    std::atomic<int> FPending{0};
    std::unique_ptr<TListStore> FWriter;  // used by the store thread only
    boost::asio::thread_pool FStoreThread{1};
};

}  // namespace listd
