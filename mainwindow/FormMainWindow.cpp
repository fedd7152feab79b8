/*
 * Builds the main window and keeps it in step with the proxy: a navigation list on the left picks
 * one of seven panels, each wrapping one frame, under a header strip that names the view. The
 * constructor depends on its order: actions, then the bars that use them, then the frames, then
 * the saved layout that reaches into the frames' headers, and only then the first view. Fetch
 * threads report stored mail through a listener that queues MailStored onto the window's thread.
 * There it keeps a running count per account in FRuns, reloads the views and words the status bar.
 * Suspend All is shared with proxy::SuspendState, and a one-second timer copies that state back
 * into the action's check mark.
 */
#include "mainwindow/FormMainWindow.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QScreen>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "mainwindow/FormOptions.h"
#include "mainwindow/FrameDeleted.h"
#include "mainwindow/FrameImapVerdicts.h"
#include "mainwindow/FrameLocalFilters.h"
#include "mainwindow/FrameMessages.h"
#include "mainwindow/FrameWhitelist.h"
#include "mainwindow/MessageDialogs.h"
#include "platform/Settings.h"
#include "proxy/ProxyState.h"
#include "proxy/gui/FramePop3Accounts.h"
#include "shared/EngineBinding.h"
#include "shared/FormAbout.h"
#include "shared/Guarded.h"
#include "shared/Help.h"
#include "shared/MessageBox.h"
#include "shared/Pictures.h"

namespace mainwindow {

namespace {

constexpr const char* kCaption = "Varnok";
// The first size: every column of the message lists shows beside the navigation list and the buttons. On a
// smaller screen the window takes kScreenShare of it instead.
constexpr QSize kWindowSize(980, 700);
// Works with kWindowSize in the constructor: on an available area of 1000x600 the share is
// 900x540, and boundedTo keeps the smaller of each side, so the window opens at 900x540 rather
// than 980x700.
constexpr double kScreenShare = 0.9;
// Where the window's size, place and column widths are kept between openings (base64 of Qt's own state).
constexpr std::string_view kSectionWindow = "MainWindow";
// The three keys hold base64 text; RestoreLayout skips any key that reads back empty, so a first
// run keeps the built-in sizes.
constexpr const char* kGeometryKey = "Geometry";
constexpr const char* kInboxColumnsKey = "InboxColumns";
constexpr const char* kJunkColumnsKey = "JunkColumns";
constexpr const char* kAccountLabel = "Account : ";
constexpr int kAccountBoxWidth = 224;
// Also sets the navigation grid, four pixels narrower than the list, so no horizontal scroll bar
// is ever needed.
constexpr int kNavigationWidth = 89;
constexpr int kNavigationFontPixels = 11;
// The header strip's fixed height; the label inside has no vertical margins, so the font size must
// stay below it.
constexpr int kHeaderHeight = 24;
constexpr int kHeaderFontPixels = 13;
// Suspend All's check mark follows SuspendState at this pace, so that a change in the tray menu shows.
constexpr int kSuspendAllIntervalMs = 1000;

// One row of captions per view. ListView1Click turns an item's row into a view number, so rows
// must follow TView's numbering.
struct TViewDesign {
    const char* Item;    // the navigation list's caption
    const char* Header;  // the header strip's text
    const char* Panel;   // the panel's object name
};
// Indexed by TView: the navigation items, the panel names in CreateClientArea and the header text
// are all read by view number.
constexpr TViewDesign kViews[kViewCount] = {
    {"Inbox", "Inbox", "pnlInbox"},
    {"Junk mail", "Junk mail", "PnlSpamBox"},
    {"Whitelist", "Whitelist", "PnlWhitelist"},
    {"Accounts", "Accounts", "pnlAccounts"},
    {"Local Filters", "Local Filters", "PnlLocalFilters"},
    {"Deleted", "Deleted", "PnlDeleted"},
    {"IMAP mail", "IMAP mail", "PnlImap"},
};
// Ensures one navigation picture per view, so the index in CreateClientArea's loop never leaves
// the picture table.
static_assert(std::size(shared::kNavigationPictures) == kViewCount);

// The status bar's words on checks. The fetch threads report on their own; these follow them.
constexpr const char* kChecking = "Checking %1...";
constexpr const char* kCheckingAll = "Checking every account...";
// %1 is the account caption and %2 the running total of good plus junk, e.g. "Checking Home: 3 new
// so far...".
constexpr const char* kCheckingSoFar = "Checking %1: %2 new so far...";
constexpr const char* kNoNewMail = "%1: no new mail";
// %2 counts all new mail and %3 the junk part of it, e.g. 4 good plus 1 junk gives "Home: 5 new, 1
// of them junk".
constexpr const char* kNewMail = "%1: %2 new, %3 of them junk";
constexpr const char* kSuspendedNotice = "Suspend All is on: nothing is checked until you turn it off";
constexpr const char* kNoAccounts = "No accounts yet: add one in Accounts";
// AccountCaption's fallback for an id missing from the account list, e.g. id 7 gives "Account 7".
constexpr const char* kUnknownAccount = "Account %1";

// What the empty inbox and spam box say.
constexpr const char* kNoAccountsHint =
    "No accounts yet. Add the account your mail comes from in the Accounts view, and its mail shows here.";
// WordEmptyHints uses this and kEmptyJunkHint only while the account box holds at least one
// account.
constexpr const char* kEmptyInboxHint =
    "No mail here yet. New mail shows here as Varnok fetches it; Check All fetches it now.";
constexpr const char* kEmptyJunkHint =
    "No junk mail. Junk that Varnok catches waits here, out of your mail program's inbox.";

constexpr const char* kDeleteCaption = "Delete";
constexpr const char* kDeleteOneQuestion =
    "Delete 1 message?\n\nIt goes to Deleted, where Restore brings it back within %1 days.";
// %1 is the number of selected messages and %2 the number of days from KeptDays.
constexpr const char* kDeleteManyQuestion =
    "Delete %1 messages?\n\nThey go to Deleted, where Restore brings them back within %2 days.";

}  // namespace

// Sets Suspend All on, fills the account box and shows the inbox of the first account.
TFormMainScreen::TFormMainScreen(proxy::TdmPop3Server& server, TProxyExports exports, QWidget* parent)
    : QMainWindow(parent), FServer(server), FExports(std::move(exports)) {
    setObjectName("FormMainScreen");
    setWindowTitle(kCaption);
    // Without a primary screen the window keeps Qt's own size and place, and RestoreLayout may
    // still set both.
    QSize first = kWindowSize;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        first = first.boundedTo(screen->availableGeometry().size() * kScreenShare);
        resize(first);
        // rect() already has the resized size here, so subtracting its centre from the screen's
        // centre centres the window.
        move(screen->availableGeometry().center() - rect().center());
    }
    // Order matters: CreateBars adds the actions made here, and RestoreLayout reads the frames'
    // headers made by CreateClientArea.
    CreateActions();
    CreateBars();
    CreateClientArea();
    RestoreLayout();
    auto* status = new QStatusBar(this);
    status->setObjectName("StatusBar1");
    setStatusBar(status);
    // The timer must exist before SetSuspendAll below, which stops and restarts it.
    tmrSuspendAll = new QTimer(this);
    tmrSuspendAll->setObjectName("tmrSuspendAll");
    tmrSuspendAll->setInterval(kSuspendAllIntervalMs);
    connect(tmrSuspendAll, &QTimer::timeout, this, &TFormMainScreen::tmrSuspendAllTimer);
    tmrSuspendAll->start();

