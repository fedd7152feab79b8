#include "proxy/OAuth.h"

// A standard header before Asio's, as in the POP3 client (Asio picks its allocator from the library's setup).
#include <cstddef>
// Then the rest (Asio among them). Boost.JSON is built into this file from its headers: the one place of the
// proxy that reads JSON.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <boost/json/src.hpp>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/Text.h"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;

// How long the token endpoint may take: a provider answers in well under a second.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kTotalTimeoutMs = 30000;
// An answer of the token endpoint beyond this is no token answer (Microsoft's are a few kilobytes).
constexpr std::size_t kMaxAnswerBytes = 256 * 1024;
// The browser's request to the redirect URI: its request line and header, a few kilobytes at most.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// How long one browser connection may take to send its request and read the page.
constexpr std::chrono::seconds kBrowserConnectionLimit{10};
// How often a wait looks at its cancel request.
constexpr std::chrono::milliseconds kWaitStep{100};
// How much of a provider's error text goes into a message.
constexpr std::size_t kMaxPeerTextInError = 160;
// The random octets of a PKCE verifier (32 give the 43 characters RFC 7636 asks for at least) and of a state.
constexpr std::size_t kVerifierBytes = 32;
constexpr std::size_t kStateBytes = 16;

const std::vector<TOAuthPreset> kPresets = {
    {"microsoft", "Microsoft (Outlook.com, Microsoft 365)",
     "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token", "",
     "https://outlook.office.com/POP.AccessAsUser.All offline_access openid profile email", "outlook.office365.com",
     995, "MicrosoftClientId", "", ""},
    // Google gives a refresh token only for offline access, and again only after a fresh consent.
    {"google", "Google (Gmail)", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
     "https://oauth2.googleapis.com/revoke", "https://mail.google.com/ openid email", "pop.gmail.com", 995,
     "GoogleClientId", "GoogleClientSecret", "&access_type=offline&prompt=consent"},
};

// The pages the browser shows after the redirect.
constexpr const char* kSignedInPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Varnok</title></head><body>"
    "<p>Varnok is signed in. You may close this window.</p></body></html>";
constexpr const char* kRefusedPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Varnok</title></head><body>"
    "<p>The sign-in did not succeed. Varnok tells you why; you may close this window.</p></body></html>";
constexpr const char* kUnknownPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Varnok</title></head><body>"
    "<p>This page does not belong to a sign-in in progress.</p></body></html>";

constexpr const char* kDeniedText =
    "The sign-in was denied: the provider's page was refused or closed without granting access.";
constexpr const char* kCancelledText = "The sign-in was cancelled.";
constexpr const char* kInvalidClientText =
    "The provider does not accept this client id (invalid_client): check the client id (and its secret, where "
    "the provider needs one) in the account dialog or the OAuth settings.";
constexpr const char* kNoRefreshTokenText =
    "The provider signed in but gave no refresh token, so Varnok could not fetch mail later without you: the "
    "scope must ask for offline access (offline_access at Microsoft; Google gives one with its preset).";

// A provider's words, cut and cleaned of control characters, for a message.
std::string PeerText(std::string_view text) {
    std::string clean;
    for (char c : text.substr(0, kMaxPeerTextInError))
        clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return clean;
}

std::optional<std::string> FromBase64Url(std::string_view text) {
    std::string data(text.size(), '\0');
    std::size_t size = 0;
    // JWT parts carry no padding; "=" is ignored should one have it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(data.data()), data.size(), text.data(), text.size(), "=",
                          &size, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    data.resize(size);
    return data;
}

std::string FormDecode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::string Form(std::initializer_list<std::pair<const char*, std::string>> fields) {
    std::string form;
    for (const auto& [name, value] : fields) {
        if (value.empty()) continue;
        form += (form.empty() ? "" : "&") + std::string(name) + "=" + platform::PercentEncode(value);
    }
    return form;
}

// The parameters of a query ("a=1&b=2"), decoded; the first of a name counts.
std::map<std::string, std::string> QueryParameters(std::string_view query) {
    std::map<std::string, std::string> parameters;
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        std::size_t equals = pair.find('=');
        std::string name = FormDecode(pair.substr(0, equals));
        std::string value = equals == std::string_view::npos ? "" : FormDecode(pair.substr(equals + 1));
        parameters.emplace(std::move(name), std::move(value));
    }
    return parameters;
}

