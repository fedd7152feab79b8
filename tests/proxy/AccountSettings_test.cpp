// The account dialog and the accounts view of the main window, on real tables with the real engine; an
// account made in the dialog is fetched from Dovecot and served on its local login.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "../mainwindow/WindowFixture.h"
#include "Pop3TestSupport.h"
#include "platform/Clock.h"
#include "platform/Secrets.h"
#include "proxy/ImapStore.h"
#include "proxy/Pop3ReadThread.h"
#include "proxy/gui/FormImapProgress.h"
#include "proxy/gui/FormPop3AccountSettings.h"
#include "proxy/gui/FramePop3Accounts.h"
#include "shared/EngineBinding.h"
#include "shared/MessageBox.h"
#include "testsupport/Dovecot.h"
#include "testsupport/Relay.h"
#include "testsupport/TickWatch.h"

namespace {

using proxy::TFrmPop3AccountSettings;
using shared::TModalDialogs;

// A clock that a test moves forward by hand; sleeping passes real time only briefly.
class TJumpClock final : public platform::TClock {
public:
    // Now() is the fixed start instant plus the hand-set offset. The offset is atomic, so the
    // clock can be read from other threads while a test calls Advance.
    platform::TClockTime Now() override { return FStart + std::chrono::milliseconds(FOffsetMs.load()); }
    // The requested duration is ignored: each sleep lasts only kStep of real time. A caller that
    // sleeps and then reads Now() sees an Advance within about 5 ms, not after the span it asked
    // for.
    void SleepFor(std::chrono::milliseconds) override { std::this_thread::sleep_for(kStep); }
    // The target time is ignored here too: the wait on the wakeup is capped at one kStep of real
    // time from the wall clock.
    void SleepUntil(platform::TClockTime, platform::TWakeup& wakeup) override {
        wakeup.WaitUntil(std::chrono::system_clock::now() + kStep);
    }
    // This is the only way the clock moves forward. For example, Advance(2 h 59 min) and then
    // Advance(1 min) put Now() exactly three hours past FStart.
    void Advance(std::chrono::milliseconds time) { FOffsetMs += time.count(); }

private:
    // This is the real-time slice that both sleep methods spend, whatever span they were asked
    // for.
    static constexpr std::chrono::milliseconds kStep{5};
    // The wall-clock time is taken once, when the clock is built; all later readings are offsets
    // from it.
    platform::TClockTime FStart = std::chrono::system_clock::now();
    std::atomic<int64_t> FOffsetMs{0};
};

// Types the values of a complete account into the dialog's controls.
void FillComplete(TFrmPop3AccountSettings& d, uint16_t port = 110) {
    d.edtDescription->setText("Home mail");
    d.edtRealName->setText("Jo Doe");
    d.edtEmailAddress->setText("jo@home.example");
    d.edtPop3ServerName->setText("127.0.0.1");
    d.edtPop3UserName->setText(testsupport::TDovecot::kUser);
    d.edtPop3Password->setText(testsupport::TDovecot::kPassword);
    d.edtLocalUserName->setText("jo-local");
    d.edtLocalPassword->setText("local-secret");
    d.edtPop3Port->setText(QString::number(port));
}

// Chooses the account's kind as the user does.
void ChooseKind(TFrmPop3AccountSettings& d, TFrmPop3AccountSettings::TAccountKind kind) {
    // Qt emits activated only on user interaction, not on setCurrentIndex. The signal is emitted
    // by hand so the dialog reacts as if the user had picked the kind.
    d.cbAccountKind->setCurrentIndex(kind);
    emit d.cbAccountKind->activated(kind);
}

// FClock is declared before F, so it is built first and destroyed last. A server given this clock
// through SetClock never outlives it.
class AccountSettingsTest : public ::testing::Test {
protected:
    // Queued dialog handlers and the record of shown message boxes are drained. One test's
    // leftovers then cannot answer or confuse the next test's dialogs.
    void TearDown() override {
        TModalDialogs::ClearHandlers();
        shared::TMessageBox::TakeAnswered();
    }
    // The column of the account `id` as the table stores it.
    std::string Stored(int32_t id, const std::string& column) {
        // The server's database is used under DatabaseLock, so this read does not interleave with
        // the server's own use of the connection.
        std::scoped_lock lock(F.Server().DatabaseLock);
        // The column name is pasted into the SQL in quotes. Only column names written in these
        // tests are passed here.
        SQLite::Statement query = F.Server().Database().Prepare("select \"" + column + "\" from accounts where ID=:ID");
        query.bind(":ID", id);
        // A missing row gives "<no row>" instead of failing, which lets the removal test check
        // that an account's row is gone.
        return query.executeStep() ? query.getColumn(0).getString() : "<no row>";
    }
    int32_t LastAccountId() {
        std::scoped_lock lock(F.Server().DatabaseLock);
        // max() over an empty table is NULL, and reading NULL as an int gives 0. A result of 0
        // therefore means no account was stored.
        SQLite::Statement query = F.Server().Database().Prepare("select max(ID) from accounts");
        query.executeStep();
        return query.getColumn(0).getInt();
    }
    // Adds an account through the view's Add, the dialog filled by `fill` and confirmed.
    void AddThroughView(proxy::TfrmePop3Accounts& view, const std::function<void(TFrmPop3AccountSettings&)>& fill) {
        // The handler is queued before the click that shows the dialog. It fills the dialog,
        // presses OK and returns the dialog's result as the outcome of the modal run.
        TModalDialogs::SetNextHandler([fill](QWidget& window) {
            auto& dialog = dynamic_cast<TFrmPop3AccountSettings&>(window);
            fill(dialog);
            // The click goes through the button, so when validation fails the dialog stays open
            // and its result stays Rejected.
            dialog.butOK->click();
            return dialog.result();
        });
        // SpeedButton1Click is the view's Add, which opens the settings dialog on a new account.
        view.SpeedButton1Click();
    }