    // FormCreate: every opening starts with Suspend All on, on the inbox of the first account.
    SuspendAllToggle = true;
    // Guarantees ShowView(vwInbox) is not skipped by its early return for the view already shown.
    FCurrentView = -1;
    SetSuspendAll(true);
    // Must come before ShowView: the inbox load reads the account box's current index.
    LoadAccountBox();
    ShowView(vwInbox);
    if (cbAccounts->count() == 0) statusBar()->showMessage(kNoAccounts);

    // The header's count follows every load of a message list, also those a rule or a deletion starts.
    for (TfrmeMessages* frame : std::initializer_list<TfrmeMessages*>{frmeInbox1, frmeSpambox1}) {
        // Connected after the first ShowView, which sets the header itself; from here each insert,
        // removal or reset of rows recounts it.
        QAbstractItemModel* rows = frame->lvMessages->model();
        connect(rows, &QAbstractItemModel::rowsInserted, this, &TFormMainScreen::ShowHeader);
        connect(rows, &QAbstractItemModel::rowsRemoved, this, &TFormMainScreen::ShowHeader);
        connect(rows, &QAbstractItemModel::modelReset, this, &TFormMainScreen::ShowHeader);
    }
    // The accounts frame reports a change, so the box is refilled; the chosen account stays when
    // the list still holds it.
    connect(frmePop3Accounts1, &proxy::TfrmePop3Accounts::AccountsChanged, this,
            [this] { shared::Guarded(this, [&] { RefreshAccountBox(); }); });
    // The fetch threads tell of stored mail; the views load again on this thread, from its event loop. A call
    // still queued when the window goes is dropped with it.
    FMailStoredListener = FServer.AddMailStoredListener([this](const proxy::TdmPop3Server::TMailStored& stored) {
        // Runs on a fetch thread. The report is captured by value and the call is queued to this
        // window's thread, so MailStored never runs beside the GUI.
        QMetaObject::invokeMethod(
            this, [this, stored] { shared::Guarded(this, [&] { MailStored(stored); }); }, Qt::QueuedConnection);
    });
}