// A URL as libcurl's parser reads it.
using TParsedUrl = std::unique_ptr<CURLU, void (*)(CURLU*)>;

// One part of `url`; nothing when the address has no such part.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart what) {
    char* part = nullptr;
    if (curl_url_get(url, what, &part, 0) != CURLUE_OK || part == nullptr) return std::nullopt;
    std::string text(part);
    curl_free(part);
    return text;
}

// This machine: the name localhost, 127.0.0.0/8 and ::1. The parser writes an IPv6 address in brackets and
// an IPv4 address in its dotted form (127.1 and 0x7f.0.0.1 come out as 127.0.0.1).
bool LoopbackHost(const std::string& host) {
    if (platform::EqualsNoCase(host, "localhost")) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// `url` parsed, when tokens may go there; null otherwise. Tokens go over TLS, or stay on this machine: an
// endpoint on plain HTTP elsewhere would hand the refresh token to anyone on the way. An address with user
// information is refused whatever its host: no endpoint needs it, and "http://localhost:@evil.example/" is
// how an address passes another host off as this one. The same parse is what the request then goes to.
TParsedUrl ParseSafeEndpoint(const std::string& url) {
    TParsedUrl parsed(curl_url(), curl_url_cleanup);
    if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {nullptr, curl_url_cleanup};
    const std::optional<std::string> scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
    const std::optional<std::string> host = UrlPart(parsed.get(), CURLUPART_HOST);
    const bool userInformation = UrlPart(parsed.get(), CURLUPART_USER) || UrlPart(parsed.get(), CURLUPART_PASSWORD) ||
                                 UrlPart(parsed.get(), CURLUPART_OPTIONS);
    const bool safe =
        scheme && host && !userInformation && (*scheme == "https" || (*scheme == "http" && LoopbackHost(*host)));
    return safe ? std::move(parsed) : TParsedUrl(nullptr, curl_url_cleanup);
}

}  // namespace

bool SafeEndpoint(const std::string& url) { return ParseSafeEndpoint(url) != nullptr; }

namespace {

struct THttpAnswer {
    long Status = 0;
    std::string Body;
};

std::size_t AppendAnswer(char* data, std::size_t size, std::size_t count, void* target) {
    std::string& body = *static_cast<std::string*>(target);
    std::size_t length = size * count;
    if (body.size() + length > kMaxAnswerBytes) return 0;
    body.append(data, length);
    return length;
}

std::string UnsafeEndpointText(const char* what, const std::string& url) {
    return std::string("The ") + what + " " + PeerText(url) +
           " is neither an https:// address nor one of this machine without user information, so no token is sent "
           "to it.";
}

// POSTs a form to `url`. Throws TOAuthError (Other) when `url` is no safe endpoint or no answer came.
THttpAnswer PostForm(const std::string& url, const std::string& form, const char* what) {
    static std::once_flag curlStarted;
    std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    TParsedUrl endpoint = ParseSafeEndpoint(url);
    if (endpoint == nullptr) throw TOAuthError(TOAuthFailure::Other, UnsafeEndpointText(what, url));
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw TOAuthError(TOAuthFailure::Other, "libcurl cannot make a handle");
    CURL* curl = handle.get();
    THttpAnswer answer;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
    curl_easy_setopt(curl, CURLOPT_CURLU, endpoint.get());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy of the environment is used for the provider, never for this machine's own addresses.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.Body);
    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK)
        throw TOAuthError(TOAuthFailure::Other,
                          std::string("The ") + what + " cannot be reached: " + curl_easy_strerror(result) + ".");
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
    return answer;
}

// A client setting: the user's own, else the one an administrator set for every user of the machine (the same
// section under HKEY_LOCAL_MACHINE, in system.reg).
std::string ClientSetting(const char* name) {
    if (std::optional<std::string> own = platform::TSettingsSection::ForReading(kOAuthSection).ReadText(name))
        return *own;
    platform::TRegistry machine(platform::TRootKey::LocalMachine);
    if (!machine.OpenKeyReadOnly(platform::SettingsSectionPath(kOAuthSection))) return "";
    return machine.ReadString(name).value_or("");
}

