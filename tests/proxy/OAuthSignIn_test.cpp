// The account dialog's OAuth 2.0 sign-in, under Xvfb where it starts (offscreen otherwise), against the
// authorization server of oauth_server.py: the test follows the authorization page in the browser's place.
// Pictures of the sign-in go to <build>/screenshots/.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <future>

#include "../mainwindow/WindowFixture.h"
#include "../tray/ScreenshotMain.h"
#include "OAuthTestSupport.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "proxy/OAuthAccounts.h"
#include "proxy/gui/FormPop3AccountSettings.h"
#include "shared/MessageBox.h"

namespace {

using namespace std::chrono_literals;
using oauthtest::TAuthorizationServer;
using proxy::TFrmPop3AccountSettings;
using shared::TMessageBox;

// Runs the event loop until `condition` holds, for 30 s at most.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1500 && !condition(); ++i) QTest::qWait(20);
    return condition();
}

class OAuthDialogTest : public ::testing::Test {
protected:
    OAuthDialogTest() {
        // The test is the browser: it follows the authorization page to the dialog's loopback listener.
        TFrmPop3AccountSettings::OpenBrowser = [this](const QString& url) {
            FOpened = url;
            FBrowser = std::async(std::launch::async, [url] { return oauthtest::FollowAsBrowser(url.toStdString()); });
        };
    }
    ~OAuthDialogTest() override {
        TFrmPop3AccountSettings::OpenBrowser = FDesktopBrowser;
        TMessageBox::TakeAnswered();
    }
    // A complete account that signs in at the test's provider with `clientId`.
    void FillAccount(TFrmPop3AccountSettings& d, const std::string& clientId = TAuthorizationServer::kClientId) {
        d.SetDefaults(1);
        d.edtDescription->setText("Provider mail");
        d.edtRealName->setText("Jo Doe");
        d.edtEmailAddress->setText("jo@provider.example");
        d.edtPop3ServerName->setText("pop.provider.example");
        d.edtLocalUserName->setText("jo-local");
        d.edtLocalPassword->setText("local-secret");
        d.cbSignInMethod->setCurrentIndex(TFrmPop3AccountSettings::simOAuth);
        const proxy::TOAuthSettings settings = FServer.Settings(clientId);
        d.cbOAuthProvider->setCurrentIndex(d.cbOAuthProvider->findData(QString(proxy::kCustomProvider)));
        d.edtOAuthAuthorizeUrl->setText(QString::fromStdString(settings.AuthorizeUrl));
        d.edtOAuthTokenUrl->setText(QString::fromStdString(settings.TokenUrl));
        d.edtOAuthRevokeUrl->setText(QString::fromStdString(settings.RevokeUrl));
        d.edtOAuthClientId->setText(QString::fromStdString(settings.ClientId));
        d.edtOAuthScope->setText(QString::fromStdString(settings.Scope));
    }
    // Clicks "Sign in…" and waits until the sign-in has ended.
    void SignIn(TFrmPop3AccountSettings& d) {
        d.butOAuthSignIn->click();
        EXPECT_TRUE(d.SigningIn());
        EXPECT_FALSE(d.butOAuthSignIn->isEnabled());
        EXPECT_TRUE(d.labOAuthSignedIn->text().startsWith("Waiting for the browser"));
        ASSERT_TRUE(WaitFor([&] { return !d.SigningIn(); }));
        ASSERT_TRUE(FBrowser.valid());
        FBrowser.get();
    }
    std::optional<proxy::TOAuthAccount> Stored(int32_t id) {
        std::scoped_lock lock(F.Server().DatabaseLock);
        return proxy::ReadOAuthAccount(F.Server().Database(), id);
    }
    std::string StoredColumn(const std::string& sql, int32_t id) {
        std::scoped_lock lock(F.Server().DatabaseLock);
        SQLite::Statement query = F.Server().Database().Prepare(sql);
        query.bind(":ID", id);
        return query.executeStep() ? query.getColumn(0).getString() : "<no row>";
    }

    windowtest::TWindowFixture F;
    TAuthorizationServer FServer;
    std::function<void(const QString&)> FDesktopBrowser = TFrmPop3AccountSettings::OpenBrowser;
    QString FOpened;
    std::future<long> FBrowser;
};

