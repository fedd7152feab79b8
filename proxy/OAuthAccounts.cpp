/*
 * Reads, writes and deletes one row per account in the oauthaccounts table through prepared
 * statements with named parameters. The client secret and the refresh token are encrypted with
 * Protect before they are bound and decrypted with UnprotectSecret when read. Saving is an upsert:
 * the first save inserts the row and later saves update it. Reading and removing first check that
 * the table exists, so a database without it reads as having no row.
 */
#include "proxy/OAuthAccounts.h"

#include "platform/Secrets.h"

namespace proxy {

namespace {

constexpr const char* kTable = "oauthaccounts";

constexpr const char* qryGetOAuthAccount =
    "select Provider, AuthorizeUrl, TokenUrl, RevokeUrl, ClientId, ClientSecret, Scope, RefreshToken, SignedInAs "
    "from oauthaccounts where AccountID=:AccountID";
// The row is made once and then changed in place; a null :RefreshToken keeps the stored one.
constexpr const char* qrySaveOAuthAccount =
    "insert into oauthaccounts (AccountID, Provider, AuthorizeUrl, TokenUrl, RevokeUrl, ClientId, ClientSecret, "
    "Scope, RefreshToken, SignedInAs) values (:AccountID, :Provider, :AuthorizeUrl, :TokenUrl, :RevokeUrl, "
    ":ClientId, :ClientSecret, :Scope, coalesce(:RefreshToken, ''), :SignedInAs) on conflict (AccountID) do "
    "update set Provider=excluded.Provider, AuthorizeUrl=excluded.AuthorizeUrl, TokenUrl=excluded.TokenUrl, "
    "RevokeUrl=excluded.RevokeUrl, ClientId=excluded.ClientId, ClientSecret=excluded.ClientSecret, "
    "Scope=excluded.Scope, RefreshToken=coalesce(:RefreshToken, RefreshToken), SignedInAs=excluded.SignedInAs";
constexpr const char* qryUpdRefreshToken =
    "update oauthaccounts set RefreshToken=:RefreshToken where AccountID=:AccountID";
constexpr const char* qryDeleteOAuthAccount = "delete from oauthaccounts where AccountID=:AccountID";

// An empty secret is stored as an empty text, not encrypted, so ReadOAuthAccount's stored.empty()
// test reads it as signed out rather than lost.
std::string Protect(const std::string& secret) { return secret.empty() ? secret : platform::ProtectSecret(secret); }

}  // namespace

std::optional<TOAuthAccount> ReadOAuthAccount(platform::TDatabase& db, int32_t accountId) {
    // Mail tables made before OAuth 2.0 have no such table, and preparing a select against it
    // would fail.
    if (!db.TableExists(kTable)) return std::nullopt;
    SQLite::Statement query = db.Prepare(qryGetOAuthAccount);
    query.bind(":AccountID", accountId);
    // No row means the account signs in with its password.
    if (!query.executeStep()) return std::nullopt;
    TOAuthAccount account;
    TOAuthSettings& s = account.Settings;
    s.Provider = query.getColumn("Provider").getString();
    s.AuthorizeUrl = query.getColumn("AuthorizeUrl").getString();
    s.TokenUrl = query.getColumn("TokenUrl").getString();
    s.RevokeUrl = query.getColumn("RevokeUrl").getString();
    s.ClientId = query.getColumn("ClientId").getString();
    // A secret that no longer decrypts is as good as none: the token endpoint then says invalid_client.
    s.ClientSecret = platform::UnprotectSecret(query.getColumn("ClientSecret").getString()).value_or("");
    s.Scope = query.getColumn("Scope").getString();
    const std::string stored = query.getColumn("RefreshToken").getString();
    std::optional<std::string> refreshToken = platform::UnprotectSecret(stored);
    // A stored text that does not decrypt sets RefreshTokenLost and leaves RefreshToken empty. An
    // empty stored text leaves RefreshTokenLost false, whatever UnprotectSecret returns for it.
    account.RefreshTokenLost = !stored.empty() && !refreshToken;
    account.RefreshToken = refreshToken.value_or("");
    account.SignedInAs = query.getColumn("SignedInAs").getString();
    return account;
}

void SaveOAuthAccount(platform::TDatabase& db, int32_t accountId, const TOAuthAccount& account, bool withRefreshToken) {
    const TOAuthSettings& s = account.Settings;
    SQLite::Statement query = db.Prepare(qrySaveOAuthAccount);
    query.bind(":AccountID", accountId);
    query.bind(":Provider", s.Provider);
    query.bind(":AuthorizeUrl", s.AuthorizeUrl);
    query.bind(":TokenUrl", s.TokenUrl);
    query.bind(":RevokeUrl", s.RevokeUrl);
    query.bind(":ClientId", s.ClientId);
    query.bind(":ClientSecret", Protect(s.ClientSecret));
    query.bind(":Scope", s.Scope);
    // Left unbound, :RefreshToken is null: an insert stores '' through coalesce, and an update
    // keeps the stored token.
    if (withRefreshToken) query.bind(":RefreshToken", Protect(account.RefreshToken));
    query.bind(":SignedInAs", account.SignedInAs);
    query.exec();
}

// Only changes an existing row: for an account without one, the update matches nothing.
void SaveRefreshToken(platform::TDatabase& db, int32_t accountId, const std::string& refreshToken) {
    SQLite::Statement query = db.Prepare(qryUpdRefreshToken);
    query.bind(":AccountID", accountId);
    query.bind(":RefreshToken", Protect(refreshToken));
    query.exec();
}

void RemoveOAuthAccount(platform::TDatabase& db, int32_t accountId) {
    // Returns early because a delete against a missing table would fail to prepare.
    if (!db.TableExists(kTable)) return;
    SQLite::Statement query = db.Prepare(qryDeleteOAuthAccount);
    query.bind(":AccountID", accountId);
    query.exec();
}

}  // namespace proxy