    TJumpClock FClock;
    windowtest::TWindowFixture F;
};

TEST_F(AccountSettingsTest, ANewAccountOpensWithItsDefaults) {
    TFrmPop3AccountSettings d(F.Server());
    // SetDefaults puts the values of a new account into the controls; the checks below read them
    // back.
    d.SetDefaults(1);
    EXPECT_EQ(d.windowTitle(), "Account Settings");
    EXPECT_EQ(d.PageControl1->currentIndex(), 0);
    QStringList pages;
    for (int i = 0; i < d.PageControl1->count(); ++i) pages << d.PageControl1->tabText(i);
    EXPECT_EQ(pages, QStringList({"General", "Server", "Connection", "Check Messages", "Advanced", "OAuth 2.0"}));
    // A new account signs in with its password: the provider's page shows only for an OAuth 2.0 sign-in.
    EXPECT_EQ(d.cbSignInMethod->currentIndex(), TFrmPop3AccountSettings::simPassword);
    EXPECT_FALSE(d.PageControl1->isTabVisible(d.PageControl1->indexOf(d.tsOAuth)));
    EXPECT_TRUE(d.cbActive->isChecked());
    EXPECT_EQ(d.edtPop3Port->text(), "110");
    EXPECT_EQ(d.tbServerTimeOut->value(), 60);
    EXPECT_EQ(d.labTimeOut->text(), "1 minute.");
    EXPECT_TRUE(d.rbDirectConnection->isChecked());
    EXPECT_TRUE(d.schChkMinutes->isChecked());
    EXPECT_EQ(d.tbSchMinutes->value(), 5);
    EXPECT_EQ(d.labSchMinutes->text(), "5 Minutes");
    EXPECT_EQ(d.tbSchHours->value(), 2);
    EXPECT_EQ(d.LabSchHours->text(), "2 Hours");
    EXPECT_TRUE(d.cbxSchOnConnection->isChecked());
    EXPECT_FALSE(d.cbxSchOnStartUp->isChecked());
    EXPECT_FALSE(d.cbDialUpConnection->isEnabled());
    EXPECT_EQ(d.edtPop3Password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.edtLocalPassword->echoMode(), QLineEdit::Password);
    // The dial-up connection list is only enabled while the dial-up checkbox is on, so one click
    // flips it from disabled to enabled.
    d.cbDialUpActive->click();
    EXPECT_TRUE(d.cbDialUpConnection->isEnabled());
    // A POP3 account, with its local login and without the IMAP folders.
    EXPECT_EQ(d.cbAccountKind->currentIndex(), TFrmPop3AccountSettings::akPop3);
    EXPECT_FALSE(d.gbLocalServer->isHidden());
    EXPECT_TRUE(d.gbImapFolders->isHidden());
}

TEST_F(AccountSettingsTest, ChoosingImapShowsItsFoldersHidesWhatMeansNothingForItAndMovesThePort) {
    TFrmPop3AccountSettings d(F.Server());
    d.SetDefaults(1);
    ChooseKind(d, TFrmPop3AccountSettings::akImap);
    EXPECT_EQ(d.edtPop3Port->text(), "993");
    EXPECT_TRUE(d.gbLocalServer->isHidden());
    EXPECT_FALSE(d.gbImapFolders->isHidden());
    EXPECT_EQ(d.gbIncoming->title(), "Incoming Mail (IMAP)");
    EXPECT_EQ(d.edtImapFolders->text(), "INBOX");
    EXPECT_EQ(d.edtImapJunkFolder->text(), "");
    EXPECT_EQ(d.seImapJudgeDays->value(), 0);
    // The Connection tab is found through the parent of rgConnectionType rather than by a fixed
    // index, and it is disabled for IMAP.
    EXPECT_FALSE(d.PageControl1->isTabEnabled(d.PageControl1->indexOf(d.rgConnectionType->parentWidget())));
    EXPECT_FALSE(d.schChkManual->isEnabled());
    EXPECT_FALSE(d.cbxSchOnConnection->isEnabled());
    EXPECT_TRUE(d.schChkMinutes->isEnabled());

    // The well-known ports follow the kind; any other port stays.
    const struct {
        const char* Before;
        TFrmPop3AccountSettings::TAccountKind Kind;
        const char* After;
    } moves[] = {
        {"993", TFrmPop3AccountSettings::akPop3, "110"},   {"995", TFrmPop3AccountSettings::akImap, "993"},
        {"143", TFrmPop3AccountSettings::akPop3, "110"},   {"2110", TFrmPop3AccountSettings::akImap, "2110"},
        {"2143", TFrmPop3AccountSettings::akPop3, "2143"},
    };
    for (const auto& move : moves) {
        d.edtPop3Port->setText(move.Before);
        ChooseKind(d, move.Kind);
        EXPECT_EQ(d.edtPop3Port->text(), move.After) << move.Before;
    }

    // Folders as a list, a junk folder of its own and days to judge; no local login is asked for.
    ChooseKind(d, TFrmPop3AccountSettings::akImap);
    // FillComplete runs after the kind is chosen, so its port 2143 is the one that gets stored.
    FillComplete(d, 2143);
    // The local login is emptied: an IMAP account must save without one, and an empty message-box
    // record shows that validation passed.
    d.edtLocalUserName->clear();
    d.edtLocalPassword->clear();
    // Items are trimmed and empty ones dropped, so " INBOX , Lists/Work,, " is stored as exactly
    // two folders.
    d.edtImapFolders->setText(" INBOX , Lists/Work,, ");
    d.edtImapJunkFolder->setText(" Spam ");
    d.seImapJudgeDays->setValue(30);
    // butOKClick is called directly, which validates and saves without going through the button.
    d.butOKClick();
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    const int32_t id = LastAccountId();
    std::optional<proxy::TImapAccount> imap;
    {
        std::scoped_lock lock(F.Server().DatabaseLock);
        imap = proxy::ReadImapAccount(F.Server().Database(), id);
    }
    ASSERT_TRUE(imap.has_value());
    EXPECT_EQ(imap->Folders, (std::vector<std::string>{"INBOX", "Lists/Work"}));
    EXPECT_EQ(imap->JunkFolder, "Spam");
    EXPECT_EQ(imap->JudgeDays, 30);
    EXPECT_EQ(Stored(id, "Pop3Port"), "2143");

    // Shown again as it was stored; POP3 chosen and saved makes it a POP3 account again.
    F.LoadAccounts();
    proxy::AccountRecord stored;
    {
        std::scoped_lock lock(F.Server().AccountList.Lock);
        stored = *F.Server().AccountList.Items.back();
    }
    // The copy would otherwise carry the pointer to the list's thread. It is cleared before the
    // copy is given to a second dialog.
    stored.Thread = nullptr;
    TFrmPop3AccountSettings again(F.Server());
    again.SetAccount(1, stored);
    EXPECT_EQ(again.cbAccountKind->currentIndex(), TFrmPop3AccountSettings::akImap);
    // Stored folders are shown joined by ", ", which is a form the parser above reads back the
    // same way.
    EXPECT_EQ(again.edtImapFolders->text(), "INBOX, Lists/Work");
    EXPECT_EQ(again.edtImapJunkFolder->text(), "Spam");
    EXPECT_EQ(again.seImapJudgeDays->value(), 30);
    ChooseKind(again, TFrmPop3AccountSettings::akPop3);
    again.edtLocalUserName->setText("jo-local");
    again.edtLocalPassword->setText("local-secret");
    again.butOKClick();
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    std::scoped_lock lock(F.Server().DatabaseLock);
    // After saving as POP3, the IMAP settings of that account no longer exist.
    EXPECT_FALSE(proxy::ReadImapAccount(F.Server().Database(), id).has_value());
}

TEST_F(AccountSettingsTest, TheTrackBarsLabelTheirPositions) {
    TFrmPop3AccountSettings d(F.Server());
    d.SetDefaults(1);
    // Seconds are shown as minutes and seconds, with singular words for 1 and the seconds part
    // left out when it is zero. 45 has no minutes part.
    const std::pair<int, const char*> timeouts[] = {
        {60, "1 minute."},   {90, "1 minute, 30 seconds."}, {125, "2 minutes, 5 seconds."},
        {45, "45 seconds."}, {300, "5 minutes."},           {121, "2 minutes, 1 second."}};
    for (const auto& [seconds, text] : timeouts) {
        d.tbServerTimeOut->setValue(seconds);
        EXPECT_EQ(d.labTimeOut->text(), text) << seconds;
    }
    d.tbSchMinutes->setValue(1);
    // The minutes label always uses the plural, even for 1.
    EXPECT_EQ(d.labSchMinutes->text(), "1 Minutes");
    d.tbSchHours->setValue(24);
    EXPECT_EQ(d.LabSchHours->text(), "24 Hours");
    // A stored time-out beyond the bar shows as its nearest end.
    proxy::AccountRecord account;
    // QSlider clamps a value to its range, so 1000 seconds lands on the bar's top end. The label
    // reads that end as 5 minutes.
    account.Pop3Timeout = 1000;
    d.SetAccount(1, account);
    EXPECT_EQ(d.labTimeOut->text(), "5 minutes.");
}

TEST_F(AccountSettingsTest, OkWithMissingValuesListsThemAndStoresNothing) {
    TFrmPop3AccountSettings d(F.Server());
    d.SetDefaults(1);
    // This answers the critical box that the failed validation shows; without an answer it would
    // wait.
    shared::TMessageBox::SetNextAnswer(QMessageBox::Ok);
    d.butOKClick();
    QList<shared::TMessageBox::TShown> shown = shared::TMessageBox::TakeAnswered();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].Icon, QMessageBox::Critical);
    // The missing fields are listed in the dialog's order, each on its own line after "- ",
    // separated by \r\n.
    EXPECT_EQ(shown[0].Text.toStdString(),
              "You need to enter data in all required fields.\r\n\r\nThe following fields contain no data:"
              "\r\n- Description\r\n- Real Name\r\n- EmailAddress\r\n- Pop3 Server Name\r\n- Pop3 User Name"
              "\r\n- Pop3 Password\r\n- Local User Name\r\n- Local Password");
    EXPECT_EQ(d.result(), QDialog::Rejected) << "the dialog stays open";
    // Nothing was stored, so the empty table yields 0.
    EXPECT_EQ(LastAccountId(), 0);

    // Only the local password missing; a port that is not a number becomes 110.
    FillComplete(d);
    d.edtLocalPassword->clear();
    d.edtPop3Port->setText("pop");
    // ReadControls copies the controls into Account() without saving, and ValidateAccount returns
    // the message text instead of showing it. Both can therefore be checked directly.
    d.ReadControls();
    EXPECT_EQ(d.ValidateAccount(),
              "You need to enter data in all required fields.\r\n\r\nThe following fields contain no data:"
              "\r\n- Local Password");
    // The port text "pop" does not parse as a number, so the stored port falls back to 110.
    EXPECT_EQ(d.Account().Pop3Port, 110);
}