TEST_F(OAuthDialogTest, SignInThroughTheBrowserThenSignOut) {
    TFrmPop3AccountSettings d(F.Server());
    FillAccount(d);
    d.PageControl1->setCurrentIndex(1);
    // Signing in takes the password's place, and the provider has a page of its own.
    EXPECT_FALSE(d.edtPop3Password->isVisibleTo(&d));
    EXPECT_TRUE(d.butOAuthSignIn->isVisibleTo(&d));
    EXPECT_TRUE(d.PageControl1->isTabVisible(d.PageControl1->indexOf(d.tsOAuth)));
    EXPECT_EQ(d.labOAuthSignedIn->text(), "Not signed in");
    EXPECT_FALSE(d.butOAuthSignOut->isEnabled());

    SignIn(d);
    EXPECT_TRUE(FOpened.startsWith(QString::fromStdString(FServer.Settings().AuthorizeUrl) + "?response_type=code"));
    EXPECT_TRUE(TMessageBox::TakeAnswered().isEmpty());
    EXPECT_EQ(d.labOAuthSignedIn->text(), QString("Signed in as ") + TAuthorizationServer::kEmail);
    EXPECT_TRUE(d.butOAuthSignOut->isEnabled());
    EXPECT_EQ(d.edtPop3UserName->text(), TAuthorizationServer::kEmail) << "the empty user name is the account's";
    d.PageControl1->setCurrentIndex(1);
    traytest::SaveScreenshot(d, "account-oauth-signed-in.png");
    d.PageControl1->setCurrentIndex(d.PageControl1->indexOf(d.tsOAuth));
    traytest::SaveScreenshot(d, "account-oauth-provider.png");

    TMessageBox::SetNextAnswer(QMessageBox::Ok);
    d.butOKClick();
    ASSERT_EQ(d.result(), QDialog::Accepted) << TMessageBox::TakeAnswered().value(0).Text.toStdString();
    const int32_t id = std::stoi(StoredColumn("select max(ID) from accounts where UserID=:ID", 1));
    std::optional<proxy::TOAuthAccount> stored = Stored(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->SignedInAs, TAuthorizationServer::kEmail);
    EXPECT_EQ(stored->Settings.TokenUrl, FServer.Settings().TokenUrl);
    const std::string refreshToken = stored->RefreshToken;
    EXPECT_TRUE(refreshToken.starts_with("rt-"));
    EXPECT_TRUE(StoredColumn("select RefreshToken from oauthaccounts where AccountID=:ID", id).starts_with("sbox:"));
    EXPECT_EQ(StoredColumn("select Pop3Password from accounts where ID=:ID", id), "");

    // Opened again, the account shows who is signed in; signing out forgets the token here and at the provider.
    proxy::AccountRecord record;
    record.ID = id;
    TFrmPop3AccountSettings again(F.Server());
    again.SetAccount(1, record);
    EXPECT_EQ(again.cbSignInMethod->currentIndex(), TFrmPop3AccountSettings::simOAuth);
    EXPECT_EQ(again.labOAuthSignedIn->text(), QString("Signed in as ") + TAuthorizationServer::kEmail);
    again.edtPop3ServerName->setText("pop.provider.example");
    again.edtPop3UserName->setText("jo");
    again.edtLocalUserName->setText("jo-local");
    again.edtLocalPassword->setText("local-secret");
    again.edtDescription->setText("Provider mail");
    again.edtRealName->setText("Jo Doe");
    again.edtEmailAddress->setText("jo@provider.example");
    again.butOAuthSignOut->click();
    EXPECT_EQ(again.labOAuthSignedIn->text(), "Not signed in");
    TMessageBox::SetNextAnswer(QMessageBox::Ok);
    again.butOKClick();
    ASSERT_EQ(again.result(), QDialog::Accepted) << TMessageBox::TakeAnswered().value(0).Text.toStdString();
    EXPECT_EQ(Stored(id)->RefreshToken, "");
    EXPECT_EQ(Stored(id)->SignedInAs, "");
    const bool revoked = WaitFor([&] {
        try {
            proxy::RefreshAccessToken(FServer.Settings(), refreshToken);
            return false;
        } catch (const proxy::TOAuthError& error) {
            return error.Kind() == proxy::TOAuthFailure::InvalidGrant;
        }
    });
    EXPECT_TRUE(revoked) << "the provider was asked to revoke the token";
}

TEST_F(OAuthDialogTest, AFailedSignInIsShownAsAMessage) {
    struct TCase {
        const char* Label;
        std::string ClientId;
        bool Consent;
        const char* Text;
        const char* Screenshot;
    } cases[] = {
        {"consent refused", TAuthorizationServer::kClientId, false, "The sign-in was denied",
         "account-oauth-denied.png"},
        {"a client id the provider does not know", "not-registered", true, "does not accept this client id",
         "account-oauth-wrong-client.png"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        FServer.Set("consent", c.Consent ? "1" : "0");
        TFrmPop3AccountSettings d(F.Server());
        FillAccount(d, c.ClientId);
        d.PageControl1->setCurrentIndex(1);
        TMessageBox::SetNextAnswer(QMessageBox::Ok);
        SignIn(d);
        QList<TMessageBox::TShown> shown = TMessageBox::TakeAnswered();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].Icon, QMessageBox::Critical);
        EXPECT_EQ(shown[0].Title, "Sign in");
        EXPECT_TRUE(shown[0].Text.contains(c.Text)) << shown[0].Text.toStdString();
        EXPECT_EQ(d.labOAuthSignedIn->text(), "Not signed in");
        EXPECT_TRUE(d.butOAuthSignIn->isEnabled());
        // The picture shows the box as a person would see it over the dialog.
        d.show();
        QMessageBox box(shown[0].Icon, shown[0].Title, shown[0].Text, QMessageBox::Ok, &d);
        traytest::SaveScreenshot(box, c.Screenshot);
    }
}

