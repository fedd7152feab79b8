#pragma once
// The accounts rows as every editor of them reads, checks and stores them: the account dialog of the main window
// and the command line `varnok account`. One place for the defaults of a new account, the capacities of the
// texts, the required values and the protected forms of the passwords at rest, so that an account saved by
// either is the same row.
//
// Every function works on a connection of the mail tables. REQUIRES: the caller serialises that connection
// (TdmPop3Server::DatabaseLock held for the module's). Throws SQLite::Exception on a database error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TableStore.h"
#include "proxy/ImapStore.h"
#include "proxy/OAuthAccounts.h"
#include "proxy/Pop3ServerModule.h"

namespace proxy {

// The capacities of the texts, as the accounts table keeps them for the editors.
inline constexpr std::size_t kDescriptionMax = 80;
inline constexpr std::size_t kNameMax = 200;
inline constexpr std::size_t kShortMax = 80;

// The defaults of a new account.
inline constexpr uint16_t kDefaultAccountPort = 110;
inline constexpr int32_t kDefaultAccountTimeout = 60;
inline constexpr int32_t kDefaultIntervalMinutes = 5;
inline constexpr int32_t kDefaultIntervalHours = 2;

// The ranges an editor offers: the check intervals and the server's time-out in seconds.
inline constexpr int kMinutesMin = 1, kMinutesMax = 59;
inline constexpr int kHoursMin = 1, kHoursMax = 24;
inline constexpr int kTimeOutMin = 30, kTimeOutMax = 300;

// The check schedule codes of accounts.ChkType.
enum TCheckType : uint16_t { ctEveryMinutes = 0, ctEveryHours = 1, ctDailyAt = 2, ctManual = 3 };

// One account as an editor is about to store it.
struct TAccountChange {
    int32_t UserId = 0;
    bool IsNew = true;
    // Its values: passwords readable, LocalPassword in its stored form (kept when TypedLocalPassword is empty).
    AccountRecord Account;
    // The local password typed for it; empty keeps the stored one of an existing account.
    std::string TypedLocalPassword;
    // Whether it signs in with OAuth 2.0 (then it keeps no POP3 password), and the sign-in. With
    // RefreshTokenChanged the sign-in's refresh token is stored (the editor signed in or out); otherwise the
    // stored one stays, which a fetch run may have rotated meanwhile.
    bool UseOAuth = false;
    TOAuthAccount OAuth;
    bool RefreshTokenChanged = false;
    // The account's kind: with IMAP settings it is filtered in place over IMAP (the server, port, user name and
    // password are the same columns as a POP3 account's); without, it is a POP3 account.
    std::optional<TImapAccount> Imap;
};

// A new account of no user yet: active, port 110, a time-out of a minute, checked every 5 minutes and on
// connection.
AccountRecord DefaultAccount();

// Cuts the texts of `account` to their capacities.
void CutAccountTexts(AccountRecord& account);

// The heading of the message that lists the required values that are empty.
inline constexpr const char* kValidationHeading =
    "You need to enter data in all required fields.\r\n\r\nThe following fields contain no data:";
// The names of the required values that are empty, in the order of the editors' pages; none when the account
// is complete.
std::vector<std::string> MissingAccountFields(const TAccountChange& change);
// The message that lists them (kValidationHeading and a line "- name" each); empty when the account is complete.
std::string ValidateAccount(const TAccountChange& change);

// Inserts (IsNew) or updates the row, with its sign-in, in one transaction: the POP3 and dial-up passwords
// encrypted, a typed local password hashed. Returns the account's ID.
int32_t SaveAccount(platform::TDatabase& db, const TAccountChange& change);

// The accounts rows of `userId`, by ID: passwords readable (Pop3PasswordLost when the stored one no longer
// decrypts), the local password in its stored form, no thread.
std::vector<AccountRecord> ReadAccounts(platform::TDatabase& db, int32_t userId);

// Removes the account `id` of `userId` with everything that goes with it (its sign-in, its ledger, its status;
// the tables' triggers). True when there was such a row.
bool RemoveAccount(platform::TDatabase& db, int32_t userId, int32_t id);

// How the last fetch run of an account went, as the fetch thread noted it (table accountstatus).
struct TAccountStatus {
    std::string LastFetch;    // "YYYY-MM-DD HH:MM:SS" local time; empty: never fetched since it was noted
    std::string LastFailure;  // empty: it went well
};
// Notes the end of a run of `accountId` at `when` ("YYYY-MM-DD HH:MM:SS"): well when `failure` is empty.
void NoteAccountStatus(platform::TDatabase& db, int32_t accountId, const std::string& when, const std::string& failure);
TAccountStatus ReadAccountStatus(platform::TDatabase& db, int32_t accountId);

}  // namespace proxy