// The listener goes first, so no new report is queued for a window being destroyed.
TFormMainScreen::~TFormMainScreen() {
    FServer.RemoveMailStoredListener(FMailStoredListener);
    // The lists empty as their widgets go, after this window's own part is gone: its header hears no more.
    for (TfrmeMessages* frame : std::initializer_list<TfrmeMessages*>{frmeInbox1, frmeSpambox1})
        frame->lvMessages->model()->disconnect(this);
}

// The window owns the action. The category is kept as a dynamic property, and an image of -1
// leaves the action without an icon.
QAction* TFormMainScreen::NewAction(const char* name, const char* category, const char* caption, int image) {
    auto* action = new QAction(caption, this);
    action->setObjectName(name);
    action->setProperty("Category", category);
    if (image >= 0) action->setIcon(shared::PictureIcon(shared::ActionPicture(image)));
    return action;
}

void TFormMainScreen::CreateActions() {
    acCheckAccount = NewAction("acCheckAccount", "Accounts", "&Check", 2);
    acCheckAllAccounts = NewAction("acCheckAllAccounts", "Accounts", "C&heck All", 3);
    acSuspend = NewAction("acSuspend", "Accounts", "&Suspend All", 0);
    // Checkable, so menu and toolbar show a check mark; SetSuspendAll and the timer set it
    // explicitly afterwards.
    acSuspend->setCheckable(true);
    acPrintMail = NewAction("acPrintMail", "Email", "Print Message", 3);
    acDeleteMail = NewAction("acDeleteMail", "Email", "&Delete", 1);
    acOpenMailProgram = NewAction("acOpenMailProgram", "Email", "Open Email Client", 5);
    acSettings = NewAction("acSettings", "Tools", "S&ettings", 4);
    acBlock = NewAction("acBlock", "Email", "Block Message", 7);
    acUnblock = NewAction("acUnblock", "Email", "Unblock Message", 8);
    acHelp = NewAction("acHelp", "Help", "&Help", 5);
    acShowInbox = NewAction("acShowInbox", "Window", "Inbox", -1);
    acShowSpamBox = NewAction("acShowSpamBox", "Window", "Spam Box", -1);
    acShowWhiteList = NewAction("acShowWhiteList", "Window", "Whitelist", -1);
    acShowAccounts = NewAction("acShowAccounts", "Window", "Accounts", -1);
    acVisitWebsite = NewAction("acVisitWebsite", "Help", "&Visit the Varnok Website", -1);
    actAbout = NewAction("actAbout", "Help", "&About Varnok", -1);
    actExit = NewAction("actExit", "File", "&Exit", -1);
    // The actions without a handler show disabled wherever they appear.
    for (QAction* action : {acPrintMail, acOpenMailProgram, acBlock, acUnblock}) action->setEnabled(false);
    connect(acCheckAccount, &QAction::triggered, this, &TFormMainScreen::acCheckAccountExecute);
    connect(acCheckAllAccounts, &QAction::triggered, this, &TFormMainScreen::acCheckAllAccountsExecute);
    connect(acSuspend, &QAction::triggered, this, &TFormMainScreen::acSuspendExecute);
    connect(acDeleteMail, &QAction::triggered, this, &TFormMainScreen::acDeleteMailExecute);
    connect(acSettings, &QAction::triggered, this, &TFormMainScreen::acSettingsExecute);
    connect(acShowInbox, &QAction::triggered, this, &TFormMainScreen::acShowInboxExecute);
    connect(acShowSpamBox, &QAction::triggered, this, &TFormMainScreen::acShowSpamBoxExecute);
    connect(acShowWhiteList, &QAction::triggered, this, &TFormMainScreen::acShowWhiteListExecute);
    connect(acShowAccounts, &QAction::triggered, this, &TFormMainScreen::acShowAccountsExecute);
    connect(acVisitWebsite, &QAction::triggered, this, &TFormMainScreen::acVisitWebsiteExecute);
    // Help has no Execute slot of its own; the lambda opens the main window's help topic.
    connect(acHelp, &QAction::triggered, this, [this] { shared::OpenHelp(this, shared::kHelpMainWindow); });
    connect(actAbout, &QAction::triggered, this, &TFormMainScreen::actAboutExecute);
    connect(actExit, &QAction::triggered, this, &TFormMainScreen::actExitExecute);
}

