/*
 * Tests the settings dialog TfrmOptions against the stored POP3 and main settings sections and the
 * bound classification engine. Most tests write values into the store and build the dialog on the
 * fixture's server. They call LoadSettings, optionally change controls, call SaveSettings, and
 * then check both the stored text and the server's Settings copy. Modal dialogs and message boxes
 * are answered through answers queued before the action that opens them. LessonsTest seeds the
 * engine with three junk and five good lessons and drives the Learning page's Forget button, whose
 * work finishes later and is signalled by ForgetLessonsDone.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <filesystem>

#include "WindowFixture.h"
#include "mainwindow/FormOptions.h"
#include "mainwindow/MainScreen.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "proxy/gui/FormPop3AccountSettings.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/MessageBox.h"

namespace {

using mainwindow::TfrmOptions;
using platform::TSettingsSection;

class OptionsTest : public ::testing::Test {
protected:
    // Drops any queued modal-dialog handler a test set but did not use, so it cannot answer a
    // window in the next test.
    void TearDown() override { shared::TModalDialogs::ClearHandlers(); }
    // Each call opens a new writing handle, so a test can prepare values before the dialog reads
    // them.
    static TSettingsSection Pop3() { return TSettingsSection::ForWriting(platform::kSectionPop3); }
    // An absent key reads as "<missing>", so a check fails when SaveSettings did not write the key
    // at all; booleans come back as "1" or "0" and integers as decimal text.
    static std::string Read(const char* name) {
        return TSettingsSection::ForReading(platform::kSectionPop3).ReadText(name).value_or("<missing>");
    }
    // Loads the settings into a dialog and confirms it, after `change` has set its controls.
    void Confirm(const std::function<void(TfrmOptions&)>& change = {}) {
        TfrmOptions options(F.Server());
        // Loading first lets the callback see the loaded ticks and overwrite them before saving.
        options.LoadSettings();
        // With no callback Confirm is a plain load-and-save round trip, which the password test
        // uses to show a stored hash is left as it is.
        if (change) change(options);
        options.SaveSettings();
    }

    windowtest::TWindowFixture F;
};

// Page index 1 exists but is hidden, so only pages 0, 2 and 3 have their texts checked.
TEST_F(OptionsTest, TheDialogHasFourPagesOfWhichTheSecondIsHidden) {
    TfrmOptions options(F.Server());
    EXPECT_EQ(options.windowTitle(), "Settings");
    EXPECT_GE(options.width(), 472);
    EXPECT_GE(options.height(), 298);
    ASSERT_EQ(options.PageControl1->count(), 4);
    EXPECT_EQ(options.PageControl1->tabText(0), "General");
    EXPECT_EQ(options.PageControl1->tabText(2), "Spam Handling");
    EXPECT_EQ(options.PageControl1->tabText(3), "Learning");
    EXPECT_FALSE(options.PageControl1->isTabVisible(1));
    EXPECT_EQ(options.PageControl1->currentIndex(), 0);
    EXPECT_EQ(options.edtLoginPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(options.edtSpamPassword->echoMode(), QLineEdit::Password);
}

// FilterActive is read as bits: 1 whitelist, 2 global block, 4 private block, 8 private unblock.
// For example, 13 = 8+4+1 ticks all but global block. DefaultBlock 5 = 1+4 ticks sender and
// subject but not domain.
TEST_F(OptionsTest, FilterBitsAndDefaultFieldsShowAsTicksAndAreStoredAgain) {
    struct TCase {
        int FilterActive;
        bool WhiteList, Global, Private, Unblock;
        int Stored;
    } cases[] = {
        {13, true, false, true, true, 13}, {15, true, true, true, true, 15}, {0, false, false, false, false, 0},
        {2, false, true, false, false, 2}, {40, true, true, true, true, 15},  // above 15 ticks all four
    };
    for (const TCase& c : cases) {
        // Each case rewrites FilterActive before a new dialog loads it, so no tick carries over
        // from the previous case.
        Pop3().WriteInteger("FilterActive", c.FilterActive);
        Pop3().WriteInteger("DefaultBlock", 5);
        Confirm([&c](TfrmOptions& o) {
            EXPECT_EQ(o.cbFilterWhiteList->isChecked(), c.WhiteList) << c.FilterActive;
            EXPECT_EQ(o.cbFilterGlobalBlock->isChecked(), c.Global) << c.FilterActive;
            EXPECT_EQ(o.cbFilterPrivateBlock->isChecked(), c.Private) << c.FilterActive;
            EXPECT_EQ(o.cbFilterPrivateUnblock->isChecked(), c.Unblock) << c.FilterActive;
            EXPECT_TRUE(o.cbDefaultSender->isChecked());
            EXPECT_FALSE(o.cbDefaultDomain->isChecked());
            EXPECT_TRUE(o.cbDefaultSubject->isChecked());
        });
        EXPECT_EQ(Read("FilterActive"), std::to_string(c.Stored));
        EXPECT_EQ(Read("DefaultBlock"), "5");
        // DefaultUnBlock was never written here, yet it is stored as 5 because it is saved from
        // the same three default ticks as DefaultBlock.
        EXPECT_EQ(Read("DefaultUnBlock"), "5");
        // SaveSettings also updates the server's in-memory copy, and a value above 15 comes back
        // as 15 there too.
        EXPECT_EQ(F.Server().Settings.FilterActive, c.Stored);
    }
}

// The spam buttons store HandleSpam as 0 for ignore and 1 for mark. Active is stored as 0 with
// ignore and 1 otherwise, and a stored Active of false loads as ignore, whatever HandleSpam says.
TEST_F(OptionsTest, TheSpamActionDecidesActiveAndActiveFalseShowsDoNothing) {
    Confirm([](TfrmOptions& o) { o.rbSpamReceiveIgnore->setChecked(true); });
    EXPECT_EQ(Read("HandleSpam"), "0");
    EXPECT_EQ(Read("Active"), "0");
    Confirm([](TfrmOptions& o) {
        EXPECT_TRUE(o.rbSpamReceiveIgnore->isChecked());
        o.rbSpamReceiveMark->setChecked(true);
        // An emptied subject prefix is stored empty and is not replaced by any other text.
        o.edtSubjectPrefix->setText("");
    });
    EXPECT_EQ(Read("HandleSpam"), "1");
    EXPECT_EQ(Read("Active"), "1");
    EXPECT_EQ(Read("SubjectPrefix"), "");

    // HandleSpam 3 would select remote delete, but Active false wins, and the server copy becomes
    // hsDoNothing.
    Pop3().WriteBool("Active", false);
    Pop3().WriteInteger("HandleSpam", 3);
    TfrmOptions options(F.Server());
    options.LoadSettings();
    EXPECT_TRUE(options.rbSpamReceiveIgnore->isChecked());
    EXPECT_FALSE(options.rbSpamReceiveRemoteDelete->isChecked());
    EXPECT_EQ(F.Server().Settings.HandleSpam, proxy::hsDoNothing);

    // Values outside the buttons show none on; OK then stores -1 and 0.
    Pop3().WriteInteger("IconState", 7);
    Pop3().WriteInteger("HandleSpam", 9);
    Pop3().WriteBool("Active", true);
    Confirm([](TfrmOptions& o) {
        for (QRadioButton* b :
             {o.rbIconDisabled, o.rbIconShowNewMail, o.rbIconShowNewMailAndSpam, o.rbSpamReceiveIgnore,
              o.rbSpamReceiveMark, o.rbSpamReceiveLocalDelete, o.rbSpamReceiveRemoteDelete})
            EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
    });
    EXPECT_EQ(Read("IconState"), "-1");
    EXPECT_EQ(Read("HandleSpam"), "0");
    // Active was written as true, but with no spam button on it is saved as 0 together with
    // HandleSpam.
    EXPECT_EQ(Read("Active"), "0");
    EXPECT_EQ(F.Server().Settings.IconState, -1);
}

TEST_F(OptionsTest, TheLoginPasswordIsStoredAsAHashAndAClearTextIsConvertedAtTheNextOk) {
    // Ticked with an empty box and nothing stored: the next opening takes an empty entry.
    Confirm([](TfrmOptions& o) { o.cbUsePassword->setChecked(true); });
    EXPECT_EQ(Read("ForceLogin"), "1");
    // The default of "" means a missing key and an empty stored value both pass this check.
    EXPECT_EQ(TSettingsSection::ForReading(platform::kSectionPop3).ReadText("LoginPassword", ""), "");
    // The first queued handler accepts the login prompt with nothing typed; the second answers the
    // next modal window and records that it was reached.
    shared::TModalDialogs::SetNextHandler([](QWidget&) { return QDialog::Accepted; });
    bool opened = false;
    shared::TModalDialogs::SetNextHandler([&opened](QWidget&) {
        opened = true;
        return 0;
    });
    mainwindow::ShowScreen(0, F.Server(), F.Exports());
    EXPECT_TRUE(opened);

    // A clear text left by an earlier installation becomes its hash; the box never shows it.
    Pop3().WriteText("LoginPassword", "old-clear");
    // The password box never shows a stored value; on saving, a clear text found in the store is
    // rewritten as its hash.
    Confirm([](TfrmOptions& o) { EXPECT_EQ(o.edtLoginPassword->text(), ""); });
    std::string stored = Read("LoginPassword");
    EXPECT_TRUE(platform::VerifyPassword(stored, "old-clear")) << stored;
    // Saving with the box left empty keeps the stored value, so the hash is neither re-hashed nor
    // wiped.
    Confirm();
    EXPECT_EQ(Read("LoginPassword"), stored) << "a hash stays as it is";
    // A typed password replaces the stored hash with the hash of the new text.
    Confirm([](TfrmOptions& o) { o.edtLoginPassword->setText("new-secret"); });
    EXPECT_TRUE(platform::VerifyPassword(Read("LoginPassword"), "new-secret"));
}

TEST_F(OptionsTest, TheSpamBoxLoginIsShownWithoutItsPasswordAndAnEmptyBoxKeepsIt) {
    Confirm([](TfrmOptions& o) {
        o.edtSpamUserName->setText("junkbox");
        o.edtSpamPassword->setText("spam-secret");
    });
    std::string name, password;
    F.Server().GetSpamBoxLogin(1, name, password);
    EXPECT_EQ(name, "junkbox");
    EXPECT_TRUE(platform::VerifyPassword(password, "spam-secret"));
    // On reload the user name shows, but the password box stays empty, like the login password.
    Confirm([](TfrmOptions& o) {
        EXPECT_EQ(o.edtSpamUserName->text(), "junkbox");
        EXPECT_EQ(o.edtSpamPassword->text(), "");
        o.edtSpamUserName->setText("renamed");
    });
    std::string kept;
    F.Server().GetSpamBoxLogin(1, name, kept);
    EXPECT_EQ(name, "renamed");
    // Only the user name changed; the stored password hash is kept exactly because the box was
    // left empty.
    EXPECT_EQ(kept, password);
}

// The server's Settings is taken by reference, so it shows changes made by LoadSettings as well as
// by SaveSettings.
TEST_F(OptionsTest, TheLibrarysCopiesFollowWhatTheDialogReadAndStored) {
    Pop3().WriteBool("IconReset", false);
    Pop3().WriteText("SubjectPrefix", "[junk]");
    // AutoSendError lives in the main section, not the POP3 one, and is saved back there.
    TSettingsSection::ForWriting(platform::kSectionMain).WriteBool("AutoSendError", true);
    TfrmOptions options(F.Server());
    options.LoadSettings();
    const proxy::TProxySettings& s = F.Server().Settings;
    EXPECT_FALSE(s.IconReset);
    EXPECT_EQ(s.SubjectPrefix, "[junk]");
    EXPECT_TRUE(s.AutoSendError);
    // Neither value was written here, so 1 and hsLocalDelete are what the dialog loads for this
    // fixture's store.
    EXPECT_EQ(s.IconState, 1);
    EXPECT_EQ(s.HandleSpam, proxy::hsLocalDelete);
    options.cbIconReset->setChecked(true);
    options.cbAutoSendError->setChecked(false);
    options.rbIconShowNewMailAndSpam->setChecked(true);
    options.SaveSettings();
    EXPECT_TRUE(s.IconReset);
    EXPECT_FALSE(s.AutoSendError);
    EXPECT_EQ(s.IconState, 2);
    EXPECT_EQ(TSettingsSection::ForReading(platform::kSectionMain).ReadText("AutoSendError"), "0");
    EXPECT_EQ(Read("IconState"), "2");
}

// The typed address is trimmed and given a trailing slash; blank or space-only input is stored as
// an empty value.
TEST_F(OptionsTest, TheListServiceAddressIsStoredInMainEndingInASlashAndEmptyMeansNone) {
    auto stored = [] {
        return TSettingsSection::ForReading(platform::kSectionMain)
            .ReadText("ListServiceBaseUrl")
            .value_or("<missing>");
    };
    {
        TfrmOptions options(F.Server());
        // The edit box sits on the General page, which is the one shown when the dialog opens.
        EXPECT_TRUE(options.tsGeneral->isAncestorOf(options.edtListServiceBaseUrl));
        options.LoadSettings();
        EXPECT_EQ(options.edtListServiceBaseUrl->text(), "") << "none at first";
    }
    struct TCase {
        const char* Typed;
        const char* Stored;
    } cases[] = {
        {"http://lists.example:8080/varnok/", "http://lists.example:8080/varnok/"},
        {"  http://lists.example/varnok  ", "http://lists.example/varnok/"},
        {"", ""},
        {"   ", ""},
    };
    for (const TCase& c : cases) {
        Confirm([&c](TfrmOptions& o) { o.edtListServiceBaseUrl->setText(c.Typed); });
        EXPECT_EQ(stored(), c.Stored) << c.Typed;
        // A fresh dialog shows the stored form, not the typed one, proving the reload reads what
        // was saved.
        TfrmOptions options(F.Server());
        options.LoadSettings();
        EXPECT_EQ(options.edtListServiceBaseUrl->text().toStdString(), c.Stored);
    }
}

TEST_F(OptionsTest, NoTypedPasswordIsReadableInTheDatabaseOrTheSettings) {
    const char* const typed[] = {"pop3-Pw-4711", "local-Pw-4712", "login-Pw-4713", "spam-Pw-4714"};
    // The account dialog stores the POP3 and local passwords; the options dialog then stores the
    // login and spam passwords, so all four typed texts reach storage.
    proxy::TFrmPop3AccountSettings account(F.Server());
    account.SetDefaults(1);
    account.edtDescription->setText("Home");
    account.edtRealName->setText("Jo");
    account.edtEmailAddress->setText("jo@home.example");
    account.edtPop3ServerName->setText("pop.home.example");
    account.edtPop3UserName->setText("jo");
    account.edtPop3Password->setText(typed[0]);
    account.edtLocalUserName->setText("jo-local");
    account.edtLocalPassword->setText(typed[1]);
    // OK both validates and saves; the assert below stops the test if validation refused the
    // input.
    account.butOKClick();
    ASSERT_EQ(account.result(), QDialog::Accepted);
    Confirm([&typed](TfrmOptions& o) {
        o.cbUsePassword->setChecked(true);
        o.edtLoginPassword->setText(typed[2]);
        o.edtSpamUserName->setText("junkbox");
        o.edtSpamPassword->setText(typed[3]);
    });
    F.Server().StopProxy();

    // The user's registry file is searched together with every file in the mail tables directory
    // whose name starts with the database file name, so side files sharing that prefix are
    // searched too.
    std::vector<std::string> files = {F.User().UserRegFile()};
    for (const auto& entry : std::filesystem::directory_iterator(platform::MailTablesDirectory()))
        if (entry.path().filename().string().starts_with(platform::kMailDatabaseFileName))
            files.push_back(entry.path().string());
    // At least the registry file and one database file must have been found, or the search would
    // prove nothing.
    ASSERT_GE(files.size(), 2u);
    for (const std::string& file : files) {
        std::string content = testsupport::ReadFile(file);
        // An empty file would trivially contain no password, so each one must have content.
        ASSERT_FALSE(content.empty()) << file;
        for (const char* password : typed)
            EXPECT_EQ(content.find(password), std::string::npos) << file << ": " << password;
    }
}

}  // namespace

namespace {

// The Learning page, on the real engine's store: what the user taught shows, and Forget empties the store only
// when the user says Yes.
class LessonsTest : public OptionsTest {
protected:
    // The serial in sender and body makes every seeded message differ from the others.
    void SetUp() override {
        // Lessons as Block and Unblock give them.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(shared::EngineLearnMessage(Mail("seller", i, "cheap pills casino bonus winner"), true));
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(shared::EngineLearnMessage(Mail("colleague", i, "meeting agenda budget report"), false));
        ASSERT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{3, 5}));
        // Clears the record of boxes shown so far, so Forget returns only the boxes from its own
        // click.
        shared::TMessageBox::TakeAnswered();
    }
    void TearDown() override {
        shared::TMessageBox::TakeAnswered();
        // The base TearDown still runs, so queued modal handlers are cleared as well.
        OptionsTest::TearDown();
    }
    // Builds a minimal mail with CRLF line ends and a blank line between the headers and the body.
    static std::string Mail(const std::string& who, int serial, const std::string& words) {
        return "From: " + who + std::to_string(serial) + "@example.test\r\nSubject: Hello\r\n\r\n" + words +
               "\r\nserial " + std::to_string(serial) + "\r\n";
    }
    // Clicks Forget, answering its question with `answer` (and the error box that `fails` expects with OK), and
    // waits until the engine has done what it was asked; returns the boxes shown.
    static QList<shared::TMessageBox::TShown> Forget(TfrmOptions& options, QMessageBox::StandardButton answer,
                                                     bool fails = false) {
        // The answer is queued before the click because the question box is opened from within the
        // click.
        shared::TMessageBox::SetNextAnswer(answer);
        // The spy is attached before the click so a completion signal emitted at any point is
        // caught.
        QSignalSpy done(&options, &TfrmOptions::ForgetLessonsDone);
        options.butForgetLessons->click();
        if (answer == QMessageBox::Yes) {
            // The error box comes once the engine has answered, through the event loop.
            if (fails) shared::TMessageBox::SetNextAnswer(QMessageBox::Ok);
            // While the forget is running the button is disabled.
            EXPECT_FALSE(options.butForgetLessons->isEnabled()) << "no second click while it forgets";
            // With No nothing is started, so there is nothing to wait for; with Yes the spy waits
            // up to ten seconds.
            EXPECT_TRUE(done.wait(10000));
        }
        return shared::TMessageBox::TakeAnswered();
    }
};

TEST_F(LessonsTest, ThePageShowsTheLessonsTheWordsTheStoreAndHowFarFromTrustedItIs) {
    const std::optional<TLessons> lessons = shared::EngineLessons();
    ASSERT_TRUE(lessons);
    TfrmOptions options(F.Server());
    options.LoadSettings();
    EXPECT_EQ(options.labJunkLessons->text(), "3");
    EXPECT_EQ(options.labGoodLessons->text(), "5");
    EXPECT_GT(lessons->Tokens, 0);
    EXPECT_EQ(options.labTokens->text(), QString::number(lessons->Tokens));
    // In human units, as the file manager shows sizes.
    EXPECT_TRUE(options.labStoreSize->text().contains(QRegularExpression("^[0-9.]+ (bytes|kB|MB)$")))
        << options.labStoreSize->text().toStdString();
    // While either count is below its threshold, the text names both thresholds taken from the
    // engine.
    EXPECT_EQ(options.labLessonsState->text(),
              QString("Still learning: it calls nothing junk until it has %1 junk and %2 good lessons.")
                  .arg(lessons->JunkToTrust)
                  .arg(lessons->GoodToTrust));
    EXPECT_TRUE(options.butForgetLessons->isEnabled());
    EXPECT_EQ(options.butForgetLessons->text(), "Forget what was learned");

    // Enough of both kinds: trusted.
    for (int i = 3; i < lessons->JunkToTrust; ++i)
        ASSERT_TRUE(shared::EngineLearnMessage(Mail("seller", i, "cheap pills casino bonus winner"), true));
    for (int i = 5; i < lessons->GoodToTrust; ++i)
        ASSERT_TRUE(shared::EngineLearnMessage(Mail("colleague", i, "meeting agenda budget report"), false));
    // ShowLessons refreshes the figures from the engine without reloading the dialog.
    options.ShowLessons();
    EXPECT_EQ(options.labJunkLessons->text(), QString::number(lessons->JunkToTrust));
    EXPECT_EQ(options.labLessonsState->text(), "Trusted: it calls junk what it scores as junk.");
}

TEST_F(LessonsTest, ForgetAsksFirstAndNoKeepsEverything) {
    // The block rule is there to prove that forgetting lessons leaves the rules alone.
    shared::EngineBlock(false, "spam@junk.example", "junk.example", "", 1);
    TfrmOptions options(F.Server());
    options.LoadSettings();
    const QList<shared::TMessageBox::TShown> shown = Forget(options, QMessageBox::No);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].Icon, QMessageBox::Question);
    EXPECT_EQ(shown[0].Title, "Confirm");
    // It says what is lost and what stays.
    EXPECT_TRUE(shown[0].Text.contains("3 junk and 5 good lessons are lost")) << shown[0].Text.toStdString();
    EXPECT_TRUE(shown[0].Text.contains("block and unblock rules and your whitelist stay"));
    // Draining the rule queue and processing events lets any queued work run, so a No that still
    // started a forget would show up in the checks below.
    shared::RuleQueue().Drain();
    QCoreApplication::processEvents();
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{3, 5}));
    EXPECT_EQ(options.labJunkLessons->text(), "3");
    EXPECT_EQ(shared::BlockListItems().size(), 1u);
}

TEST_F(LessonsTest, YesEmptiesTheStoreButKeepsTheRulesAndTheFiguresShowIt) {
    shared::EngineBlock(false, "spam@junk.example", "junk.example", "", 1);
    TfrmOptions options(F.Server());
    options.LoadSettings();
    const QList<shared::TMessageBox::TShown> shown = Forget(options, QMessageBox::Yes);
    ASSERT_EQ(shown.size(), 1) << "no error box";
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{0, 0}));
    EXPECT_EQ(options.labJunkLessons->text(), "0");
    EXPECT_EQ(options.labGoodLessons->text(), "0");
    EXPECT_EQ(options.labTokens->text(), "0");
    EXPECT_TRUE(options.butForgetLessons->isEnabled());
    EXPECT_EQ(shared::BlockListItems().size(), 1u);
    // A lesson after forgetting counts from nothing.
    ASSERT_TRUE(shared::EngineLearnMessage(Mail("seller", 9, "cheap pills"), true));
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{1, 0}));
}

TEST_F(LessonsTest, AStoreThatCannotBeChangedForgetsNothingAndSaysSo) {
    TfrmOptions options(F.Server());
    options.LoadSettings();
    QList<shared::TMessageBox::TShown> shown;
    {
        // Another program holds the engine's store for writing for as long as the engine waits.
        platform::TDatabase holder(TSettingsSection::ForReading(platform::kSectionMain).ReadText("DataDirectory", ""));
        // An exclusive transaction on the engine's store makes the engine's write fail once it
        // stops waiting; the rollback after Forget releases the store.
        holder.Execute("BEGIN EXCLUSIVE");
        shown = Forget(options, QMessageBox::Yes, true);
        holder.Execute("ROLLBACK");
    }
    // Two boxes are shown: the question answered Yes, then the error box answered Ok.
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[1].Icon, QMessageBox::Critical);
    EXPECT_TRUE(shown[1].Text.startsWith("Nothing was forgotten")) << shown[1].Text.toStdString();
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{3, 5}));
    EXPECT_EQ(options.labJunkLessons->text(), "3");
    EXPECT_TRUE(options.butForgetLessons->isEnabled());
}

TEST_F(LessonsTest, WithoutAClassifierThePageSaysSoAndOffersNoForget) {
    // With the engine unbound, each figure shows "-", and the button stays disabled because there
    // is nothing to forget.
    shared::UnbindEngine();
    TfrmOptions options(F.Server());
    options.LoadSettings();
    for (QLabel* figure : {options.labJunkLessons, options.labGoodLessons, options.labTokens, options.labStoreSize})
        EXPECT_EQ(figure->text(), "-");
    EXPECT_TRUE(options.labLessonsState->text().startsWith("What the classifier has learned cannot be read now"));
    EXPECT_FALSE(options.butForgetLessons->isEnabled());
}

}  // namespace
