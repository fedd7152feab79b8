#pragma once
// OAuth 2.0 sign-in for mail providers that no longer take passwords: the authorization code flow with PKCE
// (RFC 7636, S256) and a loopback redirect (RFC 8252: a one-shot listener on 127.0.0.1 with a random port),
// the code exchange and the refresh_token grant at the provider's token endpoint (libcurl), and the token
// revocation of signing out (RFC 7009).
//
// No token ever goes into a log line, an error text or an exception: errors carry the provider's error code
// and description, cut and cleaned, never the request or the answer as a whole.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

// What an account needs to sign in: the provider's endpoints, the client registered with it and the scope.
struct TOAuthSettings {
    std::string Provider;  // a preset's Name, or kCustomProvider
    std::string AuthorizeUrl;
    std::string TokenUrl;
    std::string RevokeUrl;  // empty: the provider has no revocation endpoint
    std::string ClientId;
    std::string ClientSecret;  // empty unless the provider asks for one (Google's desktop clients)
    std::string Scope;
};

inline constexpr const char* kCustomProvider = "custom";

// A provider whose endpoints, scope and POP3 server are known: the dialog fills these in.
struct TOAuthPreset {
    const char* Name;     // stored as TOAuthSettings::Provider
    const char* Caption;  // shown in the dialog
    const char* AuthorizeUrl;
    const char* TokenUrl;
    const char* RevokeUrl;
    const char* Scope;
    const char* Pop3Host;
    uint16_t Pop3Port;
    // The settings (section kOAuthSection) that hold the client id and secret an administrator registered.
    const char* ClientIdSetting;
    const char* ClientSecretSetting;  // empty: the provider needs no secret
    // What the authorization page needs beyond the standard parameters ("&name=value..."), or "".
    const char* ExtraAuthorizeParams;
};

// The settings section of the client ids (`OAuth` / `MicrosoftClientId`, `GoogleClientId`, ...): the user's, or
// where the user has none, the same section of the machine's settings, which an administrator fills for all.
inline constexpr const char* kOAuthSection = "OAuth";

// The presets, Microsoft's first.
const std::vector<TOAuthPreset>& OAuthPresets();
// The preset called `name`, or null.
const TOAuthPreset* FindOAuthPreset(const std::string& name);
// A preset's settings with the client id and secret of the settings (empty when not set anywhere).
TOAuthSettings PresetSettings(const TOAuthPreset& preset);

// What the token endpoint gave.
struct TOAuthTokens {
    std::string AccessToken;
    std::chrono::seconds ExpiresIn{0};  // 0: the provider did not say
    std::string RefreshToken;           // empty: none given (a refresh grant then keeps the old one)
    std::string AccountName;            // from the ID token (email, preferred_username); empty when none
};

enum class TOAuthFailure {
    Denied,          // the user (or the provider) refused the consent
    TimedOut,        // no answer came back from the browser in time
    InvalidClient,   // the provider does not know the client id (or the secret is wrong)
    InvalidGrant,    // the code or the refresh token is expired, revoked or was never valid
    NoRefreshToken,  // the provider signed in but gave no refresh token
    Cancelled,       // the sign-in was cancelled in the program
    Other,           // network failures, unreadable answers, other error codes
};

// A failed step of the sign-in or of a refresh; what() is a clear sentence for the user.
class TOAuthError : public std::runtime_error {
public:
    TOAuthError(TOAuthFailure kind, const std::string& message) : std::runtime_error(message), FKind(kind) {}
    TOAuthFailure Kind() const { return FKind; }

private:
    TOAuthFailure FKind;
};

// The PKCE pair of one sign-in: a random verifier (43 characters of base64url) and its S256 challenge.
struct TPkce {
    std::string Verifier;
    std::string Challenge;
};
TPkce MakePkce();
// base64url(SHA-256(verifier)), without padding.
std::string PkceChallenge(const std::string& verifier);
// A random text for the state parameter and the like: base64url of `bytes` random octets.
std::string RandomToken(std::size_t bytes);

