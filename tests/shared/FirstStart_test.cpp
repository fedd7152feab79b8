/*
 * Tests for shared::SetUpSettingsAndTables, which on a start writes the user's settings, makes a
 * private data folder, creates or upgrades the rule and mail tables, moves mail tables out of an
 * earlier installation's program folder, and may pick a local POP3 port. FirstStartTest gives each
 * test a fresh test user and a temporary program folder. The Columns and PrintTo helpers let whole
 * table layouts be compared with EXPECT_EQ. MailMoveTest builds an earlier installation before
 * each of its tests. The port tests run the start in a child process as an ordinary user, and pass
 * results back through the exit status.
 */
#include "shared/FirstStart.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/Network.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "testsupport/Peers.h"
#include "testsupport/TestSupport.h"

namespace {

using platform::TDatabase;
using testsupport::ReadFile;

// Both members are built before each test and destroyed after it, so every test starts with no
// settings, no data folder and an empty program folder.
class FirstStartTest : public ::testing::Test {
protected:
    // The trailing slash matters: SetUpSettingsAndTables receives this text, and the
    // InstallDirectory setting is compared with it character for character.
    std::string ProgramDir() const { return FProgram.Path() + "/"; }
    // The expected data folder under the test user's data home; its trailing slash matches the
    // DataDirectory setting exactly.
    std::string DataDir() const { return FUser.DataHome() + "/Varnok/"; }
    // Falls back to "<missing>" so that a test can tell an unset value from one written as empty.
    std::string MainText(const char* name) const {
        return platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText(name, "<missing>");
    }
    testsupport::TTestUser FUser;
    testsupport::TTempDir FProgram;
};

struct TColumn {
    std::string Name, Type;
    bool NotNull;
    // The default as SQLite keeps its text, for example "False" for IsSpam; the expectations use
    // an empty string for columns that have no default.
    std::string Default;
    bool operator==(const TColumn&) const = default;
};

std::vector<TColumn> Columns(TDatabase& db, const std::string& table) {
    std::vector<TColumn> columns;
    SQLite::Statement info = db.Prepare("PRAGMA table_info(" + table + ")");
    while (info.executeStep())
        columns.push_back({info.getColumn("name").getString(), info.getColumn("type").getString(),
                           info.getColumn("notnull").getInt() != 0, info.getColumn("dflt_value").getString()});
    return columns;
}

// GoogleTest finds this by argument-dependent lookup in the same namespace and uses it to print
// the TColumn values that differ in a failed EXPECT_EQ.
void PrintTo(const TColumn& c, std::ostream* os) {
    *os << c.Name << " " << c.Type << " " << c.NotNull << " " << c.Default;
}

TEST_F(FirstStartTest, FirstStartWritesTheSettingsInOrderAndMakesEveryTable) {
    shared::SetUpSettingsAndTables(ProgramDir());

    EXPECT_TRUE(platform::IsDirectory(DataDir()));
    EXPECT_EQ(MainText("DataDirectory"), DataDir());
    EXPECT_EQ(MainText("InstallDirectory"), ProgramDir());
    // The settings land in the order they were written, DataDirectory last.
    std::string text = ReadFile(FUser.UserRegFile());
    // The four sections must appear together as one block, with CRLF line ends and a blank line
    // between sections. Main holds four values in the order they are written, and DataDirectory
    // comes last.
    const std::string expected =
        "[HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Outlook]\r\n\"Active\"=\"1\"\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Outlook Express]\r\n\"Active\"=\"1\"\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Pop3]\r\n\"Active\"=\"1\"\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Ombrix\\varnok\\Main]\r\n\"AutoSendError\"=\"0\"\r\n"
        "\"WhiteList\"=\"WhiteList.txt\"\r\n\"InstallDirectory\"=\"" +
        ProgramDir() +
        "\"\r\n"
        "\"DataDirectory\"=\"" +
        DataDir() + "\"\r\n";
    // find rather than == allows other content in the file around the block; on failure the whole
    // file is printed.
    EXPECT_NE(text.find(expected), std::string::npos) << text;

    // With only a folder, TDatabase opens the rule database. With kMailDatabaseFileName it opens
    // the mail database, so rule tables and mail tables live in separate files.
    TDatabase data(DataDir());
    for (const char* table : {"blocklist", "unblocklist", "replymessages"})
        EXPECT_TRUE(data.TableExists(table)) << table;
    TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
    for (const char* table : {"accounts", "messages", "users"}) EXPECT_TRUE(mail.TableExists(table)) << table;

    // The reply table holds exactly one default row, and the last executeStep checks that there is
    // no second row.
    SQLite::Statement reply =
        data.Prepare("select ID, Description, SenderName, SenderEmail, Subject, Body from replymessages");
    ASSERT_TRUE(reply.executeStep());
    EXPECT_EQ(reply.getColumn(0).getInt(), 1);
    EXPECT_EQ(reply.getColumn(1).getString(), "");
    EXPECT_EQ(reply.getColumn(2).getString(), "Mail Delivery Subsystem");
    EXPECT_EQ(reply.getColumn(3).getString(), "MAILER-DAEMON@$DOMAIN");
    EXPECT_EQ(reply.getColumn(4).getString(), "Returned mail: User unknown");
    std::string body = reply.getColumn(5).getString();
    // The body is checked by its length of 290 and by its head and tail, not by its full text. The
    // $DATETIME, $EMAIL and $DOMAIN placeholders are stored unexpanded.
    EXPECT_EQ(body.size(), 290u);
    EXPECT_EQ(body.rfind("The original message was received at $DATETIME\r\n\r\n", 0), 0u);
    // The tail is 30 characters: 2 for "\r\n" plus 28 for "550 <$EMAIL>... User unknown".
    EXPECT_EQ(body.substr(body.size() - 30), "\r\n550 <$EMAIL>... User unknown");
    EXPECT_FALSE(reply.executeStep());
}

TEST_F(FirstStartTest, ColumnsKeepTheirOrderTypesAndDefaults) {
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase data(DataDir());
    // blocklist and unblocklist share this exact layout. Only ID is NOT NULL, and no column has a
    // default.
    std::vector<TColumn> rules = {{"ID", "INTEGER", true, ""},
                                  {"Sender_Email", "VARCHAR(80)", false, ""},
                                  {"DomainName", "VARCHAR(80)", false, ""},
                                  {"Subject", "VARCHAR(250)", false, ""},
                                  {"BlockType", "INTEGER", false, ""}};
    EXPECT_EQ(Columns(data, "blocklist"), rules);
    EXPECT_EQ(Columns(data, "unblocklist"), rules);
    EXPECT_EQ(Columns(data, "replymessages"), (std::vector<TColumn>{{"ID", "INTEGER", true, ""},
                                                                    {"Description", "VARCHAR(80)", false, ""},
                                                                    {"SenderName", "VARCHAR(40)", false, ""},
                                                                    {"SenderEmail", "VARCHAR(40)", false, ""},
                                                                    {"Subject", "VARCHAR(200)", false, ""},
                                                                    {"Body", "BLOB", false, ""}}));
    // accounts is compared by column names only; its defaults are checked by inserting a row in
    // the next test.
    TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
    std::vector<std::string> accountNames;
    for (const TColumn& c : Columns(mail, "accounts")) accountNames.push_back(c.Name);
    EXPECT_EQ(accountNames, (std::vector<std::string>{"UserID",
                                                      "ID",
                                                      "Active",
                                                      "Description",
                                                      "Real Name",
                                                      "Email Address",
                                                      "Pop3ServerName",
                                                      "Pop3UserName",
                                                      "Pop3Password",
                                                      "Pop3Port",
                                                      "Pop3Timeout",
                                                      "ConnectionType",
                                                      "DialUpAutoConnect",
                                                      "DialUpConnection",
                                                      "DialUpUserName",
                                                      "DialUpPassword",
                                                      "DialUpStayConnected",
                                                      "ChkType",
                                                      "ChkIntervalHour",
                                                      "ChkIntervalMinutes",
                                                      "ChkDailyAt",
                                                      "ChkOnStartup",
                                                      "ChkOnConnect",
                                                      "LocalUserName",
                                                      "LocalPassword"}));
    // UserID to Data must be given on insert, and IsSpam defaults to the text False.
    EXPECT_EQ(Columns(mail, "messages"), (std::vector<TColumn>{{"UserID", "INTEGER", true, ""},
                                                               {"AccountID", "INTEGER", true, ""},
                                                               {"ID", "INTEGER", true, ""},
                                                               {"Size", "INTEGER", true, ""},
                                                               {"Data", "BLOB", true, ""},
                                                               {"Subject", "VARCHAR(200)", false, ""},
                                                               {"Sender", "VARCHAR(80)", false, ""},
                                                               {"Date", "DATETIME", false, ""},
                                                               {"IsSpam", "BOOLEAN", true, "False"},
                                                               {"Reason", "INTEGER", false, ""},
                                                               {"Score", "INTEGER", false, ""},
                                                               {"DeletedAt", "INTEGER", false, ""}}));
    std::vector<std::string> userNames;
    for (const TColumn& c : Columns(mail, "users")) userNames.push_back(c.Name);
    EXPECT_EQ(userNames, (std::vector<std::string>{"ID", "UserName", "Password", "SpamUserName", "SpamPassword"}));
    // users has no index at all; accounts and messages have their unique (UserID, ID) index.
    EXPECT_EQ(
        mail.Handle().execAndGet("select count(*) from sqlite_master where type='index' and tbl_name='users'").getInt(),
        0);
    // Only the first index of messages is read; it must be unique.
    SQLite::Statement index = mail.Prepare("PRAGMA index_list(messages)");
    ASSERT_TRUE(index.executeStep());
    EXPECT_EQ(index.getColumn("unique").getInt(), 1);
}

TEST_F(FirstStartTest, DefaultsFillRowsInsertedWithoutThoseColumns) {
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
    // The insert leaves out ID, Active, the port, the timeout and the dial-up and check fields, so
    // each of them takes its default. As the first row, it gets ID 1.
    mail.Execute(
        "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, Pop3Password, "
        "LocalUserName, LocalPassword) values (1, 'd', 'e', 's', 'u', 'p', 'l', 'lp')");
    SQLite::Statement account = mail.Prepare(
        "select ID, Active, Pop3Port, Pop3Timeout, ConnectionType, DialUpAutoConnect, DialUpStayConnected, ChkType, "
        "ChkOnStartup, ChkOnConnect from accounts");
    ASSERT_TRUE(account.executeStep());
    EXPECT_EQ(account.getColumn(0).getInt(), 1);
    EXPECT_EQ(account.getColumn(1).getInt(), 1);
    EXPECT_EQ(account.getColumn(2).getInt(), 110);
    // The 60000 timeout is read with getInt64 and compared exactly.
    EXPECT_EQ(account.getColumn(3).getInt64(), 60000);
    EXPECT_EQ(account.getColumn(4).getInt(), 0);
    EXPECT_EQ(account.getColumn(5).getInt(), 0);
    EXPECT_EQ(account.getColumn(6).getInt(), 1);
    EXPECT_EQ(account.getColumn(7).getInt(), 0);
    EXPECT_EQ(account.getColumn(8).getInt(), 1);
    EXPECT_EQ(account.getColumn(9).getInt(), 0);

    // Data is the three-byte blob 414243, which matches Size 3. IsSpam is left out and must then
    // compare equal to False.
    mail.Execute("insert into messages (UserID, AccountID, Size, Data) values (1, 1, 3, x'414243')");
    EXPECT_EQ(mail.Handle().execAndGet("select count(*) from messages where IsSpam=False").getInt(), 1);
    EXPECT_EQ(mail.Handle().execAndGet("select count(*) from messages where IsSpam=True").getInt(), 0);
    // Required columns refuse a missing value; a Word refuses what does not fit 16 bits.
    EXPECT_THROW(mail.Execute("insert into messages (UserID, AccountID, Size) values (1, 1, 3)"), SQLite::Exception);
    // This insert differs from a valid one only in UserID 65536, which is one past 65535. So the
    // refusal comes from that column's range alone.
    EXPECT_THROW(mail.Execute("insert into messages (UserID, AccountID, Size, Data) values (65536, 1, 3, x'00')"),
                 SQLite::Exception);
    // A message over 65,535 bytes keeps its exact size.
    mail.Execute("insert into messages (UserID, AccountID, Size, Data) values (1, 1, 20000000, x'00')");
    // 20000000 reads back unchanged, so Size is not held to the 16-bit range that the Word columns
    // have.
    EXPECT_EQ(mail.Handle().execAndGet("select max(Size) from messages").getInt64(), 20000000);
}

TEST_F(FirstStartTest, RuleTablesAreIndexedByEachComparedTextAndTheKind) {
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase data(DataDir());
    // Each const char* becomes a std::string so that it can be joined with + into the query text.
    for (const std::string table : {"blocklist", "unblocklist"}) {
        std::set<std::vector<std::string>> indexes;
        SQLite::Statement list =
            data.Prepare("select name from pragma_index_list('" + table + "') where origin = 'c' and \"unique\" = 0");
        while (list.executeStep()) {
            std::vector<std::string> columns;
            // seqno order gives each index's columns in key order, so (BlockType, Sender_Email)
            // would not match (Sender_Email, BlockType).
            SQLite::Statement info = data.Prepare("select name from pragma_index_info('" +
                                                  list.getColumn(0).getString() + "') order by seqno");
            while (info.executeStep()) columns.push_back(info.getColumn(0).getString());
            // A set ignores the order in which SQLite lists the indexes; two indexes on the same
            // columns would count as one.
            indexes.insert(columns);
        }
        EXPECT_EQ(indexes, (std::set<std::vector<std::string>>{
                               {"Sender_Email", "BlockType"}, {"DomainName", "BlockType"}, {"Subject", "BlockType"}}))
            << table;
    }
}

TEST_F(FirstStartTest, StringColumnsKeepAtMostTheirWidth) {
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase data(DataDir());
    // SQLite itself does not enforce VARCHAR lengths, so any cut to the declared width comes from
    // what the start creates on the table. Here 100 characters go into an 80-wide column and 300
    // into a 250-wide one.
    SQLite::Statement insert = data.Prepare("insert into blocklist (Sender_Email, Subject) values (:S, :J)");
    insert.bind(":S", std::string(100, 's'));
    insert.bind(":J", std::string(300, 'j'));
    insert.exec();
    // The update path is tested on its own: a 90-character DomainName must also come back at 80
    // characters.
    data.Execute("update blocklist set DomainName = '" + std::string(90, 'd') + "'");
    SQLite::Statement row =
        data.Prepare("select length(Sender_Email), length(DomainName), length(Subject) from blocklist");
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getInt(), 80);
    EXPECT_EQ(row.getColumn(1).getInt(), 80);
    EXPECT_EQ(row.getColumn(2).getInt(), 250);
}