TEST_F(AccountSettingsTest, TheValuesAreStoredWithProtectedPasswordsAndAKeptLocalPasswordStaysAsStored) {
    proxy::TfrmePop3Accounts view(F.Server());
    AddThroughView(view, [](TFrmPop3AccountSettings& d) {
        FillComplete(d, 1110);
        // A 100-character description is expected back cut to its first 80 characters.
        d.edtDescription->setText(QString(100, 'D'));  // cut to 80
        d.schChkHours->setChecked(true);
        d.tbSchHours->setValue(3);
        d.cbxSchOnStartUp->setChecked(true);
        d.cbxSchOnConnection->setChecked(false);
        d.cbActive->setChecked(false);
        d.tbServerTimeOut->setValue(90);
    });
    int32_t id = LastAccountId();
    ASSERT_GT(id, 0);
    EXPECT_EQ(Stored(id, "Description"), std::string(80, 'D'));
    EXPECT_EQ(Stored(id, "Pop3Port"), "1110");
    // With the hours option chosen, ChkType is stored as 1, and ChkIntervalHour holds the bar's 3.
    EXPECT_EQ(Stored(id, "ChkType"), "1");
    EXPECT_EQ(Stored(id, "ChkIntervalHour"), "3");
    EXPECT_EQ(Stored(id, "ChkOnStartUp"), "1");
    EXPECT_EQ(Stored(id, "ChkOnConnect"), "0");
    EXPECT_EQ(Stored(id, "Active"), "0");
    EXPECT_EQ(Stored(id, "Pop3Timeout"), "90");
    // The POP3 password is stored reversibly and UnprotectSecret gives the plain text back. The
    // local password is only a hash that VerifyPassword checks against.
    EXPECT_EQ(platform::UnprotectSecret(Stored(id, "Pop3Password")), testsupport::TDovecot::kPassword);
    const std::string localHash = Stored(id, "LocalPassword");
    EXPECT_TRUE(platform::VerifyPassword(localHash, "local-secret"));

    // The proxy made its threads again: the account is fetched every three hours.
    ASSERT_EQ(view.lvAccounts->topLevelItemCount(), 1);
    // SelectedAccount works on the current item, so a row is selected first.
    view.lvAccounts->setCurrentItem(view.lvAccounts->topLevelItem(0));
    proxy::AccountRecord* record = view.SelectedAccount();
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->Thread, nullptr);
    EXPECT_EQ(record->Thread->ScheduleMode, proxy::smInterval);
    // Three hours of the hours bar become 3 × 3,600,000 = 10,800,000 ms of interval.
    EXPECT_EQ(record->Thread->IntervalMs, 3 * 3600000);
    // Column 3 of the accounts view shows the connection type as text.
    EXPECT_EQ(view.lvAccounts->topLevelItem(0)->text(3), "Direct Connection");

    // Properties: the local password box starts empty and, left so, keeps the stored hash.
    TModalDialogs::SetNextHandler([](QWidget& window) {
        auto& d = dynamic_cast<TFrmPop3AccountSettings&>(window);
        EXPECT_EQ(d.edtLocalPassword->text(), "");
        EXPECT_EQ(d.edtPop3Password->text(), testsupport::TDovecot::kPassword);
        EXPECT_TRUE(d.schChkHours->isChecked());
        EXPECT_FALSE(d.schChkMinutes->isChecked());
        d.edtDescription->setText("Renamed");
        d.rbDialUpConnection->setChecked(true);
        d.butOKClick();
        return d.result();
    });
    // SpeedButton4Click is Properties: it opens the dialog on the selected account and saves what
    // the handler confirms.
    view.SpeedButton4Click();
    EXPECT_EQ(Stored(id, "Description"), "Renamed");
    // The local password box was left empty, and the stored hash is expected unchanged rather than
    // replaced by a hash of nothing.
    EXPECT_EQ(Stored(id, "LocalPassword"), localHash);
    // Choosing the dial-up radio button stores ConnectionType 1, and the view's text changes with
    // it.
    EXPECT_EQ(Stored(id, "ConnectionType"), "1");
    EXPECT_EQ(view.lvAccounts->topLevelItem(0)->text(1), "Renamed");
    EXPECT_EQ(view.lvAccounts->topLevelItem(0)->text(3), "Dial-UP Connection");
}

