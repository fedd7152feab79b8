/*
 * Reads, checks and writes the rows of the accounts table for the editors. An editor fills a
 * TAccountChange, lists what is missing with MissingAccountFields or ValidateAccount, and stores
 * it with SaveAccount. SaveAccount puts the protected passwords, the OAuth sign-in and the IMAP
 * settings into one transaction. ReadAccounts turns the rows back into AccountRecords with
 * readable passwords and with texts cut to their capacities. NoteAccountStatus and
 * ReadAccountStatus keep one row per account in accountstatus for the outcome of its last fetch
 * run.
 */
#include "proxy/AccountStore.h"

#include <optional>
#include <stdexcept>

#include "platform/Secrets.h"
#include "platform/Text.h"

namespace proxy {

namespace {

// The statements that store an account, with the passwords bound in their protected forms.
constexpr std::string_view qryInsertAccount =
    "Insert into Accounts (UserID, Active, Description, \"Real Name\", \"Email Address\", Pop3ServerName, "
    "Pop3UserName, Pop3Password, Pop3Port, Pop3Timeout, ConnectionType, DialUpAutoConnect, DialUpConnection, "
    "DialUpUserName, DialUpPassword, DialUpStayConnected, ChkType, ChkIntervalHour, ChkIntervalMinutes,  "
    "ChkDailyAt, ChkOnStartUp, ChkOnConnect, LocalUserName, LocalPassword) values (:UserID, :bActive, "
    ":Description, :RealName, :EmailAddress, :Pop3ServerName, :Pop3UserName, :Pop3Password, :Pop3Port, "
    ":Pop3Timeout, :ConnectionType, :DialUpAutoConnect, :DialUpConnection, :DialUpUserName, :DialUpPassword, "
    ":DialUpStayConnected, :ChkType, :ChkIntervalHour, :ChkIntervalMinutes,  :ChkDailyAt, :ChkOnStartUp, "
    ":ChkOnConnect, :LocalUserName, :LocalPassword)";
// Both UserID and ID must match, so the ID of another user's account changes no row. The row's
// UserID itself is never rewritten.
constexpr std::string_view qryUpdateAccount =
    "Update Accounts set Active = :bActive, Description =:Description, \"Real Name\" =:RealName, "
    "\"Email Address\" =:EmailAddress, Pop3ServerName=:Pop3ServerName, Pop3UserName=:Pop3UserName, "
    "Pop3Password=:Pop3Password, Pop3Port=:Pop3Port, Pop3Timeout=:Pop3Timeout, ConnectionType=:ConnectionType, "
    "DialUpAutoConnect=:DialUpAutoConnect, DialUpConnection=:DialUpConnection, DialUpUserName=:DialUpUserName, "
    "DialUpPassword=:DialUpPassword, DialUpStayConnected=:DialUpStayConnected, ChkType=:ChkType, "
    "ChkIntervalHour=:ChkIntervalHour, ChkIntervalMinutes=:ChkIntervalMinutes, ChkDailyAt=:ChkDailyAt, "
    "ChkOnStartUp=:ChkOnStartUp, ChkOnConnect=:ChkOnConnect, LocalUserName=:LocalUserName, "
    "LocalPassword=:LocalPassword where UserID=:UserID and ID=:ID";
// Deletes nothing when the ID belongs to another user, which RemoveAccount reports as false.
constexpr std::string_view qryDeleteAccount = "Delete from Accounts where UserID=:UserID and ID=:ID";
// An upsert: an account's first run inserts its row, and later runs overwrite both columns. SQLite
// accepts this ON CONFLICT target only where AccountID has a unique index or key, so the table
// holds at most one row per account.
constexpr std::string_view qryNoteStatus =
    "insert into accountstatus (AccountID, LastFetch, LastFailure) values (:AccountID, :LastFetch, :LastFailure) "
    "on conflict (AccountID) do update set LastFetch=excluded.LastFetch, LastFailure=excluded.LastFailure";
// ReadAccountStatus reads only the first step of this query, which is the one row the upsert
// keeps.
constexpr std::string_view qryGetStatus = "select LastFetch, LastFailure from accountstatus where AccountID=:AccountID";

// The readable form of a stored password: decrypted, or an earlier installation's clear text as it is;
// nothing when it is encrypted with a key that is lost or changed, so that it is never sent as if it were
// the password.
std::optional<std::string> ReadablePassword(const std::string& stored) {
    // Three cases in order. A secret that decrypts is returned decrypted. One that carries the
    // protected prefix but does not decrypt is lost. Anything else is taken as clear text, so a
    // stored "abc" without the prefix comes back as "abc".
    if (std::optional<std::string> readable = platform::UnprotectSecret(stored)) return readable;
    if (stored.starts_with(platform::kProtectedPrefix)) return std::nullopt;
    return stored;
}

// Counts bytes, not characters: an 85-byte description cut to kDescriptionMax keeps its first 80
// bytes. A text within its capacity is left as it is.
void Cut(std::string& text, std::size_t capacity) {
    if (text.size() > capacity) text.resize(capacity);
}

// An empty password stays empty rather than becoming the protected form of an empty text, so the
// column shows that none was given.
std::string Protect(const std::string& secret) { return secret.empty() ? secret : platform::ProtectSecret(secret); }

}  // namespace

// Only the values listed differ from AccountRecord's own member defaults. The hour interval is set
// although ChkType is minutes, so an editor that switches to hourly checks starts at 2 hours.
AccountRecord DefaultAccount() {
    AccountRecord a;
    a.Active = true;
    a.Pop3Port = kDefaultAccountPort;
    a.Pop3Timeout = kDefaultAccountTimeout;
    a.DialUpStayConnected = true;
    a.ChkType = ctEveryMinutes;
    a.ChkIntervalMinutes = kDefaultIntervalMinutes;
    a.ChkIntervalHour = kDefaultIntervalHours;
    a.ChkOnConnect = true;
    return a;
}

// LocalPassword is left out because it holds the stored hash, which must stay whole. The POP3 and
// dial-up passwords are cut to kShortMax like the other short texts.
void CutAccountTexts(AccountRecord& a) {
    Cut(a.Description, kDescriptionMax);
    Cut(a.RealName, kNameMax);
    Cut(a.EmailAddress, kNameMax);
    Cut(a.Pop3ServerName, kNameMax);
    Cut(a.Pop3UserName, kShortMax);
    Cut(a.Pop3Password, kShortMax);
    Cut(a.LocalUserName, kNameMax);
    Cut(a.DialUpConnection, kShortMax);
    Cut(a.DialUpUserName, kShortMax);
    Cut(a.DialUpPassword, kShortMax);
}

std::vector<std::string> MissingAccountFields(const TAccountChange& change) {
    const AccountRecord& a = change.Account;
    // A local password counts when one was typed, or when an existing account keeps its stored
    // one. A new account needs one typed, whatever its record holds.
    const bool localPassword = !change.TypedLocalPassword.empty() || (!change.IsNew && !a.LocalPassword.empty());
    const bool oauth = change.UseOAuth;
    const TOAuthSettings& o = change.OAuth.Settings;
    // Each entry pairs an empty test with the name shown, and the array order is the order of the
    // message. With OAuth the three OAuth values are required and the POP3 password is not;
    // without OAuth it is the other way round.
    const std::pair<bool, const char*> required[] = {
        {a.Description.empty(), "Description"},
        {a.RealName.empty(), "Real Name"},
        {a.EmailAddress.empty(), "EmailAddress"},
        {a.Pop3ServerName.empty(), "Pop3 Server Name"},
        {a.Pop3UserName.empty(), "Pop3 User Name"},
        {!oauth && a.Pop3Password.empty(), "Pop3 Password"},
        {oauth && o.AuthorizeUrl.empty(), "OAuth 2.0 Authorization address"},
        {oauth && o.TokenUrl.empty(), "OAuth 2.0 Token address"},
        {oauth && o.ClientId.empty(), "OAuth 2.0 Client id"},
        // An IMAP account's mail stays on its server: no mail program logs in to Varnok for it.
        {!change.Imap && a.LocalUserName.empty(), "Local User Name"},
        {!change.Imap && !localPassword, "Local Password"},
    };
    std::vector<std::string> missing;
    for (const auto& [empty, name] : required)
        if (empty) missing.emplace_back(name);
    return missing;
}

// With Description and Real Name empty, the result is kValidationHeading followed by "\r\n-
// Description\r\n- Real Name".
std::string ValidateAccount(const TAccountChange& change) {
    std::string lines;
    for (const std::string& name : MissingAccountFields(change)) lines += "\r\n- " + name;
    return lines.empty() ? std::string() : kValidationHeading + lines;
}

int32_t SaveAccount(platform::TDatabase& db, const TAccountChange& change) {
    const AccountRecord& a = change.Account;
    // Passwords at rest: the POP3 and dial-up passwords encrypted, a newly typed local password hashed, a kept
    // one bound as it is stored. An account that signs in at its provider keeps no password.
    const std::string pop3Password = change.UseOAuth ? std::string() : Protect(a.Pop3Password);
    const std::string dialUpPassword = Protect(a.DialUpPassword);
    // A kept local password is bound exactly as read, already hashed. Hashing it again would leave
    // a hash that no typed password matches.
    const std::string localPassword =
        change.TypedLocalPassword.empty() ? a.LocalPassword : platform::HashPassword(change.TypedLocalPassword);
    // The account and its sign-in are stored together or not at all.
    platform::TTransaction transaction(db);
    SQLite::Statement query = db.Prepare(change.IsNew ? qryInsertAccount : qryUpdateAccount);
    query.bind(":UserID", change.UserId);
    // The insert statement has no :ID parameter, so only an update binds it, and a new row takes
    // its ID from the database.
    if (!change.IsNew) query.bind(":ID", a.ID);
    query.bind(":bActive", a.Active ? 1 : 0);
    query.bind(":Description", a.Description);
    query.bind(":RealName", a.RealName);
    query.bind(":EmailAddress", a.EmailAddress);
    query.bind(":Pop3ServerName", a.Pop3ServerName);
    query.bind(":Pop3UserName", a.Pop3UserName);
    query.bind(":Pop3Password", pop3Password);
    query.bind(":Pop3Port", a.Pop3Port);
    query.bind(":Pop3Timeout", a.Pop3Timeout);
    query.bind(":ConnectionType", a.ConnectionType);
    query.bind(":DialUpAutoConnect", a.DialUpAutoConnect ? 1 : 0);
    query.bind(":DialUpConnection", a.DialUpConnection);
    query.bind(":DialUpUserName", a.DialUpUserName);
    query.bind(":DialUpPassword", dialUpPassword);
    query.bind(":DialUpStayConnected", a.DialUpStayConnected ? 1 : 0);
    query.bind(":ChkType", a.ChkType);
    query.bind(":ChkIntervalHour", a.ChkIntervalHour);
    query.bind(":ChkIntervalMinutes", a.ChkIntervalMinutes);
    query.bind(":ChkDailyAt", a.ChkDailyAt);
    query.bind(":ChkOnStartUp", a.ChkOnStartUp ? 1 : 0);
    query.bind(":ChkOnConnect", a.ChkOnConnect ? 1 : 0);
    query.bind(":LocalUserName", a.LocalUserName);
    query.bind(":LocalPassword", localPassword);
    query.exec();
    // Read right after the insert's exec on the same connection, before SaveOAuthAccount or
    // SaveImapAccount can insert rows of their own and change the last rowid.
    const int32_t id = change.IsNew ? static_cast<int32_t>(db.Handle().getLastInsertRowid()) : a.ID;
    // Turning OAuth off removes a stored sign-in instead of leaving it behind. The IMAP settings
    // below are handled the same way.
    if (change.UseOAuth)
        SaveOAuthAccount(db, id, change.OAuth, change.RefreshTokenChanged);
    else
        RemoveOAuthAccount(db, id);
    if (change.Imap)
        SaveImapAccount(db, id, *change.Imap);
    else
        RemoveImapAccount(db, id);
    transaction.Commit();
    return id;
}

// Rows come in the order of TdmPop3Server::qryGetAccount, bound to :UserID. Each row appends one
// record, filled value by value.
std::vector<AccountRecord> ReadAccounts(platform::TDatabase& db, int32_t userId) {
    std::vector<AccountRecord> accounts;
    SQLite::Statement query = db.Prepare(TdmPop3Server::qryGetAccount);
    query.bind(":UserID", userId);
    while (query.executeStep()) {
        AccountRecord& record = accounts.emplace_back();
        // SQLite names a result column as the table declares it ("ChkOnStartup"), not as the query spells
        // it, and the table's names compare without regard to case.
        auto column = [&](std::string_view name) {
            // Searches the columns by name, without regard to case, for every value. A column the
            // query does not return throws std::runtime_error instead of reading some other
            // column.
            for (int i = 0; i < query.getColumnCount(); ++i)
                if (platform::EqualsNoCase(query.getColumnName(i), name)) return query.getColumn(i);
            throw std::runtime_error("the accounts query has no column " + std::string(name));
        };
        auto text = [&](std::string_view name) { return column(name).getString(); };
        record.ID = column("ID").getInt();
        record.Active = column("Active").getInt() != 0;
        record.Description = text("Description");
        record.RealName = text("Real Name");
        record.EmailAddress = text("Email Address");
        record.Pop3ServerName = text("Pop3ServerName");
        record.Pop3UserName = text("Pop3UserName");
        // The password is kept encrypted; the thread needs it readable.
        std::optional<std::string> password = ReadablePassword(text("Pop3Password"));
        // A POP3 password that no longer decrypts reads as empty with Pop3PasswordLost set, so
        // callers can tell it from an account that has none.
        record.Pop3PasswordLost = !password;
        record.Pop3Password = password.value_or("");
        record.Pop3Port = static_cast<uint16_t>(column("Pop3Port").getInt());
        record.Pop3Timeout = static_cast<int32_t>(column("Pop3Timeout").getInt64());
        record.ConnectionType = static_cast<uint16_t>(column("ConnectionType").getInt());
        record.DialUpAutoConnect = column("DialUpAutoConnect").getInt() != 0;
        record.DialUpConnection = text("DialUpConnection");
        record.DialUpUserName = text("DialUpUserName");
        // A dial-up password that no longer decrypts also reads as empty, but has no flag of its
        // own.
        record.DialUpPassword = ReadablePassword(text("DialUpPassword")).value_or("");
        record.DialUpStayConnected = column("DialUpStayConnected").getInt() != 0;
        record.ChkType = static_cast<uint16_t>(column("ChkType").getInt());
        record.ChkIntervalHour = column("ChkIntervalHour").getInt();
        record.ChkIntervalMinutes = column("ChkIntervalMinutes").getInt();
        record.ChkDailyAt = column("ChkDailyAt").getDouble();
        record.ChkOnStartUp = column("ChkOnStartUp").getInt() != 0;
        record.ChkOnConnect = column("ChkOnConnect").getInt() != 0;
        record.LocalUserName = text("LocalUserName");
        record.LocalPassword = text("LocalPassword");
        // Cut after reading, so each text of the record fits its capacity just as a newly entered
        // one would.
        CutAccountTexts(record);
        // The stored hash is never cut: a cut one would verify nothing.
    }
    return accounts;
}

// exec returns the number of rows deleted. It is 0 when this user has no account with this ID, and
// the result is then false.
bool RemoveAccount(platform::TDatabase& db, int32_t userId, int32_t id) {
    SQLite::Statement query = db.Prepare(qryDeleteAccount);
    query.bind(":UserID", userId);
    query.bind(":ID", id);
    return query.exec() > 0;
}

void NoteAccountStatus(platform::TDatabase& db, int32_t accountId, const std::string& when,
                       const std::string& failure) {
    SQLite::Statement query = db.Prepare(qryNoteStatus);
    query.bind(":AccountID", accountId);
    query.bind(":LastFetch", when);
    // An empty failure is stored as NULL, the mark of a run that went well. A longer failure text
    // keeps only its first 400 bytes.
    if (failure.empty())
        query.bind(":LastFailure");
    else
        query.bind(":LastFailure", failure.substr(0, 400));
    query.exec();
}

// Without a row for the account, the status stays empty, as for an account never fetched.
TAccountStatus ReadAccountStatus(platform::TDatabase& db, int32_t accountId) {
    TAccountStatus status;
    // Mail tables of a version before the table have no status to give.
    if (!db.TableExists("accountstatus")) return status;
    SQLite::Statement query = db.Prepare(qryGetStatus);
    query.bind(":AccountID", accountId);
    if (query.executeStep()) {
        status.LastFetch = query.getColumn(0).getString();
        status.LastFailure = query.getColumn(1).getString();
    }
    return status;
}

}  // namespace proxy