TEST_F(FirstStartTest, TheCutOfLongTextsRewritesOnlyRowsWithATextTooLong) {
    // An earlier installation's messages table, whose trigger rewrote every row it saw.
    ASSERT_TRUE(platform::MakeDirectories(DataDir()));
    {
        // The handle is opened in a nested scope so it closes before SetUpSettingsAndTables opens
        // the same file.
        TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
        mail.Execute(
            "CREATE TABLE messages (UserID INTEGER, AccountID INTEGER, ID INTEGER PRIMARY KEY AUTOINCREMENT, "
            "Size INTEGER, Data BLOB, Subject VARCHAR(200), Sender VARCHAR(80), Date DATETIME, IsSpam BOOLEAN)");
        // This earlier trigger has no condition, so every insert also costs one UPDATE, even when
        // nothing needs cutting.
        mail.Execute(
            "CREATE TRIGGER \"messages_fit_insert\" AFTER INSERT ON \"messages\" BEGIN UPDATE \"messages\" SET "
            "\"Subject\" = substr(\"Subject\", 1, 200), \"Sender\" = substr(\"Sender\", 1, 80) WHERE rowid = "
            "NEW.rowid; END");
    }
    // The start must replace the earlier trigger with one that touches only rows whose text is too
    // long.
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
    // total_changes() counts the rows that triggers change too.
    auto rowsChangedBy = [&](const std::string& subject) {
        int before = mail.Handle().getTotalChanges();
        SQLite::Statement insert =
            mail.Prepare("insert into messages (UserID, AccountID, Size, Data, Subject) values (1, 1, 1, x'41', :S)");
        insert.bind(":S", subject);
        insert.exec();
        return mail.Handle().getTotalChanges() - before;
    };
    // A short subject costs one change, the insert alone. A 300-character subject costs two: the
    // insert plus the trigger's update, which cuts it to 200.
    EXPECT_EQ(rowsChangedBy("short"), 1);
    EXPECT_EQ(rowsChangedBy(std::string(300, 's')), 2);
    EXPECT_EQ(mail.Handle().execAndGet("select max(length(Subject)) from messages").getInt(), 200);
}