TEST_F(AccountSettingsTest, APasswordThatNoLongerDecryptsShowsEmptyWithANote) {
    proxy::TfrmePop3Accounts view(F.Server());
    AddThroughView(view, [](TFrmPop3AccountSettings& d) { FillComplete(d, 1110); });
    int32_t id = LastAccountId();
    {
        // Encrypted under a key this user no longer has.
        std::scoped_lock lock(F.Server().DatabaseLock);
        // The stored POP3 password is overwritten by a value that cannot be unprotected for this
        // user.
        SQLite::Statement lose = F.Server().Database().Prepare("update accounts set Pop3Password=:Stored where ID=:ID");
        lose.bind(":Stored", "sbox:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDE=");
        lose.bind(":ID", id);
        lose.exec();
    }
    // The accounts are released and loaded again, so the records the dialog reads come from the
    // changed table.
    F.Server().ReleaseAccounts();
    F.Server().LoadAccounts(1);
    view.lvAccounts->setCurrentItem(view.lvAccounts->topLevelItem(0));
    TModalDialogs::SetNextHandler([](QWidget& window) {
        auto& d = dynamic_cast<TFrmPop3AccountSettings&>(window);
        EXPECT_EQ(d.edtPop3Password->text(), "");
        // The unreadable password shows as an empty box, with a placeholder asking for it again.
        EXPECT_TRUE(d.edtPop3Password->placeholderText().contains("enter it again"));
        // Rejecting closes the dialog without saving, so the stored value stays as it was.
        d.reject();
        return d.result();
    });
    view.SpeedButton4Click();
}

