#include "OAuthTestSupport.h"

#include <curl/curl.h>

#include <regex>
#include <stdexcept>

#include "testsupport/Dovecot.h"

namespace oauthtest {

namespace {

// How long one request of a test may take: the server is on this machine.
constexpr long kRequestLimitMs = 30000;

std::size_t Append(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// A request with the test's bounds; `form` makes it a POST. Returns the status (0: no answer) and the body.
long Request(const std::string& url, const std::string* form, bool follow, std::string& body) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kRequestLimitMs);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (form != nullptr) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
    if (curl_easy_perform(curl.get()) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

TAuthorizationServer::TAuthorizationServer() : FPort(testsupport::FreePort()) {
    FProcess = std::make_unique<testsupport::TChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(VARNOK_PROXY_TEST_DIR) + "/oauth_server.py",
                                 std::to_string(FPort), kClientId, kUser, kEmail});
    if (!testsupport::WaitForPort("127.0.0.1", FPort, 10000))
        throw std::runtime_error("the authorization server did not start");
}

proxy::TOAuthSettings TAuthorizationServer::Settings(const std::string& clientId) const {
    const std::string base = "http://127.0.0.1:" + std::to_string(FPort);
    proxy::TOAuthSettings settings;
    settings.Provider = proxy::kCustomProvider;
    settings.AuthorizeUrl = base + "/authorize";
    settings.TokenUrl = base + "/token";
    settings.RevokeUrl = base + "/revoke";
    settings.ClientId = clientId;
    settings.Scope = "pop offline_access openid email";
    return settings;
}

void TAuthorizationServer::Set(const std::string& name, const std::string& value) {
    Post("http://127.0.0.1:" + std::to_string(FPort) + "/control/set", name + "=" + value);
}

void TAuthorizationServer::ExpireAccessTokens() {
    Post("http://127.0.0.1:" + std::to_string(FPort) + "/control/expire-access", "");
}

void TAuthorizationServer::Revoke(const std::string& refreshToken) {
    Post("http://127.0.0.1:" + std::to_string(FPort) + "/revoke", "token=" + refreshToken);
}

std::map<std::string, int> TAuthorizationServer::Stats() const {
    std::string body;
    Request("http://127.0.0.1:" + std::to_string(FPort) + "/control/stats", nullptr, false, body);
    std::map<std::string, int> stats;
    static const std::regex kCount("\"(\\w+)\": (\\d+)");
    for (std::sregex_iterator it(body.begin(), body.end(), kCount), end; it != end; ++it)
        stats[(*it)[1]] = std::stoi((*it)[2]);
    return stats;
}

std::vector<std::string> TAuthorizationServer::IssuedTokens() const {
    std::string body;
    Request("http://127.0.0.1:" + std::to_string(FPort) + "/control/tokens", nullptr, false, body);
    std::vector<std::string> tokens;
    static const std::regex kToken("\"([^\"]+)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), kToken), end; it != end; ++it) tokens.push_back((*it)[1]);
    return tokens;
}

long FollowAsBrowser(const std::string& url) {
    std::string body;
    return Request(url, nullptr, true, body);
}

std::string Post(const std::string& url, const std::string& form) {
    std::string body;
    Request(url, &form, false, body);
    return body;
}

}  // namespace oauthtest