TEST_F(FirstStartTest, AnEarlierMessagesTableGainsTheVerdictColumnsAndKeepsItsRows) {
    ASSERT_TRUE(platform::MakeDirectories(DataDir()));
    {
        TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
        mail.Execute(
            "CREATE TABLE messages (UserID INTEGER, AccountID INTEGER, ID INTEGER PRIMARY KEY AUTOINCREMENT, "
            "Size INTEGER, Data BLOB, Subject VARCHAR(200), Sender VARCHAR(80), Date DATETIME, IsSpam BOOLEAN)");
        // One earlier row with IsSpam 1 and Data "A" must survive the added columns unchanged.
        mail.Execute("insert into messages (UserID, AccountID, Size, Data, IsSpam) values (1, 1, 1, x'41', 1)");
    }
    shared::SetUpSettingsAndTables(ProgramDir());
    // A second start finds the columns there and adds nothing.
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
    std::vector<TColumn> columns = Columns(mail, "messages");
    // 12 is the 9 earlier columns plus Reason, Score and DeletedAt. Adding them again on the
    // second start would change this count or fail.
    ASSERT_EQ(columns.size(), 12u);
    EXPECT_EQ(columns[9], (TColumn{"Reason", "INTEGER", false, ""}));
    EXPECT_EQ(columns[10], (TColumn{"Score", "INTEGER", false, ""}));
    EXPECT_EQ(columns[11], (TColumn{"DeletedAt", "INTEGER", false, ""}));
    // Each "is null" reads back 1 when the old row got NULL in a new column. The later update of
    // Score to 4294967296, one past the largest 32-bit unsigned value, must be refused as it is in
    // a new table.
    SQLite::Statement old =
        mail.Prepare("select Data, IsSpam, Reason is null, Score is null, DeletedAt is null from messages");
    ASSERT_TRUE(old.executeStep());
    EXPECT_EQ(old.getColumn(0).getString(), "A");
    EXPECT_EQ(old.getColumn(1).getInt(), 1);
    EXPECT_EQ(old.getColumn(2).getInt(), 1);
    EXPECT_EQ(old.getColumn(3).getInt(), 1);
    // An old message is no deleted one: it stays in its box.
    EXPECT_EQ(old.getColumn(4).getInt(), 1);
    // The new columns keep their types' range, as those of a new table do.
    EXPECT_THROW(mail.Execute("update messages set Score = 4294967296"), SQLite::Exception);
}