// Builds the File, Accounts and Help menus, a toolbar with the check, suspend, delete, settings
// and help actions, and a second toolbar with the account box.
void TFormMainScreen::CreateBars() {
    QMenuBar* menu = menuBar();
    menu->setObjectName("ActionMainMenuBar1");
    QMenu* file = menu->addMenu("&File");
    file->setObjectName("mnuFile");
    file->addAction(actExit);
    QMenu* accounts = menu->addMenu("&Accounts");
    accounts->setObjectName("mnuAccounts");
    accounts->addActions({acCheckAccount, acCheckAllAccounts, acSuspend});
    QMenu* help = menu->addMenu("&Help");
    help->setObjectName("mnuHelp");
    help->addActions({acHelp, acVisitWebsite, actAbout});

    auto* tools = new QToolBar("Accounts", this);
    tools->setObjectName("ActionToolBar1");
    tools->setMovable(false);
    tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tools->setIconSize(QSize(shared::kActionImageSize, shared::kActionImageSize));
    // The same QAction objects appear in menu and toolbar, so enabling or checking one shows in
    // both places.
    tools->addActions({acCheckAllAccounts, acSuspend, acDeleteMail, acSettings, acHelp});
    addToolBar(Qt::TopToolBarArea, tools);

    auto* accountBar = new QToolBar(this);
    accountBar->setObjectName("ToolBar1");
    accountBar->setMovable(false);
    auto* label = new QLabel(kAccountLabel, accountBar);
    label->setObjectName("Label2");
    cbAccounts = new QComboBox(accountBar);
    cbAccounts->setObjectName("cbAccounts");
    cbAccounts->setEditable(false);
    cbAccounts->setFixedWidth(kAccountBoxWidth);
    // Only a person's choice runs the handler, not the refilling of the box.
    connect(cbAccounts, &QComboBox::activated, this, &TFormMainScreen::cbAccountsChange);
    accountBar->addWidget(label);
    accountBar->addWidget(cbAccounts);
    addToolBar(Qt::TopToolBarArea, accountBar);
}

// Builds the navigation list beside a column holding the header strip and one hidden panel per
// view, each panel wrapping its frame.
void TFormMainScreen::CreateClientArea() {
    auto* central = new QWidget(this);
    ListView1 = new QListWidget(central);
    ListView1->setObjectName("ListView1");
    ListView1->setFixedWidth(kNavigationWidth);
    // Icon mode, flowing top to bottom without wrapping, with static items: a single fixed column
    // of picture-and-caption items.
    ListView1->setViewMode(QListView::IconMode);
    ListView1->setFlow(QListView::TopToBottom);
    ListView1->setWrapping(false);
    ListView1->setMovement(QListView::Static);
    ListView1->setWordWrap(false);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setIconSize(QSize(shared::kNavigationImageSize, shared::kNavigationImageSize));
    // One column of items as wide as the list, so that "Local Filters" fits.
    ListView1->setGridSize(QSize(kNavigationWidth - 4, 58));
    ListView1->setMouseTracking(true);
    ListView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette navigation = ListView1->palette();
    // The list's background takes the window's highlight colour, with white text on it.
    navigation.setColor(QPalette::Base, palette().color(QPalette::Highlight));
    navigation.setColor(QPalette::Text, Qt::white);
    ListView1->setPalette(navigation);
    // Small enough that "Local Filters" fits the list's width whole.
    QFont bold = ListView1->font();
    bold.setBold(true);
    bold.setPixelSize(kNavigationFontPixels);
    ListView1->setFont(bold);
    // Items are added in view order, so an item's row is its view number.
    for (int view = 0; view < kViewCount; ++view) {
        auto* item =
            new QListWidgetItem(shared::PictureIcon(shared::kNavigationPictures[view]), kViews[view].Item, ListView1);
        item->setTextAlignment(Qt::AlignHCenter);
    }
    connect(ListView1, &QListWidget::itemClicked, this, &TFormMainScreen::ListView1Click);

    auto* panel3 = new QWidget(central);
    panel3->setObjectName("Panel3");
    auto* top = new QWidget(panel3);
    top->setObjectName("PanelClientTop");
    top->setFixedHeight(kHeaderHeight);
    top->setAutoFillBackground(true);
    QPalette caption = top->palette();
    // darker(140) divides the colour's brightness by 1.4, e.g. a value of 210 becomes 150, which
    // sets the strip apart from the list.
    caption.setColor(QPalette::Window, palette().color(QPalette::Highlight).darker(140));
    top->setPalette(caption);
    LabPanelClientTop = new QLabel(top);
    LabPanelClientTop->setObjectName("LabPanelClientTop");
    QFont headerFont("Arial");
    headerFont.setPixelSize(kHeaderFontPixels);
    headerFont.setBold(true);
    LabPanelClientTop->setFont(headerFont);
    QPalette white = LabPanelClientTop->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    LabPanelClientTop->setPalette(white);
    auto* topLayout = new QHBoxLayout(top);
    topLayout->setContentsMargins(6, 0, 6, 0);
    topLayout->addWidget(LabPanelClientTop);

    // Made without a parent; the loop below sets each frame's panel as its parent and puts it in
    // that panel's layout.
    frmeInbox1 = new TfrmeInbox(FServer);
    frmeSpambox1 = new TfrmeSpambox(FServer);
    frmeWhitelist1 = new TfrmeWhitelist;
    frmePop3Accounts1 = new proxy::TfrmePop3Accounts(FServer);
    frmeLocalFilters1 = new TfrmeLocalFilters;
    frmeDeleted1 = new TfrmeDeleted(FServer);
    frmeImapVerdicts1 = new TfrmeImapVerdicts(FServer);
    // Both Add to Whitelist buttons lead to AddSenderToWhiteList with their own frame.
    connect(frmeInbox1->sbAddToWhitelist, &QToolButton::clicked, this,
            &TFormMainScreen::frmeInbox1sbAddToWhitelistClick);
    connect(frmeSpambox1->sbAddToWhitelist, &QToolButton::clicked, this,
            &TFormMainScreen::frmeSpambox1sbAddToWhitelistClick);
    // Must follow TView's order, like kViews.
    QWidget* frames[kViewCount] = {frmeInbox1,        frmeSpambox1, frmeWhitelist1,   frmePop3Accounts1,
                                   frmeLocalFilters1, frmeDeleted1, frmeImapVerdicts1};

    auto* clientLayout = new QVBoxLayout(panel3);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);
    clientLayout->addWidget(top);
    // Every panel gets stretch 1 and starts hidden; since ShowView shows only one, that one fills
    // the space under the header.
    for (int view = 0; view < kViewCount; ++view) {
        FPanels[view] = new QWidget(panel3);
        FPanels[view]->setObjectName(kViews[view].Panel);
        auto* panelLayout = new QVBoxLayout(FPanels[view]);
        panelLayout->setContentsMargins(0, 0, 0, 0);
        frames[view]->setParent(FPanels[view]);
        panelLayout->addWidget(frames[view]);
        FPanels[view]->hide();
        clientLayout->addWidget(FPanels[view], 1);
    }

    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ListView1);
    layout->addWidget(panel3, 1);
    setCentralWidget(central);
}

