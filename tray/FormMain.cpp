/*
 * Implements the tray form. The constructor builds the icon, menu and timers, runs the start-up
 * settings and tables, then loads the proxy and fills the account submenu. Three timers drive it.
 * tmrCheckWindow (every 500 ms) runs the OE watch's look and drains window messages.
 * tmpCheckPopStates (every second) polls the proxy for the icon index, the suspend state and each
 * account's fetch failure, then refreshes the tooltip. tmrHide hides the form once. Messages the
 * plug-in posts arrive through a socket notifier on the window system's event descriptor, and
 * WM_OEPLUGIN_DONE is passed to the watch. Every proxy handler does nothing while the proxy is not
 * loaded.
 */
#include "tray/FormMain.h"

#include <QAction>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <exception>
#include <iostream>

#include "shared/FirstStart.h"
#include "shared/FormAbout.h"
#include "shared/Help.h"
#include "shared/MessageBox.h"
#include "tray/TrayImages.h"
#include "tray/VarnokOEApi.h"

namespace tray {

namespace {

constexpr const char* kHelpCaption = "Help";
constexpr const char* kCheckCaption = "Check";
constexpr const char* kCheckAllCaption = "Check All";
constexpr const char* kSuspendCaption = "Suspend";
constexpr const char* kOpenCaption = "Open Varnok...";
constexpr const char* kWebCaption = "Varnok on the web";
constexpr const char* kAboutCaption = "About";
constexpr const char* kExitCaption = "Exit";

// Exit1Click joins the two lines with a line break into one message box.
constexpr const char* kOERunningLine1 = "We have detected that Outlook Express is currently running.";
constexpr const char* kOERunningLine2 = "Please close Outlook Express before closing this tray application.";

// The tooltip's lines besides the failures.
constexpr const char* kNewMailTip = "New mail has arrived";
// UpdateToolTip adds these lines below the caption for icon index 2 and for suspended checks.
constexpr const char* kNewJunkTip = "New junk has arrived";
constexpr const char* kSuspendedTip = "Checks are suspended: Check and Check All do nothing until Suspend is off";

constexpr const char* kLocalPortTitle = "Varnok's local POP3 port";
// %1 is replaced by the account's description, such as "Varnok cannot fetch the mail of Work".
constexpr const char* kFetchFailedTitle = "Varnok cannot fetch the mail of %1";

// Printed to standard error only. The icon is still shown, and the proxy keeps running.
constexpr const char* kNoNotificationArea =
    "TessaryTray: this desktop has no notification area; the mail proxy runs without the tray icon.";

// The timers' delays.
constexpr int kCheckWindowMs = 500;
constexpr int kCheckPopStatesMs = 1000;
// tmrHide fires once: its handler stops it, so the form is hidden about 100 ms after start.
constexpr int kHideMs = 100;

// The form's size and place: far outside every screen, so that it never shows.
constexpr int kFormWidth = 285;
constexpr int kFormHeight = 48;
// 32767 on both axes places the form's top-left corner beyond any usual screen, together with the
// 285×48 size.
constexpr int kFormPosition = 32767;

// A menu caption shows "&" as an accelerator mark; an account's description is shown as it stands.
QString PlainCaption(const std::string& text) { return QString::fromUtf8(text).replace('&', "&&"); }

// The timer is owned by `parent`, so Qt deletes it with the form. It is not started here.
QTimer* NewTimer(QObject* parent, const char* name, int delayMs) {
    auto* timer = new QTimer(parent);
    timer->setObjectName(name);
    timer->setInterval(delayMs);
    return timer;
}

}  // namespace

// A null `windows` is replaced by NullWindowSystem, so FOEWatch, built from *FWindowSystem, always
// gets an object. This works only because FWindowSystem is declared before FOEWatch and so is
// initialised first.
TfrmVarnokTray::TfrmVarnokTray(std::string programDir, std::unique_ptr<platform::TWindowSystem> windows,
                               QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint),
      FProgramDir(std::move(programDir)),
      FWindowSystem(windows ? std::move(windows) : platform::NullWindowSystem()),
      FOEWatch(*FWindowSystem, FProgramDir) {
    // The menu must exist first, because SetProxyMenuVisible and BuildAccountMenu below use its
    // items.
    CreateComponents();

    // The tables come before the proxy. A throw here leaves the proxy unloaded and ends the
    // constructor.
    const shared::TStartUpReport report = shared::SetUpSettingsAndTables(FProgramDir);
    FProxyLoaded = LoadProxy();
    SetProxyMenuVisible(FProxyLoaded);
    // Filling FAccounts now lets the first poll check fetch failures before the submenu is ever
    // opened.
    if (FProxyLoaded) BuildAccountMenu();

    if (!QSystemTrayIcon::isSystemTrayAvailable()) std::cerr << kNoNotificationArea << std::endl;
    JvTrayIcon1->show();
    // WrotePort is non-zero only when this start wrote a local port, and the notice shows that
    // port.
    if (report.WrotePort != 0)
        ShowNotice(kLocalPortTitle, QString::fromStdString(shared::LocalPortNotice(report.WrotePort)),
                   QSystemTrayIcon::Information);
}

TfrmVarnokTray::~TfrmVarnokTray() {
    if (FProxyLoaded) UnloadProxy();
}

void TfrmVarnokTray::CreateComponents() {
    setObjectName("frmVarnokTray");
    setWindowTitle(kTrayCaption);
    resize(kFormWidth, kFormHeight);
    move(kFormPosition, kFormPosition);

    FBaseIcon = TrayIcon(TTrayImage::Base);
    // The list's positions are the indexes that GetImageState returns; tmpCheckPopStatesTimer
    // bounds-checks them against kImageListCount.
    for (int i = 0; i < kImageListCount; ++i) ImageList1.append(TrayIcon(ImageListImage(i)));

    pmTessary = new QMenu(this);
    pmTessary->setObjectName("pmTessary");
    auto addItem = [this](const char* name, const char* caption) {
        QAction* item = pmTessary->addAction(caption);
        item->setObjectName(name);
        return item;
    };
    auto addSeparator = [this](const char* name) {
        QAction* bar = pmTessary->addSeparator();
        bar->setObjectName(name);
        return bar;
    };
    Help1 = addItem("Help1", kHelpCaption);
    addSeparator("N3");
    mnuCheck = pmTessary->addMenu(kCheckCaption);
    mnuCheck->setObjectName("mnuCheck");
    // The submenu's action gets the same object name as the submenu, so either can be found by
    // that name.
    mnuCheck->menuAction()->setObjectName("mnuCheck");
    mnuCheckAll = addItem("mnuCheckAll", kCheckAllCaption);
    mnuSuspend = addItem("mnuSuspend", kSuspendCaption);
    mnuSuspend->setCheckable(true);
    mnuBar1 = addSeparator("mnuBar1");
    mnuOpen = addItem("mnuOpen", kOpenCaption);
    mnuBar2 = addSeparator("mnuBar2");
    Tessaryontheweb1 = addItem("Tessaryontheweb1", kWebCaption);
    addSeparator("N2");
    About1 = addItem("About1", kAboutCaption);
    addSeparator("N1");
    Exit1 = addItem("Exit1", kExitCaption);
    // The proxy items stay hidden until the constructor has loaded the proxy.
    SetProxyMenuVisible(false);

    connect(Help1, &QAction::triggered, this, [this] { shared::OpenHelp(nullptr, shared::kHelpTray); });
    connect(mnuCheckAll, &QAction::triggered, this, &TfrmVarnokTray::mnuCheckAllClick);
    connect(mnuSuspend, &QAction::triggered, this, &TfrmVarnokTray::mnuSuspendClick);
    connect(mnuOpen, &QAction::triggered, this, &TfrmVarnokTray::mnuOpenClick);
    connect(Tessaryontheweb1, &QAction::triggered, this, &TfrmVarnokTray::Tessaryontheweb1Click);
    connect(About1, &QAction::triggered, this, &TfrmVarnokTray::About1Click);
    connect(Exit1, &QAction::triggered, this, &TfrmVarnokTray::Exit1Click);
    connect(mnuCheck, &QMenu::triggered, this, &TfrmVarnokTray::AccountMenuClick);
    // The account list is rebuilt just before the submenu opens.
    connect(mnuCheck, &QMenu::aboutToShow, this, &TfrmVarnokTray::BuildAccountMenu);

    JvTrayIcon1 = new QSystemTrayIcon(FBaseIcon, this);
    JvTrayIcon1->setObjectName("JvTrayIcon1");
    JvTrayIcon1->setToolTip(kTrayCaption);
    JvTrayIcon1->setContextMenu(pmTessary);

    tmrCheckWindow = NewTimer(this, "tmrCheckWindow", kCheckWindowMs);
    tmpCheckPopStates = NewTimer(this, "tmpCheckPopStates", kCheckPopStatesMs);
    tmrHide = NewTimer(this, "tmrHide", kHideMs);
    connect(tmrCheckWindow, &QTimer::timeout, this, &TfrmVarnokTray::tmrCheckWindowTimer);
    connect(tmpCheckPopStates, &QTimer::timeout, this, &TfrmVarnokTray::tmpCheckPopStatesTimer);
    connect(tmrHide, &QTimer::timeout, this, &TfrmVarnokTray::tmrHideTimer);
    // All three timers start together. Only tmrHide stops itself after its first tick.
    for (QTimer* timer : {tmrCheckWindow, tmpCheckPopStates, tmrHide}) timer->start();

    // Messages that the Outlook Express plug-in posts to the tray window.
    if (int fd = FWindowSystem->EventFd(); fd >= 0) {
        // A window system without a descriptor (-1) gets no notifier. Messages are then only read
        // by tmrCheckWindowTimer.
        FMessageNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(FMessageNotifier, &QSocketNotifier::activated, this, &TfrmVarnokTray::ReadWindowMessages);
    }
}

bool TfrmVarnokTray::LoadProxy() { return FProxy.Load(FProgramDir); }

void TfrmVarnokTray::UnloadProxy() {
    FProxy.Unload();
    FProxyLoaded = false;
}

void TfrmVarnokTray::SetProxyMenuVisible(bool visible) {
    // The submenu is shown and hidden through its menuAction, the item that stands for it in
    // pmTessary.
    for (QAction* item : {mnuBar1, mnuBar2, mnuSuspend, mnuCheckAll, mnuCheck->menuAction(), mnuOpen})
        item->setVisible(visible);
}

// The submenu is built again each time it opens: an account added or removed meanwhile (in the main window or
// with the varnok command) shows at once.
void TfrmVarnokTray::BuildAccountMenu() {
    if (!FProxyLoaded) return;
    mnuCheck->clear();
    // FAccounts is replaced, but FFailures keeps entries of removed accounts. They do no harm
    // because the failure check and the tooltip loop over FAccounts only.
    FAccounts = FProxy.Accounts();
    for (const TAccountMenuItem& account : FAccounts) {
        QAction* item = mnuCheck->addAction(PlainCaption(account.Description));
        // The account's ID is stored in the item and read back with toInt in AccountMenuClick.
        item->setData(account.ID);
    }
}

void TfrmVarnokTray::AccountMenuClick(QAction* item) {
    if (FProxyLoaded) FProxy.CheckAccount(item->data().toInt());
}

void TfrmVarnokTray::mnuCheckAllClick() {
    if (FProxyLoaded) FProxy.CheckAll();
}

void TfrmVarnokTray::mnuSuspendClick() {
    // Qt has already flipped the check mark when triggered fires, so isChecked is the state the
    // user asked for.
    if (FProxyLoaded) FProxy.Suspend(mnuSuspend->isChecked());
}

void TfrmVarnokTray::mnuOpenClick() {
    // A second main window beside the open one would write its whitelist over the first one's changes.
    if (!FProxyLoaded || FShowingScreen) return;
    // The flag is set around the call because ShowScreen does not return while its window is open.
    // A second click that arrives meanwhile returns at the check above.
    FShowingScreen = true;
    FProxy.ShowScreen(FWindowSystem->MessageWindow());
    FShowingScreen = false;
}

void TfrmVarnokTray::Tessaryontheweb1Click() { shared::OpenProductSite(); }

void TfrmVarnokTray::About1Click() {
    shared::TfrmAbout about;
    about.exec();
}

void TfrmVarnokTray::Exit1Click() {
    // Refuses to exit while a recorded OE window's class is still found on screen. The user is
    // told, and the program keeps running.
    if (FOEWatch.OutlookExpressRunning()) {
        shared::TMessageBox::Information(nullptr, kTrayCaption,
                                         QString("%1\n%2").arg(kOERunningLine1, kOERunningLine2));
        return;
    }
    // The form does not quit by itself; whoever connects to ExitRequested ends the program.
    emit ExitRequested();
}

void TfrmVarnokTray::tmpCheckPopStatesTimer() {
    if (!FProxyLoaded) return;
    int index = FProxy.GetImageState();
    // An out-of-range index is ignored, and an unchanged one is skipped so the icon is not set
    // again each second. For example, a result of 2 shows ImageList1[2] and adds the junk line to
    // the tooltip.
    if (index >= 0 && index < kImageListCount && index != FIconIndex) {
        FIconIndex = index;
        JvTrayIcon1->setIcon(ImageList1[index]);
    }
    const bool suspended = BoolArg(FProxy.GetSuspendState());
    mnuSuspend->setChecked(suspended);
    // Check and Check All do nothing while checks are suspended: the menu says so instead of ignoring a click.
    mnuCheckAll->setEnabled(!suspended);
    mnuCheck->setEnabled(!suspended);
    // Stored for UpdateToolTip, which runs below.
    FSuspended = suspended;
    // Failures are checked before the tooltip is rebuilt, so the tooltip shows this poll's
    // reasons.
    CheckFetchFailures();
    UpdateToolTip();
}

void TfrmVarnokTray::UpdateToolTip() {
    QString tip = kTrayCaption;
    if (FIconIndex == 1) tip += "\n" + QString(kNewMailTip);
    if (FIconIndex == 2) tip += "\n" + QString(kNewJunkTip);
    if (FSuspended) tip += "\n" + QString(kSuspendedTip);
    for (const TAccountMenuItem& account : FAccounts)
        if (const std::string& reason = FFailures[account.ID]; !reason.empty())
            tip += "\n" + QString::fromUtf8(account.Description) + ": " + QString::fromUtf8(reason);
    // The tooltip is only set when its text changed, so an open tooltip is not reset every second.
    if (tip != JvTrayIcon1->toolTip()) JvTrayIcon1->setToolTip(tip);
}

void TfrmVarnokTray::CheckFetchFailures() {
    for (const TAccountMenuItem& account : FAccounts) {
        std::string reason = FProxy.FetchFailure(account.ID);
        // The reference creates an empty entry for a new account, so its first failure counts as
        // news.
        std::string& known = FFailures[account.ID];
        if (reason == known) continue;
        // A failure after a good fetch is news; another reason for a fetch that kept failing is not.
        if (known.empty())
            ShowNotice(QString(kFetchFailedTitle).arg(QString::fromUtf8(account.Description)),
                       QString::fromUtf8(reason), QSystemTrayIcon::Warning);
        known = std::move(reason);
    }
}

void TfrmVarnokTray::ShowNotice(const QString& title, const QString& text, int icon) {
    // Kept so that LastNotice can report it.
    FLastNotice = title + "\n" + text;
    JvTrayIcon1->showMessage(title, text, static_cast<QSystemTrayIcon::MessageIcon>(icon));
}

void TfrmVarnokTray::tmrHideTimer() {
    tmrHide->stop();
    hide();
}

void TfrmVarnokTray::tmrCheckWindowTimer() {
    // The timer is stopped during the look and started again after it, so the next look starts 500
    // ms after this one ends, however long it took.
    tmrCheckWindow->stop();
    tmrCheckWindow->setInterval(kCheckWindowMs);
    try {
        FOEWatch.CheckWindow();
    } catch (const std::exception& error) {
        // A failed look is tried again at the next tick.
        std::cerr << "TessaryTray: Outlook Express watch: " << error.what() << std::endl;
    }
    tmrCheckWindow->start();
    // The look talked to the display, which may have queued messages that the notifier will not see.
    ReadWindowMessages();
}

void TfrmVarnokTray::ReadWindowMessages() {
    // Only WM_OEPLUGIN_DONE is acted on; any other message taken here is dropped.
    for (const platform::TWindowMessage& message : FWindowSystem->TakeMessages())
        if (message.Message == WM_OEPLUGIN_DONE) WMOEPluginDone();
}

void TfrmVarnokTray::WMOEPluginDone() { FOEWatch.PluginDone(); }

}  // namespace tray