// Mail tables of a version before OAuth 2.0 gain the sign-in table at the next start; a sign-in is one row per
// account and goes with its account.
TEST_F(FirstStartTest, EarlierMailTablesGainTheSignInTableWhoseRowsGoWithTheirAccount) {
    // The first start creates the current tables. The block then drops the sign-in table and its
    // trigger to give the earlier layout, and adds account 1 with ID 1.
    shared::SetUpSettingsAndTables(ProgramDir());
    {
        TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
        mail.Execute("DROP TABLE oauthaccounts");
        mail.Execute("DROP TRIGGER accounts_removed_oauth");
        mail.Execute(
            "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, "
            "Pop3Password, LocalUserName, LocalPassword) values (1, 'A', 'a@x', 'h', 'u', '', 'l', '')");
    }
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
    ASSERT_TRUE(mail.TableExists("oauthaccounts"));
    const std::string row =
        "insert into oauthaccounts (AccountID, Provider, AuthorizeUrl, TokenUrl, ClientId) "
        "values (1, 'custom', 'https://a/', 'https://t/', 'c')";
    mail.Execute(row);
    // The same AccountID twice is refused, so at most one sign-in row exists for each account.
    EXPECT_THROW(mail.Execute(row), SQLite::Exception) << "one sign-in per account";
    // Deleting the account must also remove its sign-in row, which leaves the count at 0.
    mail.Execute("delete from accounts where ID=1");
    EXPECT_EQ(mail.Handle().execAndGet("select count(*) from oauthaccounts").getInt(), 0);
}

