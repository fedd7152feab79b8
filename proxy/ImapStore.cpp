#include "proxy/ImapStore.h"

#include "platform/Text.h"
#include "proxy/FetchStore.h"

namespace proxy {

namespace {

constexpr const char* qryGetImapAccount =
    "select Folders, JunkFolder, JudgeDays from imapaccounts where AccountID=:AccountID";
constexpr const char* qrySaveImapAccount =
    "insert into imapaccounts (AccountID, Folders, JunkFolder, JudgeDays) values (:AccountID, :Folders, "
    ":JunkFolder, :JudgeDays) on conflict (AccountID) do update set Folders=excluded.Folders, "
    "JunkFolder=excluded.JunkFolder, JudgeDays=excluded.JudgeDays";
constexpr const char* qryDeleteImapAccount[] = {
    "delete from imapaccounts where AccountID=:AccountID",
    "delete from imapfolders where AccountID=:AccountID",
    "delete from imapjudged where AccountID=:AccountID",
};
constexpr const char* qryGetImapFolder =
    "select UidValidity, FirstUid, WatchedSince, ModSeq from imapfolders where AccountID=:AccountID and "
    "Folder=:Folder";
constexpr const char* qrySaveImapFolder =
    "insert into imapfolders (AccountID, Folder, UidValidity, FirstUid, WatchedSince, ModSeq) values (:AccountID, "
    ":Folder, :UidValidity, :FirstUid, :WatchedSince, :ModSeq) on conflict (AccountID, Folder) do update set "
    "UidValidity=excluded.UidValidity, FirstUid=excluded.FirstUid, WatchedSince=excluded.WatchedSince, "
    "ModSeq=excluded.ModSeq";
constexpr const char* qryGetJudgedVerdicts =
    "select Uid, Junk from imapjudged where AccountID=:AccountID and Folder=:Folder and UidValidity=:UidValidity";
constexpr const char* qryChangeImapVerdict =
    "update imapjudged set Junk=:Junk where AccountID=:AccountID and Folder=:Folder and UidValidity=:UidValidity "
    "and Uid=:Uid";
constexpr const char* qryGetLastVerdict =
    "select Junk from imapjudged where AccountID=:AccountID and MessageKey=:MessageKey order by rowid desc limit 1";
constexpr const char* qryInsertImapVerdict =
    "insert or ignore into imapjudged (AccountID, Folder, UidValidity, Uid, MessageKey, Sender, Subject, MsgDate, "
    "Junk, Reason, Score, Judged) values (:AccountID, :Folder, :UidValidity, :Uid, :MessageKey, :Sender, :Subject, "
    ":MsgDate, :Junk, :Reason, :Score, :Judged)";
constexpr const char* qryGetImapVerdicts =
    "select Folder, UidValidity, Uid, MessageKey, Sender, Subject, MsgDate, Junk, Reason, Score, Judged from "
    "imapjudged where AccountID=:AccountID order by Judged desc, rowid desc limit :Limit";

// The folders' names, one per line as the table keeps them.
std::string JoinLines(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : "\n") + name;
    return joined;
}

}  // namespace

std::optional<TImapAccount> ReadImapAccount(platform::TDatabase& db, int32_t accountId) {
    if (!db.TableExists("imapaccounts")) return std::nullopt;
    SQLite::Statement query = db.Prepare(qryGetImapAccount);
    query.bind(":AccountID", accountId);
    if (!query.executeStep()) return std::nullopt;
    TImapAccount account;
    account.Folders.clear();
    for (std::string& name : platform::SplitLines(query.getColumn("Folders").getString()))
        if (!name.empty()) account.Folders.push_back(std::move(name));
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
    return TImapFolderState{static_cast<uint32_t>(query.getColumn("UidValidity").getInt64()),
                            static_cast<uint32_t>(query.getColumn("FirstUid").getInt64()),
                            query.getColumn("WatchedSince").getString(),
                            static_cast<uint64_t>(query.getColumn("ModSeq").getInt64())};
}

void SaveImapFolder(platform::TDatabase& db, int32_t accountId, const std::string& folder, const TImapFolderState& state) {
    SQLite::Statement query = db.Prepare(qrySaveImapFolder);
    query.bind(":AccountID", accountId);
    query.bind(":Folder", folder);
    query.bind(":UidValidity", static_cast<int64_t>(state.UidValidity));
    query.bind(":FirstUid", static_cast<int64_t>(state.FirstUid));
    query.bind(":WatchedSince", state.WatchedSince);
    query.bind(":ModSeq", static_cast<int64_t>(state.ModSeq));
    query.exec();
}

std::string KeyOfImapMessage(const std::string& messageIdField, uint64_t size) {
    return TFetchStore::KeyOfHeader(messageIdField, static_cast<int64_t>(size));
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

void ChangeImapVerdict(platform::TDatabase& db, int32_t accountId, const std::string& folder, uint32_t uidValidity,
                       uint32_t uid, bool junk) {
    SQLite::Statement query = db.Prepare(qryChangeImapVerdict);
    query.bind(":AccountID", accountId);
    query.bind(":Folder", folder);
    query.bind(":UidValidity", static_cast<int64_t>(uidValidity));
    query.bind(":Uid", static_cast<int64_t>(uid));
    query.bind(":Junk", junk ? 1 : 0);
    query.exec();
}

std::optional<bool> LastVerdictOf(platform::TDatabase& db, int32_t accountId, const std::string& key) {
    SQLite::Statement query = db.Prepare(qryGetLastVerdict);
    query.bind(":AccountID", accountId);
    query.bind(":MessageKey", key);
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getInt() != 0;
}

void RecordImapVerdict(platform::TDatabase& db, int32_t accountId, const TImapVerdict& verdict) {
    SQLite::Statement query = db.Prepare(qryInsertImapVerdict);
    query.bind(":AccountID", accountId);
    query.bind(":Folder", verdict.Folder);
    query.bind(":UidValidity", static_cast<int64_t>(verdict.UidValidity));
    query.bind(":Uid", static_cast<int64_t>(verdict.Uid));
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

std::vector<TImapVerdict> ReadImapVerdicts(platform::TDatabase& db, int32_t accountId, int limit) {
    SQLite::Statement query = db.Prepare(qryGetImapVerdicts);
    query.bind(":AccountID", accountId);
    query.bind(":Limit", limit);
    std::vector<TImapVerdict> verdicts;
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

}  // namespace proxy