TEST_F(OAuthDialogTest, AProviderPresetFillsInItsServerAndTheClientIdOfTheSettings) {
    platform::TSettingsSection::ForWriting(proxy::kOAuthSection).WriteText("MicrosoftClientId", "admin-client-id");
    TFrmPop3AccountSettings d(F.Server());
    d.SetDefaults(1);
    d.cbSignInMethod->setCurrentIndex(TFrmPop3AccountSettings::simOAuth);
    const int microsoft = d.cbOAuthProvider->findData(QString("microsoft"));
    ASSERT_GE(microsoft, 0);
    d.cbOAuthProvider->setCurrentIndex(microsoft);
    emit d.cbOAuthProvider->activated(microsoft);
    EXPECT_EQ(d.edtOAuthAuthorizeUrl->text(), "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    EXPECT_EQ(d.edtOAuthTokenUrl->text(), "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_EQ(d.edtOAuthRevokeUrl->text(), "") << "Microsoft has no revocation endpoint";
    EXPECT_TRUE(d.edtOAuthScope->text().contains("POP.AccessAsUser.All"));
    EXPECT_EQ(d.edtOAuthClientId->text(), "admin-client-id");
    EXPECT_EQ(d.edtPop3ServerName->text(), "outlook.office365.com");
    EXPECT_EQ(d.edtPop3Port->text(), "995");
    // A long address shows where it begins, with the provider's name.
    EXPECT_EQ(d.edtOAuthAuthorizeUrl->cursorPosition(), 0);

    // Without a client id (and then without the token address too) the dialog names what is missing, shows
    // the page to fill it in, and opens no browser.
    struct TCase {
        std::function<void()> Clear;
        QString Text;
        QLineEdit* Focus;
    } cases[] = {
        {[&] { d.edtOAuthClientId->clear(); }, "Enter the client id on the OAuth 2.0 page first.", d.edtOAuthClientId},
        {[&] { d.edtOAuthTokenUrl->clear(); }, "Enter the token address and the client id on the OAuth 2.0 page first.",
         d.edtOAuthTokenUrl},
        {[&] { d.edtOAuthAuthorizeUrl->clear(); },
         "Enter the authorization address, the token address and the client id on the OAuth 2.0 page first.",
         d.edtOAuthAuthorizeUrl},
    };
    d.show();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text.toStdString());
        c.Clear();
        d.PageControl1->setCurrentIndex(1);
        TMessageBox::SetNextAnswer(QMessageBox::Ok);
        d.butOAuthSignIn->click();
        EXPECT_FALSE(d.SigningIn());
        EXPECT_TRUE(FOpened.isEmpty());
        const QList<TMessageBox::TShown> shown = TMessageBox::TakeAnswered();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].Text, c.Text);
        EXPECT_EQ(d.PageControl1->currentWidget(), d.tsOAuth);
        EXPECT_EQ(d.focusWidget(), c.Focus);
    }
}

TEST_F(OAuthDialogTest, EveryTabShowsItsWholeNameAtTheDialogsSize) {
    TFrmPop3AccountSettings d(F.Server());
    FillAccount(d);
    d.edtOAuthAuthorizeUrl->setText(
        "https://login.provider-with-a-long-name.example/tenant/common/oauth2/v2.0/authorize");
    emit d.edtOAuthAuthorizeUrl->editingFinished();
    d.show();
    QTabBar* tabs = d.PageControl1->tabBar();
    ASSERT_TRUE(d.PageControl1->isTabVisible(d.PageControl1->indexOf(d.tsOAuth)));
    for (int tab = 0; tab < tabs->count(); ++tab)
        EXPECT_TRUE(d.PageControl1->rect().contains(tabs->tabRect(tab).translated(tabs->pos())))
            << tabs->tabText(tab).toStdString();
    EXPECT_LE(tabs->sizeHint().width(), d.PageControl1->width());
    d.PageControl1->setCurrentWidget(d.tsOAuth);
    traytest::SaveScreenshot(d, "account-oauth-tabs.png");
}

}  // namespace
