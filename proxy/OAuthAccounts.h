#pragma once
// The OAuth 2.0 sign-in of an account, stored beside it in the mail tables (table oauthaccounts, one row per
// account that signs in with OAuth 2.0; an account without a row signs in with its password). The client
// secret and the refresh token are kept encrypted as POP3 passwords are ("sbox:" form); the access token is
// never stored.
//
// Every function works on a connection of the mail tables. REQUIRES: the caller serialises that connection
// (TdmPop3Server::DatabaseLock held for the module's). Throws SQLite::Exception on a database error.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/TableStore.h"
#include "proxy/OAuth.h"

namespace proxy {

struct TOAuthAccount {
    TOAuthSettings Settings;
    std::string RefreshToken;  // readable; empty when signed out or when it no longer decrypts
    // The stored refresh token was encrypted with a key that is lost or changed: the account must sign in again.
    bool RefreshTokenLost = false;
    std::string SignedInAs;  // the account name the provider returned at the sign-in; empty when signed out
};

// The account's sign-in, or nothing for an account that signs in with its password (also when the mail tables
// predate OAuth 2.0).
std::optional<TOAuthAccount> ReadOAuthAccount(platform::TDatabase& db, int32_t accountId);
// Stores the account's sign-in settings and SignedInAs. With `withRefreshToken` the refresh token is stored
// too (an empty one signs out); without it the stored one is kept, so that a dialog that did not sign in does
// not undo a refresh token that a fetch run has rotated meanwhile.
void SaveOAuthAccount(platform::TDatabase& db, int32_t accountId, const TOAuthAccount& account, bool withRefreshToken);
// Stores a rotated refresh token.
void SaveRefreshToken(platform::TDatabase& db, int32_t accountId, const std::string& refreshToken);
// The account signs in with its password again.
void RemoveOAuthAccount(platform::TDatabase& db, int32_t accountId);

}  // namespace proxy
