#pragma once
// The OAuth 2.0 access token of one account's connections (a POP3 fetch thread's, an IMAP watch's), in memory
// only: taken with the account's refresh token when there is none or it is about to expire, and once more when
// the server refuses a token that was not new. A refresh token that the provider rotates is stored at once.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Clock.h"

namespace proxy {

class TdmPop3Server;
struct TOAuthAccount;

// Not thread-safe: the thread that made it is its only user.
class TAccessToken {
public:
    // How long before its expiry an access token is renewed: a connection must not begin with a token that
    // expires while it logs in.
    static constexpr std::chrono::minutes kRenewal{5};
    // How long a token is taken to last when the provider does not say: a refused one is renewed anyway.
    static constexpr std::chrono::minutes kAssumedLifetime{60};

    TAccessToken(TdmPop3Server& server, platform::TClock& clock, int32_t accountId)
        : FServer(server), FClock(clock), FAccountId(accountId) {}

    // Signs in with `signIn(token, last)`, which logs in with the token and gives false when the server refused
    // it, except when `last` (then the refusal ends the sign-in as it stands). A refresh token that the provider
    // refuses, or that no longer decrypts, throws platform::TMailError with the line that asks for a new sign-in
    // in the name of `userName` (or the name the account signed in as).
    void SignIn(TOAuthAccount& account, const std::string& userName,
                const std::function<bool(const std::string& token, bool last)>& signIn);

private:
    void Renew(TOAuthAccount& account, const std::string& userName);

    TdmPop3Server& FServer;
    platform::TClock& FClock;
    int32_t FAccountId;
    std::string FToken;
    platform::TClockTime FExpiry;
};

}  // namespace proxy
