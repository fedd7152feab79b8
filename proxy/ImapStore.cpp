/*
 * Reads and writes the IMAP side of the mail tables: an account's settings, each watched folder's
 * UIDVALIDITY state, and the verdicts on the messages judged there. Each database function
 * prepares one statement, binds the account and whatever else names the row, then steps or
 * executes it; none opens a transaction, so callers that need several writes to land together wrap
 * them. Verdict rows are found by folder, UIDVALIDITY and UID, or by the message key from
 * KeyOfImapMessage once UIDs mean nothing. TLastVerdicts keeps a single prepared lookup for the
 * many calls of one look and resets it after each.
 */
#include "proxy/ImapStore.h"

#include <algorithm>

#include "platform/Text.h"
#include "proxy/FetchStore.h"
#include "proxy/MessageHeader.h"

namespace proxy {

namespace {

constexpr const char* qryGetImapAccount =
    "select Folders, JunkFolder, JudgeDays from imapaccounts where AccountID=:AccountID";
// An upsert: one row per AccountID, so saving again replaces the folders, junk folder and days
// rather than adding a row.
constexpr const char* qrySaveImapAccount =
    "insert into imapaccounts (AccountID, Folders, JunkFolder, JudgeDays) values (:AccountID, :Folders, "
    ":JunkFolder, :JudgeDays) on conflict (AccountID) do update set Folders=excluded.Folders, "
    "JunkFolder=excluded.JunkFolder, JudgeDays=excluded.JudgeDays";
// Run in this order by RemoveImapAccount, each as a separate statement.
constexpr const char* qryDeleteImapAccount[] = {
    "delete from imapaccounts where AccountID=:AccountID",
    "delete from imapfolders where AccountID=:AccountID",
    "delete from imapjudged where AccountID=:AccountID",
};
constexpr const char* qryGetImapFolder =
    "select UidValidity, FirstUid, WatchedSince, ModSeq from imapfolders where AccountID=:AccountID and "
    "Folder=:Folder";
// An upsert keyed by (AccountID, Folder): each folder keeps one state row.
constexpr const char* qrySaveImapFolder =
    "insert into imapfolders (AccountID, Folder, UidValidity, FirstUid, WatchedSince, ModSeq) values (:AccountID, "
    ":Folder, :UidValidity, :FirstUid, :WatchedSince, :ModSeq) on conflict (AccountID, Folder) do update set "
    "UidValidity=excluded.UidValidity, FirstUid=excluded.FirstUid, WatchedSince=excluded.WatchedSince, "
    "ModSeq=excluded.ModSeq";
constexpr const char* qryGetJudgedVerdicts =
    "select Uid, Junk from imapjudged where AccountID=:AccountID and Folder=:Folder and UidValidity=:UidValidity";
// The row with the highest rowid for the key, in whatever folder it was recorded.
constexpr const char* qryGetLastVerdict =
    "select Junk, Reason, Score from imapjudged where AccountID=:AccountID and MessageKey=:MessageKey order by rowid "
    "desc limit 1";
// Only asks whether any row exists, so TLastVerdicts can skip every lookup on an account's first
// look.
constexpr const char* qryAnyImapVerdict = "select 1 from imapjudged where AccountID=:AccountID limit 1";
// "or ignore" skips a row that would break one of the table's uniqueness constraints instead of
// failing the whole batch.
constexpr const char* qryInsertImapVerdict =
    "insert or ignore into imapjudged (AccountID, Folder, UidValidity, Uid, MessageKey, Sender, Subject, MsgDate, "
    "Junk, Reason, Score, Judged) values (:AccountID, :Folder, :UidValidity, :Uid, :MessageKey, :Sender, :Subject, "
    ":MsgDate, :Junk, :Reason, :Score, :Judged)";
// Judged is "YYYY-MM-DD HH:MM:SS", so its text order is time order; rowid breaks ties between
// records of the same second.
constexpr const char* qryGetImapVerdicts =
    "select Folder, UidValidity, Uid, MessageKey, Sender, Subject, MsgDate, Junk, Reason, Score, Judged from "
    "imapjudged where AccountID=:AccountID order by Judged desc, rowid desc limit :Limit";
// :Folders holds the watched folders, each between line ends: a message's latest record among them.
constexpr const char* qryGetLatestImapVerdicts =
    "select Folder, UidValidity, Uid, MessageKey, Sender, Subject, MsgDate, Junk, Reason, Score, Judged from "
    "imapjudged j where AccountID=:AccountID and instr(:Folders, char(10) || Folder || char(10)) > 0 and rowid = "
    "(select max(rowid) from imapjudged k where k.AccountID=:AccountID and k.MessageKey=j.MessageKey and "
    "instr(:Folders, char(10) || k.Folder || char(10)) > 0) order by Judged desc, rowid desc limit :Limit";
constexpr const char* qryGetVerdictInFolder =
    "select Folder, UidValidity, Uid, MessageKey, Sender, Subject, MsgDate, Junk, Reason, Score, Judged from "
    "imapjudged where AccountID=:AccountID and Folder=:Folder and MessageKey=:MessageKey order by rowid desc limit 1";
// Changes Junk and Reason only; the Score and the rest of the record stay as judged.
constexpr const char* qryUpdateImapVerdict =
    "update imapjudged set Junk=:Junk, Reason=:Reason where AccountID=:AccountID and Folder=:Folder and "
    "UidValidity=:UidValidity and Uid=:Uid";

// The folders' names, one per line as the table keeps them.
std::string JoinLines(const std::vector<std::string>& names) {
    std::string joined;
    // {"INBOX", "Lists"} gives "INBOX\nLists": no line end after the last name, which SplitLines
    // reads back.
    for (const std::string& name : names) joined += (joined.empty() ? "" : "\n") + name;
    return joined;
}

}  // namespace

std::vector<std::string> ParseFolderList(const std::string& text) {
    std::vector<std::string> folders;
    // "<=" lets the piece after the last comma be read too; an empty text gives one empty piece,
    // dropped, and an empty list.
    for (std::size_t start = 0; start <= text.size();) {
        // With no further comma, find gives npos and min turns it into the text's end.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string folder = text.substr(start, comma - start);
        // For an all-space piece find_first_not_of gives npos and this erase empties it; on an
        // empty string the next line's npos + 1 wraps to 0, so that erase removes nothing.
        folder.erase(0, folder.find_first_not_of(' '));
        folder.erase(folder.find_last_not_of(' ') + 1);
        if (!folder.empty()) folders.push_back(std::move(folder));
        start = comma + 1;
    }
    return folders;
}

std::string FolderListText(const std::vector<std::string>& folders) {
    std::string list;
    // "INBOX, Work" parses back to the same list only when no name holds a comma or begins or ends
    // with a space.
    for (const std::string& folder : folders) list += (list.empty() ? "" : ", ") + folder;
    return list;
}

std::optional<TImapAccount> ReadImapAccount(platform::TDatabase& db, int32_t accountId) {
    // Without the table no account can be IMAP, so every account then reads as POP3.
    if (!db.TableExists("imapaccounts")) return std::nullopt;
    SQLite::Statement query = db.Prepare(qryGetImapAccount);
    query.bind(":AccountID", accountId);
    if (!query.executeStep()) return std::nullopt;
    TImapAccount account;
    // The struct starts out holding the default folder; cleared so it does not precede the stored
    // names.
    account.Folders.clear();
    for (std::string& name : platform::SplitLines(query.getColumn("Folders").getString()))
        if (!name.empty()) account.Folders.push_back(std::move(name));
    // A stored list that is empty or all blank lines falls back to the default folder.
    if (account.Folders.empty()) account.Folders.emplace_back(kDefaultWatchedFolder);
    account.JunkFolder = query.getColumn("JunkFolder").getString();
    account.JudgeDays = query.getColumn("JudgeDays").getInt();
    return account;
}

void SaveImapAccount(platform::TDatabase& db, int32_t accountId, const TImapAccount& account) {
    SQLite::Statement query = db.Prepare(qrySaveImapAccount);
    query.bind(":AccountID", accountId);
    query.bind(":Folders", JoinLines(account.Folders));
    query.bind(":JunkFolder", account.JunkFolder);
    query.bind(":JudgeDays", account.JudgeDays);
    query.exec();
}

void RemoveImapAccount(platform::TDatabase& db, int32_t accountId) {
    // Nothing to delete when the table was never made; the other two tables are then not touched
    // either.
    if (!db.TableExists("imapaccounts")) return;
    for (const char* sql : qryDeleteImapAccount) {
        SQLite::Statement query = db.Prepare(sql);
        query.bind(":AccountID", accountId);
        query.exec();
    }
}

std::optional<TImapFolderState> ReadImapFolder(platform::TDatabase& db, int32_t accountId, const std::string& folder) {
    SQLite::Statement query = db.Prepare(qryGetImapFolder);
    query.bind(":AccountID", accountId);
    query.bind(":Folder", folder);
    if (!query.executeStep()) return std::nullopt;
    // Stored as int64 and cast back: the whole uint32 range of UIDs is stored as non-negative
    // numbers.
    return TImapFolderState{static_cast<uint32_t>(query.getColumn("UidValidity").getInt64()),
                            static_cast<uint32_t>(query.getColumn("FirstUid").getInt64()),
                            query.getColumn("WatchedSince").getString(),
                            static_cast<uint64_t>(query.getColumn("ModSeq").getInt64())};
}

void SaveImapFolder(platform::TDatabase& db, int32_t accountId, const std::string& folder,
                    const TImapFolderState& state) {
    SQLite::Statement query = db.Prepare(qrySaveImapFolder);
    query.bind(":AccountID", accountId);
    query.bind(":Folder", folder);
    query.bind(":UidValidity", static_cast<int64_t>(state.UidValidity));
    query.bind(":FirstUid", static_cast<int64_t>(state.FirstUid));
    query.bind(":WatchedSince", state.WatchedSince);
    // A ModSeq above the int64 range is stored negative, and the cast back in ReadImapFolder
    // restores the same uint64.
    query.bind(":ModSeq", static_cast<int64_t>(state.ModSeq));
    query.exec();
}

std::string KeyOfImapMessage(std::string_view message, uint64_t size) {
    // The field's lines, its continuations too, each ended with CR LF, and the empty line after them.
    std::string field;
    bool inField = false;
    const std::string_view header = HeaderBlock(message);
    // Walks the header line by line; a line that begins with a space or tab continues the field
    // before it and keeps its inField.
    for (std::size_t start = 0; start < header.size();) {
        std::size_t end = header.find('\n', start);
        end = end == std::string_view::npos ? header.size() : end + 1;
        std::string_view line = header.substr(start, end - start);
        start = end;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if (line.front() != ' ' && line.front() != '\t')
            inField = platform::EqualsNoCase(line.substr(0, line.find(':')), "Message-ID");
        if (inField) field.append(line).append("\r\n");
    }
    // With no Message-ID field the block is this CR LF alone, and the key then rests only on the
    // size.
    field += "\r\n";
    // The size is the caller's (the server's RFC822.SIZE), not the length of `message`, which may
    // hold only the part read.
    return TFetchStore::KeyOfHeader(field, static_cast<int64_t>(size));
}

std::unordered_map<uint32_t, bool> JudgedVerdicts(platform::TDatabase& db, int32_t accountId, const std::string& folder,
                                                  uint32_t uidValidity) {
    SQLite::Statement query = db.Prepare(qryGetJudgedVerdicts);
    query.bind(":AccountID", accountId);
    query.bind(":Folder", folder);
    query.bind(":UidValidity", static_cast<int64_t>(uidValidity));
    std::unordered_map<uint32_t, bool> verdicts;
    while (query.executeStep())
        verdicts[static_cast<uint32_t>(query.getColumn(0).getInt64())] = query.getColumn(1).getInt() != 0;
    return verdicts;
}

TLastVerdicts::TLastVerdicts(platform::TDatabase& db, int32_t accountId) : FQuery(db.Prepare(qryGetLastVerdict)) {
    // Bound once: the AccountID binding outlives every later reset, so Of binds only the key.
    FQuery.bind(":AccountID", accountId);
    SQLite::Statement any = db.Prepare(qryAnyImapVerdict);
    any.bind(":AccountID", accountId);
    // Decided once, at construction: verdicts recorded later while this object lives are never
    // found by Of.
    FNone = !any.executeStep();
}

std::optional<TLastVerdicts::TVerdict> TLastVerdicts::Of(const std::string& key) {
    if (FNone) return std::nullopt;
    FQuery.reset();
    FQuery.bind(":MessageKey", key);
    std::optional<TVerdict> last;
    if (FQuery.executeStep())
        last = TVerdict{FQuery.getColumn(0).getInt() != 0, FQuery.getColumn(1).getInt(), FQuery.getColumn(2).getInt()};
    // Reset at once: a statement left stepping holds a read of the database open.
    FQuery.reset();
    return last;
}

namespace {

// Binds what names the message of `verdict` in the account: its folder, UIDVALIDITY and UID.
void BindPlace(SQLite::Statement& query, int32_t accountId, const TImapVerdict& verdict) {
    query.bind(":AccountID", accountId);
    query.bind(":Folder", verdict.Folder);
    query.bind(":UidValidity", static_cast<int64_t>(verdict.UidValidity));
    query.bind(":Uid", static_cast<int64_t>(verdict.Uid));
}

}  // namespace

void RecordImapVerdicts(platform::TDatabase& db, int32_t accountId, std::span<const TImapVerdict> verdicts) {
    SQLite::Statement query = db.Prepare(qryInsertImapVerdict);
    for (const TImapVerdict& verdict : verdicts) {
        // Clears the previous execution so the same prepared statement runs again; every parameter
        // is then bound anew.
        query.reset();
        BindPlace(query, accountId, verdict);
        query.bind(":MessageKey", verdict.Key);
        query.bind(":Sender", verdict.Sender);
        query.bind(":Subject", verdict.Subject);
        if (verdict.MsgDate.empty())
            query.bind(":MsgDate");
        else
            query.bind(":MsgDate", verdict.MsgDate);
        query.bind(":Junk", verdict.Junk ? 1 : 0);
        query.bind(":Reason", verdict.Reason);
        query.bind(":Score", verdict.Score);
        query.bind(":Judged", verdict.Judged);
        query.exec();
    }
}

namespace {

// The verdicts that `query` (bound, selecting every column of a record) finds.
std::vector<TImapVerdict> VerdictsOf(SQLite::Statement& query) {
    std::vector<TImapVerdict> verdicts;
    // Columns are read by name, so each query passed here must select all eleven with these names.
    while (query.executeStep()) {
        TImapVerdict v;
        v.Folder = query.getColumn("Folder").getString();
        v.UidValidity = static_cast<uint32_t>(query.getColumn("UidValidity").getInt64());
        v.Uid = static_cast<uint32_t>(query.getColumn("Uid").getInt64());
        v.Key = query.getColumn("MessageKey").getString();
        v.Sender = query.getColumn("Sender").getString();
        v.Subject = query.getColumn("Subject").getString();
        v.MsgDate = query.getColumn("MsgDate").getString();
        v.Junk = query.getColumn("Junk").getInt() != 0;
        v.Reason = query.getColumn("Reason").getInt();
        v.Score = query.getColumn("Score").getInt();
        v.Judged = query.getColumn("Judged").getString();
        verdicts.push_back(std::move(v));
    }
    return verdicts;
}

}  // namespace

std::vector<TImapVerdict> ReadImapVerdicts(platform::TDatabase& db, int32_t accountId, int limit) {
    SQLite::Statement query = db.Prepare(qryGetImapVerdicts);
    query.bind(":AccountID", accountId);
    // SQLite reads a negative LIMIT as no limit, so -1 returns every record.
    query.bind(":Limit", limit);
    return VerdictsOf(query);
}

std::vector<TImapVerdict> ReadLatestImapVerdicts(platform::TDatabase& db, int32_t accountId,
                                                 const std::vector<std::string>& folders, int limit) {
    std::string between = "\n";
    // {"INBOX", "Work"} gives "\nINBOX\nWork\n"; the query looks for "\n" + Folder + "\n", so
    // "Work" matches but "Wor" does not, and an empty list matches nothing.
    for (const std::string& folder : folders) between += folder + "\n";
    SQLite::Statement query = db.Prepare(qryGetLatestImapVerdicts);
    query.bind(":AccountID", accountId);
    query.bind(":Folders", between);
    query.bind(":Limit", limit);
    return VerdictsOf(query);
}

std::optional<TImapVerdict> VerdictInFolder(platform::TDatabase& db, int32_t accountId, const std::string& folder,
                                            const std::string& key) {
    SQLite::Statement query = db.Prepare(qryGetVerdictInFolder);
    query.bind(":AccountID", accountId);
    query.bind(":Folder", folder);
    query.bind(":MessageKey", key);
    std::vector<TImapVerdict> found = VerdictsOf(query);
    // The query's "limit 1" leaves at most one record.
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

void ChangeImapVerdict(platform::TDatabase& db, int32_t accountId, const TImapVerdict& verdict) {
    SQLite::Statement query = db.Prepare(qryUpdateImapVerdict);
    // The row is named by folder, UIDVALIDITY and UID; when none matches, the update changes
    // nothing and reports no error.
    BindPlace(query, accountId, verdict);
    query.bind(":Junk", verdict.Junk ? 1 : 0);
    query.bind(":Reason", verdict.Reason);
    query.exec();
}

}  // namespace proxy
