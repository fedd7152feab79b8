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

}  // namespace

THttpClient::THttpClient() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    FHandle = curl_easy_init();
    for (const char* header : {kAcceptHeader, kUserAgentHeader, kContentTypeHeader}) {
        curl_slist* longer = curl_slist_append(FHeaders, header);
        if (longer == nullptr) break;
        FHeaders = longer;
    }
    if (FHandle == nullptr || FHeaders == nullptr) {
        curl_slist_free_all(FHeaders);
        if (FHandle != nullptr) curl_easy_cleanup(FHandle);
        curl_global_cleanup();
        throw std::runtime_error("libcurl cannot make a handle");
    }
    curl_easy_setopt(FHandle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(FHandle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(FHandle, CURLOPT_HTTPHEADER, FHeaders);
    curl_easy_setopt(FHandle, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty file name turns the cookie engine on without reading or writing any file.
    curl_easy_setopt(FHandle, CURLOPT_COOKIEFILE, "");
    // An empty proxy and "*" as the list of hosts reached directly override http_proxy and its kin.
    curl_easy_setopt(FHandle, CURLOPT_PROXY, "");
    curl_easy_setopt(FHandle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(FHandle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(FHandle, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    // The host program has threads of its own: time-outs must not rely on signals.
    curl_easy_setopt(FHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(FHandle, CURLOPT_WRITEFUNCTION, AppendBody);
}

THttpClient::~THttpClient() {
    curl_easy_cleanup(FHandle);
    curl_slist_free_all(FHeaders);
    curl_global_cleanup();
}

std::optional<std::string> THttpClient::Get(const std::string& url) {
    TBody body;
    curl_easy_setopt(FHandle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(FHandle, CURLOPT_WRITEDATA, &body);
    if (curl_easy_setopt(FHandle, CURLOPT_URL, url.c_str()) != CURLE_OK) return std::nullopt;
    CURLcode result = curl_easy_perform(FHandle);
    curl_easy_setopt(FHandle, CURLOPT_WRITEDATA, nullptr);
    if (result != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(FHandle, CURLINFO_RESPONSE_CODE, &status);
    // An error status fails the request whatever its body; a redirect is not followed and fails alike.
    if (status < 200 || status > 299) return std::nullopt;
    return std::move(body.Text);
}

}  // namespace engine