std::string JsonText(const boost::json::object& object, std::string_view name) {
    const boost::json::value* value = object.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The account name that the ID token (a JWT) carries; its signature is not checked, as it came straight
// from the token endpoint and only names the account for the user.
std::string AccountNameOf(const std::string& idToken) {
    std::size_t first = idToken.find('.');
    std::size_t second = first == std::string::npos ? first : idToken.find('.', first + 1);
    if (second == std::string::npos) return "";
    std::optional<std::string> payload = FromBase64Url(std::string_view(idToken).substr(first + 1, second - first - 1));
    if (!payload) return "";
    boost::system::error_code error;
    boost::json::value claims = boost::json::parse(*payload, error);
    if (error || !claims.is_object()) return "";
    for (const char* claim : {"email", "preferred_username", "upn"})
        if (std::string name = JsonText(claims.get_object(), claim); !name.empty()) return PeerText(name);
    return "";
}

// The tokens of a token endpoint's answer, or the TOAuthError its error code means.
TOAuthTokens ReadTokenAnswer(const THttpAnswer& answer) {
    boost::system::error_code parseError;
    boost::json::value json = boost::json::parse(answer.Body, parseError);
    if (parseError || !json.is_object())
        throw TOAuthError(TOAuthFailure::Other, "The token endpoint gave an unreadable answer (HTTP status " +
                                                    std::to_string(answer.Status) + ").");
    const boost::json::object& object = json.get_object();
    if (std::string error = JsonText(object, "error"); !error.empty() || answer.Status != 200) {
        if (error == "invalid_client" || error == "unauthorized_client")
            throw TOAuthError(TOAuthFailure::InvalidClient, kInvalidClientText);
        std::string description = JsonText(object, "error_description");
        std::string detail = PeerText(error.empty() ? "HTTP status " + std::to_string(answer.Status) : error) +
                             (description.empty() ? "" : ": " + PeerText(description));
        if (error == "invalid_grant")
            throw TOAuthError(TOAuthFailure::InvalidGrant,
                              "The provider no longer accepts the sign-in (" + detail + "): sign in again.");
        throw TOAuthError(TOAuthFailure::Other, "The token endpoint refused the request (" + detail + ").");
    }
    TOAuthTokens tokens;
    tokens.AccessToken = JsonText(object, "access_token");
    if (tokens.AccessToken.empty())
        throw TOAuthError(TOAuthFailure::Other, "The token endpoint's answer holds no access token.");
    tokens.RefreshToken = JsonText(object, "refresh_token");
    if (const boost::json::value* expires = object.if_contains("expires_in")) {
        if (expires->is_int64()) tokens.ExpiresIn = std::chrono::seconds(std::max<int64_t>(expires->get_int64(), 0));
        if (expires->is_string())
            tokens.ExpiresIn = std::chrono::seconds(platform::ParseInt32(expires->get_string()).value_or(0));
    }
    tokens.AccountName = AccountNameOf(JsonText(object, "id_token"));
    return tokens;
}

}  // namespace

const std::vector<TOAuthPreset>& OAuthPresets() { return kPresets; }

const TOAuthPreset* FindOAuthPreset(const std::string& name) {
    for (const TOAuthPreset& preset : kPresets)
        if (name == preset.Name) return &preset;
    return nullptr;
}

TOAuthSettings PresetSettings(const TOAuthPreset& preset) {
    TOAuthSettings settings;
    settings.Provider = preset.Name;
    settings.AuthorizeUrl = preset.AuthorizeUrl;
    settings.TokenUrl = preset.TokenUrl;
    settings.RevokeUrl = preset.RevokeUrl;
    settings.Scope = preset.Scope;
    settings.ClientId = ClientSetting(preset.ClientIdSetting);
    if (*preset.ClientSecretSetting != '\0') settings.ClientSecret = ClientSetting(preset.ClientSecretSetting);
    return settings;
}

std::string RandomToken(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    randombytes_buf(random.data(), random.size());
    return platform::Base64(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()), true);
}

std::string PkceChallenge(const std::string& verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return platform::Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), true);
}

TPkce MakePkce() {
    TPkce pkce;
    pkce.Verifier = RandomToken(kVerifierBytes);
    pkce.Challenge = PkceChallenge(pkce.Verifier);
    return pkce;
}

