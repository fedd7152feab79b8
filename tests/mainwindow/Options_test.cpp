#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <filesystem>

#include "WindowFixture.h"
#include "mainwindow/FormOptions.h"
#include "mainwindow/MainScreen.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "proxy/gui/FormPop3AccountSettings.h"
#include "shared/MessageBox.h"

namespace {

using mainwindow::TfrmOptions;
using platform::TSettingsSection;

class OptionsTest : public ::testing::Test {
protected:
    void TearDown() override { shared::TModalDialogs::ClearHandlers(); }
    static TSettingsSection Pop3() { return TSettingsSection::ForWriting(platform::kSectionPop3); }
    static std::string Read(const char* name) {
        return TSettingsSection::ForReading(platform::kSectionPop3).ReadText(name).value_or("<missing>");
    }
    // Loads the settings into a dialog and confirms it, after `change` has set its controls.
    void Confirm(const std::function<void(TfrmOptions&)>& change = {}) {
        TfrmOptions options(F.Server());
        options.LoadSettings();
        if (change) change(options);
        options.SaveSettings();
    }

    windowtest::TWindowFixture F;
};

TEST_F(OptionsTest, TheDialogHasThreePagesOfWhichTheSecondIsHidden) {
    TfrmOptions options(F.Server());
    EXPECT_EQ(options.windowTitle(), "Settings");
    EXPECT_GE(options.width(), 472);
    EXPECT_GE(options.height(), 298);
    ASSERT_EQ(options.PageControl1->count(), 3);
    EXPECT_EQ(options.PageControl1->tabText(0), "General");
    EXPECT_EQ(options.PageControl1->tabText(2), "Spam Handling");
    EXPECT_FALSE(options.PageControl1->isTabVisible(1));
    EXPECT_EQ(options.PageControl1->currentIndex(), 0);
    EXPECT_EQ(options.edtLoginPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(options.edtSpamPassword->echoMode(), QLineEdit::Password);
}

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
        EXPECT_EQ(Read("DefaultUnBlock"), "5");
        EXPECT_EQ(F.Server().Settings.FilterActive, c.Stored);
    }
}

TEST_F(OptionsTest, TheSpamActionDecidesActiveAndActiveFalseShowsDoNothing) {
    Confirm([](TfrmOptions& o) { o.rbSpamReceiveIgnore->setChecked(true); });
    EXPECT_EQ(Read("HandleSpam"), "0");
    EXPECT_EQ(Read("Active"), "0");
    Confirm([](TfrmOptions& o) {
        EXPECT_TRUE(o.rbSpamReceiveIgnore->isChecked());
        o.rbSpamReceiveMark->setChecked(true);
        o.edtSubjectPrefix->setText("");
    });
    EXPECT_EQ(Read("HandleSpam"), "1");
    EXPECT_EQ(Read("Active"), "1");
    EXPECT_EQ(Read("SubjectPrefix"), "");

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
    EXPECT_EQ(Read("Active"), "0");
    EXPECT_EQ(F.Server().Settings.IconState, -1);
}

TEST_F(OptionsTest, TheLoginPasswordIsStoredAsAHashAndAClearTextIsConvertedAtTheNextOk) {
    // Ticked with an empty box and nothing stored: the next opening takes an empty entry.
    Confirm([](TfrmOptions& o) { o.cbUsePassword->setChecked(true); });
    EXPECT_EQ(Read("ForceLogin"), "1");
    EXPECT_EQ(TSettingsSection::ForReading(platform::kSectionPop3).ReadText("LoginPassword", ""), "");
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
    Confirm([](TfrmOptions& o) { EXPECT_EQ(o.edtLoginPassword->text(), ""); });
    std::string stored = Read("LoginPassword");
    EXPECT_TRUE(platform::VerifyPassword(stored, "old-clear")) << stored;
    Confirm();
    EXPECT_EQ(Read("LoginPassword"), stored) << "a hash stays as it is";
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
    Confirm([](TfrmOptions& o) {
        EXPECT_EQ(o.edtSpamUserName->text(), "junkbox");
        EXPECT_EQ(o.edtSpamPassword->text(), "");
        o.edtSpamUserName->setText("renamed");
    });
    std::string kept;
    F.Server().GetSpamBoxLogin(1, name, kept);
    EXPECT_EQ(name, "renamed");
    EXPECT_EQ(kept, password);
}

TEST_F(OptionsTest, TheLibrarysCopiesFollowWhatTheDialogReadAndStored) {
    Pop3().WriteBool("IconReset", false);
    Pop3().WriteText("SubjectPrefix", "[junk]");
    TSettingsSection::ForWriting(platform::kSectionMain).WriteBool("AutoSendError", true);
    TfrmOptions options(F.Server());
    options.LoadSettings();
    const proxy::TProxySettings& s = F.Server().Settings;
    EXPECT_FALSE(s.IconReset);
    EXPECT_EQ(s.SubjectPrefix, "[junk]");
    EXPECT_TRUE(s.AutoSendError);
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

TEST_F(OptionsTest, TheListServiceAddressIsStoredInMainEndingInASlashAndEmptyMeansNone) {
    auto stored = [] {
        return TSettingsSection::ForReading(platform::kSectionMain)
            .ReadText("ListServiceBaseUrl")
            .value_or("<missing>");
    };
    {
        TfrmOptions options(F.Server());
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
        TfrmOptions options(F.Server());
        options.LoadSettings();
        EXPECT_EQ(options.edtListServiceBaseUrl->text().toStdString(), c.Stored);
    }
}

TEST_F(OptionsTest, NoTypedPasswordIsReadableInTheDatabaseOrTheSettings) {
    const char* const typed[] = {"pop3-Pw-4711", "local-Pw-4712", "login-Pw-4713", "spam-Pw-4714"};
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
    account.butOKClick();
    ASSERT_EQ(account.result(), QDialog::Accepted);
    Confirm([&typed](TfrmOptions& o) {
        o.cbUsePassword->setChecked(true);
        o.edtLoginPassword->setText(typed[2]);
        o.edtSpamUserName->setText("junkbox");
        o.edtSpamPassword->setText(typed[3]);
    });
    F.Server().StopProxy();

    std::vector<std::string> files = {F.User().UserRegFile()};
    for (const auto& entry : std::filesystem::directory_iterator(platform::MailTablesDirectory()))
        if (entry.path().filename().string().starts_with(platform::kMailDatabaseFileName))
            files.push_back(entry.path().string());
    ASSERT_GE(files.size(), 2u);
    for (const std::string& file : files) {
        std::string content = testsupport::ReadFile(file);
        ASSERT_FALSE(content.empty()) << file;
        for (const char* password : typed)
            EXPECT_EQ(content.find(password), std::string::npos) << file << ": " << password;
    }
}

}  // namespace
