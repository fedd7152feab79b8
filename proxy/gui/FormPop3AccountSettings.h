#pragma once
// TFrmPop3AccountSettings, the dialog that edits one account (one accounts row): its kind, the real server and
// its login (a password, or an OAuth 2.0 sign-in at the provider), the connection, the check schedule and the
// time-out; for a POP3 account the local login that the user's mail program uses with the local POP3 server, for
// an IMAP account (filtered in place) the folders it watches, its junk folder and how many days of the mail
// already there are judged (target varnok_proxy_gui, Qt Widgets). Made for one Add or Properties and released
// after it. Main thread only.

#include <QDialog>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/AccountStore.h"
#include "proxy/ImapStore.h"
#include "proxy/OAuthAccounts.h"
#include "proxy/Pop3ServerModule.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTimeEdit;

namespace proxy {

class TOAuthSignIn;

// The time-out label: whole minutes, then remaining seconds ("1 minute, 30 seconds.", "45 seconds.").
std::string TimeOutText(int seconds);

class TFrmPop3AccountSettings : public QDialog {
    Q_OBJECT
public:
    // Asks for the connections the system knows (FormCreate). The dial-up list fills when the answer comes:
    // nmcli may take its time, and the dialog does not wait for it.
    explicit TFrmPop3AccountSettings(TdmPop3Server& server, QWidget* parent = nullptr);
    // Cancels a sign-in still waiting for the browser.
    ~TFrmPop3AccountSettings() override;

    // The sign-in methods of cbSignInMethod, by index.
    enum TSignInMethod { simPassword = 0, simOAuth = 1 };
    // The account kinds of cbAccountKind, by index.
    enum TAccountKind { akPop3 = 0, akImap = 1 };
    // How long a sign-in waits for the browser to come back.
    static constexpr std::chrono::minutes kSignInLimit{5};
    // Opens the authorization page of a sign-in: the desktop's browser, or what a test puts in its place.
    static std::function<void(const QString& url)> OpenBrowser;

    // The values of a new account of `UserId`, shown.
    void SetDefaults(int32_t UserId);
    // The values of an existing account (`account` as the account list holds it: its POP3 and dial-up
    // passwords readable, its local password in the stored form), with its kind and IMAP settings, shown.
    void SetAccount(int32_t UserId, const AccountRecord& account);
    // The held values into the controls.
    void ShowAccount();
    // The controls into the held values: texts cut to their capacities, a port that is not a number 110. Before
    // the dial-up list has come, the account keeps the connection it had.
    void ReadControls();
    // Whether the dial-up list has come.
    bool ConnectionsListed() const { return FConnectionsListed; }
    // The message that lists the required values that are empty; empty when the account is complete.
    std::string ValidateAccount() const;
    // Inserts (a new account, whose ID the held values take) or updates the row. REQUIRES: DatabaseLock not held.
    // Throws on a database error.
    void SaveAccount();
    // The account as the held values would store it (AccountStore.h).
    TAccountChange Change() const;
    // The values held.
    const AccountRecord& Account() const { return FAccount; }
    // The OAuth 2.0 sign-in held (its settings, the refresh token got or kept, who is signed in).
    const TOAuthAccount& OAuthAccount() const { return FOAuth; }
    // True while a sign-in waits for the browser or the provider.
    bool SigningIn() const { return FSignIn != nullptr; }

