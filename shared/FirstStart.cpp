#include "shared/FirstStart.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/Network.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "platform/Text.h"

namespace shared {

namespace {

enum class TFieldType { AutoInc, String, Word, Integer, Largeint, Boolean, Float, DateTime, Blob };

struct TColumnDef {
    std::string_view Name;
    TFieldType Type;
    int Size = 0;  // characters, for String
    bool Required = false;
    std::string_view Default = {};  // SQL literal
};

struct TTableDef {
    std::string_view Name;
    std::vector<TColumnDef> Columns;
    std::vector<std::string_view> PrimaryIndex;  // empty: no index beyond the AutoInc key
    // Further indexes, each over the columns listed; they change no result, only the time a query takes.
    std::vector<std::vector<std::string_view>> Indexes = {};
};

using enum TFieldType;

// The port the proxy listens on when Pop3 / ServerPort is not set.
constexpr uint16_t kStandardPop3Port = 110;
// The copy of the earlier installation's mail file is made under this name beside mail.db and takes its name
// only once it has been checked.
constexpr std::string_view kMovingSuffix = ".moving";
// The earlier installation's mail file is renamed to its name followed by this and the place of the copy.
constexpr std::string_view kMovedAsideInfix = ".moved-to-";
// The longest file name that the folders of Linux take.
constexpr std::size_t kLongestFileName = 255;

// Password columns hold protected forms (an Argon2id string, or "sbox:" and Base64), wider than the
// clear-text passwords they replace.
constexpr int kProtectedPasswordSize = 512;

// The engine's rule tests compare one or two of the texts and the kind (Sender_Email=:Sender_Email and
// BlockType=1, ...); an index per text and kind keeps each decision as fast with many rules as with none.
const TTableDef kBlockList{"blocklist",
                           {{"ID", AutoInc, 0, true},
                            {"Sender_Email", String, 80},
                            {"DomainName", String, 80},
                            {"Subject", String, 250},
                            {"BlockType", Word}},
                           {"ID"},
                           {{"Sender_Email", "BlockType"}, {"DomainName", "BlockType"}, {"Subject", "BlockType"}}};

const TTableDef kUnblockList{"unblocklist", kBlockList.Columns, {"ID"}, kBlockList.Indexes};

const TTableDef kReplyMessages{"replymessages",
                               {{"ID", AutoInc, 0, true},
                                {"Description", String, 80},
                                {"SenderName", String, 40},
                                {"SenderEmail", String, 40},
                                {"Subject", String, 200},
                                {"Body", Blob}},
                               {"ID"}};

const TTableDef kAccounts{"accounts",
                          {{"UserID", Integer, 0, true},
                           {"ID", AutoInc, 0, true},
                           {"Active", Boolean, 0, true, "True"},
                           {"Description", String, 80, true},
                           {"Real Name", String, 200},
                           {"Email Address", String, 200, true},
                           {"Pop3ServerName", String, 200, true},
                           {"Pop3UserName", String, 80, true},
                           {"Pop3Password", String, kProtectedPasswordSize, true},
                           {"Pop3Port", Word, 0, true, "110"},
                           {"Pop3Timeout", Largeint, 0, true, "60000"},
                           {"ConnectionType", Word, 0, true, "0"},
                           {"DialUpAutoConnect", Boolean, 0, true, "False"},
                           {"DialUpConnection", String, 80},
                           {"DialUpUserName", String, 80},
                           {"DialUpPassword", String, kProtectedPasswordSize},
                           {"DialUpStayConnected", Boolean, 0, true, "True"},
                           {"ChkType", Word, 0, true, "0"},
                           {"ChkIntervalHour", Word},
                           {"ChkIntervalMinutes", Word},
                           {"ChkDailyAt", Float},
                           {"ChkOnStartup", Boolean, 0, false, "True"},
                           {"ChkOnConnect", Boolean, 0, false, "False"},
                           {"LocalUserName", String, 200, true},
                           {"LocalPassword", String, kProtectedPasswordSize, true}},
                          {"UserID", "ID"}};

// Size is the message's exact octet count: a 16-bit column would misreport every message over 65,535 bytes
// to the mail programs.
const TTableDef kMessages{"messages",
                          {{"UserID", Word, 0, true},
                           {"AccountID", Word, 0, true},
                           {"ID", AutoInc, 0, true},
                           {"Size", Largeint, 0, true},
                           {"Data", Blob, 0, true},
                           {"Subject", String, 200},
                           {"Sender", String, 80},
                           {"Date", DateTime},
                           {"IsSpam", Boolean, 0, true, "False"},
                           // Why the fetch run judged the message as it did (a TVerdictReason of the engine) and
                           // the classifier's score in thousandths (-1: it did not judge). Rows stored before
                           // these columns came hold neither: no reason recorded.
                           {"Reason", Integer},
                           {"Score", Integer},
                           // When the user deleted the message in the window, in seconds since 1970 (UTC); null
                           // while it is not deleted. A deleted message can be restored until it is purged.
                           {"DeletedAt", Largeint}},
                          {"UserID", "ID"}};

const TTableDef kUsers{"users",
                       {{"ID", AutoInc, 0, true},
                        {"UserName", String, 80, true},
                        {"Password", String, kProtectedPasswordSize, true},
                        {"SpamUserName", String, 80},
                        {"SpamPassword", String, kProtectedPasswordSize}},
                       {}};

// The fetch ledger: the messages of an account that are stored while their server may still hold them, each
// by its key (the unique id the server gives it, or a hash of its header and size). A fetch run writes an
// entry in the transaction that stores the message and forgets it once the server no longer lists it.
const TTableDef kFetchLedger{
    "fetchledger", {{"AccountID", Integer, 0, true}, {"MessageKey", String, 100, true}}, {"AccountID", "MessageKey"}};

// The accounts whose server has offered STLS: a later connection to it that is not offered STLS (someone in
// the middle may have taken it out) does not send the password. Saving the account's server settings
// forgets the entry, as does removing the account.
const TTableDef kStlsAccounts{"stlsaccounts", {{"AccountID", Integer, 0, true}}, {}};

// The accounts that sign in with OAuth 2.0 (one row each; the others use their password): the provider's
// endpoints, the client registered with it, the scope, the refresh token (encrypted as passwords are) and the
// account name the provider returned. A table of its own, so that mail tables of every earlier version gain it
// at the next start without a change to their accounts table.
const TTableDef kOAuthAccounts{"oauthaccounts",
                               {{"AccountID", Integer, 0, true},
                                {"Provider", String, 20, true},
                                {"AuthorizeUrl", String, 400, true},
                                {"TokenUrl", String, 400, true},
                                {"RevokeUrl", String, 400},
                                {"ClientId", String, 200, true},
                                {"ClientSecret", String, kProtectedPasswordSize},
                                {"Scope", String, 400},
                                // Microsoft's refresh tokens run to a few kilobytes, more in the protected form.
                                {"RefreshToken", String, 16384},
                                {"SignedInAs", String, 200}},
                               {"AccountID"}};

// The accounts filtered in place over IMAP (one row each; an account without a row is a POP3 account): the
// folders watched (their UTF-8 names, one per line), the folder junk goes to (empty: the one of the \Junk
// special use, else "Junk", made when missing), and how many days of mail already in the folders the first
// judging takes (0: only what arrives after it). The server, port, user name and password are the accounts
// row's own. A table of its own, so that the accounts' query texts and columns stay as they are.
const TTableDef kImapAccounts{"imapaccounts",
                              {{"AccountID", Integer, 0, true},
                               {"Folders", String, 2000, true, "'INBOX'"},
                               {"JunkFolder", String, 400},
                               {"JudgeDays", Integer, 0, true, "0"}},
                              {"AccountID"}};

// Per IMAP account and watched folder: the folder's UIDVALIDITY as last seen, the lowest UID the watch judges in
// it, when the watch of it began (the messages of a new UIDVALIDITY are looked at from then on), and the
// folder's HIGHESTMODSEQ at the last look (0: the server counts no changes), from which the keywords that other
// programs set are looked at.
const TTableDef kImapFolders{"imapfolders",
                             {{"AccountID", Integer, 0, true},
                              {"Folder", String, 400, true},
                              {"UidValidity", Largeint, 0, true},
                              {"FirstUid", Largeint, 0, true},
                              {"WatchedSince", DateTime, 0, true},
                              {"ModSeq", Largeint, 0, true, "0"}},
                             {"AccountID", "Folder"}};

// Every message an IMAP account's watch has judged, with its verdict: by folder, UIDVALIDITY and UID, and by its
// key (a hash of its Message-ID and size) for a folder whose UIDVALIDITY changed. A row is written once the
// message is where its verdict puts it, so a message whose move was cut off is judged again.
const TTableDef kImapJudged{"imapjudged",
                            {{"AccountID", Integer, 0, true},
                             {"Folder", String, 400, true},
                             {"UidValidity", Largeint, 0, true},
                             {"Uid", Largeint, 0, true},
                             {"MessageKey", String, 100, true},
                             {"Sender", String, 200},
                             {"Subject", String, 400},
                             {"MsgDate", DateTime},
                             {"Junk", Boolean, 0, true},
                             {"Reason", Integer},
                             {"Score", Integer},
                             {"Judged", DateTime, 0, true}},
                            {"AccountID", "Folder", "UidValidity", "Uid"},
                            {{"AccountID", "MessageKey"}}};

// How each account's last fetch run went, written by the fetch thread when the run ends, so that a program
// other than the running proxy (the command line's status) can tell: when it ended and, when it failed, why
// (null when it went well).
const TTableDef kAccountStatus{"accountstatus",
                               {{"AccountID", Integer, 0, true}, {"LastFetch", DateTime}, {"LastFailure", String, 400}},
                               {"AccountID"}};

// What goes with an account: its entries in the tables of the fetch runs. Saving its server settings
// forgets that the server offered STLS; a change of server, port or user name forgets the ledger too, whose
// keys belong to the old mailbox (a new one may well give the same ids). Each start puts these in place of
// the triggers of the same names that an earlier version made.
struct TTrigger {
    std::string_view Name;
    std::string_view Definition;  // what follows CREATE TRIGGER and the name
};
constexpr TTrigger kAccountTriggers[] = {
    {"accounts_server_saved",
     "AFTER UPDATE OF \"Pop3ServerName\", \"Pop3Port\", \"Pop3UserName\" ON \"accounts\" BEGIN "
     "DELETE FROM \"stlsaccounts\" WHERE \"AccountID\" = NEW.\"ID\"; "
     "DELETE FROM \"fetchledger\" WHERE \"AccountID\" = NEW.\"ID\" AND (OLD.\"Pop3ServerName\" IS NOT "
     "NEW.\"Pop3ServerName\" OR OLD.\"Pop3Port\" IS NOT NEW.\"Pop3Port\" OR OLD.\"Pop3UserName\" IS NOT "
     "NEW.\"Pop3UserName\"); END"},
    // Another mailbox's UIDs and keys say nothing about this one's messages.
    {"accounts_server_saved_imap",
     "AFTER UPDATE OF \"Pop3ServerName\", \"Pop3Port\", \"Pop3UserName\" ON \"accounts\" WHEN OLD.\"Pop3ServerName\" IS NOT "
     "NEW.\"Pop3ServerName\" OR OLD.\"Pop3Port\" IS NOT NEW.\"Pop3Port\" OR OLD.\"Pop3UserName\" IS NOT "
     "NEW.\"Pop3UserName\" BEGIN DELETE FROM \"imapfolders\" WHERE \"AccountID\" = NEW.\"ID\"; "
     "DELETE FROM \"imapjudged\" WHERE \"AccountID\" = NEW.\"ID\"; END"},
    {"accounts_removed_imap",
     "AFTER DELETE ON \"accounts\" BEGIN DELETE FROM \"imapaccounts\" WHERE \"AccountID\" = OLD.\"ID\"; "
     "DELETE FROM \"imapfolders\" WHERE \"AccountID\" = OLD.\"ID\"; "
     "DELETE FROM \"imapjudged\" WHERE \"AccountID\" = OLD.\"ID\"; END"},
    {"accounts_removed",
     "AFTER DELETE ON \"accounts\" BEGIN DELETE FROM \"stlsaccounts\" WHERE \"AccountID\" = OLD.\"ID\"; "
     "DELETE FROM \"fetchledger\" WHERE \"AccountID\" = OLD.\"ID\"; END"},
    {"accounts_removed_oauth",
     "AFTER DELETE ON \"accounts\" BEGIN DELETE FROM \"oauthaccounts\" WHERE \"AccountID\" = OLD.\"ID\"; END"},
    {"accounts_removed_status",
     "AFTER DELETE ON \"accounts\" BEGIN DELETE FROM \"accountstatus\" WHERE \"AccountID\" = OLD.\"ID\"; END"},
};

// The tables of the mail database.
const TTableDef* const kMailTables[] = {&kAccounts,      &kMessages,      &kUsers,        &kFetchLedger,
                                        &kStlsAccounts,  &kOAuthAccounts, &kAccountStatus, &kImapAccounts,
                                        &kImapFolders,   &kImapJudged};

// The default bounce template, row 1 of replymessages.
constexpr std::string_view kDefaultReplySenderName = "Mail Delivery Subsystem";
constexpr std::string_view kDefaultReplySenderEmail = "MAILER-DAEMON@$DOMAIN";
constexpr std::string_view kDefaultReplySubject = "Returned mail: User unknown";
constexpr std::string_view kDefaultReplyBody =
    "The original message was received at $DATETIME\r\n"
    "\r\n"
    "   ----- The following addresses had permanent fatal errors -----\r\n"
    "<$EMAIL>\r\n"
    "\r\n"
    "   ----- Transcript of session follows -----\r\n"
    "... while talking to $DOMAIN:\r\n"
    ">>> RCPT To:<$EMAIL>\r\n"
    "<<< 550 <$EMAIL>... User unknown\r\n"
    "550 <$EMAIL>... User unknown";
static_assert(kDefaultReplyBody.size() == 290);

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string ColumnSql(const TColumnDef& column) {
    std::string name = Quoted(column.Name);
    std::string sql = name + " ";
    switch (column.Type) {
        case AutoInc:
            return sql + "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL";
        case String:
            sql += "VARCHAR(" + std::to_string(column.Size) + ")";
            break;
        case Word:
            sql += "INTEGER CHECK (" + name + " BETWEEN 0 AND 65535)";
            break;
        case Integer:
            sql += "INTEGER CHECK (" + name + " BETWEEN -2147483648 AND 2147483647)";
            break;
        case Largeint:
            sql += "INTEGER";
            break;
        case Boolean:
            sql += "BOOLEAN CHECK (" + name + " IN (0, 1))";
            break;
        case Float:
            sql += "REAL";
            break;
        case DateTime:
            sql += "DATETIME";
            break;
        case Blob:
            sql += "BLOB";
            break;
    }
    if (column.Required) sql += " NOT NULL";
    if (!column.Default.empty()) sql += " DEFAULT " + std::string(column.Default);
    return sql;
}

// A String(n) column keeps at most n characters, as the column type promises: a longer text is cut after
// the insert or update that stored it. The triggers fire only for a text that is too long: an update
// rewrites the whole row, and a message row carries the whole message.
std::vector<std::string> FitTriggersSql(const TTableDef& table) {
    std::string assignments, tooLong;
    for (const TColumnDef& column : table.Columns) {
        if (column.Type != String) continue;
        const std::string name = Quoted(column.Name), size = std::to_string(column.Size);
        assignments += (assignments.empty() ? "" : ", ") + name + " = substr(" + name + ", 1, " + size + ")";
        tooLong += (tooLong.empty() ? "" : " OR ") + std::string("length(NEW.") + name + ") > " + size;
    }
    if (assignments.empty()) return {};
    std::string body = " WHEN " + tooLong + " BEGIN UPDATE " + Quoted(table.Name) + " SET " + assignments +
                       " WHERE rowid = NEW.rowid; END";
    std::vector<std::string> sql;
    for (const char* event : {"insert", "update"}) {
        std::string trigger = Quoted(std::string(table.Name) + "_fit_" + event);
        sql.push_back("DROP TRIGGER IF EXISTS " + trigger);
        sql.push_back("CREATE TRIGGER " + trigger + " AFTER " + platform::UpperAscii(event) + " ON " +
                      Quoted(table.Name) + body);
    }
    return sql;
}

std::string IndexSql(const TTableDef& table, const std::string& suffix, const std::vector<std::string_view>& columns,
                     bool unique) {
    std::string list;
    for (std::string_view column : columns) list += (list.empty() ? "" : ", ") + Quoted(column);
    return std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quoted(std::string(table.Name) + suffix) +
           " ON " + Quoted(table.Name) + " (" + list + ")";
}

void AppendDefaultReply(platform::TDatabase& db) {
    SQLite::Statement insert = db.Prepare(
        "insert into replymessages (ID, Description, SenderName, SenderEmail, Subject, Body) "
        "values (1, '', :SenderName, :SenderEmail, :Subject, :Body)");
    insert.bind(":SenderName", std::string(kDefaultReplySenderName));
    insert.bind(":SenderEmail", std::string(kDefaultReplySenderEmail));
    insert.bind(":Subject", std::string(kDefaultReplySubject));
    insert.bind(":Body", kDefaultReplyBody.data(), static_cast<int>(kDefaultReplyBody.size()));
    insert.exec();
}

// The columns of `table` that an earlier version's table lacks, added at its end; its rows read the new
// columns as their defaults (null where there is none). A required column that a later version adds needs a
// default, since SQLite adds none without one.
void AddMissingColumns(platform::TDatabase& db, const TTableDef& table) {
    std::vector<std::string> present;
    SQLite::Statement info = db.Prepare("PRAGMA table_info(" + Quoted(table.Name) + ")");
    while (info.executeStep()) present.push_back(info.getColumn("name").getString());
    for (const TColumnDef& column : table.Columns) {
        const bool there = std::any_of(present.begin(), present.end(), [&](const std::string& name) {
            return platform::EqualsNoCase(name, column.Name);
        });
        if (!there) db.Execute("ALTER TABLE " + Quoted(table.Name) + " ADD COLUMN " + ColumnSql(column));
    }
}

// Creates `table` unless a table of that name exists; an existing table is never given a default row, but
// gains the columns it lacks and gets the fit triggers of this version in place of its own (an earlier
// version's rewrote every row, whether a text was too long or not).
void CreateTable(platform::TDatabase& db, const TTableDef& table, bool withDefaultReply = false) {
    platform::TTransaction transaction(db);
    if (db.TableExists(table.Name)) {
        AddMissingColumns(db, table);
        for (const std::string& trigger : FitTriggersSql(table)) db.Execute(trigger);
        transaction.Commit();
        return;
    }
    std::string sql = "CREATE TABLE " + Quoted(table.Name) + " (";
    for (std::size_t i = 0; i < table.Columns.size(); ++i) sql += (i ? ", " : "") + ColumnSql(table.Columns[i]);
    db.Execute(sql + ")");
    // An AutoInc key is its own index; any other primary index is made unique.
    if (table.PrimaryIndex.size() > 1 || (table.PrimaryIndex.size() == 1 && table.Columns.front().Type != AutoInc))
        db.Execute(IndexSql(table, "_primary", table.PrimaryIndex, true));
    for (const std::vector<std::string_view>& index : table.Indexes)
        db.Execute(IndexSql(table, "_" + std::string(index.front()), index, false));
    for (const std::string& trigger : FitTriggersSql(table)) db.Execute(trigger);
    if (withDefaultReply) AppendDefaultReply(db);
    transaction.Commit();
}

std::string ReadMainText(const char* name, const std::string& fallback) {
    return platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText(name, fallback);
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The row count of every table of `db`, by name.
std::map<std::string, int64_t> RowCounts(platform::TDatabase& db) {
    std::map<std::string, int64_t> counts;
    SQLite::Statement tables = db.Prepare("select name from sqlite_master where type='table'");
    while (tables.executeStep()) {
        const std::string name = tables.getColumn(0).getString();
        counts[name] = db.Handle().execAndGet("select count(*) from " + Quoted(name)).getInt64();
    }
    return counts;
}

// Removes a database file with its journal files; true when none of them is left.
bool RemoveDatabaseFile(const std::string& file) {
    for (const char* suffix : {"-wal", "-shm", ""}) std::remove((file + suffix).c_str());
    return !FileExists(file);
}

// The name the earlier installation's mail file is put aside under: it says where its tables went.
std::string MovedAsideName(const std::string& oldFile, const std::string& newFile) {
    std::string place = newFile;
    for (char& c : place)
        if (c == '/') c = '_';
    std::string name = std::filesystem::path(oldFile).filename().string() + std::string(kMovedAsideInfix) + place;
    if (name.size() > kLongestFileName) name.resize(kLongestFileName);
    return std::filesystem::path(oldFile).parent_path().string() + "/" + name;
}

// Copies the database of `source` into the new file `copy` and checks the copy against it. Throws, removing
// the copy, when they differ.
void CopyCheckedDatabase(platform::TDatabase& source, const std::string& copyDirectory, const std::string& copyName) {
    const std::string copy = platform::DatabaseFileIn(copyDirectory, copyName);
    if (!RemoveDatabaseFile(copy)) throw std::runtime_error("cannot replace " + copy);
    try {
        const std::map<std::string, int64_t> counts = RowCounts(source);
        SQLite::Statement vacuum = source.Prepare("VACUUM INTO :File");
        vacuum.bind(":File", copy);
        vacuum.exec();
        platform::TDatabase check(copyDirectory, copyName);
        const std::string integrity = check.Handle().execAndGet("PRAGMA integrity_check").getString();
        if (integrity != "ok") throw std::runtime_error("the copy " + copy + " is damaged: " + integrity);
        if (RowCounts(check) != counts) throw std::runtime_error("the copy " + copy + " lacks rows");
    } catch (...) {
        RemoveDatabaseFile(copy);
        throw;
    }
}

}  // namespace

std::string LocalPortNotice(uint16_t port) {
    const std::string number = std::to_string(port);
    return "Varnok serves your mail on localhost port " + number +
           " (setting Pop3 / ServerPort): set your mail program's incoming POP3 server to localhost, port " + number +
           ".";
}

uint16_t WriteFirstRunSettings(const std::string& programDir) {
    try {
        platform::TRegistry key;
        if (!key.OpenKey(platform::kSettingsKey, true)) return 0;
        key.CloseKey();

        std::string base = platform::DataHomeDir();
        if (base.empty()) base = platform::DocumentsDir();
        if (base.empty()) base = platform::HomeDir();
        if (base.empty()) return 0;
        std::string dataDirectory = base + "/" + kDataFolderName;
        if (!platform::MakeDirectories(dataDirectory)) return 0;
        dataDirectory += "/";

        using platform::TSettingsSection;
        bool ok = TSettingsSection::ForWriting(platform::kSectionOutlook).WriteBool("Active", true) &&
                  TSettingsSection::ForWriting(platform::kSectionOutlookExpress).WriteBool("Active", true);
        TSettingsSection pop3 = TSettingsSection::ForWriting(platform::kSectionPop3);
        ok = ok && pop3.WriteBool("Active", true);
        // A user whom the system refuses the standard port gets one that works, unless a port is set already.
        const bool choosePort = !pop3.ReadText("ServerPort") && !platform::MayBindPort(kStandardPop3Port);
        // Another user of the machine may serve on 1110 already: this one gets the next port that is free.
        uint16_t port = 0;
        if (choosePort) {
            port = platform::FirstFreePort(kUnprivilegedPop3Port, kUnprivilegedPortRange);
            if (port == 0) port = kUnprivilegedPop3Port;
        }
        ok = ok && (!choosePort || pop3.WriteInteger("ServerPort", port));
        TSettingsSection main = TSettingsSection::ForWriting(platform::kSectionMain);
        // DataDirectory goes last: a start that stops half-way leaves it empty and repeats all of this.
        ok = ok && main.WriteBool("AutoSendError", false) && main.WriteText("WhiteList", kWhiteListFileName) &&
             main.WriteText("InstallDirectory", platform::WithTrailingSeparator(programDir)) &&
             main.WriteText("DataDirectory", dataDirectory);
        return ok ? port : 0;
    } catch (...) {
        // The settings stay unwritten; the next start tries again.
        return 0;
    }
}

void CreateFilterTables(const std::string& dataDirectory) {
    platform::TDatabase db(dataDirectory);
    CreateTable(db, kBlockList);
    CreateTable(db, kReplyMessages, true);
    CreateTable(db, kUnblockList);
}

void CreateMailTables(const std::string& dataDirectory) {
    platform::TDatabase db(dataDirectory, platform::kMailDatabaseFileName);
    for (const TTableDef* table : kMailTables) CreateTable(db, *table);
    platform::TTransaction transaction(db);
    for (const TTrigger& trigger : kAccountTriggers) {
        const std::string name = Quoted(trigger.Name);
        db.Execute("DROP TRIGGER IF EXISTS " + name);
        db.Execute("CREATE TRIGGER " + name + " " + std::string(trigger.Definition));
    }
    transaction.Commit();
}

void MoveEarlierMailTables(const std::string& installDirectory, const std::string& dataDirectory,
                           TStartUpReport& report) {
    const std::string oldFile = platform::DatabaseFileIn(installDirectory);
    const std::string newFile = platform::DatabaseFileIn(dataDirectory, platform::kMailDatabaseFileName);
    if (installDirectory.empty() || !FileExists(oldFile)) return;
    if (FileExists(newFile) &&
        platform::TDatabase(dataDirectory, platform::kMailDatabaseFileName).TableExists("accounts"))
        return;
    // A program folder that is the data folder too holds the rules in the same file: only the mail tables go.
    std::error_code error;
    const bool sameFolder = std::filesystem::equivalent(installDirectory, dataDirectory, error);
    const std::string copyName = std::string(platform::kMailDatabaseFileName) + std::string(kMovingSuffix);
    {
        platform::TDatabase old(installDirectory);
        if (!old.TableExists("accounts")) return;
        CopyCheckedDatabase(old, dataDirectory, copyName);
        if (!RemoveDatabaseFile(newFile) ||
            std::rename(platform::DatabaseFileIn(dataDirectory, copyName).c_str(), newFile.c_str()) != 0)
            throw std::runtime_error("cannot put the mail tables in place as " + newFile);
        report.MovedMailFrom = oldFile;
        if (sameFolder) {
            platform::TTransaction transaction(old);
            for (const TTableDef* table : kMailTables) old.Execute("DROP TABLE IF EXISTS " + Quoted(table->Name));
            transaction.Commit();
            return;
        }
    }
    // The connection is closed: its journal is folded into the file, which can now be renamed whole. Where the
    // folder is read-only the old file stays; the copy in the data folder keeps it from being moved again.
    const std::string aside = MovedAsideName(oldFile, newFile);
    if (std::rename(oldFile.c_str(), aside.c_str()) == 0) report.MovedMailAsideAs = aside;
}

TStartUpReport SetUpSettingsAndTables(const std::string& programDir) {
    TStartUpReport report;
    if (ReadMainText("DataDirectory", "").empty()) report.WrotePort = WriteFirstRunSettings(programDir);
    const std::string dataDirectory = ReadMainText("DataDirectory", "");
    CreateFilterTables(dataDirectory);
    // The data folder holds the user's mail: no one else reads it.
    chmod(dataDirectory.c_str(), 0700);
    MoveEarlierMailTables(ReadMainText("InstallDirectory", platform::WithTrailingSeparator(programDir)),
                          platform::MailTablesDirectory(), report);
    CreateMailTables(platform::MailTablesDirectory());
    return report;
}

}  // namespace shared