// Mail tables of an earlier version, whose trigger forgot only the STLS memory when an account's server
// settings were saved, forget the fetch ledger too from the next start on: its keys belong to the old mailbox.
TEST_F(FirstStartTest, EarlierMailTablesForgetAnAccountsLedgerWhenItsServerOrUserChanges) {
    // After a current first start, the trigger is swapped for the earlier one. That trigger
    // deletes only the STLS row, whenever one of the three server columns is named in an UPDATE.
    shared::SetUpSettingsAndTables(ProgramDir());
    {
        TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
        mail.Execute("DROP TRIGGER accounts_server_saved");
        mail.Execute(
            "CREATE TRIGGER \"accounts_server_saved\" AFTER UPDATE OF \"Pop3ServerName\", \"Pop3Port\", "
            "\"Pop3UserName\" ON \"accounts\" BEGIN DELETE FROM \"stlsaccounts\" WHERE \"AccountID\" = NEW.\"ID\"; "
            "END");
    }
    // This start must put the current trigger back in place of the earlier one.
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
    mail.Execute(
        "insert into accounts (ID, UserID, Description, \"Email Address\", Pop3ServerName, Pop3Port, Pop3UserName, "
        "Pop3Password, LocalUserName, LocalPassword) values (1, 1, 'A', 'a@x', 'pop.example', 110, 'u', '', 'l', '')");
    // Counts only account 1's rows in the given table.
    auto count = [&](const char* table) {
        return mail.Handle().execAndGet(std::string("select count(*) from ") + table + " where AccountID=1").getInt();
    };
    // Each case is one SET clause and whether account 1's ledger row and STLS row survive it.
    struct TCase {
        const char* Update;
        bool LedgerKept, StlsKept;
    } cases[] = {
        {"Description='B'", true, true},
        {"Pop3ServerName=Pop3ServerName, Pop3Port=Pop3Port, Pop3UserName=Pop3UserName", true, false},
        {"Pop3ServerName='pop.elsewhere.example'", false, false},
        {"Pop3Port=995", false, false},
        {"Pop3UserName='someone else'", false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Update);
        // Both tables are reset before each case, so one case's deletions do not carry over into
        // the next.
        mail.Execute("delete from fetchledger; delete from stlsaccounts");
        // Account 2's ledger row is a control; no update of account 1 may remove it.
        mail.Execute("insert into fetchledger (AccountID, MessageKey) values (1, 'uidl:1'), (2, 'uidl:1')");
        mail.Execute("insert into stlsaccounts (AccountID) values (1)");
        mail.Execute(std::string("update accounts set ") + c.Update + " where ID=1");
        EXPECT_EQ(count("fetchledger"), c.LedgerKept ? 1 : 0);
        EXPECT_EQ(count("stlsaccounts"), c.StlsKept ? 1 : 0);
        EXPECT_EQ(mail.Handle().execAndGet("select count(*) from fetchledger where AccountID=2").getInt(), 1)
            << "another account's ledger stays";
    }
}