    QTabWidget* PageControl1;
    QLineEdit* edtDescription;
    QCheckBox* cbActive;
    QLineEdit* edtRealName;
    QLineEdit* edtEmailAddress;
    QComboBox* cbAccountKind;
    QLineEdit* edtPop3ServerName;
    QLineEdit* edtPop3UserName;
    QLineEdit* edtPop3Password;
    QComboBox* cbSignInMethod;
    QLabel* labOAuthSignedIn;
    QPushButton* butOAuthSignIn;
    QPushButton* butOAuthSignOut;
    QWidget* tsOAuth;
    QComboBox* cbOAuthProvider;
    QLineEdit* edtOAuthAuthorizeUrl;
    QLineEdit* edtOAuthTokenUrl;
    QLineEdit* edtOAuthRevokeUrl;
    QLineEdit* edtOAuthClientId;
    QLineEdit* edtOAuthClientSecret;
    QLineEdit* edtOAuthScope;
    QGroupBox* gbIncoming;
    QGroupBox* gbLocalServer;
    QLineEdit* edtLocalUserName;
    QLineEdit* edtLocalPassword;
    QGroupBox* gbImapFolders;
    QLineEdit* edtImapFolders;
    QLineEdit* edtImapJunkFolder;
    QSpinBox* seImapJudgeDays;
    QGroupBox* rgConnectionType;
    QRadioButton* rbDirectConnection;
    QRadioButton* rbDialUpConnection;
    QCheckBox* cbDialUpActive;
    QComboBox* cbDialUpConnection;
    QRadioButton* schChkMinutes;
    QSlider* tbSchMinutes;
    QLabel* labSchMinutes;
    QRadioButton* schChkHours;
    QSlider* tbSchHours;
    QLabel* LabSchHours;
    QRadioButton* schChkDaily;
    QTimeEdit* dtSchDaily;
    QRadioButton* schChkManual;
    QCheckBox* cbxSchOnStartUp;
    QCheckBox* cbxSchOnConnection;
    QLineEdit* edtPop3Port;
    QSlider* tbServerTimeOut;
    QLabel* labTimeOut;
    QPushButton* butOK;
    QPushButton* butCancel;
    QPushButton* butHelp;

public slots:
    void butOKClick();
    void cbDialUpActiveClick();
    void tbSchMinutesChange();
    void tbSchHoursChange();
    void tbServerTimeOutChange();
    void cbSignInMethodChange();
    // Shows the controls of the chosen kind; `movePort` takes the port to the other kind's well-known one.
    void cbAccountKindChange(bool movePort = true);
    void cbOAuthProviderChange();
    void butOAuthSignInClick();
    void butOAuthSignOutClick();

private:
    // Fills the dial-up list with `names` and chooses the account's connection in it.
    void ShowConnections(const std::vector<std::string>& names);
    QWidget* CreateGeneralPage();
    QWidget* CreateServerPage();
    QWidget* CreateConnectionPage();
    QWidget* CreateCheckPage();
    QWidget* CreateAdvancedPage();
    QWidget* CreateOAuthPage();
    // The OAuth 2.0 controls into FOAuth.Settings, and FOAuth into the controls.
    void ReadOAuthControls();
    void ShowOAuth();
    // `imap` into the controls, the kind among them (nothing: a POP3 account).
    void ShowImap(const std::optional<TImapAccount>& imap);
    // The outcome of a sign-in, back on the dialog's thread.
    void SignInDone(const TOAuthTokens& tokens, std::exception_ptr failure);

    TdmPop3Server& FServer;
    int32_t FUserId = 0;
    bool FIsNew = true;
    AccountRecord FAccount;
    // The IMAP settings as the controls hold them (also while POP3 is chosen).
    TImapAccount FImap;
    // The local password typed for this account; empty keeps the stored one of an existing account.
    std::string FTypedLocalPassword;
    // The dial-up connection of the account as shown, and whether the list to choose it in has come.
    QString FChosenConnection;
    bool FConnectionsListed = false;
    // The account's OAuth 2.0 sign-in as shown; FRefreshTokenChanged when this dialog signed in or out, so that
    // saving stores the refresh token (otherwise the stored one, which a fetch run may have rotated, stays).
    TOAuthAccount FOAuth;
    bool FRefreshTokenChanged = false;
    // The refresh token that signing out gave up: the provider is asked to revoke it once the account is saved.
    std::string FRevokeOnSave;
    // The sign-in in progress, shared with the work that waits for it.
    std::shared_ptr<TOAuthSignIn> FSignIn;
};

}  // namespace proxy