TEST_F(AccountSettingsTest, ADialUpConnectionIsChosenByNameAndANameNoLongerKnownIsDropped) {
    // A stand-in for nmcli that knows two connection profiles.
    testsupport::TTempDir bin;
    // The script prints two profile names, one per line, as the dialog's connection list expects
    // to read them.
    testsupport::WriteFile(bin.File("nmcli"), "#!/bin/sh\nprintf 'Home DSL\\nMobile\\n'\n");
    // The script must be executable to be run through PATH.
    chmod(bin.File("nmcli").c_str(), 0755);
    // The temporary bin directory comes first in PATH, so this nmcli is found before any installed
    // one.
    testsupport::TScopedEnv path("PATH", (bin.Path() + ":/usr/bin:/bin").c_str());

    proxy::AccountRecord account;
    account.ConnectionType = 1;
    account.DialUpAutoConnect = true;
    account.DialUpConnection = "Mobile";
    TFrmPop3AccountSettings known(F.Server());
    // The connection list is filled asynchronously, so the test waits up to 20 s for it before
    // checking its two entries.
    ASSERT_TRUE(QTest::qWaitFor([&known] { return known.ConnectionsListed(); }, 20000));
    ASSERT_EQ(known.cbDialUpConnection->count(), 2);
    // The account is set after the list has arrived, so "Mobile" is selected at once.
    known.SetAccount(1, account);
    EXPECT_EQ(known.cbDialUpConnection->currentText(), "Mobile");
    EXPECT_TRUE(known.rbDialUpConnection->isChecked());

    account.DialUpConnection = "Old modem";
    TFrmPop3AccountSettings unknown(F.Server());
    // Here the account is set before the list arrives. Once the list comes without "Old modem",
    // nothing is selected.
    unknown.SetAccount(1, account);
    ASSERT_TRUE(QTest::qWaitFor([&unknown] { return unknown.ConnectionsListed(); }, 20000));
    EXPECT_EQ(unknown.cbDialUpConnection->currentIndex(), -1);
    unknown.ReadControls();
    // With no selection, what the dialog would save is an empty connection name: the unknown name
    // is dropped.
    EXPECT_EQ(unknown.Account().DialUpConnection, "");
}

TEST_F(AccountSettingsTest, ASlowDialUpListLeavesTheDialogAnsweringAndTheAccountsConnectionKept) {
    // A stand-in for nmcli that answers only once the test lets it (or, should the dialog wait for it, after
    // 20 s), and leaves a mark when it has.
    testsupport::TTempDir bin;
    const std::string go = bin.File("go");
    const std::string done = bin.File("done");
    // The script polls every 0.05 s, up to 400 times (20 s in all), for the go file. It then
    // prints the two names and touches done.
    testsupport::WriteFile(bin.File("nmcli"), "#!/bin/sh\ni=0\nwhile [ ! -e '" + go +
                                                  "' ] && [ $i -lt 400 ]; do\n"
                                                  "  sleep 0.05\n  i=$((i+1))\ndone\n"
                                                  "printf 'Home DSL\\nMobile\\n'\ntouch '" +
                                                  done + "'\n");
    chmod(bin.File("nmcli").c_str(), 0755);
    testsupport::TScopedEnv path("PATH", (bin.Path() + ":/usr/bin:/bin").c_str());

    proxy::AccountRecord account;
    account.ConnectionType = 1;
    account.DialUpConnection = "Mobile";
    TFrmPop3AccountSettings dialog(F.Server());
    dialog.SetAccount(1, account);
    // Right after SetAccount the script is still held, so the list has not arrived.
    EXPECT_FALSE(dialog.ConnectionsListed());
    // Meanwhile the dialog answers, and what it would save keeps the account's connection.
    testsupport::TTickWatch watch(20);
    QTest::qWait(300);
    EXPECT_GE(watch.Ticks(), 5);
    dialog.ReadControls();
    // Before the list arrives, the account's "Mobile" is kept rather than dropped as unknown,
    // unlike the case where the list came without it.
    EXPECT_EQ(dialog.Account().DialUpConnection, "Mobile");
    // nmcli answers: the list fills and shows the account's connection.
    testsupport::WriteFile(go, "");
    ASSERT_TRUE(QTest::qWaitFor([&dialog] { return dialog.ConnectionsListed(); }, 20000));
    EXPECT_EQ(dialog.cbDialUpConnection->count(), 2);
    EXPECT_EQ(dialog.cbDialUpConnection->currentText(), "Mobile");

    // A dialog closed before nmcli answers is not touched by the answer.
    std::filesystem::remove(go);
    std::filesystem::remove(done);
    // The dialog starts listing when it is built and is destroyed at once, so its listing is still
    // pending when the answer comes.
    auto closing = std::make_unique<TFrmPop3AccountSettings>(F.Server());
    closing.reset();
    testsupport::WriteFile(go, "");
    // The done file shows the script finished. The extra 100 ms then lets any queued delivery of
    // its answer run against the destroyed dialog.
    ASSERT_TRUE(QTest::qWaitFor([&done] { return std::filesystem::exists(done); }, 20000));
    QTest::qWait(100);
}