// The authorization page's address for a sign-in.
std::string AuthorizationUrl(const TOAuthSettings& settings, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge);

// The browser's request to the redirect URI, as the listener reads its request line.
struct TRedirectRequest {
    bool Get = false;  // the method is GET
    std::string Path;  // the target before "?"
    // The query's parameters, form-decoded ("+" a blank, "%XX" an octet); the first of a name counts.
    std::map<std::string, std::string> Parameters;
};
// Reads the request line of `head` (the request line and the header, or what came of them). Pure; cost
// linear in `head`.
TRedirectRequest ParseRedirectRequest(std::string_view head);

// The one-shot listener of a sign-in's redirect on 127.0.0.1 with a port the system chooses. Thread-safe
// only for Cancel; everything else belongs to the thread that waits.
class TLoopbackRedirect {
public:
    // Listens at once. Throws TOAuthError (Other) when no port can be had.
    TLoopbackRedirect();
    ~TLoopbackRedirect();
    TLoopbackRedirect(const TLoopbackRedirect&) = delete;
    TLoopbackRedirect& operator=(const TLoopbackRedirect&) = delete;

    // "http://127.0.0.1:PORT/".
    std::string RedirectUri() const;
    // Waits for the browser's request to the redirect URI and answers it with a small page. Returns the code
    // when its state is `state`. Throws TOAuthError: Denied for an error=access_denied answer, TimedOut after
    // `limit`, Cancelled after Cancel, Other for any other error answer. A request with a wrong state or for
    // another path is answered and ignored: only the provider's redirect ends the wait.
    std::string WaitForCode(const std::string& state, std::chrono::milliseconds limit);
    // From any thread: ends a WaitForCode with Cancelled.
    void Cancel();

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// Whether codes and tokens may go to `url`, as libcurl's URL parser reads it: an https address, or an http one
// of this machine (localhost, 127.0.0.0/8, ::1), never one with user information ("name:password@"). Every
// call below that sends one refuses any other address before it sends anything.
bool SafeEndpoint(const std::string& url);

// The token endpoint's calls (HTTP POST, form-encoded, to a SafeEndpoint only). Each throws TOAuthError: InvalidClient
// for invalid_client / unauthorized_client, InvalidGrant for invalid_grant, Other for the rest.
//
// The authorization code for tokens; a missing refresh token is NoRefreshToken.
TOAuthTokens ExchangeCode(const TOAuthSettings& settings, const std::string& code, const std::string& verifier,
                          const std::string& redirectUri);
// A refresh_token grant: a new access token, and a new refresh token when the provider rotates it.
TOAuthTokens RefreshAccessToken(const TOAuthSettings& settings, const std::string& refreshToken);
// Asks the provider to revoke `refreshToken` (RFC 7009); nothing when the settings name no revocation
// endpoint. Throws TOAuthError (Other) when the endpoint cannot be reached or refuses.
void RevokeToken(const TOAuthSettings& settings, const std::string& refreshToken);

// One sign-in in progress: the loopback listener, the PKCE pair and the state. Url() is the authorization page
// to open in the user's browser; Finish waits for the browser's redirect and exchanges the code. Thread-safe
// only for Cancel; Url and Finish may be called on different threads one after the other.
class TOAuthSignIn {
public:
    // Listens at once. Throws TOAuthError (Other) when no port can be had or the authorization page is no
    // SafeEndpoint.
    explicit TOAuthSignIn(TOAuthSettings settings);
    const std::string& Url() const { return FUrl; }
    // "http://127.0.0.1:PORT/": where the browser comes back (a command line on another machine prints the port,
    // for an SSH forward).
    std::string RedirectUri() const { return FRedirect.RedirectUri(); }
    // Waits up to `limit` for the redirect (or until Cancel) and exchanges the code. Throws TOAuthError.
    TOAuthTokens Finish(std::chrono::milliseconds limit);
    void Cancel() { FRedirect.Cancel(); }

private:
    TOAuthSettings FSettings;
    TLoopbackRedirect FRedirect;
    TPkce FPkce;
    std::string FState;
    std::string FUrl;
};

}  // namespace proxy