void TFormMainScreen::HideViews() {
    for (QWidget* panel : FPanels) panel->hide();
}

// Leaves a message view by clearing its preview before FCurrentView changes, since the checks read
// the view being left.
void TFormMainScreen::ShowView(int view) {
    if (view == FCurrentView) return;
    if (FCurrentView == vwInbox) frmeInbox1->ClearPreview();
    if (FCurrentView == vwSpamBox) frmeSpambox1->ClearPreview();
    FCurrentView = view;
    // An out-of-range view is stored and nothing more happens, and ShowHeader then returns at once
    // for it.
    if (view < 0 || view >= kViewCount) return;
    HideViews();
    // Loads before the header, so the message count is that of the new rows; the panel is shown
    // last, already filled.
    LoadView();
    ShowHeader();
    FPanels[view]->show();
}

// Each view has its own load. The whitelist is not reloaded here, and the deleted view reads the
// current user's messages.
void TFormMainScreen::LoadView() {
    switch (FCurrentView) {
        case vwInbox:
            // The box is filled in the order of AccountList, so its current index is also the
            // account's position in that list.
            LoadInbox(proxy::CurrentUserId, cbAccounts->currentIndex());
            break;
        case vwSpamBox:
            LoadSpamBox(proxy::CurrentUserId);
            break;
        case vwAccounts:
            frmePop3Accounts1->RefreshAccounts();
            break;
        case vwLocalFilters:
            frmeLocalFilters1->LoadFilters();
            break;
        case vwDeleted:
            frmeDeleted1->LoadMessages(proxy::CurrentUserId);
            break;
        case vwImap:
            LoadImapVerdicts();
            break;
        default:
            // The whitelist was loaded when the window opened.
            break;
    }
}

// E.g. an inbox with 12 rows shows "Inbox (12)", and the IMAP view with account "Home" chosen
// shows "IMAP mail: Home".
void TFormMainScreen::ShowHeader() {
    if (FCurrentView < 0 || FCurrentView >= kViewCount) return;
    QString text = kViews[FCurrentView].Header;
    if (FCurrentView == vwInbox) text += QString(" (%1)").arg(frmeInbox1->lvMessages->topLevelItemCount());
    if (FCurrentView == vwSpamBox) text += QString(" (%1)").arg(frmeSpambox1->lvMessages->topLevelItemCount());
    if (FCurrentView == vwImap && cbAccounts->currentIndex() >= 0) text += ": " + cbAccounts->currentText();
    LabPanelClientTop->setText(text);
}

