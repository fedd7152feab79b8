/*
 * Edits one mail account in a dialog of six tab pages. The pages are built in the constructor and
 * filled by SetDefaults or SetAccount, which must come before the dialog is shown: they copy the
 * record into FAccount, FImap and FOAuth and then call ShowAccount, ShowImap and ShowOAuth. On OK,
 * ReadControls copies the controls back into those members. Change packs them into one
 * TAccountChange, which is validated and then saved under the server's DatabaseLock. The dial-up
 * list and the OAuth sign-in run on background queues and report to callbacks bound to the dialog,
 * so the dialog stays usable while they wait.
 */
#include "proxy/gui/FormPop3AccountSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <memory>
#include <tuple>

#include "imap/ImapClient.h"
#include "platform/Dialer.h"
#include "proxy/OAuth.h"
#include "proxy/Pop3Client.h"
#include "proxy/ProxyState.h"
#include "shared/BackgroundQueue.h"
#include "shared/Help.h"
#include "shared/MessageBox.h"

namespace proxy {

namespace {

// What the password box says when the stored password was encrypted with a key that is lost or changed.
constexpr const char* kPasswordLostNote = "The saved password can no longer be read: enter it again";

constexpr const char* kCaption = "Account Settings";
// The smallest fixed size; the constructor grows it when this desktop's fonts need more for either
// account kind.
constexpr QSize kClientSize(475, 280);

// The track bars' tick marks (their ranges are the accounts' own, AccountStore.h).
constexpr int kMinutesTicks = 5;
constexpr int kHoursTicks = 3;
constexpr int kTimeOutTicks = 15;
// ChkDailyAt holds a time of day as a fraction of a day: 0.75 × 86400 = 64800 seconds, which is
// 18:00.
constexpr double kSecondsPerDay = 86400.0;

// The sign-in texts of the Server page.
constexpr const char* kSignInCaption = "Sign in";
constexpr const char* kNotSignedIn = "Not signed in";
constexpr const char* kSignedInAs = "Signed in as %1";
constexpr const char* kWaitingForBrowser = "Waiting for the browser: sign in there and allow access";
// What is missing ("the client id", "the token address and the client id") before signing in.
constexpr const char* kOAuthIncomplete = "Enter %1 on the OAuth 2.0 page first.";
// The last entry of the provider list; its item data is kCustomProvider, which FindOAuthPreset
// does not match, so choosing it fills in nothing.
constexpr const char* kCustomProviderCaption = "Other provider (enter by hand)";

// The texts that name the kind of the account.
constexpr const char* kIncomingCaption[] = {"Incoming Mail (Pop3)", "Incoming Mail (IMAP)"};
// Both arrays are indexed by the kind combo's current index, so their order must follow the
// combo's items: POP3 first, IMAP second.
constexpr const char* kPortCaption[] = {"Incoming mail (POP3):", "Incoming mail (IMAP):"};
// Shown as the last row of the port form, which cbAccountKindChange shows only for an IMAP
// account.
constexpr const char* kImapPortNote = "993: secured at once (IMAPS); other ports use STARTTLS where offered.";
constexpr const char* kJunkFolderHint = "The server's Junk folder";

// The well-known ports of the two kinds: changing the kind moves a port of one to the first of the other's. An
// IMAP account is secured from the start (993), and a new account's 110 comes back when POP3 is chosen again.
struct TPortPair {
    uint16_t Pop3;
    uint16_t Imap;
};
// cbAccountKindChange looks up the current port on the side being left and takes the first match.
// Switching to IMAP from kPop3sPort finds the second pair and gives imap::kImapsPort. Switching
// back to POP3 from imap::kImapsPort finds the first pair, so it gives kDefaultAccountPort and not
// kPop3sPort.
constexpr TPortPair kPortPairs[] = {
    {kDefaultAccountPort, imap::kImapsPort},
    {kPop3sPort, imap::kImapsPort},
    {kDefaultAccountPort, imap::kImapPort},
};

// Names a widget and returns it with its own type, so a member can be made, named and stored in
// one expression.
template <class T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// A long address shows its beginning, where the provider's name is, not its end.
void ShowFromStart(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    // Without this the cursor would stay after the last character, and the box would scroll to the
    // address's end.
    edit->setCursorPosition(0);
}

// `masked` hides the typed text; the style below sets the character used when it is hidden.
QLineEdit* Edit(QWidget* parent, const char* name, bool masked = false) {
    auto* edit = Named(new QLineEdit(parent), name);
    if (masked) edit->setEchoMode(QLineEdit::Password);
    // Each character shows as "*".
    edit->setStyleSheet("lineedit-password-character: 42");
    return edit;
}

// A group of labelled edits.
QGroupBox* FormGroup(QWidget* page, const char* caption, std::initializer_list<std::pair<const char*, QWidget*>> rows) {
    auto* group = new QGroupBox(caption, page);
    auto* form = new QFormLayout(group);
    form->setVerticalSpacing(4);
    for (const auto& [label, control] : rows) {
        // The controls were made with the page as parent; each moves into the group before the
        // form adds its row.
        control->setParent(group);
        form->addRow(label, control);
    }
    // The page must already have a layout, which every page made by NewPage has: a QVBoxLayout, as
    // the casts elsewhere in this dialog assume.
    page->layout()->addWidget(group);
    return group;
}

QWidget* NewPage() {
    auto* page = new QWidget;
    // The layout installs itself on the page through its parent argument, so the pointer need not
    // be kept.
    new QVBoxLayout(page);
    return page;
}

// Made without a parent: the layout that the caller puts it into takes it over.
QSlider* TrackBar(const char* name, int min, int max, int ticks) {
    auto* bar = Named(new QSlider(Qt::Horizontal), name);
    bar->setRange(min, max);
    bar->setTickInterval(ticks);
    bar->setTickPosition(QSlider::TicksBelow);
    // A page step is one tick, so Page Up and Page Down move from tick to tick.
    bar->setPageStep(ticks);
    return bar;
}

std::string Cut(const QString& text, std::size_t capacity) {
    // The capacity counts UTF-16 units of the QString, not bytes of the UTF-8 result, so text
    // outside ASCII can come out longer than `capacity` bytes.
    return text.left(static_cast<qsizetype>(capacity)).toStdString();
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The queue of the dial-up lists that the account dialogs ask nmcli for.
shared::TBackgroundQueue& DialerQueue() {
    // Made on first use and shared by every account dialog, so their nmcli requests are queued one
    // behind another.
    static shared::TBackgroundQueue queue;
    return queue;
}

// The queue of the sign-ins (each waits minutes for the browser at most) and of the revocations of signing out.
shared::TBackgroundQueue& SignInQueue() {
    // One queue for both kinds of work: a revocation posted on OK waits until any sign-in ahead of
    // it has ended.
    static shared::TBackgroundQueue queue;
    return queue;
}

}  // namespace

// A replaceable hook that the sign-in calls with the provider's address. StrictMode refuses an
// address that does not parse cleanly, rather than repairing it.
std::function<void(const QString& url)> TFrmPop3AccountSettings::OpenBrowser = [](const QString& url) {
    QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
};

// Seconds as words for the timeout label: 75 gives "1 minute, 15 seconds.", 120 gives "2 minutes."
// and 0 gives only ".".
std::string TimeOutText(int seconds) {
    int minutes = seconds / 60;
    int rest = seconds % 60;
    std::string text;
    if (minutes > 0) text = std::to_string(minutes) + " minute" + (minutes > 1 ? "s" : "");
    if (rest > 0) text += (text.empty() ? "" : ", ") + std::to_string(rest) + " second" + (rest > 1 ? "s" : "");
    return text + ".";
}

TFrmPop3AccountSettings::TFrmPop3AccountSettings(TdmPop3Server& server, QWidget* parent)
    : QDialog(parent), FServer(server) {
    setObjectName("FrmPop3AccountSettings");
    setWindowTitle(kCaption);
    setWindowFlags(shared::kFixedDialogFlags);
    // Later code finds tabs by their page widget (indexOf), not by position, so this order is free
    // to change.
    PageControl1 = Named(new QTabWidget(this), "PageControl1");
    PageControl1->addTab(CreateGeneralPage(), "General");
    PageControl1->addTab(CreateServerPage(), "Server");
    PageControl1->addTab(CreateConnectionPage(), "Connection");
    PageControl1->addTab(CreateCheckPage(), "Check Messages");
    PageControl1->addTab(CreateAdvancedPage(), "Advanced");
    PageControl1->addTab(CreateOAuthPage(), "OAuth 2.0");
    // Every tab shows whole: the dialog is as wide as its six names.
    PageControl1->setUsesScrollButtons(false);
    // Together with the scroll buttons being off, this makes the tab bar's width take part in the
    // size that is measured below.
    PageControl1->tabBar()->setElideMode(Qt::ElideNone);

    butOK = Named(new QPushButton("OK", this), "butOK");
    butOK->setDefault(true);
    butCancel = Named(new QPushButton("Cancel", this), "butCancel");
    butHelp = Named(new QPushButton("Help", this), "butHelp");
    connect(butOK, &QPushButton::clicked, this, &TFrmPop3AccountSettings::butOKClick);
    connect(butCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(butHelp, &QPushButton::clicked, this, [this] { shared::OpenHelp(this, shared::kHelpAccounts); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(butOK);
    buttons->addWidget(butCancel);
    buttons->addWidget(butHelp);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControl1, 1);
    layout->addLayout(buttons);
    // The designed size, or what this desktop's fonts need for either kind when that is more.
    QSize size = kClientSize;
    // Each kind shows different groups and rows, so each is shown once and measured. The loop ends
    // on POP3, which stays shown until ShowImap sets the account's own kind.
    for (int kind : {akImap, akPop3}) {
        cbAccountKind->setCurrentIndex(kind);
        // `false` keeps the port box as it is; it is empty at this point.
        cbAccountKindChange(false);
        size = size.expandedTo(sizeHint());
    }
    // Fixed from here on: later kind changes hide and show groups but never resize the dialog.
    setFixedSize(size);

    // FormCreate: the dial-up connections that the system knows. nmcli answers for NetworkManager, which may be
    // slow or hang: it runs beside the dialog, and the list fills when it has answered.
    cbDialUpConnection->setCurrentIndex(-1);
    // The dialer and the result vector are shared with the queued work, so both stay alive for as
    // long as that work runs. If Connections throws, the vector stays empty; the callback ignores
    // the failure and still lists nothing.
    std::shared_ptr<platform::TDialer> dialer = platform::MakeDialer();
    auto names = std::make_shared<std::vector<std::string>>();
    DialerQueue().Post([dialer, names] { *names = dialer->Connections(); }, this,
                       [this, names](std::exception_ptr) { ShowConnections(*names); });
}

TFrmPop3AccountSettings::~TFrmPop3AccountSettings() {
    // A sign-in still waiting for the browser is asked to end, so its queue does not go on waiting
    // after the dialog is gone.
    if (FSignIn) FSignIn->Cancel();
}

void TFrmPop3AccountSettings::ShowConnections(const std::vector<std::string>& names) {
    for (const std::string& name : names) cbDialUpConnection->addItem(Text(name));
    FConnectionsListed = true;
    // ShowAccount may have run before the list arrived; the name it remembered is chosen now, and
    // -1 (no selection) is set when the system has no such connection. From here on ReadControls
    // takes the combo's choice instead of the remembered name.
    cbDialUpConnection->setCurrentIndex(cbDialUpConnection->findText(FChosenConnection, Qt::MatchExactly));
}

QWidget* TFrmPop3AccountSettings::CreateGeneralPage() {
    QWidget* page = NewPage();
    page->setObjectName("tsGeneral");
    edtDescription = Edit(page, "edtDescription");
    cbActive = Named(new QCheckBox("Active"), "cbActive");
    QGroupBox* general = FormGroup(page, "General Information", {{"Description: ", edtDescription}});
    // A row with an empty label puts the check box under the description edit.
    static_cast<QFormLayout*>(general->layout())->addRow("", cbActive);
    cbActive->setParent(general);
    edtRealName = Edit(page, "edtRealName");
    edtEmailAddress = Edit(page, "edtEmailAddress");
    FormGroup(page, "User Information", {{"Real name", edtRealName}, {"E-mail Address", edtEmailAddress}});
    static_cast<QVBoxLayout*>(page->layout())->addStretch();
    return page;
}

QWidget* TFrmPop3AccountSettings::CreateServerPage() {
    QWidget* page = NewPage();
    page->setObjectName("tsServer");
    edtPop3ServerName = Edit(page, "edtPop3ServerName");
    edtPop3UserName = Edit(page, "edtPop3UserName");
    edtPop3Password = Edit(page, "edtPop3Password", true);
    cbAccountKind = Named(new QComboBox(page), "cbAccountKind");
    cbAccountKind->addItems({"POP3", "IMAP: filtered where the mail lives"});
    // `activated` fires only on the user's choice, so showing an account (ShowImap) calls
    // cbAccountKindChange itself, with the port left alone.
    connect(cbAccountKind, &QComboBox::activated, this, [this] { cbAccountKindChange(); });
    cbSignInMethod = Named(new QComboBox(page), "cbSignInMethod");
    cbSignInMethod->addItems({"Password", "OAuth 2.0 (sign in at the provider)"});
    // Who is signed in, with the buttons that sign in and out.
    auto* signIn = new QWidget(page);
    labOAuthSignedIn = Named(new QLabel(signIn), "labOAuthSignedIn");
    labOAuthSignedIn->setWordWrap(true);
    butOAuthSignIn = Named(new QPushButton("Sign in\u2026", signIn), "butOAuthSignIn");
    butOAuthSignOut = Named(new QPushButton("Sign out", signIn), "butOAuthSignOut");
    auto* signInLayout = new QHBoxLayout(signIn);
    signInLayout->setContentsMargins(0, 0, 0, 0);
    signInLayout->addWidget(labOAuthSignedIn, 1);
    signInLayout->addWidget(butOAuthSignIn);
    signInLayout->addWidget(butOAuthSignOut);
    // `currentIndexChanged` also fires when code sets the index, so SetAccount's choice of sign-in
    // method updates the rows at once.
    connect(cbSignInMethod, &QComboBox::currentIndexChanged, this, &TFrmPop3AccountSettings::cbSignInMethodChange);
    connect(butOAuthSignIn, &QPushButton::clicked, this, &TFrmPop3AccountSettings::butOAuthSignInClick);
    connect(butOAuthSignOut, &QPushButton::clicked, this, &TFrmPop3AccountSettings::butOAuthSignOutClick);
    // The group keeps the POP3 caption until cbAccountKindChange sets the caption of the shown
    // kind.
    gbIncoming = FormGroup(page, kIncomingCaption[akPop3],
                           {{"Kind", cbAccountKind},
                            {"Server Name", edtPop3ServerName},
                            {"User Name", edtPop3UserName},
                            {"Sign-in", cbSignInMethod},
                            {"Password", edtPop3Password},
                            {"Account", signIn}});
    edtLocalUserName = Edit(page, "edtLocalUserName");
    edtLocalPassword = Edit(page, "edtLocalPassword", true);
    gbLocalServer =
        FormGroup(page, "Local Mail Server (Pop3)", {{"User Name", edtLocalUserName}, {"Password", edtLocalPassword}});
    edtImapFolders = Edit(page, "edtImapFolders");
    // An empty box saves the default folder (ReadControls), which the placeholder shows.
    edtImapFolders->setPlaceholderText(kDefaultWatchedFolder);
    edtImapFolders->setToolTip("The folders whose new mail is judged, separated by commas");
    edtImapJunkFolder = Edit(page, "edtImapJunkFolder");
    edtImapJunkFolder->setPlaceholderText(kJunkFolderHint);
    seImapJudgeDays = Named(new QSpinBox(page), "seImapJudgeDays");
    seImapJudgeDays->setRange(0, kMaxJudgeDays);
    seImapJudgeDays->setSuffix(" days");
    // The text shown at the range's minimum, 0 days.
    seImapJudgeDays->setSpecialValueText("None, only new mail");
    seImapJudgeDays->setToolTip(
        "Mail already in the folders, of this many days back, is judged when the account "
        "is added");
    gbImapFolders =
        FormGroup(page, "Folders (IMAP)",
                  {{"Watch", edtImapFolders}, {"Junk folder", edtImapJunkFolder}, {"Judge the last", seImapJudgeDays}});
    gbImapFolders->setObjectName("gbImapFolders");
    static_cast<QVBoxLayout*>(page->layout())->addStretch();
    return page;
}

QWidget* TFrmPop3AccountSettings::CreateConnectionPage() {
    QWidget* page = NewPage();
    page->setObjectName("tsConnection");
    // cbAccountKindChange reaches the Connection tab through this box's parent page and disables
    // it for IMAP accounts.
    rgConnectionType = Named(new QGroupBox("Connection Type", page), "rgConnectionType");
    rbDirectConnection = Named(new QRadioButton("Direct Connection", rgConnectionType), "rgConnectionTypeItem0");
    rbDialUpConnection = Named(new QRadioButton("Dial-Up Connection", rgConnectionType), "rgConnectionTypeItem1");
    auto* types = new QVBoxLayout(rgConnectionType);
    types->addWidget(rbDirectConnection);
    types->addWidget(rbDialUpConnection);
    page->layout()->addWidget(rgConnectionType);
    auto* dialUp = new QGroupBox("Dial-up configuration", page);
    cbDialUpActive = Named(new QCheckBox("If not connected, dial up using", dialUp), "cbDialUpActive");
    cbDialUpConnection = Named(new QComboBox(dialUp), "cbDialUpConnection");
    // Only a connection that the system listed can be chosen.
    cbDialUpConnection->setEditable(false);
    connect(cbDialUpActive, &QCheckBox::clicked, this, &TFrmPop3AccountSettings::cbDialUpActiveClick);
    auto* dialUpLayout = new QVBoxLayout(dialUp);
    dialUpLayout->addWidget(cbDialUpActive);
    dialUpLayout->addWidget(cbDialUpConnection);
    page->layout()->addWidget(dialUp);
    static_cast<QVBoxLayout*>(page->layout())->addStretch();
    return page;
}

QWidget* TFrmPop3AccountSettings::CreateCheckPage() {
    QWidget* page = NewPage();
    page->setObjectName("tsCheckMessages");
    auto* schedule = new QGroupBox("Schedule", page);
    auto* grid = new QGridLayout(schedule);
    // The four buttons share one group box and so are mutually exclusive. In top-to-bottom order
    // they stand for ChkType 0 to 3, the order that ShowAccount and ReadControls use.
    schChkMinutes = Named(new QRadioButton("Check Every", schedule), "schChkMinutes");
    tbSchMinutes = TrackBar("tbSchMinutes", kMinutesMin, kMinutesMax, kMinutesTicks);
    labSchMinutes = Named(new QLabel(schedule), "labSchMinutes");
    schChkHours = Named(new QRadioButton("Check Every", schedule), "schChkHours");
    tbSchHours = TrackBar("tbSchHours", kHoursMin, kHoursMax, kHoursTicks);
    LabSchHours = Named(new QLabel(schedule), "LabSchHours");
    schChkDaily = Named(new QRadioButton("Check Daily At", schedule), "schChkDaily");
    dtSchDaily = Named(new QTimeEdit(schedule), "dtSchDaily");
    dtSchDaily->setDisplayFormat("HH:mm");
    schChkManual = Named(new QRadioButton("Manual Checking", schedule), "schChkManual");
    grid->addWidget(schChkMinutes, 0, 0);
    grid->addWidget(tbSchMinutes, 0, 1);
    grid->addWidget(labSchMinutes, 0, 2);
    grid->addWidget(schChkHours, 1, 0);
    grid->addWidget(tbSchHours, 1, 1);
    grid->addWidget(LabSchHours, 1, 2);
    grid->addWidget(schChkDaily, 2, 0);
    grid->addWidget(dtSchDaily, 2, 1, Qt::AlignLeft);
    grid->addWidget(schChkManual, 3, 0);
    labSchMinutes->setMinimumWidth(80);
    // Setting a slider to the value it already has emits nothing, so ShowAccount calls these
    // handlers itself to fill the labels.
    connect(tbSchMinutes, &QSlider::valueChanged, this, &TFrmPop3AccountSettings::tbSchMinutesChange);
    connect(tbSchHours, &QSlider::valueChanged, this, &TFrmPop3AccountSettings::tbSchHoursChange);
    page->layout()->addWidget(schedule);
    auto* additional = new QGroupBox("Additional", page);
    cbxSchOnStartUp = Named(new QCheckBox("On Startup", additional), "cbxSchOnStartUp");
    cbxSchOnConnection = Named(new QCheckBox("On Connection", additional), "cbxSchOnConnection");
    auto* additionalLayout = new QHBoxLayout(additional);
    additionalLayout->addWidget(cbxSchOnStartUp);
    additionalLayout->addWidget(cbxSchOnConnection);
    additionalLayout->addStretch();
    page->layout()->addWidget(additional);
    return page;
}

QWidget* TFrmPop3AccountSettings::CreateAdvancedPage() {
    QWidget* page = NewPage();
    page->setObjectName("tsAdvanced");
    edtPop3Port = Edit(page, "edtPop3Port");
    edtPop3Port->setMaximumWidth(80);
    // The port row comes first and the note row last; cbAccountKindChange shows or hides the note
    // as the form's last row.
    QGroupBox* ports = FormGroup(page, "Server Port Numbers", {{kPortCaption[akPop3], edtPop3Port}});
    auto* portNote = Named(new QLabel(kImapPortNote, ports), "labImapPortNote");
    portNote->setWordWrap(true);
    static_cast<QFormLayout*>(ports->layout())->addRow("", portNote);
    auto* timeout = new QGroupBox("Server Timeout", page);
    tbServerTimeOut = TrackBar("tbServerTimeOut", kTimeOutMin, kTimeOutMax, kTimeOutTicks);
    tbServerTimeOut->setParent(timeout);
    labTimeOut = Named(new QLabel(timeout), "labTimeOut");
    labTimeOut->setMinimumWidth(150);
    connect(tbServerTimeOut, &QSlider::valueChanged, this, &TFrmPop3AccountSettings::tbServerTimeOutChange);
    auto* timeoutLayout = new QHBoxLayout(timeout);
    timeoutLayout->addWidget(tbServerTimeOut, 1);
    timeoutLayout->addWidget(labTimeOut);
    page->layout()->addWidget(timeout);
    static_cast<QVBoxLayout*>(page->layout())->addStretch();
    return page;
}

QWidget* TFrmPop3AccountSettings::CreateOAuthPage() {
    // Kept so the tab can be shown or hidden by sign-in method and brought forward when a sign-in
    // field is missing.
    QWidget* page = tsOAuth = NewPage();
    page->setObjectName("tsOAuth");
    cbOAuthProvider = Named(new QComboBox(page), "cbOAuthProvider");
    // Each preset's item data is its name; ShowOAuth finds the stored provider by that data.
    for (const TOAuthPreset& preset : OAuthPresets()) cbOAuthProvider->addItem(preset.Caption, QString(preset.Name));
    cbOAuthProvider->addItem(kCustomProviderCaption, QString(kCustomProvider));
    edtOAuthAuthorizeUrl = Edit(page, "edtOAuthAuthorizeUrl");
    edtOAuthTokenUrl = Edit(page, "edtOAuthTokenUrl");
    edtOAuthRevokeUrl = Edit(page, "edtOAuthRevokeUrl");
    // A long address shows its beginning again once typed.
    for (QLineEdit* address : {edtOAuthAuthorizeUrl, edtOAuthTokenUrl, edtOAuthRevokeUrl})
        connect(address, &QLineEdit::editingFinished, address, [address] { address->setCursorPosition(0); });
    edtOAuthClientId = Edit(page, "edtOAuthClientId");
    edtOAuthClientSecret = Edit(page, "edtOAuthClientSecret", true);
    edtOAuthScope = Edit(page, "edtOAuthScope");
    // Only the user's choice of a provider fills in its values; showing an account does not.
    connect(cbOAuthProvider, &QComboBox::activated, this, &TFrmPop3AccountSettings::cbOAuthProviderChange);
    FormGroup(page, "Provider",
              {{"Provider", cbOAuthProvider},
               {"Authorization address", edtOAuthAuthorizeUrl},
               {"Token address", edtOAuthTokenUrl},
               {"Revocation address", edtOAuthRevokeUrl},
               {"Client id", edtOAuthClientId},
               {"Client secret", edtOAuthClientSecret},
               {"Scope", edtOAuthScope}});
    static_cast<QVBoxLayout*>(page->layout())->addStretch();
    return page;
}

// The order matters: ShowImap sets the POP3 kind with an empty IMAP part, and ShowOAuth runs last,
// so the sign-in rows and the OAuth tab follow the password method set just before it.
void TFrmPop3AccountSettings::SetDefaults(int32_t UserId) {
    FUserId = UserId;
    FAccount = DefaultAccount();
    FIsNew = true;
    FOAuth = TOAuthAccount{};
    FOAuth.Settings.Provider = kCustomProvider;
    FRefreshTokenChanged = false;
    ShowAccount();
    ShowImap(std::nullopt);
    cbSignInMethod->setCurrentIndex(simPassword);
    ShowOAuth();
}

void TFrmPop3AccountSettings::SetAccount(int32_t UserId, const AccountRecord& account) {
    FUserId = UserId;
    FAccount = account;
    // The dialog's copy holds no pointer to a running fetch thread, which the proxy may end while
    // the dialog is open.
    FAccount.Thread = nullptr;
    FIsNew = false;
    std::optional<TOAuthAccount> oauth;
    std::optional<TImapAccount> imap;
    {
        // Both rows are read under one hold of the lock, so the account's OAuth and IMAP parts are
        // read together.
        std::scoped_lock lock(FServer.DatabaseLock);
        oauth = ReadOAuthAccount(FServer.Database(), account.ID);
        imap = ReadImapAccount(FServer.Database(), account.ID);
    }
    FOAuth = oauth.value_or(TOAuthAccount{});
    // An account without an OAuth row shows the hand-entered provider, not the first preset.
    if (!oauth) FOAuth.Settings.Provider = kCustomProvider;
    FRefreshTokenChanged = false;
    ShowAccount();
    ShowImap(imap);
    // OAuth sign-in is chosen exactly when the account has an OAuth row; otherwise the password
    // method is shown.
    cbSignInMethod->setCurrentIndex(oauth ? simOAuth : simPassword);
    ShowOAuth();
}

void TFrmPop3AccountSettings::ShowOAuth() {
    const TOAuthSettings& s = FOAuth.Settings;
    // A stored provider that is no longer in the list gives -1, and the first entry is shown
    // instead.
    cbOAuthProvider->setCurrentIndex(std::max(0, cbOAuthProvider->findData(Text(s.Provider))));
    ShowFromStart(edtOAuthAuthorizeUrl, Text(s.AuthorizeUrl));
    ShowFromStart(edtOAuthTokenUrl, Text(s.TokenUrl));
    ShowFromStart(edtOAuthRevokeUrl, Text(s.RevokeUrl));
    edtOAuthClientId->setText(Text(s.ClientId));
    edtOAuthClientSecret->setText(Text(s.ClientSecret));
    edtOAuthScope->setText(Text(s.Scope));
    const bool signedIn = !FOAuth.RefreshToken.empty();
    // The first case that holds wins: a sign-in waiting for the browser, then a held refresh
    // token, then one that can no longer be read, and otherwise no sign-in.
    labOAuthSignedIn->setText(FSignIn                   ? QString(kWaitingForBrowser)
                              : signedIn                ? QString(kSignedInAs).arg(Text(FOAuth.SignedInAs))
                              : FOAuth.RefreshTokenLost ? QString::fromUtf8(kPasswordLostNote)
                                                        : QString(kNotSignedIn));
    butOAuthSignIn->setEnabled(!FSignIn);
    // Sign out is also offered for a token that can no longer be read, so the user can clear it.
    butOAuthSignOut->setEnabled(!FSignIn && (signedIn || FOAuth.RefreshTokenLost));
    cbSignInMethodChange();
}

void TFrmPop3AccountSettings::ReadOAuthControls() {
    TOAuthSettings& s = FOAuth.Settings;
    s.Provider = cbOAuthProvider->currentData().toString().toStdString();
    s.AuthorizeUrl = edtOAuthAuthorizeUrl->text().trimmed().toStdString();
    s.TokenUrl = edtOAuthTokenUrl->text().trimmed().toStdString();
    s.RevokeUrl = edtOAuthRevokeUrl->text().trimmed().toStdString();
    s.ClientId = edtOAuthClientId->text().trimmed().toStdString();
    // The secret is taken as typed, spaces included; the other fields are trimmed.
    s.ClientSecret = edtOAuthClientSecret->text().toStdString();
    s.Scope = edtOAuthScope->text().trimmed().toStdString();
}

void TFrmPop3AccountSettings::cbSignInMethodChange() {
    const bool oauth = cbSignInMethod->currentIndex() == simOAuth;
    // FormGroup moved the password edit into the Incoming group, so its parent's layout is that
    // group's form.
    auto* form = static_cast<QFormLayout*>(edtPop3Password->parentWidget()->layout());
    form->setRowVisible(edtPop3Password, !oauth);
    form->setRowVisible(labOAuthSignedIn->parentWidget(), oauth);
    // The OAuth page is shown only while OAuth sign-in is chosen.
    PageControl1->setTabVisible(PageControl1->indexOf(tsOAuth), oauth);
}

void TFrmPop3AccountSettings::ShowImap(const std::optional<TImapAccount>& imap) {
    // Without an IMAP row the IMAP boxes show a default TImapAccount, and the kind becomes POP3.
    FImap = imap.value_or(TImapAccount{});
    edtImapFolders->setText(Text(FolderListText(FImap.Folders)));
    edtImapJunkFolder->setText(Text(FImap.JunkFolder));
    seImapJudgeDays->setValue(FImap.JudgeDays);
    cbAccountKind->setCurrentIndex(imap ? akImap : akPop3);
    // The stored port is shown as saved; only the user's change of kind moves it.
    cbAccountKindChange(false);
}

void TFrmPop3AccountSettings::cbAccountKindChange(bool movePort) {
    const int kind = cbAccountKind->currentIndex();
    const bool imap = kind == akImap;
    gbIncoming->setTitle(kIncomingCaption[kind]);
    // An IMAP account's mail stays on its server: no mail program logs in to Varnok for it, and its connection
    // is always open (no dialling, no check at start-up or on connecting).
    gbLocalServer->setVisible(!imap);
    gbImapFolders->setVisible(imap);
    auto* ports = static_cast<QFormLayout*>(edtPop3Port->parentWidget()->layout());
    static_cast<QLabel*>(ports->labelForField(edtPop3Port))->setText(kPortCaption[kind]);
    // The last row is the IMAP port note (CreateAdvancedPage).
    ports->setRowVisible(ports->rowCount() - 1, imap);
    PageControl1->setTabEnabled(PageControl1->indexOf(rgConnectionType->parentWidget()), !imap);
    // Between IDLEs the watch looks again only where the server offers no IDLE, every few minutes or hours.
    for (QWidget* control :
         std::initializer_list<QWidget*>{schChkDaily, dtSchDaily, schChkManual, cbxSchOnStartUp, cbxSchOnConnection})
        control->setEnabled(!imap);
    // An IMAP account cannot keep a daily or manual schedule, since both buttons are disabled; it
    // falls back to minutes.
    if (imap && (schChkDaily->isChecked() || schChkManual->isChecked())) schChkMinutes->setChecked(true);
    if (!movePort) return;
    bool number = false;
    const int port = edtPop3Port->text().toInt(&number, 10);
    // With 110 in the box and IMAP chosen, the first pair whose Pop3 is 110 gives its Imap port. A
    // port found in no pair, or text that is not a number, stays as typed.
    for (const TPortPair& pair : kPortPairs) {
        if (number && port == (imap ? pair.Pop3 : pair.Imap)) {
            edtPop3Port->setText(QString::number(imap ? pair.Imap : pair.Pop3));
            break;
        }
    }
}

void TFrmPop3AccountSettings::cbOAuthProviderChange() {
    const TOAuthPreset* preset = FindOAuthPreset(cbOAuthProvider->currentData().toString().toStdString());
    // The hand-entered provider has no preset: the fields keep what was typed.
    if (preset == nullptr) return;
    const TOAuthSettings settings = PresetSettings(*preset);
    ShowFromStart(edtOAuthAuthorizeUrl, Text(settings.AuthorizeUrl));
    ShowFromStart(edtOAuthTokenUrl, Text(settings.TokenUrl));
    ShowFromStart(edtOAuthRevokeUrl, Text(settings.RevokeUrl));
    edtOAuthScope->setText(Text(settings.Scope));
    // A client id typed for this account stays; the administrator's goes where there is none.
    if (edtOAuthClientId->text().trimmed().isEmpty()) edtOAuthClientId->setText(Text(settings.ClientId));
    if (edtOAuthClientSecret->text().isEmpty()) edtOAuthClientSecret->setText(Text(settings.ClientSecret));
    // The presets name the providers' POP3 servers; an IMAP account's server is entered by hand.
    if (cbAccountKind->currentIndex() == akImap) return;
    // Overwritten with the preset's own host and port, even if the user had typed others.
    edtPop3ServerName->setText(preset->Pop3Host);
    edtPop3Port->setText(QString::number(preset->Pop3Port));
}

void TFrmPop3AccountSettings::butOAuthSignInClick() {
    ReadOAuthControls();
    // Each missing field named, and the first one shown to be filled in.
    QStringList missing;
    QLineEdit* first = nullptr;
    // Each entry pairs an edit with the value just read from it; the values are already trimmed,
    // so a box holding only spaces counts as missing.
    for (const auto& [edit, value, name] :
         {std::tuple{edtOAuthAuthorizeUrl, &FOAuth.Settings.AuthorizeUrl, "the authorization address"},
          std::tuple{edtOAuthTokenUrl, &FOAuth.Settings.TokenUrl, "the token address"},
          std::tuple{edtOAuthClientId, &FOAuth.Settings.ClientId, "the client id"}}) {
        if (!value->empty()) continue;
        missing << name;
        if (first == nullptr) first = edit;
    }
    if (first != nullptr) {
        // One missing field gives its name alone; three give "the authorization address, the token
        // address and the client id".
        const QString named = missing.size() == 1
                                  ? missing.front()
                                  : missing.mid(0, missing.size() - 1).join(", ") + " and " + missing.back();
        shared::TMessageBox::Critical(this, kSignInCaption, QString(kOAuthIncomplete).arg(named));
        PageControl1->setCurrentWidget(tsOAuth);
        first->setFocus();
        return;
    }
    std::shared_ptr<TOAuthSignIn> signIn;
    try {
        // A TOAuthError from the constructor is reported, and nothing is waiting after it.
        signIn = std::make_shared<TOAuthSignIn>(FOAuth.Settings);
    } catch (const TOAuthError& error) {
        shared::TMessageBox::Critical(this, kSignInCaption, QString::fromUtf8(error.what()));
        return;
    }
    // Set before ShowOAuth, so the label shows that the browser is awaited and Sign in is disabled
    // until SignInDone.
    FSignIn = signIn;
    ShowOAuth();
    OpenBrowser(Text(signIn->Url()));
    // The wait for the browser and the code exchange run beside the dialog, which stays usable (Cancel ends it).
    auto tokens = std::make_shared<TOAuthTokens>();
    // The tokens are shared with the work, which fills them; SignInDone reads them only when the
    // work did not fail.
    SignInQueue().Post([signIn, tokens] { *tokens = signIn->Finish(kSignInLimit); }, this,
                       [this, tokens](std::exception_ptr failure) { SignInDone(*tokens, failure); });
}

void TFrmPop3AccountSettings::SignInDone(const TOAuthTokens& tokens, std::exception_ptr failure) {
    // Cleared first so that ShowOAuth shows how the sign-in ended, not the wait.
    FSignIn.reset();
    // The controls of the OAuth page may have changed while the browser was open; the settings signed in with
    // are the ones the refresh token belongs to.
    if (!failure) {
        FOAuth.RefreshToken = tokens.RefreshToken;
        FOAuth.RefreshTokenLost = false;
        // Without a name from the provider, the account's e-mail address stands for the one signed
        // in.
        FOAuth.SignedInAs = tokens.AccountName.empty() ? Cut(edtEmailAddress->text(), kNameMax) : tokens.AccountName;
        FRefreshTokenChanged = true;
        // A user name that is already filled in is kept.
        if (edtPop3UserName->text().isEmpty()) edtPop3UserName->setText(Text(tokens.AccountName));
    }
    ShowOAuth();
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const TOAuthError& error) {
        // The user's own cancel ends the sign-in silently; every other failure is shown.
        if (error.Kind() != TOAuthFailure::Cancelled)
            shared::TMessageBox::Critical(this, kSignInCaption, QString::fromUtf8(error.what()));
    } catch (const std::exception& error) {
        shared::TMessageBox::Critical(this, kSignInCaption, QString::fromUtf8(error.what()));
    }
}

void TFrmPop3AccountSettings::butOAuthSignOutClick() {
    // The token is revoked only when OK saves the account; Cancel leaves it stored and valid. A
    // token that could no longer be read leaves nothing to revoke.
    if (!FOAuth.RefreshToken.empty()) FRevokeOnSave = FOAuth.RefreshToken;
    FOAuth.RefreshToken.clear();
    FOAuth.RefreshTokenLost = false;
    FOAuth.SignedInAs.clear();
    FRefreshTokenChanged = true;
    ShowOAuth();
}

void TFrmPop3AccountSettings::ShowAccount() {
    const AccountRecord& a = FAccount;
    edtDescription->setText(Text(a.Description));
    cbActive->setChecked(a.Active);
    edtRealName->setText(Text(a.RealName));
    edtEmailAddress->setText(Text(a.EmailAddress));
    edtPop3ServerName->setText(Text(a.Pop3ServerName));
    edtPop3UserName->setText(Text(a.Pop3UserName));
    // A password that could not be decrypted arrives as an empty string together with
    // Pop3PasswordLost set.
    edtPop3Password->setText(Text(a.Pop3Password));
    // A password that no longer decrypts shows as an empty box that says why.
    edtPop3Password->setPlaceholderText(a.Pop3PasswordLost ? QString::fromUtf8(kPasswordLostNote) : QString());
    edtLocalUserName->setText(Text(a.LocalUserName));
    // The stored local password cannot be shown.
    edtLocalPassword->clear();
    edtPop3Port->setText(QString::number(a.Pop3Port));
    rbDirectConnection->setChecked(a.ConnectionType == 0);
    rbDialUpConnection->setChecked(a.ConnectionType == 1);
    cbDialUpActive->setChecked(a.DialUpAutoConnect);
    FChosenConnection = Text(a.DialUpConnection);
    // Before the list has arrived this selects nothing; ShowConnections selects the name later
    // from FChosenConnection.
    cbDialUpConnection->setCurrentIndex(cbDialUpConnection->findText(FChosenConnection, Qt::MatchExactly));
    // setChecked does not emit `clicked`, so the combo's enabled state is brought into line here.
    cbDialUpActiveClick();
    QRadioButton* schedules[] = {schChkMinutes, schChkHours, schChkDaily, schChkManual};
    // A ChkType outside 0 to 3 leaves every button off, and ReadControls then keeps the stored
    // ChkType.
    for (int type = 0; type < 4; ++type) {
        // Cleared one by one: an exclusive group never turns its last button off.
        schedules[type]->setAutoExclusive(false);
        schedules[type]->setChecked(a.ChkType == type);
        schedules[type]->setAutoExclusive(true);
    }
    tbSchMinutes->setValue(a.ChkIntervalMinutes);
    tbSchHours->setValue(a.ChkIntervalHour);
    // Called directly, because setValue with the slider's current value emits no valueChanged.
    tbSchMinutesChange();
    tbSchHoursChange();
    // Only the fraction of a day is used, and it is rounded to the nearest second: 0.5 gives 43200
    // seconds, which is 12:00.
    dtSchDaily->setTime(QTime(0, 0).addSecs(
        static_cast<int>((a.ChkDailyAt - static_cast<int64_t>(a.ChkDailyAt)) * kSecondsPerDay + 0.5)));
    tbServerTimeOut->setValue(a.Pop3Timeout);
    tbServerTimeOutChange();
    cbxSchOnStartUp->setChecked(a.ChkOnStartUp);
    cbxSchOnConnection->setChecked(a.ChkOnConnect);
}

void TFrmPop3AccountSettings::ReadControls() {
    AccountRecord& a = FAccount;
    a.Description = Cut(edtDescription->text(), kDescriptionMax);
    a.Active = cbActive->isChecked();
    a.RealName = Cut(edtRealName->text(), kNameMax);
    a.EmailAddress = Cut(edtEmailAddress->text(), kNameMax);
    a.Pop3ServerName = Cut(edtPop3ServerName->text(), kNameMax);
    a.Pop3UserName = Cut(edtPop3UserName->text(), kShortMax);
    a.Pop3Password = Cut(edtPop3Password->text(), kShortMax);
    a.LocalUserName = Cut(edtLocalUserName->text(), kNameMax);
    // Kept apart from the record, since the stored local password is never shown; an empty box
    // means nothing was typed.
    FTypedLocalPassword = Cut(edtLocalPassword->text(), kNameMax);
    // Until the list has arrived the combo is empty, so the name remembered from the account is
    // kept.
    if (FConnectionsListed)
        FChosenConnection = cbDialUpConnection->currentIndex() < 0 ? QString() : cbDialUpConnection->currentText();
    a.DialUpConnection = Cut(FChosenConnection, kShortMax);
    // The dial-up user name and password have no controls here; they are only cut to their stored
    // length.
    a.DialUpUserName = Cut(Text(a.DialUpUserName), kShortMax);
    a.DialUpPassword = Cut(Text(a.DialUpPassword), kShortMax);
    a.ConnectionType = rbDialUpConnection->isChecked() ? 1 : 0;
    a.DialUpAutoConnect = cbDialUpActive->isChecked();
    // With no button checked (see ShowAccount), the stored ChkType stays.
    if (schChkMinutes->isChecked()) a.ChkType = 0;
    if (schChkHours->isChecked()) a.ChkType = 1;
    if (schChkDaily->isChecked()) a.ChkType = 2;
    if (schChkManual->isChecked()) a.ChkType = 3;
    a.ChkIntervalMinutes = tbSchMinutes->value();
    a.ChkIntervalHour = tbSchHours->value();
    // The inverse of ShowAccount's conversion: 18:00 is 64800 / 86400 = 0.75.
    a.ChkDailyAt = QTime(0, 0).secsTo(dtSchDaily->time()) / kSecondsPerDay;
    bool number = false;
    int port = edtPop3Port->text().toInt(&number, 10);
    // Text that is not a number saves the default POP3 port.
    a.Pop3Port = static_cast<uint16_t>(number ? port : kDefaultAccountPort);
    a.Pop3Timeout = tbServerTimeOut->value();
    a.ChkOnStartUp = cbxSchOnStartUp->isChecked();
    a.ChkOnConnect = cbxSchOnConnection->isChecked();
    ReadOAuthControls();
    const std::vector<std::string> folders = ParseFolderList(edtImapFolders->text().toStdString());
    // An empty or blank list saves the default folder.
    FImap.Folders = folders.empty() ? std::vector<std::string>{kDefaultWatchedFolder} : folders;
    FImap.JunkFolder = edtImapJunkFolder->text().trimmed().toStdString();
    FImap.JudgeDays = seImapJudgeDays->value();
    // An account that signs in at its provider keeps no password.
    if (cbSignInMethod->currentIndex() == simOAuth) a.Pop3Password.clear();
}

TAccountChange TFrmPop3AccountSettings::Change() const {
    TAccountChange change;
    change.UserId = FUserId;
    change.IsNew = FIsNew;
    change.Account = FAccount;
    change.TypedLocalPassword = FTypedLocalPassword;
    // The sign-in method is read from the combo at call time, not from FOAuth.
    change.UseOAuth = cbSignInMethod->currentIndex() == simOAuth;
    change.OAuth = FOAuth;
    change.RefreshTokenChanged = FRefreshTokenChanged;
    // The IMAP part goes into the change only for an IMAP account, so a POP3 account's change
    // carries none.
    if (cbAccountKind->currentIndex() == akImap) change.Imap = FImap;
    return change;
}

// Validates the same snapshot that SaveAccount builds, so what passes is what gets stored.
std::string TFrmPop3AccountSettings::ValidateAccount() const { return proxy::ValidateAccount(Change()); }

void TFrmPop3AccountSettings::SaveAccount() {
    const TAccountChange change = Change();
    std::scoped_lock lock(FServer.DatabaseLock);
    // A new account gets its id here, from what SaveAccount returns.
    FAccount.ID = proxy::SaveAccount(FServer.Database(), change);
}

void TFrmPop3AccountSettings::butOKClick() {
    // Controls are read, then validated, then saved; on any failure the dialog stays open with the
    // user's input.
    ReadControls();
    std::string message = ValidateAccount();
    if (!message.empty()) {
        shared::TMessageBox::Critical(this, shared::kErrorCaption, Text(message));
        return;
    }
    try {
        SaveAccount();
    } catch (const std::exception& error) {
        shared::TMessageBox::Critical(this, shared::kErrorCaption, QString::fromUtf8(error.what()));
        return;
    }
    // The provider forgets the sign-in given up here; it was forgotten by the account already, whether the
    // provider answers or not.
    if (!FRevokeOnSave.empty())
        SignInQueue().Post(
            [settings = FOAuth.Settings, token = std::exchange(FRevokeOnSave, {})] { RevokeToken(settings, token); });
    accept();
}

// The connection can be chosen only while automatic dialling is on.
void TFrmPop3AccountSettings::cbDialUpActiveClick() { cbDialUpConnection->setEnabled(cbDialUpActive->isChecked()); }

void TFrmPop3AccountSettings::tbSchMinutesChange() {
    labSchMinutes->setText(QString::number(tbSchMinutes->value()) + " Minutes");
}

void TFrmPop3AccountSettings::tbSchHoursChange() {
    LabSchHours->setText(QString::number(tbSchHours->value()) + " Hours");
}

void TFrmPop3AccountSettings::tbServerTimeOutChange() {
    // The label reads the slider's value in words, as TimeOutText builds them.
    labTimeOut->setText(Text(TimeOutText(tbServerTimeOut->value())));
}

}  // namespace proxy