// The settings file must stay identical byte for byte, and the start must neither add a second
// default reply nor touch a user's rule.
TEST_F(FirstStartTest, ASecondStartChangesNothing) {
    shared::SetUpSettingsAndTables(ProgramDir());
    {
        TDatabase data(DataDir());
        // A user rule added between the two starts must still be there afterwards.
        data.Execute("insert into blocklist (Sender_Email, BlockType) values ('A@B.C', 1)");
    }
    std::string settings = ReadFile(FUser.UserRegFile());
    shared::SetUpSettingsAndTables(ProgramDir());
    EXPECT_EQ(ReadFile(FUser.UserRegFile()), settings);
    TDatabase data(DataDir());
    EXPECT_EQ(data.Handle().execAndGet("select count(*) from replymessages").getInt(), 1);
    EXPECT_EQ(data.Handle().execAndGet("select count(*) from blocklist").getInt(), 1);
}

// The default reply row goes in only when the table is created, not whenever the table is empty. A
// dropped blocklist, though, is made again.
TEST_F(FirstStartTest, AnExistingEmptyReplyTableStaysEmpty) {
    shared::SetUpSettingsAndTables(ProgramDir());
    {
        TDatabase data(DataDir());
        data.Execute("delete from replymessages");
        data.Execute("drop table blocklist");
    }
    shared::SetUpSettingsAndTables(ProgramDir());
    TDatabase data(DataDir());
    EXPECT_EQ(data.Handle().execAndGet("select count(*) from replymessages").getInt(), 0);
    EXPECT_TRUE(data.TableExists("blocklist"));
}

// A DataDirectory setting that names a missing folder makes the start throw, and the folder is not
// created.
TEST_F(FirstStartTest, ADataDirectoryThatVanishedIsNotMadeAgain) {
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", FUser.Root() + "/gone/");
    EXPECT_THROW(shared::SetUpSettingsAndTables(ProgramDir()), std::exception);
    EXPECT_FALSE(platform::IsDirectory(FUser.Root() + "/gone"));
}

TEST_F(FirstStartTest, NoDataFolderLeavesTheSettingsEmptyForTheNextStart) {
    // The XDG data folder cannot be made where a file stands in its way.
    testsupport::WriteFile(FUser.DataHome(), "a file");
    EXPECT_THROW(shared::SetUpSettingsAndTables(ProgramDir()), std::exception);
    // Neither setting is written when the folder fails, so the next start is again a first start.
    EXPECT_EQ(MainText("DataDirectory"), "<missing>");
    EXPECT_EQ(MainText("InstallDirectory"), "<missing>");
}

// An earlier installation: its settings, with the mail tables in the program folder's varnok.db.
class MailMoveTest : public FirstStartTest {
protected:
    // The settings are written first, then this version's mail tables. The rename makes them the
    // program folder's varnok.db, which the one-argument TDatabase below opens.
    void SetUp() override {
        shared::WriteFirstRunSettings(ProgramDir());
        // The tables of this version, in the file where an earlier installation kept them.
        shared::CreateMailTables(ProgramDir());
        std::filesystem::rename(ProgramDir() + platform::kMailDatabaseFileName, OldFile());
        TDatabase old(ProgramDir());
        // Two accounts with different passwords and descriptions, which the move must carry over
        // unchanged.
        old.Execute(
            "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, "
            "Pop3Password, LocalUserName, LocalPassword) values (1, 'Home', 'a@x', 'h', 'u', 'sbox:x', 'l', ''), "
            "(1, 'Work', 'b@x', 'h', 'v', 'sbox:y', 'm', '')");
        // One message for each account. The first blob holds bytes 00 and FF, and Rows compares it
        // as hex so a lost or changed byte shows.
        old.Execute(
            "insert into messages (UserID, AccountID, Size, Data) values (1, 1, 3, x'00FF41'), "
            "(1, 2, 1, x'42')");
    }
    std::string OldFile() const { return ProgramDir() + "varnok.db"; }
    // Joins every account and message, ordered by ID, into one string, so a single equality checks
    // that every row and value moved.
    static std::string Rows(TDatabase& db) {
        std::string rows;
        for (const char* sql : {"select ID || ':' || Description || ':' || Pop3Password from accounts order by ID",
                                "select ID || ':' || AccountID || ':' || hex(Data) from messages order by ID"}) {
            SQLite::Statement query = db.Prepare(sql);
            while (query.executeStep()) rows += query.getColumn(0).getString() + ";";
        }
        return rows;
    }
};