TEST_F(AccountSettingsTest, RemovingAnAccountStopsItsThreadAndKeepsItsMessages) {
    int32_t home = F.AddAccount("Home");
    int32_t work = F.AddAccount("Work");
    F.LoadAccounts();
    // The last argument sets the message's spam flag, which must survive the removal of its
    // account.
    int32_t spam = F.AddMessage(work, "x\r\n", "s@junk.example", "junk", "2024-05-01 10:00:00", true);
    proxy::TfrmePop3Accounts view(F.Server());
    view.RefreshAccounts();
    ASSERT_EQ(view.lvAccounts->topLevelItemCount(), 2);
    view.lvAccounts->setCurrentItem(view.lvAccounts->topLevelItem(1));
    // The thread pointer is kept so its state can be checked after the record is gone.
    proxy::TPop3ReadThread* thread = view.SelectedAccount()->Thread;

    // Answering No leaves both rows and keeps the thread running.
    shared::TMessageBox::SetNextAnswer(QMessageBox::No);
    view.RemoveAccount();
    EXPECT_EQ(view.lvAccounts->topLevelItemCount(), 2);
    EXPECT_FALSE(thread->Terminated());

    shared::TMessageBox::SetNextAnswer(QMessageBox::Yes);
    view.RemoveAccount();
    // The last message box shown is the confirmation that Yes answered.
    EXPECT_EQ(shared::TMessageBox::TakeAnswered().last().Text, "Are you sure you want to remove this account?");
    EXPECT_EQ(view.lvAccounts->topLevelItemCount(), 1);
    EXPECT_TRUE(thread->Terminated());
    EXPECT_EQ(Stored(work, "ID"), "<no row>");
    EXPECT_EQ(Stored(home, "ID"), std::to_string(home));
    EXPECT_EQ(F.SpamFlag(spam), true) << "its spam still shows in the spam box";
    {
        std::scoped_lock lock(F.Server().AccountList.Lock);
        ASSERT_EQ(F.Server().AccountList.Items.size(), 1u);
        EXPECT_EQ(F.Server().AccountList.Items[0]->ID, home);
    }
    // Without a selection nothing is asked.
    view.lvAccounts->clearSelection();
    view.RemoveAccount();
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
}

