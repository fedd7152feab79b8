#pragma once
// The engine's HTTP client for the global list service (httpEngine), on libcurl.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef void CURL;
typedef void CURLSH;
struct curl_slist;

namespace engine {

// One client per engine copy. HTTP/1.1 GET only; the headers "Accept", "User-Agent" and "Content-Type" of
// the list service; redirects are not followed; cookies are kept in memory for the life of the client and
// sent back to the host that set them; no proxy, even when the environment names one; no authentication;
// finite connect and total time-outs.
//
// Thread-safe: requests of several threads run at once, each on a libcurl handle of its own, and share one
// cookie store. No lock of the caller is needed, and none should be held across Get: a silent service holds
// a request for up to kTotalTimeoutMs.
class THttpClient {
public:
    // Throws when libcurl cannot start.
    THttpClient();
    // REQUIRES: no Get in progress.
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Sends one GET to `url` and gives the whole body of a success (2xx) answer. Nothing when the request
    // fails in any way: no connection, a broken one, a time-out, an error or redirect status, a body beyond
    // kMaxAnswerBytes, or Cancel. Never throws.
    std::optional<std::string> Get(const std::string& url);

    // From any thread, for a host that stops: every request, in progress or later, ends by kCancelGrace from
    // the first call (each gives nothing then), and every Get after that gives nothing at once. A service that
    // answers at all answers well within the grace, so that what is sent at a stop still arrives; one that
    // does not answer holds the stop no longer.
    void Cancel();

    // The service's answers are a few dozen bytes; a longer body matches none of them, and reading it on
    // would only fill memory.
    static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
    // A service that is down must not stall the caller for ever.
    static constexpr long kConnectTimeoutMs = 10'000;
    static constexpr long kTotalTimeoutMs = 30'000;
    // How long requests still have after Cancel; a request notices its end within a second more, as libcurl
    // looks at its progress at least once a second, also while nothing arrives.
    static constexpr std::chrono::milliseconds kCancelGrace{2'000};
    // Handles kept for the next requests; one beyond this is made for a burst and freed after it.
    static constexpr std::size_t kMaxIdleHandles = 4;

private:
    // A handle set up for the service, or null when libcurl cannot make one.
    CURL* MakeHandle();
    curl_slist* FHeaders = nullptr;
    // The cookie store of every handle, and its locks by libcurl's kind of shared data (libcurl takes them
    // around each use).
    CURLSH* FShare = nullptr;
    std::mutex FShareLocks[8];
    // When every request ends (steady clock ticks); the largest value while Cancel has not been called.
    std::atomic<int64_t> FEndOfRequests{INT64_MAX};
    std::mutex FIdleLock;
    std::vector<CURL*> FIdle;  // guarded by FIdleLock
};

}  // namespace engine