TEST_F(MailMoveTest, TheEarlierTablesMoveOnceAndNothingIsLost) {
    std::string before;
    {
        TDatabase old(ProgramDir());
        before = Rows(old);
    }
    shared::TStartUpReport report = shared::SetUpSettingsAndTables(ProgramDir());
    // The report names the file the mail came from. That file is no longer at its old path but is
    // set aside under a ".moved-to-" name.
    EXPECT_EQ(report.MovedMailFrom, OldFile());
    EXPECT_FALSE(std::filesystem::exists(OldFile()));
    ASSERT_FALSE(report.MovedMailAsideAs.empty());
    EXPECT_TRUE(report.MovedMailAsideAs.starts_with(OldFile() + ".moved-to-")) << report.MovedMailAsideAs;
    {
        // The set-aside file is opened by its file name alone inside the program folder, to show
        // that it still holds every row.
        TDatabase aside(ProgramDir(), std::filesystem::path(report.MovedMailAsideAs).filename().string());
        EXPECT_EQ(Rows(aside), before) << "the old file is kept whole";
    }
    // No file of this name may be left in the data folder once the move has finished.
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "mail.db.moving"));
    {
        TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
        EXPECT_EQ(Rows(mail), before);
        // The moved tables gain what this version adds.
        EXPECT_TRUE(mail.TableExists("fetchledger"));
        // A third account tells a later repeat move apart: if the move ran again, the count would
        // no longer be 3.
        mail.Execute(
            "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, "
            "Pop3Password, LocalUserName, LocalPassword) values (1, 'Later', 'c@x', 'h', 'w', '', 'n', '')");
    }
    // A later start, also with a stray file in the program folder again, moves nothing.
    {
        // A new varnok.db in the program folder with an accounts table must be left where it is by
        // a later start.
        TDatabase stray(ProgramDir());
        stray.Execute("CREATE TABLE accounts (ID INTEGER)");
    }
    report = shared::SetUpSettingsAndTables(ProgramDir());
    EXPECT_TRUE(report.MovedMailFrom.empty());
    EXPECT_TRUE(std::filesystem::exists(OldFile()));
    TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
    // 3 is the two moved accounts plus the one added afterwards; the stray file added nothing.
    EXPECT_EQ(mail.Handle().execAndGet("select count(*) from accounts").getInt(), 3);
}

// With the data folder equal to the program folder, accounts and messages leave varnok.db for the
// mail file in the same folder. blocklist stays, and nothing is set aside.
TEST_F(MailMoveTest, AProgramFolderThatIsTheDataFolderKeepsItsRules) {
    // The data folder is the program folder: one varnok.db held rules and mail.
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", ProgramDir());
    shared::TStartUpReport report = shared::SetUpSettingsAndTables(ProgramDir());
    EXPECT_EQ(report.MovedMailFrom, OldFile());
    EXPECT_TRUE(report.MovedMailAsideAs.empty());
    TDatabase rules(ProgramDir());
    EXPECT_TRUE(rules.TableExists("blocklist"));
    EXPECT_FALSE(rules.TableExists("accounts"));
    EXPECT_FALSE(rules.TableExists("messages"));
    TDatabase mail(ProgramDir(), platform::kMailDatabaseFileName);
    // Both messages made in SetUp arrive in the mail file.
    EXPECT_EQ(mail.Handle().execAndGet("select count(*) from messages").getInt(), 2);
}

TEST_F(FirstStartTest, TheDataFolderIsPrivateAndEachUserHasMailOfTheirOwn) {
    shared::SetUpSettingsAndTables(ProgramDir());
    struct stat info {};
    ASSERT_EQ(stat(DataDir().c_str(), &info), 0);
    // 0700 means read, write and search for the owner only, with nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    {
        TDatabase mail(DataDir(), platform::kMailDatabaseFileName);
        mail.Execute(
            "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, "
            "Pop3Password, LocalUserName, LocalPassword) values (1, 'A', 'a@x', 'h', 'u', '', 'l', '')");
    }
    // A second user of the same installation starts with mail tables of their own.
    testsupport::TTestUser other;
    // While `other` exists, this second start works in that user's folders, as the different
    // MailTablesDirectory shows. Its accounts table is new and empty.
    shared::SetUpSettingsAndTables(ProgramDir());
    EXPECT_NE(platform::MailTablesDirectory(), DataDir());
    TDatabase otherMail(platform::MailTablesDirectory(), platform::kMailDatabaseFileName);
    EXPECT_EQ(otherMail.Handle().execAndGet("select count(*) from accounts").getInt(), 0);
}