// The box is refilled first, so the inbox load below uses the refreshed position.
void TFormMainScreen::RefreshViews() {
    RefreshAccountBox();
    LoadView();
}

void TFormMainScreen::ListView1Click(QListWidgetItem* item) {
    if (item == nullptr) return;
    // The row is the view number, since the items were added in view order.
    int view = ListView1->row(item);
    shared::Guarded(this, [&] { ShowView(view); });
}

void TFormMainScreen::acShowInboxExecute() {
    shared::Guarded(this, [&] { ShowView(vwInbox); });
}

void TFormMainScreen::acShowSpamBoxExecute() {
    shared::Guarded(this, [&] { ShowView(vwSpamBox); });
}

void TFormMainScreen::acShowWhiteListExecute() {
    shared::Guarded(this, [&] { ShowView(vwWhiteList); });
}

void TFormMainScreen::acShowAccountsExecute() {
    shared::Guarded(this, [&] { ShowView(vwAccounts); });
}

// Holds the account list's lock while reading it; each item carries its account ID as data.
void TFormMainScreen::LoadAccountBox() {
    std::scoped_lock lock(FServer.AccountList.Lock);
    for (const auto& record : FServer.AccountList.Items)
        cbAccounts->addItem(QString::fromStdString(record->Description), record->ID);
    cbAccounts->setCurrentIndex(0);
    WordEmptyHints();
}

// Reads the chosen ID before clearing, then refills the box in list order and looks for that ID
// again.
void TFormMainScreen::RefreshAccountBox() {
    const QVariant chosen = cbAccounts->currentData();
    std::scoped_lock lock(FServer.AccountList.Lock);
    // Signals of the box stay silent while it is emptied and refilled, so no handler sees the
    // passing states.
    QSignalBlocker quiet(cbAccounts);
    cbAccounts->clear();
    int position = 0;
    for (const auto& record : FServer.AccountList.Items) {
        // count() before the add is the index the record is about to get: chosen ID 5 in a list of
        // IDs 3, 5, 9 gives position 1. An ID that is gone leaves position at 0, the first
        // account.
        if (chosen.isValid() && chosen.toInt() == record->ID) position = cbAccounts->count();
        cbAccounts->addItem(QString::fromStdString(record->Description), record->ID);
    }
    // An empty list leaves nothing chosen (-1), which LoadInbox and LoadImapVerdicts treat as no
    // account.
    cbAccounts->setCurrentIndex(cbAccounts->count() > 0 ? position : -1);
    WordEmptyHints();
}

void TFormMainScreen::WordEmptyHints() {
    const bool accounts = cbAccounts->count() > 0;
    frmeInbox1->EmptyHint->SetText(accounts ? kEmptyInboxHint : kNoAccountsHint);
    frmeSpambox1->EmptyHint->SetText(accounts ? kEmptyJunkHint : kNoAccountsHint);
}

// Holds AccountList.Lock for the whole load, so the record at `position` cannot change while its
// messages are read.
void TFormMainScreen::LoadInbox(int32_t userId, int position) {
    // The account list's lock stays held while the inbox loads under DatabaseLock: always in that order.
    std::scoped_lock lock(FServer.AccountList.Lock);
    const auto& items = FServer.AccountList.Items;
    // Position -1 from an empty box, or one past the list after a change, loads nothing and leaves
    // the inbox as it was.
    if (items.empty() || position < 0 || position >= static_cast<int>(items.size())) return;
    frmeInbox1->LoadMessages(userId, items[static_cast<std::size_t>(position)]->ID);
}

void TFormMainScreen::LoadSpamBox(int32_t userId) { frmeSpambox1->LoadMessages(userId); }

void TFormMainScreen::LoadImapVerdicts() {
    // With no account chosen, 0 is passed as the ID, together with the box's empty text.
    const int32_t id = cbAccounts->currentIndex() >= 0 ? cbAccounts->currentData().toInt() : 0;
    frmeImapVerdicts1->LoadVerdicts(id, cbAccounts->currentText());
}

// Only a user's choice reaches here. The inbox reloads even when another view is shown; the IMAP
// view reloads only while shown, and its header names the account.
void TFormMainScreen::cbAccountsChange(int position) {
    shared::Guarded(this, [&] {
        LoadInbox(proxy::CurrentUserId, position);
        if (FCurrentView == vwImap) {
            LoadImapVerdicts();
            ShowHeader();
        }
    });
}

