/*
 * Builds and tears down the main-window tests' environment. The constructor links the built engine
 * into the install folder, sets up settings and tables, binds and loads the engine, creates the
 * proxy's data module and resets the proxy's per-user globals. The destructor drains the two
 * background queues, then stops and frees the server, and only then unbinds the engine. The
 * account and message helpers work under the server's database lock. The exports append to Calls
 * instead of acting.
 */
#include "WindowFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTreeWidget>

#include "platform/Network.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "proxy/ProxyState.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/FirstStart.h"

namespace windowtest {

TWindowFixture::TWindowFixture() : FOffline(platform::kConnectionStateVariable, "offline") {
    std::string engine = testsupport::BuildBinDir() + kEngineFileName;
    // symlink returns 0 on success; a failure is reported with the engine's path, but the
    // constructor goes on.
    EXPECT_EQ(symlink(engine.c_str(), (InstallDirectory() + kEngineFileName).c_str()), 0) << engine;
    shared::SetUpSettingsAndTables(InstallDirectory());
    EXPECT_TRUE(shared::BindEngine());
    shared::LoadEngineSettings();
    FServer = std::make_unique<proxy::TdmPop3Server>();
    // The proxy globals are set so that each test starts as user 1, not suspended, with image
    // state 0, whatever an earlier test left.
    proxy::CurrentUserId = 1;
    proxy::SuspendState = false;
    proxy::ImageState = 0;
}

TWindowFixture::~TWindowFixture() {
    // What the windows left waiting on the network ends with this test, not in the next one's engine.
    shared::RuleQueue().Drain();
    shared::ReplyQueue().Drain();
    // The server is stopped and destroyed while the engine is still bound; unbinding comes last.
    FServer->StopProxy();
    FServer.reset();
    shared::UnbindEngine();
}

int32_t TWindowFixture::AddAccount(const std::string& description, const std::string& email) {
    // The lock is held across the insert and the last-insert-rowid read, so the ID returned
    // belongs to this insert and not to one made by another thread in between.
    std::scoped_lock lock(FServer->DatabaseLock);
    // ChkType 3 with an empty POP3 password, and the description reused as the local user name.
    SQLite::Statement insert = FServer->Database().Prepare(
        "insert into accounts (UserID, Description, \"Email Address\", Pop3ServerName, Pop3UserName, Pop3Password, "
        "ChkType, LocalUserName, LocalPassword) values (1, :Description, :Email, '127.0.0.1', 'user', '', 3, "
        ":Description, '')");
    insert.bind(":Description", description);
    insert.bind(":Email", email);
    insert.exec();
    // The row ID is narrowed to int32_t.
    return static_cast<int32_t>(FServer->Database().Handle().getLastInsertRowid());
}

void TWindowFixture::LoadAccounts() {
    // The current account list is released before user 1's accounts are loaded again from the
    // table.
    FServer->ReleaseAccounts();
    FServer->LoadAccounts(1);
}

int32_t TWindowFixture::AddMessage(int32_t accountId, const std::string& data, const std::string& sender,
                                   const std::string& subject, const std::string& date, bool isSpam) {
    std::scoped_lock lock(FServer->DatabaseLock);
    SQLite::Statement insert = FServer->Database().Prepare(proxy::TdmPop3Server::qryInsertMsg);
    insert.bind(":UserID", 1);
    insert.bind(":AccountID", accountId);
    insert.bind(":Size", static_cast<int64_t>(data.size()));
    // Data is bound as a blob with its explicit length, so zero bytes inside it are kept and Size
    // matches what is stored.
    insert.bind(":Data", data.data(), static_cast<int>(data.size()));
    insert.bind(":Subject", subject);
    insert.bind(":Sender", sender);
    insert.bind(":Date", date);
    // IsSpam is stored as 0 or 1.
    insert.bind(":IsSpam", isSpam ? 1 : 0);
    insert.exec();
    return static_cast<int32_t>(FServer->Database().Handle().getLastInsertRowid());
}

std::optional<bool> TWindowFixture::SpamFlag(int32_t messageId) {
    std::scoped_lock lock(FServer->DatabaseLock);
    SQLite::Statement query = FServer->Database().Prepare("select IsSpam from messages where ID=:ID");
    query.bind(":ID", messageId);
    // No row for the ID gives nullopt, and any nonzero IsSpam reads as true.
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getInt() != 0;
}

void TWindowFixture::SetVerdict(int32_t messageId, int32_t reason, int32_t score) {
    std::scoped_lock lock(FServer->DatabaseLock);
    SQLite::Statement update =
        FServer->Database().Prepare("update messages set Reason=:Reason, Score=:Score where ID=:ID");
    update.bind(":Reason", reason);
    update.bind(":Score", score);
    update.bind(":ID", messageId);
    update.exec();
}

void TWindowFixture::RebindEngine() {
    shared::UnbindEngine();
    EXPECT_TRUE(shared::BindEngine());
    shared::LoadEngineSettings();
}

mainwindow::TProxyExports TWindowFixture::Exports() {
    // Both lambdas capture this, so the exports must not be called after the fixture is gone. The
    // account ID is appended in decimal, for example "CheckAccount 7".
    return {[this] { Calls.push_back("CheckAll"); },
            [this](int32_t id) { Calls.push_back("CheckAccount " + std::to_string(id)); }};
}

std::vector<std::string> Rows(const QTreeWidget& list) {
    std::vector<std::string> rows;
    // Only top-level items are read. Columns 1 to 4 are joined with '|', and column 0 is left out.
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list.topLevelItem(i);
        rows.push_back(
            QStringList({item->text(1), item->text(2), item->text(3), item->text(4)}).join('|').toStdString());
    }
    return rows;
}

}  // namespace windowtest
