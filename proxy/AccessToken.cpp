#include "proxy/AccessToken.h"

#include <mutex>

#include "platform/MailConnection.h"
#include "proxy/OAuthAccounts.h"
#include "proxy/Pop3ServerModule.h"

namespace proxy {

void TAccessToken::SignIn(TOAuthAccount& account, const std::string& userName,
                          const std::function<bool(const std::string& token, bool last)>& signIn) {
    bool renewed = false;
    if (FToken.empty() || FClock.Now() + kRenewal >= FExpiry) {
        Renew(account, userName);
        renewed = true;
    }
    // A token may be revoked or cut short before its time; one that was just given is not tried again.
    if (signIn(FToken, renewed) || renewed) return;
    Renew(account, userName);
    signIn(FToken, true);
}

void TAccessToken::Renew(TOAuthAccount& account, const std::string& userName) {
    FToken.clear();
    const std::string name = account.SignedInAs.empty() ? userName : account.SignedInAs;
    const std::string expired = "sign-in for " + name + " has expired: sign in again in the account dialog";
    if (account.RefreshTokenLost) throw platform::TMailError(expired);
    if (account.RefreshToken.empty())
        throw platform::TMailError(name + " is not signed in: sign in on the Server page of the account dialog");
    TOAuthTokens tokens;
    try {
        tokens = RefreshAccessToken(account.Settings, account.RefreshToken);
    } catch (const TOAuthError& error) {
        // Nothing was fetched or deleted: the run ends before it connects.
        if (error.Kind() == TOAuthFailure::InvalidGrant) throw platform::TMailError(expired);
        throw platform::TMailError(std::string("cannot renew the access token: ") + error.what());
    }
    // A provider that rotates its refresh tokens takes the old one back no more.
    if (!tokens.RefreshToken.empty() && tokens.RefreshToken != account.RefreshToken) {
        std::scoped_lock lock(FServer.DatabaseLock);
        SaveRefreshToken(FServer.Database(), FAccountId, tokens.RefreshToken);
        account.RefreshToken = tokens.RefreshToken;
    }
    FToken = std::move(tokens.AccessToken);
    FExpiry = FClock.Now() + (tokens.ExpiresIn.count() > 0 ? tokens.ExpiresIn : std::chrono::seconds(kAssumedLifetime));
}

}  // namespace proxy