std::string AuthorizationUrl(const TOAuthSettings& settings, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge) {
    const TOAuthPreset* preset = FindOAuthPreset(settings.Provider);
    return settings.AuthorizeUrl + (settings.AuthorizeUrl.find('?') == std::string::npos ? "?" : "&") +
           Form({{"response_type", "code"},
                 {"client_id", settings.ClientId},
                 {"redirect_uri", redirectUri},
                 {"scope", settings.Scope},
                 {"state", state},
                 {"code_challenge", challenge},
                 {"code_challenge_method", "S256"}}) +
           (preset != nullptr ? preset->ExtraAuthorizeParams : "");
}

TRedirectRequest ParseRedirectRequest(std::string_view head) {
    // "GET /?code=...&state=... HTTP/1.1"
    TRedirectRequest request;
    std::string_view line = head.substr(0, head.find("\r\n"));
    request.Get = line.starts_with("GET ");
    std::size_t space = line.find(' ');
    std::string_view target = line.substr(space == std::string_view::npos ? line.size() : space + 1);
    target = target.substr(0, target.find(' '));
    std::string_view path = target.substr(0, target.find('?'));
    request.Path = path;
    request.Parameters = QueryParameters(target.substr(std::min(target.size(), path.size() + 1)));
    return request;
}

struct TLoopbackRedirect::TImpl {
    asio::io_context Io;
    asio::ip::tcp::acceptor Acceptor{Io};
    std::atomic<bool> Cancelled{false};

    // Runs the io_context until `done`, `deadline` or a cancel; false unless done. On false what is pending
    // is cut and its handlers have run before this returns, so that the variables they write may go.
    bool RunUntil(const bool& done, Clock::time_point deadline, asio::ip::tcp::socket* socket) {
        while (!done && !Cancelled && Clock::now() < deadline) {
            Io.restart();
            Io.run_for(std::min<Clock::duration>(kWaitStep, deadline - Clock::now()));
        }
        if (done) return true;
        std::error_code ignored;
        if (socket != nullptr) socket->close(ignored);
        Acceptor.cancel(ignored);
        Io.restart();
        Io.run();
        return false;
    }

    void Answer(asio::ip::tcp::socket& socket, const char* status, const char* page) {
        std::string response = std::string("HTTP/1.1 ") + status +
                               "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                               "Connection: close\r\nContent-Length: " +
                               std::to_string(std::strlen(page)) + "\r\n\r\n" + page;
        bool done = false;
        asio::async_write(socket, asio::buffer(response), [&](std::error_code, std::size_t) { done = true; });
        RunUntil(done, Clock::now() + kBrowserConnectionLimit, &socket);
        std::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

TLoopbackRedirect::TLoopbackRedirect() : F(std::make_unique<TImpl>()) {
    std::error_code error;
    asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    F->Acceptor.open(loopback.protocol(), error);
    if (!error) F->Acceptor.bind(loopback, error);
    if (!error) F->Acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw TOAuthError(TOAuthFailure::Other, "No port on 127.0.0.1 for the sign-in: " + error.message());
}

TLoopbackRedirect::~TLoopbackRedirect() = default;

std::string TLoopbackRedirect::RedirectUri() const {
    return "http://127.0.0.1:" + std::to_string(F->Acceptor.local_endpoint().port()) + "/";
}

void TLoopbackRedirect::Cancel() { F->Cancelled = true; }

std::string TLoopbackRedirect::WaitForCode(const std::string& state, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        asio::ip::tcp::socket socket(F->Io);
        std::error_code error;
        bool done = false;
        F->Acceptor.async_accept(socket, [&](std::error_code e) {
            error = e;
            done = true;
        });
        if (!F->RunUntil(done, deadline, nullptr)) {
            if (F->Cancelled) throw TOAuthError(TOAuthFailure::Cancelled, kCancelledText);
            throw TOAuthError(TOAuthFailure::TimedOut,
                              "The sign-in timed out: no answer came back from the browser within " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limit).count()) +
                                  " minutes. If the provider's page showed an error about the application or its "
                                  "client id, check the client id in the account dialog.");
        }
        if (error) continue;