// Scans the list under its lock and returns the first record with the ID.
QString TFormMainScreen::AccountCaption(int32_t accountId) {
    std::scoped_lock lock(FServer.AccountList.Lock);
    for (const auto& record : FServer.AccountList.Items)
        if (record->ID == accountId) return QString::fromStdString(record->Description);
    return QString(kUnknownAccount).arg(accountId);
}

// A report is one of four kinds, checked in order: accounts changed elsewhere, an IMAP watch's new
// verdicts, mail stored during a run, or the end of a run.
void TFormMainScreen::MailStored(const proxy::TdmPop3Server::TMailStored& stored) {
    // The accounts frame is refreshed along with the views, and the status bar is left as it is.
    if (stored.ChangedElsewhere) {
        frmePop3Accounts1->RefreshAccounts();
        RefreshViews();
        return;
    }
    // An IMAP account's watch has no run that ends: its new verdicts only show.
    if (stored.InPlace) {
        RefreshViews();
        return;
    }
    const QString account = AccountCaption(stored.AccountId);
    // During a run the counts add up: reports of 2 good plus 1 junk, then 1 good, show "3 new so
    // far" and then "4 new so far".
    if (!stored.RunEnded) {
        // operator[] makes a zero count on an account's first report.
        TRunCount& run = FRuns[stored.AccountId];
        run.Good += stored.Good;
        run.Junk += stored.Junk;
        statusBar()->showMessage(QString(kCheckingSoFar).arg(account).arg(run.Good + run.Junk));
        RefreshViews();
        return;
    }
    // Copied before the erase. A run that ends with no report before it reads zeros here and says
    // there was no new mail, unless it failed.
    const TRunCount run = FRuns[stored.AccountId];
    FRuns.erase(stored.AccountId);
    // A failure's text wins over the counts; the views are not reloaded for an ending run.
    if (!stored.Failure.empty())
        statusBar()->showMessage(account + ": " + QString::fromStdString(stored.Failure));
    else if (run.Good + run.Junk == 0)
        statusBar()->showMessage(QString(kNoNewMail).arg(account));
    else
        statusBar()->showMessage(QString(kNewMail).arg(account).arg(run.Good + run.Junk).arg(run.Junk));
}

// Restarting the timer gives a full second before its next tick, so the tick does not overwrite
// the mark just set.
void TFormMainScreen::SetSuspendAll(bool state) {
    tmrSuspendAll->stop();
    acSuspend->setChecked(state);
    proxy::SuspendState = state;
    tmrSuspendAll->start();
}

// A checkable action has already toggled its own mark when triggered; SetSuspendAll then sets mark
// and SuspendState from the flipped value.
void TFormMainScreen::acSuspendExecute() {
    // The flip starts from the window's remembered value, not from SuspendState.
    SuspendAllToggle = !SuspendAllToggle;
    SetSuspendAll(SuspendAllToggle);
}

// Copies SuspendState into the mark, so a change made elsewhere shows within a second.
void TFormMainScreen::tmrSuspendAllTimer() {
    tmrSuspendAll->stop();
    acSuspend->setChecked(proxy::SuspendState);
    tmrSuspendAll->start();
}

// CheckAll is called in every case; the state only chooses which message the status bar shows
// first.
void TFormMainScreen::acCheckAllAccountsExecute() {
    if (proxy::SuspendState)
        statusBar()->showMessage(kSuspendedNotice);
    else if (cbAccounts->count() == 0)
        statusBar()->showMessage(kNoAccounts);
    else
        statusBar()->showMessage(kCheckingAll);
    FExports.CheckAll();
}

// Looks up the ID under the list's lock and returns quietly when the box's position lies past the
// list.
void TFormMainScreen::acCheckAccountExecute() {
    int position = cbAccounts->currentIndex();
    if (position < 0) return;
    int32_t id;
    {
        std::scoped_lock lock(FServer.AccountList.Lock);
        const auto& items = FServer.AccountList.Items;
        if (position >= static_cast<int>(items.size())) return;
        id = items[static_cast<std::size_t>(position)]->ID;
    }
    statusBar()->showMessage(proxy::SuspendState ? QString(kSuspendedNotice)
                                                 : QString(kChecking).arg(cbAccounts->currentText()));
    FExports.CheckAccount(id);
}

// Deletion depends on the view: messages go to Deleted after a question, and the whitelist,
// accounts and filters remove their selection in their own frames. The Deleted and IMAP views do
// nothing.
void TFormMainScreen::acDeleteMailExecute() {
    shared::Guarded(this, [&] {
        switch (FCurrentView) {
            case vwInbox:
                // Reloads only when messages were moved, so a No leaves the list and its selection
                // as they were.
                if (TrashSelected(*frmeInbox1)) LoadInbox(proxy::CurrentUserId, cbAccounts->currentIndex());
                break;
            case vwSpamBox:
                if (TrashSelected(*frmeSpambox1)) LoadSpamBox(proxy::CurrentUserId);
                break;
            case vwWhiteList:
                frmeWhitelist1->RemoveSelected();
                break;
            case vwAccounts:
                frmePop3Accounts1->RemoveAccount();
                break;
            case vwLocalFilters:
                frmeLocalFilters1->RemoveFilter();
                break;
            default:
                break;
        }
    });
}