// Lets the user nobody, whom a root test becomes in a child, use `user`'s folders and the program folder.
void OpenToEveryone(const testsupport::TTestUser& user, const testsupport::TTempDir& program) {
    // perms::all sets 0777 on the user's root, on every entry below it and on the program folder;
    // no other path is changed.
    std::filesystem::permissions(user.Root(), std::filesystem::perms::all);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user.Root()))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
    std::filesystem::permissions(program.Path(), std::filesystem::perms::all);
}

// The local POP3 port of a first start: 1110 for a user whom the system refuses port 110, else unset (110).
TEST_F(FirstStartTest, AUserWhoMayNotBindPort110GetsPort1110OnceAndAnExistingPortStays) {
    // Reads Pop3/ServerPort, with "<missing>" to tell an unset port apart.
    auto pop3Port = [] {
        return platform::TSettingsSection::ForReading(platform::kSectionPop3).ReadText("ServerPort", "<missing>");
    };
    // A process that may bind port 110 gets no port written: WrotePort is 0 and the setting stays
    // unset.
    if (platform::MayBindPort(110)) {
        shared::TStartUpReport report = shared::SetUpSettingsAndTables(ProgramDir());
        EXPECT_EQ(report.WrotePort, 0);
        EXPECT_EQ(pop3Port(), "<missing>");
    }
    // A non-root user who may bind 110 leaves no ordinary user to test. Root goes on and tests as
    // the user nobody in a child.
    if (geteuid() != 0 && platform::MayBindPort(110)) GTEST_SKIP() << "this user may bind port 110";
    // An ordinary user (the user nobody when the test runs as root), in a folder of its own.
    testsupport::TTestUser ordinary;
    testsupport::TTempDir program;
    OpenToEveryone(ordinary, program);
    // 10: 1110 written and told; 20: a second start kept it and told nothing; 30: a port set before stays.
    const int status = testsupport::RunInChild(
        [&] {
            // 1 means the child itself may bind 110, so the 1110 path could not be tested.
            if (platform::MayBindPort(110)) return 1;
            shared::TStartUpReport first = shared::SetUpSettingsAndTables(program.Path() + "/");
            if (first.WrotePort != 1110 || pop3Port() != "1110") return 2;
            // A second start keeps the written 1110 and must report WrotePort 0.
            if (shared::SetUpSettingsAndTables(program.Path() + "/").WrotePort != 0) return 3;
            // A new user who had set a port before the first start keeps it.
            platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", "");
            platform::TSettingsSection::ForWriting(platform::kSectionPop3).WriteText("ServerPort", "2110");
            if (shared::SetUpSettingsAndTables(program.Path() + "/").WrotePort != 0 || pop3Port() != "2110") return 4;
            return 0;
        },
        true);
    EXPECT_EQ(status, 0);
    // The notice must name both the port and the setting that holds it.
    EXPECT_NE(shared::LocalPortNotice(1110).find("localhost port 1110 (setting Pop3 / ServerPort)"), std::string::npos);
}

// Another user's proxy serves on 1110 already: the first start of this user takes the next port that is free.
TEST_F(FirstStartTest, APortTakenByAnotherUsersProxyGivesTheNextFreePort) {
    // The test needs a user who may not bind 110 while root may, so it skips the other two setups.
    if (geteuid() != 0 && platform::MayBindPort(110)) GTEST_SKIP() << "this user may bind port 110";
    if (geteuid() == 0 && !platform::MayBindPort(110)) GTEST_SKIP() << "root may not bind port 110 here";
    testsupport::TFixedPortLock portLock;
    // Held the way a proxy holds it: listening on 127.0.0.1; 1111 is taken by another program too.
    std::vector<int> taken;
    for (uint16_t port : {1110, 1111}) {
        // Checking first makes an already busy port fail with its number, rather than as a failed
        // bind.
        ASSERT_TRUE(testsupport::CanBindTcp("127.0.0.1", port)) << "port " << port << " is taken";
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        // Listening holds each port as a server would. The descriptors stay open in `taken` until
        // the child has finished.
        ASSERT_EQ(listen(fd, 1), 0);
        taken.push_back(fd);
    }
    testsupport::TTestUser ordinary;
    testsupport::TTempDir program;
    OpenToEveryone(ordinary, program);
    const int status = testsupport::RunInChild(
        [&] {
            const shared::TStartUpReport report = shared::SetUpSettingsAndTables(program.Path() + "/");
            // With 1110 and 1111 held, the next free port is 1112, and it must be both reported
            // and written to the setting.
            if (report.WrotePort != 1112) return 1;
            return platform::TSettingsSection::ForReading(platform::kSectionPop3).ReadText("ServerPort") == "1112" ? 0
                                                                                                                   : 2;
        },
        true);
    EXPECT_EQ(status, 0);
    // The two ports are freed only after the child's result has been checked.
    for (int fd : taken) close(fd);
}

}  // namespace