        // The request line and header, up to their blank line.
        std::string request;
        done = false;
        asio::async_read_until(socket, asio::dynamic_buffer(request, kMaxRequestBytes), "\r\n\r\n",
                               [&](std::error_code e, std::size_t) {
                                   error = e;
                                   done = true;
                               });
        if (!F->RunUntil(done, std::min(deadline, Clock::now() + kBrowserConnectionLimit), &socket) || error) {
            if (F->Cancelled) throw TOAuthError(TOAuthFailure::Cancelled, kCancelledText);
            continue;
        }
        TRedirectRequest redirect = ParseRedirectRequest(request);
        std::map<std::string, std::string>& parameters = redirect.Parameters;
        // Only the provider's answer to this sign-in ends the wait: another page's request, or one with
        // another state (a forged or an old redirect), is answered and forgotten.
        if (!redirect.Get || redirect.Path != "/" || parameters["state"] != state) {
            F->Answer(socket, "404 Not Found", kUnknownPage);
            continue;
        }
        if (const std::string& refusal = parameters["error"]; !refusal.empty()) {
            F->Answer(socket, "200 OK", kRefusedPage);
            if (refusal == "access_denied") throw TOAuthError(TOAuthFailure::Denied, kDeniedText);
            if (refusal == "unauthorized_client" || refusal == "invalid_client")
                throw TOAuthError(TOAuthFailure::InvalidClient, kInvalidClientText);
            const std::string& description = parameters["error_description"];
            throw TOAuthError(TOAuthFailure::Other, "The provider refused the sign-in (" + PeerText(refusal) +
                                                        (description.empty() ? "" : ": " + PeerText(description)) +
                                                        ").");
        }
        if (const std::string& code = parameters["code"]; !code.empty()) {
            F->Answer(socket, "200 OK", kSignedInPage);
            return code;
        }
        F->Answer(socket, "400 Bad Request", kUnknownPage);
    }
}

TOAuthTokens ExchangeCode(const TOAuthSettings& settings, const std::string& code, const std::string& verifier,
                          const std::string& redirectUri) {
    TOAuthTokens tokens = ReadTokenAnswer(PostForm(settings.TokenUrl,
                                                   Form({{"grant_type", "authorization_code"},
                                                         {"code", code},
                                                         {"redirect_uri", redirectUri},
                                                         {"code_verifier", verifier},
                                                         {"client_id", settings.ClientId},
                                                         {"client_secret", settings.ClientSecret}}),
                                                   "token endpoint"));
    if (tokens.RefreshToken.empty()) throw TOAuthError(TOAuthFailure::NoRefreshToken, kNoRefreshTokenText);
    return tokens;
}

TOAuthTokens RefreshAccessToken(const TOAuthSettings& settings, const std::string& refreshToken) {
    return ReadTokenAnswer(PostForm(settings.TokenUrl,
                                    Form({{"grant_type", "refresh_token"},
                                          {"refresh_token", refreshToken},
                                          {"client_id", settings.ClientId},
                                          {"client_secret", settings.ClientSecret}}),
                                    "token endpoint"));
}

void RevokeToken(const TOAuthSettings& settings, const std::string& refreshToken) {
    if (settings.RevokeUrl.empty()) return;
    THttpAnswer answer = PostForm(settings.RevokeUrl,
                                  Form({{"token", refreshToken},
                                        {"token_type_hint", "refresh_token"},
                                        {"client_id", settings.ClientId},
                                        {"client_secret", settings.ClientSecret}}),
                                  "revocation endpoint");
    if (answer.Status != 200)
        throw TOAuthError(TOAuthFailure::Other, "The provider did not revoke the sign-in (HTTP status " +
                                                    std::to_string(answer.Status) + ").");
}

TOAuthSignIn::TOAuthSignIn(TOAuthSettings settings)
    : FSettings(std::move(settings)), FPkce(MakePkce()), FState(RandomToken(kStateBytes)) {
    // The provider's page asks for the user's password: it is held to the token endpoint's standard.
    if (!SafeEndpoint(FSettings.AuthorizeUrl))
        throw TOAuthError(TOAuthFailure::Other, UnsafeEndpointText("authorization page", FSettings.AuthorizeUrl));
    FUrl = AuthorizationUrl(FSettings, FRedirect.RedirectUri(), FState, FPkce.Challenge);
}

TOAuthTokens TOAuthSignIn::Finish(std::chrono::milliseconds limit) {
    const std::string code = FRedirect.WaitForCode(FState, limit);
    return ExchangeCode(FSettings, code, FPkce.Verifier, FRedirect.RedirectUri());
}

}  // namespace proxy
