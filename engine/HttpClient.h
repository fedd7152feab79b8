#pragma once
// The engine's HTTP client for the global list service (httpEngine), on libcurl.

#include <cstddef>
#include <optional>
#include <string>

typedef void CURL;
struct curl_slist;

namespace engine {

// One client per engine copy. HTTP/1.1 GET only; the headers "Accept", "User-Agent" and "Content-Type" of
// the list service; redirects are not followed; cookies are kept in memory for the life of the client and
// sent back to the host that set them; no proxy, even when the environment names one; no authentication;
// finite connect and total time-outs. Not thread-safe: the owner serialises its use (EngineLock).
class THttpClient {
public:
    // Throws when libcurl cannot make a handle.
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Sends one GET to `url` and gives the whole body of a success (2xx) answer. Nothing when the request
    // fails in any way: no connection, a broken one, a time-out, an error or redirect status, a body beyond
    // kMaxAnswerBytes. Never throws.
    std::optional<std::string> Get(const std::string& url);

    // The service's answers are a few dozen bytes; a longer body matches none of them, and reading it on
    // would only fill memory.
    static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
    // A service that is down must not stall the caller (and, through EngineLock, every other caller).
    static constexpr long kConnectTimeoutMs = 10'000;
    static constexpr long kTotalTimeoutMs = 30'000;

private:
    CURL* FHandle = nullptr;
    curl_slist* FHeaders = nullptr;
};

}  // namespace engine