TEST_F(AccountSettingsTest, AnAccountMadeInTheDialogIsFetchedOnItsScheduleAndServedOnItsLocalLogin) {
    // Dovecot is needed to serve the account, so the test is skipped where it is missing.
    if (!testsupport::TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    testsupport::TDovecot dovecot;
    dovecot.AddMessage("From: friend@home.example\r\nTo: jo@home.example\r\nSubject: Hello Jo\r\n\r\nSee you.\r\n");
    // The clock is set before the account exists, so the fetch thread made for it schedules
    // against FClock.
    F.Server().SetClock(FClock);
    uint16_t localPort = [&] {
        // Port 0 lets the system pick a free port; Port() then reads the one in use.
        F.Server().TessaryPop3Server.Start({0, false});
        return F.Server().TessaryPop3Server.Port();
    }();

    proxy::TfrmePop3Accounts view(F.Server());
    AddThroughView(view, [&dovecot](TFrmPop3AccountSettings& d) {
        FillComplete(d, dovecot.Port());
        d.schChkHours->setChecked(true);
        d.tbSchHours->setValue(3);
        d.cbxSchOnConnection->setChecked(false);
    });
    ASSERT_EQ(view.lvAccounts->topLevelItemCount(), 1);

    // Not before three hours have passed, then at once.
    FClock.Advance(std::chrono::hours(2) + std::chrono::minutes(59));
    QTest::qWait(300);
    EXPECT_EQ(dovecot.Messages().size(), 1u);
    // The last minute reaches three hours, and the fetch then empties Dovecot's mailbox.
    FClock.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(QTest::qWaitFor([&dovecot] { return dovecot.Messages().empty(); }, 20000)) << dovecot.Log();

    pop3test::TPop3TestClient client(localPort);
    // The local server is reached with the local login from FillComplete, not with the Dovecot
    // credentials.
    pop3test::Login(client, "jo-local", "local-secret");
    EXPECT_EQ(client.Exchange("STAT\r\n", "+OK 1 "), "+OK 1 ");
    client.ReadLine();
    client.Send("RETR 1\r\n");
    EXPECT_NE(client.ReadMultiLine().find("Subject: Hello Jo"), std::string::npos);
}

TEST_F(AccountSettingsTest, AnImapAccountMadeInTheDialogIsWatchedAndStaysImapWhenEdited) {
    if (!testsupport::TDovecot::Available() || access("/usr/lib/dovecot/imap", X_OK) != 0)
        GTEST_SKIP() << "Dovecot IMAP is not installed";
    testsupport::TDovecot::TOptions options;
    options.Imap = true;
    testsupport::TDovecot dovecot(options);
    constexpr const char* kJunkSender = "offers@junk.example";
    // The engine is set to block this sender, so its mail is judged junk.
    shared::EngineBlock(false, kJunkSender, "junk.example", "", 1);
    auto deliverJunk = [&dovecot, kJunkSender](const std::string& subject) {
        dovecot.AddMessage(std::string("From: ") + kJunkSender + "\r\nTo: jo@home.example\r\nSubject: " + subject +
                           "\r\n\r\nBuy now.\r\n");
    };

    proxy::TfrmePop3Accounts view(F.Server());
    AddThroughView(view, [&dovecot](TFrmPop3AccountSettings& d) {
        // The kind is chosen first so that FillComplete's Dovecot port replaces the IMAP default.
        ChooseKind(d, TFrmPop3AccountSettings::akImap);
        FillComplete(d, dovecot.Port());
    });
    ASSERT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    ASSERT_EQ(view.lvAccounts->topLevelItemCount(), 1);
    const int32_t id = LastAccountId();
    // The watch has begun once it noted INBOX's UIDVALIDITY; then a junk message arrives.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // A stored INBOX folder record for the account marks that the watch has started.
            std::scoped_lock lock(F.Server().DatabaseLock);
            return proxy::ReadImapFolder(F.Server().Database(), id, "INBOX").has_value();
        },
        20000));
    deliverJunk("Cheap pills");
    ASSERT_TRUE(
        QTest::qWaitFor([&dovecot] { return dovecot.Stored("Junk").size() == 1 && dovecot.Stored().empty(); }, 20000))
        << dovecot.Log();

    // Properties opens the dialog on the IMAP account; saved, it stays one.
    view.lvAccounts->setCurrentItem(view.lvAccounts->topLevelItem(0));
    bool shownAsImap = false;
    TModalDialogs::SetNextHandler([&shownAsImap](QWidget& window) {
        auto& d = dynamic_cast<TFrmPop3AccountSettings&>(window);
        // The checks are captured in a flag and asserted after the modal run has returned.
        shownAsImap = d.cbAccountKind->currentIndex() == TFrmPop3AccountSettings::akImap &&
                      d.edtImapFolders->text() == "INBOX" &&
                      d.edtPop3Password->text() == testsupport::TDovecot::kPassword;
        d.edtDescription->setText("Phone mail");
        d.butOK->click();
        return d.result();
    });
    view.SpeedButton4Click();
    EXPECT_TRUE(shownAsImap);
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    EXPECT_EQ(Stored(id, "Description"), "Phone mail");
    {
        std::scoped_lock lock(F.Server().DatabaseLock);
        // The IMAP settings survive the edit, so the account is still watched as IMAP.
        EXPECT_TRUE(proxy::ReadImapAccount(F.Server().Database(), id).has_value());
    }
    // The watch made again from the saved account still moves junk.
    deliverJunk("More pills");
    ASSERT_TRUE(QTest::qWaitFor([&dovecot] { return dovecot.Stored("Junk").size() == 2; }, 20000)) << dovecot.Log();
}

// Dovecot IMAP with mail already in INBOX, an engine that blocks one sender, and the accounts view.
class ImapAccountViewTest : public AccountSettingsTest {
protected:
    static constexpr const char* kJunkSender = "offers@junk.example";
    // INBOX starts with 120 messages.
    static constexpr int kWaiting = 120;

    void SetUp() override {
        if (!testsupport::TDovecot::Available() || access("/usr/lib/dovecot/imap", X_OK) != 0)
            GTEST_SKIP() << "Dovecot IMAP is not installed";
        testsupport::TDovecot::TOptions options;
        options.Imap = true;
        FDovecot = std::make_unique<testsupport::TDovecot>(options);
        shared::EngineBlock(false, kJunkSender, "junk.example", "", 1);
        // Every tenth is junk.
        for (int i = 0; i < kWaiting; ++i)
            FDovecot->AddMessage(std::string("From: ") + (i % 10 == 0 ? kJunkSender : "alice@good.example") +
                                 "\r\nSubject: Message " + std::to_string(i) + "\r\nMessage-ID: <m" +
                                 std::to_string(i) + "@mail.example>\r\n\r\nText.\r\n");
    }
    // The verdicts on the messages of INBOX (the watch also notes its own moves into the junk folder).
    std::size_t Verdicts(int32_t id) {
        std::scoped_lock lock(F.Server().DatabaseLock);
        // Up to 1000 verdicts are read; only those on INBOX are counted, so moves into the junk
        // folder are left out.
        const std::vector<proxy::TImapVerdict> verdicts = proxy::ReadImapVerdicts(F.Server().Database(), id, 1000);
        return std::count_if(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.Folder == "INBOX"; });
    }
    // Answers the next progress dialog (queue it after the account dialog's answer): `act` may act on it while it
    // shows; it is left to close when the look has ended. Each label it showed goes into Labels.
    void AnswerProgress(std::function<void(proxy::TFrmImapProgress&)> act = {}) {
        // The handler is mutable so act can be swapped out for an empty function after its single
        // call.
        TModalDialogs::SetNextHandler([this, act](QWidget& window) mutable {
            auto& progress = dynamic_cast<proxy::TFrmImapProgress&>(window);
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    // A label is added only when it differs from the last one recorded, so Labels
                    // holds each change once.
                    if (Labels.isEmpty() || Labels.back() != progress.labProgress->text())
                        Labels << progress.labProgress->text();
                    // act runs once, and only after the progress bar has a maximum, that is, once
                    // the look knows how many messages it has.
                    if (act && progress.pbProgress->maximum() > 0) std::exchange(act, {})(progress);
                    // The wait ends when the progress dialog reports Finished, allowing up to 60
                    // s.
                    return progress.Finished();
                },
                60000));
            return progress.result();
        });
    }

    std::unique_ptr<testsupport::TDovecot> FDovecot;
    QStringList Labels;
};