// Nothing selected returns false without asking; three selected messages ask "Delete 3 messages?".
bool TFormMainScreen::TrashSelected(const TfrmeMessages& frame) {
    const std::vector<int32_t> ids = frame.SelectedIds();
    if (ids.empty()) return false;
    const QString question = ids.size() == 1 ? QString(kDeleteOneQuestion).arg(KeptDays())
                                             : QString(kDeleteManyQuestion).arg(ids.size()).arg(KeptDays());
    // Any answer other than Yes, including closing the box, moves nothing.
    if (shared::TMessageBox::Question(this, kDeleteCaption, question) != QMessageBox::Yes) return false;
    FServer.TrashMessages(ids);
    return true;
}

// The dialog lives on the stack for this call; settings are written only when it is accepted.
void TFormMainScreen::acSettingsExecute() {
    shared::Guarded(this, [&] {
        TfrmOptions options(FServer, this);
        options.LoadSettings();
        if (shared::TModalDialogs::Exec(options) == QDialog::Accepted) options.SaveSettings();
    });
}

void TFormMainScreen::actAboutExecute() {
    shared::TfrmAbout about(this);
    shared::TModalDialogs::Exec(about);
}

void TFormMainScreen::acVisitWebsiteExecute() { shared::OpenProductSite(); }

void TFormMainScreen::actExitExecute() { close(); }

// Reads the window's geometry and the two header states from base64; a missing key reads as empty
// text and is skipped.
void TFormMainScreen::RestoreLayout() {
    const auto settings = platform::TSettingsSection::ForReading(kSectionWindow);
    auto stored = [&](const char* key) {
        return QByteArray::fromBase64(QByteArray::fromStdString(settings.ReadText(key, "")));
    };
    if (const QByteArray geometry = stored(kGeometryKey); !geometry.isEmpty()) restoreGeometry(geometry);
    if (const QByteArray columns = stored(kInboxColumnsKey); !columns.isEmpty())
        frmeInbox1->lvMessages->header()->restoreState(columns);
    if (const QByteArray columns = stored(kJunkColumnsKey); !columns.isEmpty())
        frmeSpambox1->lvMessages->header()->restoreState(columns);
}

// Writes geometry and both header states as base64 text under the same keys RestoreLayout reads.
void TFormMainScreen::SaveLayout() {
    auto settings = platform::TSettingsSection::ForWriting(kSectionWindow);
    settings.WriteText(kGeometryKey, saveGeometry().toBase64().toStdString());
    settings.WriteText(kInboxColumnsKey, frmeInbox1->lvMessages->header()->saveState().toBase64().toStdString());
    settings.WriteText(kJunkColumnsKey, frmeSpambox1->lvMessages->header()->saveState().toBase64().toStdString());
}

// Saving the layout comes first; any exception is swallowed, and the close is always accepted and
// Closed emitted.
void TFormMainScreen::closeEvent(QCloseEvent* event) {
    try {
        SaveLayout();
    } catch (...) {
        // A layout that cannot be kept is no reason to keep the window open, nor to bother anyone.
    }
    event->accept();
    emit Closed();
}

// While no engine is loaded the entry is dropped without a word.
void TFormMainScreen::AddWhiteListEntry(const std::string& entry) {
    if (!shared::EngineBinding.EngineLoaded) return;
    frmeWhitelist1->Append(entry);
}

// The selected row's first sub-item is offered as the sender. A missing selection returns at once;
// a cancelled dialog or any exception adds nothing.
void TFormMainScreen::AddSenderToWhiteList(const TfrmeMessages& frame) {
    try {
        TMessageItem* row = frame.SelectedRow();
        if (row == nullptr) return;
        TfrmAddToWhiteList dialog(this);
        dialog.SetSender(row->SubItems()[0]);
        if (shared::TModalDialogs::Exec(dialog) == QDialog::Accepted) AddWhiteListEntry(dialog.Choice());
    } catch (...) {
        // A whitelist entry that could not be added is not reported.
    }
}

// Inbox button handler: offers the inbox's selected sender for the whitelist.
void TFormMainScreen::frmeInbox1sbAddToWhitelistClick() { AddSenderToWhiteList(*frmeInbox1); }

void TFormMainScreen::frmeSpambox1sbAddToWhitelistClick() { AddSenderToWhiteList(*frmeSpambox1); }

}  // namespace mainwindow
