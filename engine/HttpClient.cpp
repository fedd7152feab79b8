#include "engine/HttpClient.h"

#include <curl/curl.h>

#include <stdexcept>

namespace engine {

namespace {

constexpr const char* kAcceptHeader = "Accept: text/html, */*";
constexpr const char* kUserAgentHeader = "User-Agent: Mozilla/3.0 (compatible; Indy Library)";
constexpr const char* kContentTypeHeader = "Content-Type: text/html";
// The service is reached over HTTP; no other scheme that a URL could name (file, ftp, ...) is ever used.
constexpr const char* kAllowedProtocols = "http,https";

struct TBody {
    std::string Text;
};

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
    TBody& body = *static_cast<TBody*>(target);
    size_t length = size * count;
    // Answering less than was given makes libcurl fail the transfer.
    if (body.Text.size() + length > THttpClient::kMaxAnswerBytes) return 0;
    body.Text.append(data, length);
    return length;
}

// The share's locks: `client` is the client's array of mutexes, one for each kind of data.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* client) {
    static_cast<std::mutex*>(client)[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* client) { static_cast<std::mutex*>(client)[data].unlock(); }

using Clock = std::chrono::steady_clock;

// True once `end` (THttpClient::FEndOfRequests) has come.
bool Ended(const std::atomic<int64_t>& end) { return Clock::now().time_since_epoch().count() >= end.load(); }

// Called by libcurl while a request runs; a non-zero answer ends it.
int Progress(void* end, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Ended(*static_cast<const std::atomic<int64_t>*>(end)) ? 1 : 0;
}

}  // namespace

THttpClient::THttpClient() {
    static_assert(CURL_LOCK_DATA_LAST <= sizeof FShareLocks / sizeof FShareLocks[0]);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    for (const char* header : {kAcceptHeader, kUserAgentHeader, kContentTypeHeader}) {
        curl_slist* longer = curl_slist_append(FHeaders, header);
        if (longer == nullptr) break;
        FHeaders = longer;
    }
    FShare = curl_share_init();
    if (FShare == nullptr || FHeaders == nullptr) {
        curl_slist_free_all(FHeaders);
        if (FShare != nullptr) curl_share_cleanup(FShare);
        curl_global_cleanup();
        throw std::runtime_error("libcurl cannot make a handle");
    }
    curl_share_setopt(FShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(FShare, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(FShare, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(FShare, CURLSHOPT_USERDATA, FShareLocks);
}

THttpClient::~THttpClient() {
    // The handles first: each leaves the share as it goes.
    for (CURL* handle : FIdle) curl_easy_cleanup(handle);
    curl_share_cleanup(FShare);
    curl_slist_free_all(FHeaders);
    curl_global_cleanup();
}

CURL* THttpClient::MakeHandle() {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return nullptr;
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, FHeaders);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty file name turns the cookie engine on without reading or writing any file; the share keeps the
    // cookies for every handle.
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(handle, CURLOPT_SHARE, FShare);
    // An empty proxy and "*" as the list of hosts reached directly override http_proxy and its kin.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    // The host program has threads of its own: time-outs must not rely on signals.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &FEndOfRequests);
    return handle;
}

void THttpClient::Cancel() {
    const int64_t end = (Clock::now() + kCancelGrace).time_since_epoch().count();
    // A later call does not give the requests more time.
    int64_t current = FEndOfRequests.load();
    while (end < current && !FEndOfRequests.compare_exchange_weak(current, end)) {
    }
}

std::optional<std::string> THttpClient::Get(const std::string& url) {
    if (Ended(FEndOfRequests)) return std::nullopt;
    CURL* handle = nullptr;
    {
        std::scoped_lock lock(FIdleLock);
        if (!FIdle.empty()) {
            handle = FIdle.back();
            FIdle.pop_back();
        }
    }
    if (handle == nullptr) handle = MakeHandle();
    if (handle == nullptr) return std::nullopt;
    TBody body;
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    CURLcode result = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (result == CURLE_OK) result = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    {
        std::scoped_lock lock(FIdleLock);
        if (FIdle.size() < kMaxIdleHandles) {
            FIdle.push_back(handle);
            handle = nullptr;
        }
    }
    if (handle != nullptr) curl_easy_cleanup(handle);
    // An error status fails the request whatever its body; a redirect is not followed and fails alike.
    if (result != CURLE_OK || status < 200 || status > 299) return std::nullopt;
    return std::move(body.Text);
}

}  // namespace engine