TEST_F(ImapAccountViewTest, AddingAnAccountJudgesItsLastDaysUnderAProgressDialog) {
    proxy::TfrmePop3Accounts view(F.Server());
    AddThroughView(view, [this](TFrmPop3AccountSettings& d) {
        // This is queued while the account dialog's own handler is running, so it answers the next
        // modal dialog: the progress dialog shown after OK.
        AnswerProgress();
        ChooseKind(d, TFrmPop3AccountSettings::akImap);
        FillComplete(d, FDovecot->Port());
        // Judging one day covers all 120 messages just delivered.
        d.seImapJudgeDays->setValue(1);
    });
    EXPECT_EQ(TModalDialogs::PendingHandlers(), 0) << "the progress dialog was shown";
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    ASSERT_FALSE(Labels.isEmpty());
    EXPECT_EQ(Labels.front(), "Judging the mail of the last 1 day...");
    // It counted: the labels are sampled while the look runs, so which counts showed depends on its pace.
    const QRegularExpression counted("^Judging the mail of the last 1 day: [0-9]+ of 120\\.\\.\\.$");
    EXPECT_FALSE(Labels.filter(counted).isEmpty()) << Labels.join("|").toStdString();
    const int32_t id = LastAccountId();
    EXPECT_EQ(Verdicts(id), static_cast<std::size_t>(kWaiting));
    // The 12 junk messages are moved and the 108 good ones stay in INBOX.
    EXPECT_EQ(FDovecot->Stored("Junk").size(), 12u);
    EXPECT_EQ(FDovecot->Stored().size(), 108u);
}

TEST_F(ImapAccountViewTest, ACancelKeepsWhatWasJudgedAndTheWatchLeavesTheRest) {
    // The look reaches Dovecot through a relay that holds its second batch's fetch: Cancel is chosen while the
    // look waits there, whatever the speed of the machine.
    testsupport::TRelay relay(FDovecot->Port());
    // The relay holds the second "UID FETCH" command it passes, so Cancel always lands while the
    // second batch is waiting.
    relay.HoldAt(" UID FETCH ", 2);
    proxy::TfrmePop3Accounts view(F.Server());
    bool cancelled = false;
    AddThroughView(view, [this, &relay, &cancelled](TFrmPop3AccountSettings& d) {
        AnswerProgress([&relay, &cancelled](proxy::TFrmImapProgress& progress) {
            EXPECT_TRUE(QTest::qWaitFor([&relay] { return relay.Holding(); }, 20000));
            progress.butCancel->click();
            // After Cancel, the dialog reports Cancelled and disables the Cancel button.
            cancelled = progress.Cancelled() && !progress.butCancel->isEnabled();
            // Releasing the relay lets the held fetch finish, so the batch under way is judged
            // too.
            relay.Release();
        });
        ChooseKind(d, TFrmPop3AccountSettings::akImap);
        FillComplete(d, relay.Port());
        d.seImapJudgeDays->setValue(3);
    });
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    const int32_t id = LastAccountId();
    // The batch under way when Cancel was chosen is judged too.
    const std::size_t judged = Verdicts(id);
    // The first batch and the held second one are judged: 2 × kFetchBatch verdicts.
    EXPECT_EQ(judged, 2 * proxy::TImapWatcher::kFetchBatch);
    // The watch has begun, judges new mail, and not the rest of what was there.
    FDovecot->AddMessage(std::string("From: ") + kJunkSender + "\r\nSubject: New offer\r\n\r\nBuy.\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Verdicts(id) >= judged + 1; }, 20000));
    // The extra 500 ms shows that the watch judges only the new message and none of the old ones
    // left unjudged.
    QTest::qWait(500);
    EXPECT_EQ(Verdicts(id), judged + 1);
}

TEST_F(ImapAccountViewTest, CheckNowLooksOnceUnderTheProgressDialogAndTellsAFailure) {
    proxy::TfrmePop3Accounts view(F.Server());
    AddThroughView(view, [this](TFrmPop3AccountSettings& d) {
        ChooseKind(d, TFrmPop3AccountSettings::akImap);
        FillComplete(d, FDovecot->Port());
    });
    view.lvAccounts->setCurrentItem(view.lvAccounts->topLevelItem(0));
    // The handler is queued before Check Now (SpeedButton3Click) shows the progress dialog.
    AnswerProgress();
    view.SpeedButton3Click();
    EXPECT_EQ(TModalDialogs::PendingHandlers(), 0) << "the progress dialog was shown";
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    EXPECT_EQ(Labels.front(), "Judging the new mail of \"Home mail\"...");

    // With the server gone, the look fails and says why.
    FDovecot.reset();
    AnswerProgress();
    // This answers the critical box that reports the failure.
    shared::TMessageBox::SetNextAnswer(QMessageBox::Ok);
    view.SpeedButton3Click();
    const QList<shared::TMessageBox::TShown> shown = shared::TMessageBox::TakeAnswered();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].Icon, QMessageBox::Critical);
    EXPECT_TRUE(shown[0].Text.startsWith("\"Home mail\" could not be looked at: ")) << shown[0].Text.toStdString();
}

}  // namespace
