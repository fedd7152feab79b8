// The accounts view of the main window: when the accounts cannot be read again after a confirmed dialog, and
// with an IMAP account.

#include "proxy/gui/FramePop3Accounts.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QTreeWidget>

#include "../mainwindow/WindowFixture.h"
#include "proxy/ImapStore.h"
#include "proxy/gui/FormPop3AccountSettings.h"
#include "shared/MessageBox.h"

namespace {

using shared::TMessageBox;
using shared::TModalDialogs;

// Each test gets its own window fixture F. TearDown clears queued dialog handlers and answered
// message boxes, so a test that stops early leaves none behind for the next test.
class FramePop3AccountsTest : public ::testing::Test {
protected:
    void TearDown() override {
        TModalDialogs::ClearHandlers();
        TMessageBox::TakeAnswered();
    }
    // Renames a table while holding the database lock. Renaming "accounts" away makes every later
    // read of the accounts fail, and renaming it back restores them.
    void RenameAccountsTable(const std::string& from, const std::string& to) {
        std::scoped_lock lock(F.Server().DatabaseLock);
        F.Server().Database().Execute("alter table " + from + " rename to " + to);
    }
    // Takes the account list's own lock because the view reads the same list from the server.
    std::size_t Records() {
        std::scoped_lock lock(F.Server().AccountList.Lock);
        return F.Server().AccountList.Items.size();
    }

    windowtest::TWindowFixture F;
};

TEST_F(FramePop3AccountsTest, AReloadThatFailsShowsTheErrorAndNoRowOfAReleasedRecord) {
    int32_t home = F.AddAccount("Home");
    F.AddAccount("Work");
    F.LoadAccounts();
    proxy::TfrmePop3Accounts view(F.Server());
    view.RefreshAccounts();
    ASSERT_EQ(view.lvAccounts->topLevelItemCount(), 2);
    // Row 1 is "Work", added second. Selecting it gives SpeedButton4Click a record to open in the
    // dialog.
    view.lvAccounts->setCurrentItem(view.lvAccounts->topLevelItem(1));

    // The dialog is confirmed while the accounts table has gone: the records are released, the reload fails.
    TModalDialogs::SetNextHandler([this](QWidget&) {
        // The handler runs while the dialog is shown. The table therefore disappears exactly when
        // the confirmed dialog starts the reload.
        RenameAccountsTable("accounts", "accounts_away");
        return QDialog::Accepted;
    });
    // Queues Ok for the error box that the failed reload shows. TakeAnswered returns that box with
    // its icon.
    TMessageBox::SetNextAnswer(QMessageBox::Ok);
    view.SpeedButton4Click();
    QList<TMessageBox::TShown> shown = TMessageBox::TakeAnswered();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(view.lvAccounts->topLevelItemCount(), 0) << "every row named a released record";
    EXPECT_EQ(view.SelectedAccount(), nullptr);
    view.SpeedButton3Click();  // Check Now without a row does nothing

    // With the table back, the next confirmed dialog lists the accounts again.
    RenameAccountsTable("accounts_away", "accounts");
    // The table is back, so this confirmed dialog reloads without an error and shows no message
    // box.
    TModalDialogs::SetNextHandler([](QWidget&) { return QDialog::Accepted; });
    view.SpeedButton1Click();
    EXPECT_TRUE(TMessageBox::TakeAnswered().isEmpty());
    ASSERT_EQ(view.lvAccounts->topLevelItemCount(), 2);
    // Row 0 is "Home", added first, so the selected record's ID must equal home.
    view.lvAccounts->setCurrentItem(view.lvAccounts->topLevelItem(0));
    ASSERT_NE(view.SelectedAccount(), nullptr);
    EXPECT_EQ(view.SelectedAccount()->ID, home);
}

TEST_F(FramePop3AccountsTest, AnImapAccountOpensInTheAccountDialogAsImap) {
    const int32_t phone = F.AddAccount("Phone");
    {
        std::scoped_lock lock(F.Server().DatabaseLock);
        // Saves default IMAP settings for the account, so it loads back as an IMAP account.
        proxy::SaveImapAccount(F.Server().Database(), phone, proxy::TImapAccount{});
    }
    F.LoadAccounts();
    proxy::TfrmePop3Accounts view(F.Server());
    view.RefreshAccounts();
    view.lvAccounts->setCurrentItem(view.lvAccounts->topLevelItem(0));
    ASSERT_NE(view.SelectedAccount(), nullptr);
    int kind = -1;
    // Reads the kind combo of the shown dialog, then rejects it, so nothing is saved.
    TModalDialogs::SetNextHandler([&kind](QWidget& window) {
        kind = dynamic_cast<proxy::TFrmPop3AccountSettings&>(window).cbAccountKind->currentIndex();
        return QDialog::Rejected;
    });
    view.SpeedButton4Click();
    EXPECT_EQ(kind, proxy::TFrmPop3AccountSettings::akImap);
    EXPECT_TRUE(TMessageBox::TakeAnswered().isEmpty());
}

}  // namespace
