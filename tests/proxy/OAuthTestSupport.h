#pragma once
// What the OAuth 2.0 tests share: the authorization server of oauth_server.py run on loopback, and a browser
// in a test's place that follows the authorization page to the program's redirect.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/OAuth.h"
#include "testsupport/Peers.h"

namespace oauthtest {

// oauth_server.py on 127.0.0.1 at a free port, for one client id and one user; stopped at the end of its scope.
class TAuthorizationServer {
public:
    static constexpr const char* kClientId = "varnok-test-client";
    static constexpr const char* kUser = "testuser";
    static constexpr const char* kEmail = "testuser@example.org";

    TAuthorizationServer();
    uint16_t Port() const { return FPort; }
    // A provider entered by hand with this server's endpoints and `clientId`.
    proxy::TOAuthSettings Settings(const std::string& clientId = kClientId) const;
    // Changes how the server answers from now on: "expires_in" (seconds), "rotate", "give_refresh", "consent"
    // (1 or 0).
    void Set(const std::string& name, const std::string& value);
    // Every access token given so far is taken back: introspection calls it inactive.
    void ExpireAccessTokens();
    // Revokes a refresh token as the provider's revocation endpoint does.
    void Revoke(const std::string& refreshToken);
    // The server's counts: code_grants, refresh_grants, refused_refresh, introspections, active.
    std::map<std::string, int> Stats() const;
    // Every token the server has given (access and refresh tokens).
    std::vector<std::string> IssuedTokens() const;

private:
    uint16_t FPort;
    std::unique_ptr<testsupport::TChildProcess> FProcess;
};

// What a browser does with the authorization page: asks for it and follows its redirect to the program's
// loopback listener. Returns the HTTP status of the last answer (0 when nothing answered).
long FollowAsBrowser(const std::string& url);

// A POST of a form to `url`; returns the answer's body.
std::string Post(const std::string& url, const std::string& form);

}  // namespace oauthtest
