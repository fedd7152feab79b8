/*
 * Tests the tray form against fixture libraries that TProgramDir installs in a program directory.
 * Each fixture writes the calls it receives to the file named by VARNOK_TRAY_FIXTURE_LOG, and the
 * tests compare that log, the menu actions, the tray icon's image and tooltip, and the URLs handed
 * to the desktop with what each scenario expects. TrayFormTest must Install a directory before
 * Start builds a form over it. Start stops every timer, so a test polls by calling a handler such
 * as tmpCheckPopStatesTimer itself, one poll per call. The fixtures' steering exports are reached
 * with dlopen on the library the form already loaded. TrayOEWatchTest adds a virtual X server and
 * real windows for the OE watch.
 */
#include "tray/FormMain.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "TraySupport.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "platform/X11WindowSystem.h"
#include "shared/Help.h"
#include "shared/MessageBox.h"
#include "testsupport/TestSupport.h"
#include "tray/TrayImages.h"

namespace {

using testsupport::TScopedEnv;
using tray::TfrmVarnokTray;
using traytest::TProgramDir;

// Accounts as the fixture reads them from VARNOK_TRAY_FIXTURE_ACCOUNTS: id=description pairs
// separated by semicolons. The & in account 9's description shows up doubled in the menu text,
// because Qt reads a single & as a shortcut mark, while the tooltips keep it single.
constexpr const char* kAccounts = "3=Home mail;9=Work & Play";

// Every item of the menu, in order, with the caption it shows.
const std::vector<std::pair<std::string, std::string>> kMenu = {
    {"Help1", "Help"},
    {"N3", ""},
    {"mnuCheck", "Check"},
    {"mnuCheckAll", "Check All"},
    {"mnuSuspend", "Suspend"},
    {"mnuBar1", ""},
    {"mnuOpen", "Open Varnok..."},
    {"mnuBar2", ""},
    {"Tessaryontheweb1", "Varnok on the web"},
    {"N2", ""},
    {"About1", "About"},
    {"N1", ""},
    {"Exit1", "Exit"},
};
// The items that only show with the proxy loaded.
const std::vector<std::string> kProxyItems = {"mnuCheck", "mnuCheckAll", "mnuSuspend", "mnuBar1", "mnuOpen", "mnuBar2"};

// Takes the URLs that the desktop is asked to open.
class TUrlRecorder : public QObject {
    Q_OBJECT
public:
    // Registers this object as the handler of each scheme, so an open request for such a URL calls
    // the Open slot instead of reaching the desktop. A recorder must therefore exist before the
    // item is triggered.
    TUrlRecorder() {
        for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, this, "Open");
    }
    // Removes the handlers so that no later open request reaches a destroyed recorder.
    ~TUrlRecorder() override {
        for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
    }
    // The schemes of the URLs that the tests expect to be opened.
    static constexpr const char* kSchemes[] = {"https", "file"};
    QList<QUrl> Opened;
public slots:
    void Open(const QUrl& url) { Opened.append(url); }
};

// An export of the library at `path` that this process has loaded; null when it is not loaded.
void* LoadedExport(const std::string& path, const char* name) {
    // RTLD_NOLOAD returns a handle only when the library is already in the process and never loads
    // it. The dlclose gives back the reference that this dlopen took, and the form's own reference
    // keeps the returned symbol usable.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* symbol = dlsym(handle, name);
    dlclose(handle);
    return symbol;
}

// Uses the same NOLOAD probe. The tests rely on it to show that the form unloaded the proxy or
// plug-in, or never loaded it.
bool IsLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

// The icon as the tray shows it: its 16-pixel pixmap in one fixed format, compared with
// DrawTrayImage at the same size.
QImage Shown(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// FUser gives each test its own user with its own settings and data home. FProgram holds the
// program directory with the chosen fixtures, and FLog points the fixtures' log into that
// directory.
class TrayFormTest : public ::testing::Test {
protected:
    // FLog is dropped before its successor is made, so two scoped log variables never overlap.
    // Replacing FProgram frees the previous directory, which lets the looping tests Install once
    // per round.
    void Install(const std::vector<std::string>& fixtures) {
        FLog.reset();
        FProgram = std::make_unique<TProgramDir>(fixtures);
        FLog = std::make_unique<TScopedEnv>("VARNOK_TRAY_FIXTURE_LOG", FProgram->LogPath().c_str());
    }
    // A null `windows` leaves the form without a display, so its message window handle is 0. Tests
    // that need running timers build the form directly instead of calling Start.
    std::unique_ptr<TfrmVarnokTray> Start(std::unique_ptr<platform::TWindowSystem> windows = nullptr) {
        auto form = std::make_unique<TfrmVarnokTray>(FProgram->Path(), std::move(windows));
        // The tests drive the timers themselves.
        for (QTimer* timer : form->findChildren<QTimer*>()) timer->stop();
        return form;
    }
    static QAction* Item(TfrmVarnokTray& form, const std::string& name) {
        return form.findChild<QAction*>(QString::fromStdString(name));
    }
    // The tray icon is found by its object name.
    static QSystemTrayIcon* Icon(TfrmVarnokTray& form) { return form.findChild<QSystemTrayIcon*>("JvTrayIcon1"); }
    std::vector<std::string> Log() const { return FProgram->Log(); }
    // The proxy library as the form loads it from the program directory, for IsLoaded and
    // LoadedExport.
    std::string ProxyPath() const { return FProgram->Path() + "libvarnok.so"; }

    testsupport::TTestUser FUser;
    std::unique_ptr<TProgramDir> FProgram;
    std::unique_ptr<TScopedEnv> FLog;
};

// The first start writes DataDirectory under the user's data home and makes that folder. The
// second start must leave the settings file byte for byte the same.
TEST_F(TrayFormTest, AFirstStartMakesSettingsAndTablesBeforeTheProxyStartsAndASecondLeavesThemAlone) {
    Install({traytest::kFullProxy});
    // Building the form and destroying it at once gives one complete start and stop.
    Start().reset();
    std::string settings = testsupport::ReadFile(FUser.UserRegFile());
    EXPECT_NE(settings.find("\"DataDirectory\"=\"" + FUser.DataHome() + "/Varnok/\""), std::string::npos);
    EXPECT_TRUE(platform::IsDirectory(FUser.DataHome() + "/Varnok"));

    Start().reset();
    EXPECT_EQ(testsupport::ReadFile(FUser.UserRegFile()), settings);
    // Each start logs the same StartPop3 line before GetAccounts. Its EraseAccounts and StopPop3
    // come before the second start's lines, so one form's whole run ends before the next begins.
    EXPECT_EQ(Log(),
              (std::vector<std::string>{"StartPop3 settings=1 filtertables=1 mailtables=1", "GetAccounts",
                                        "EraseAccounts", "StopPop3", "StartPop3 settings=1 filtertables=1 mailtables=1",
                                        "GetAccounts", "EraseAccounts", "StopPop3"}));
}

TEST_F(TrayFormTest, TheMenuWithTheProxyLoadedHasEveryItemAndTheAccounts) {
    TScopedEnv accounts("VARNOK_TRAY_FIXTURE_ACCOUNTS", kAccounts);
    Install({traytest::kFullProxy});
    auto form = Start();
    ASSERT_TRUE(form->ProxyLoaded());
    EXPECT_EQ(form->windowTitle(), "Varnok");
    // Only the tray icon shows; the form itself stays hidden.
    EXPECT_FALSE(form->isVisible());
    QSystemTrayIcon* icon = Icon(*form);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->toolTip(), "Varnok");
    // No poll has run yet, so the icon still shows the base image.
    EXPECT_EQ(Shown(icon->icon()), tray::DrawTrayImage(tray::TTrayImage::Base, 16));

    // The icon's context menu must be this very menu object, not a copy.
    QMenu* menu = form->findChild<QMenu*>("pmTessary");
    ASSERT_EQ(icon->contextMenu(), menu);
    std::vector<std::pair<std::string, std::string>> shown;
    for (QAction* item : menu->actions()) {
        EXPECT_TRUE(item->isVisible()) << item->objectName().toStdString();
        shown.emplace_back(item->objectName().toStdString(), item->text().toStdString());
    }
    EXPECT_EQ(shown, kMenu);
    EXPECT_TRUE(Item(*form, "mnuSuspend")->isCheckable());
    EXPECT_FALSE(Item(*form, "mnuSuspend")->isChecked());

    // mnuCheck is a submenu with one action per account, in the fixture's order, and each action's
    // data holds the account id.
    QMenu* check = form->findChild<QMenu*>("mnuCheck");
    ASSERT_EQ(check->actions().size(), 2);
    EXPECT_EQ(check->actions()[0]->text(), "Home mail");
    EXPECT_EQ(check->actions()[0]->data().toInt(), 3);
    EXPECT_EQ(check->actions()[1]->text(), "Work && Play") << "the description shows as it stands";
    EXPECT_EQ(check->actions()[1]->data().toInt(), 9);

    // An account added and one removed meanwhile (in the main window or with the varnok command) show as the
    // submenu opens.
    TScopedEnv changed("VARNOK_TRAY_FIXTURE_ACCOUNTS", "9=Work & Play;12=Club");
    // Emitting aboutToShow, as opening the submenu would, rebuilds it from the accounts the
    // fixture now reports: 3 is gone and 12 follows 9.
    emit check->aboutToShow();
    std::vector<std::pair<std::string, int>> now;
    for (QAction* item : check->actions()) now.emplace_back(item->text().toStdString(), item->data().toInt());
    EXPECT_EQ(now, (std::vector<std::pair<std::string, int>>{{"Work && Play", 9}, {"Club", 12}}));
}

TEST_F(TrayFormTest, WithoutAUsableProxyLibraryOnlyWebAboutAndExitShowAndWork) {
    for (const std::vector<std::string>& fixtures :
         {std::vector<std::string>{}, std::vector<std::string>{traytest::kProxyWithoutGetSuspendState}}) {
        SCOPED_TRACE(fixtures.empty() ? "no library" : "a library without GetSuspendState");
        // Each round gets its own user so that nothing from the first round's settings carries
        // into the second.
        testsupport::TTestUser user;
        // A proxy that was polled would switch the icon to a closed envelope. The index staying at
        // -1 shows that no poll reached a proxy.
        TScopedEnv image("VARNOK_TRAY_FIXTURE_IMAGE", "1");
        Install(fixtures);
        auto form = Start();
        EXPECT_FALSE(form->ProxyLoaded());
        EXPECT_TRUE(Log().empty()) << "the proxy is never started";
        // The library that lacks an export is not left in the process either.
        EXPECT_FALSE(IsLoaded(ProxyPath()));
        for (const auto& [name, caption] : kMenu) {
            bool proxyItem = std::find(kProxyItems.begin(), kProxyItems.end(), name) != kProxyItems.end();
            EXPECT_EQ(Item(*form, name)->isVisible(), !proxyItem) << name;
        }
        // A poll without a proxy changes nothing: the index stays -1 and the image stays the base
        // one.
        form->tmpCheckPopStatesTimer();
        EXPECT_EQ(form->IconIndex(), -1);
        EXPECT_EQ(Shown(Icon(*form)->icon()), tray::DrawTrayImage(tray::TTrayImage::Base, 16));

        TUrlRecorder urls;
        Item(*form, "Tessaryontheweb1")->trigger();
        // No ProductSiteUrl is written in this test, and this URL is what opens.
        EXPECT_EQ(urls.Opened, QList<QUrl>{QUrl("https://varnok.example/")});

        QString aboutTitle;
        // About is modal, so trigger blocks in the dialog's event loop. This zero-delay shot runs
        // inside that loop, reads the title and clicks Close, which lets trigger return. If no
        // modal widget is showing, the title stays empty and the check below fails.
        QTimer::singleShot(0, [&aboutTitle] {
            QWidget* about = QApplication::activeModalWidget();
            if (about == nullptr) return;
            aboutTitle = about->windowTitle();
            QTest::mouseClick(about->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
        });
        Item(*form, "About1")->trigger();
        EXPECT_EQ(aboutTitle, "About Varnok");

        // The spy must exist before Exit fires in order to count the signal.
        QSignalSpy exit(form.get(), &TfrmVarnokTray::ExitRequested);
        Item(*form, "Exit1")->trigger();
        EXPECT_EQ(exit.count(), 1);
    }
}

// The web item opens the product site of the settings, Help the user guide beside the programs at the tray's
// section; both work without the proxy too.
TEST_F(TrayFormTest, TheWebItemOpensTheProductSiteOfTheSettingsAndHelpTheUserGuide) {
    // No fixture at all, which shows that both items work without a proxy.
    Install({});
    // The site is written to the settings before the form starts.
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("ProductSiteUrl", "https://example.org/v");
    auto form = Start();
    TUrlRecorder urls;
    Item(*form, "Tessaryontheweb1")->trigger();
    Item(*form, "Help1")->trigger();
    ASSERT_EQ(urls.Opened.size(), 2);
    EXPECT_EQ(urls.Opened[0], QUrl("https://example.org/v"));
    // The help URL is built from the build's bin folder and the tray's help section, so it carries
    // the section's fragment.
    EXPECT_EQ(urls.Opened[1], shared::HelpUrl(testsupport::BuildBinDir(), shared::kHelpTray));
    EXPECT_EQ(urls.Opened[1].fragment(), "the-tray");
    EXPECT_TRUE(urls.Opened[1].path().endsWith("/help/user-guide.html"));
}

TEST_F(TrayFormTest, CheckAllAnAccountAndSuspendTwiceReachTheProxy) {
    TScopedEnv accounts("VARNOK_TRAY_FIXTURE_ACCOUNTS", kAccounts);
    Install({traytest::kFullProxy});
    auto form = Start();
    QAction* suspend = Item(*form, "mnuSuspend");

    Item(*form, "mnuCheckAll")->trigger();
    // Index 1 is account 9, following the order in kAccounts.
    form->findChild<QMenu*>("mnuCheck")->actions()[1]->trigger();
    // Each trigger flips the check mark and sends the new state: Suspend 1, then Suspend 0.
    suspend->trigger();
    EXPECT_TRUE(suspend->isChecked());
    suspend->trigger();
    EXPECT_FALSE(suspend->isChecked());
    // The poll reads the proxy's suspend state, and since the proxy is not suspended the mark
    // stays off.
    form->tmpCheckPopStatesTimer();
    EXPECT_FALSE(suspend->isChecked()) << "the proxy is not suspended";

    std::vector<std::string> log = Log();
    // The first three log entries belong to the start and are skipped.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
              (std::vector<std::string>{"CheckAll", "CheckAccount 9", "Suspend 1", "Suspend 0"}));
}

TEST_F(TrayFormTest, TheIconShowsTheImageThatTheProxyChooses) {
    Install({traytest::kFullProxy});
    auto form = Start();
    auto setImageState = reinterpret_cast<void (*)(int32_t)>(LoadedExport(ProxyPath(), "FixtureSetImageState"));
    ASSERT_NE(setImageState, nullptr);
    struct TCase {
        int32_t State;
        int Index;  // the image shown afterwards
    };
    // Values outside 0 to 2 leave the icon as it was.
    for (TCase c : {TCase{0, 0}, TCase{1, 1}, TCase{3, 1}, TCase{2, 2}, TCase{-1, 2}, TCase{0, 0}}) {
        // Each poll reads the state that the fixture reports at that moment. For example, state 3
        // after state 1 leaves index 1, and -1 after 2 leaves index 2.
        setImageState(c.State);
        form->tmpCheckPopStatesTimer();
        EXPECT_EQ(form->IconIndex(), c.Index) << c.State;
        // ImageListImage maps an index to the image that the check compares against.
        EXPECT_EQ(Shown(Icon(*form)->icon()), tray::DrawTrayImage(tray::ImageListImage(c.Index), 16)) << c.State;
    }
}

// The notice is told only when an account starts failing, while the tooltip shows each failing
// account's current reason, one line per account. For example, case two changes account 3's
// reason: the tooltip shows the timeout, but the notice still holds the refusal. A good fetch
// removes only that account's line. LastNotice is never cleared, so it keeps the last notice told.
TEST_F(TrayFormTest, AFailedFetchShowsItsReasonUntilTheAccountsNextGoodFetch) {
    TScopedEnv accounts("VARNOK_TRAY_FIXTURE_ACCOUNTS", kAccounts);
    Install({traytest::kFullProxy});
    auto form = Start();
    auto setFailure =
        reinterpret_cast<void (*)(int32_t, const char*)>(LoadedExport(ProxyPath(), "FixtureSetFetchFailure"));
    ASSERT_NE(setFailure, nullptr);
    const std::string refused = "account 3 (pop.example.org): the server refused the login";
    const std::string timedOut = "account 3 (pop.example.org): the server did not answer within 60 seconds";
    struct TCase {
        const char* What;
        int32_t Account;
        std::string Reason;  // of the account's last fetch; empty: it went well
        std::string Tip;     // the icon's tooltip afterwards
        std::string Notice;  // the last notification afterwards
    };
    const std::string noticeHome = "Varnok cannot fetch the mail of Home mail\n";
    const TCase cases[] = {
        {"a first failure is told", 3, refused, "Varnok\nHome mail: " + refused, noticeHome + refused},
        {"another reason of a failing account is shown, not told again", 3, timedOut,
         "Varnok\nHome mail: " + timedOut, noticeHome + refused},
        {"a second account fails too", 9, "account 9 (w): no route",
         "Varnok\nHome mail: " + timedOut + "\nWork & Play: account 9 (w): no route",
         "Varnok cannot fetch the mail of Work & Play\naccount 9 (w): no route"},
        {"a good fetch clears its account only", 3, "", "Varnok\nWork & Play: account 9 (w): no route",
         "Varnok cannot fetch the mail of Work & Play\naccount 9 (w): no route"},
        {"a failure after a good fetch is told again", 3, refused,
         "Varnok\nHome mail: " + refused + "\nWork & Play: account 9 (w): no route", noticeHome + refused},
        {"good fetches clear everything", 3, "", "Varnok\nWork & Play: account 9 (w): no route",
         noticeHome + refused},
        {"", 9, "", "Varnok", noticeHome + refused},
    };
    for (const TCase& c : cases) {
        // Sets what the fixture reports for this account's last fetch. The poll then rebuilds the
        // tooltip using the account's description as it stands, with a single &.
        setFailure(c.Account, c.Reason.c_str());
        form->tmpCheckPopStatesTimer();
        EXPECT_EQ(Icon(*form)->toolTip().toStdString(), c.Tip) << c.What;
        EXPECT_EQ(form->LastNotice().toStdString(), c.Notice) << c.What;
    }
}

// Check and Check All do nothing while checks are suspended: the menu greys them and the tooltip says why; new
// mail in the icon is told in the tooltip too.
TEST_F(TrayFormTest, TheMenuAndTooltipShowSuspendedChecksAndNewMail) {
    TScopedEnv accounts("VARNOK_TRAY_FIXTURE_ACCOUNTS", kAccounts);
    Install({traytest::kFullProxy});
    auto form = Start();
    auto setImageState = reinterpret_cast<void (*)(int32_t)>(LoadedExport(ProxyPath(), "FixtureSetImageState"));
    ASSERT_NE(setImageState, nullptr);
    const std::string suspended = "\nChecks are suspended: Check and Check All do nothing until Suspend is off";
    struct TCase {
        bool Suspend;
        int32_t Image;
        std::string Tip;
    } cases[] = {
        {true, 0, "Varnok" + suspended},
        {true, 1, "Varnok\nNew mail has arrived" + suspended},
        {false, 2, "Varnok\nNew junk has arrived"},
        {false, 0, "Varnok"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Tip);
        // Suspend is triggered only when the mark differs from the case. Case one turns it on and
        // case three turns it off.
        if (Item(*form, "mnuSuspend")->isChecked() != c.Suspend) Item(*form, "mnuSuspend")->trigger();
        setImageState(c.Image);
        form->tmpCheckPopStatesTimer();
        // Suspension greys Check All and the whole Check submenu, not just single accounts.
        EXPECT_EQ(Item(*form, "mnuCheckAll")->isEnabled(), !c.Suspend);
        EXPECT_EQ(form->findChild<QMenu*>("mnuCheck")->isEnabled(), !c.Suspend);
        EXPECT_EQ(Icon(*form)->toolTip().toStdString(), c.Tip);
    }
}

// The form is built without Start, so its own timers run. qWaitFor spins the event loop for up to
// 3000 ms until a poll has shown index 1.
TEST_F(TrayFormTest, TheClosedEnvelopeShowsWithinAboutASecondWhenTheProxyAnswersOne) {
    TScopedEnv image("VARNOK_TRAY_FIXTURE_IMAGE", "1");
    Install({traytest::kFullProxy});
    auto form = std::make_unique<TfrmVarnokTray>(FProgram->Path(), nullptr);
    EXPECT_EQ(form->IconIndex(), -1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->IconIndex() == 1; }, 3000));
    EXPECT_EQ(Shown(Icon(*form)->icon()), tray::DrawTrayImage(tray::TTrayImage::ClosedEnvelope, 16));
}

// Runs inside the fixture's ShowScreen, while the main window would be open.
TfrmVarnokTray* gOpenForm = nullptr;
// The hook is a plain function pointer with no context, so the form and the result travel through
// these globals.
bool gMarkShownWhileOpen = false;
// Runs inside the fixture's ShowScreen while Open's trigger is still under way. qWaitFor spins the
// event loop, which lets the tray's timers fire during that call.
void WhileTheMainWindowIsOpen() {
    QAction* suspend = gOpenForm->findChild<QAction*>("mnuSuspend");
    // The tray's timers keep running: the mark follows the proxy, which the opening suspended.
    gMarkShownWhileOpen = QTest::qWaitFor([suspend] { return suspend->isChecked(); }, 3000);
    // A second Open while the window is open opens nothing.
    gOpenForm->findChild<QAction*>("mnuOpen")->trigger();
}

TEST_F(TrayFormTest, OpenShowsTheMainWindowOnceAndTheSuspendMarkFollowsTheProxyMeanwhile) {
    Install({traytest::kFullProxy});
    auto form = std::make_unique<TfrmVarnokTray>(FProgram->Path(), nullptr);
    auto setHook = reinterpret_cast<void (*)(void (*)())>(LoadedExport(ProxyPath(), "FixtureSetShowScreenHook"));
    ASSERT_NE(setHook, nullptr);
    setHook(WhileTheMainWindowIsOpen);
    // Set before Open, because the hook reads it.
    gOpenForm = form.get();
    gMarkShownWhileOpen = false;

    form->findChild<QAction*>("mnuOpen")->trigger();
    EXPECT_TRUE(gMarkShownWhileOpen);
    std::vector<std::string> log = Log();
    // Open fired twice but ShowScreen ran once, and its return is the last line logged, so the
    // second Open added nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), "ShowScreen 0"), 1) << "without a display the handle is 0";
    EXPECT_EQ(log.back(), "ShowScreen returns");

    // Suspend turned off in the tray: the proxy follows and the next poll keeps the mark off.
    Item(*form, "mnuSuspend")->trigger();
    // The poll after the tray's Suspend finds the proxy not suspended.
    form->tmpCheckPopStatesTimer();
    EXPECT_FALSE(Item(*form, "mnuSuspend")->isChecked());
    EXPECT_EQ(Log().back(), "Suspend 0");
}

TEST_F(TrayFormTest, AStoreErrorEndsTheStartBeforeTheProxyLoads) {
    Install({traytest::kFullProxy});
    // With DataDirectory set to this folder under the user's root, the start must throw before any
    // proxy call is logged and without loading the library.
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DataDirectory", FUser.Root() + "/gone/");
    EXPECT_ANY_THROW(Start());
    EXPECT_TRUE(Log().empty());
    EXPECT_FALSE(IsLoaded(ProxyPath()));
}

TEST_F(TrayFormTest, AProxyThatCannotStartEndsTheStartAndIsStoppedAndUnloaded) {
    // This variable makes the fixture's StartPop3 fail. The form then throws TProxyStartError,
    // still calls StopPop3 (which the fixture logs as not running), and unloads the library.
    TScopedEnv fail("VARNOK_TRAY_FIXTURE_START", "fail");
    Install({traytest::kFullProxy});
    EXPECT_THROW(Start(), tray::TProxyStartError);
    EXPECT_EQ(Log(),
              (std::vector<std::string>{"StartPop3 settings=1 filtertables=1 mailtables=1", "StopPop3 not running"}));
    EXPECT_FALSE(IsLoaded(ProxyPath()));
}

TEST_F(TrayFormTest, ExitEndsTheProgramAndTheProxyIsStoppedAndUnloaded) {
    Install({traytest::kFullProxy});
    auto form = Start();
    QSignalSpy exit(form.get(), &TfrmVarnokTray::ExitRequested);
    Item(*form, "Exit1")->trigger();
    EXPECT_EQ(exit.count(), 1);
    // The stop is checked only after the form is destroyed.
    form.reset();
    EXPECT_EQ(Log().back(), "StopPop3");
    EXPECT_FALSE(IsLoaded(ProxyPath()));
}

// The Outlook Express watch, against windows of a real X server.
class TrayOEWatchTest : public TrayFormTest {
protected:
    // Skipping in SetUp also skips the test body, so no test here runs without the virtual
    // display.
    void SetUp() override {
        if (FXvfb.DisplayName().empty())
            GTEST_SKIP() << "Xvfb could not be started; the Outlook Express watch is untested";
    }
    // An ASSERT that fails in this helper returns only from the helper, and the test goes on.
    static void SetVersion(const char* text) {
        platform::TRegistry key(platform::TRootKey::LocalMachine);
        ASSERT_TRUE(key.OpenKey(tray::kOEVersionKey, true));
        ASSERT_TRUE(key.WriteString(tray::kOEVersionValue, text));
    }
    // Gives the form a window system on the virtual display, so it has a real message window.
    std::unique_ptr<TfrmVarnokTray> StartOnDisplay() {
        return Start(platform::OpenX11WindowSystem(FXvfb.DisplayName()));
    }
    std::string PluginPath() const { return FProgram->Path() + "libvarnokOE.so"; }
    // Posts WM_OEPLUGIN_DONE to the tray window, as the plug-in does, and lets the tray take it.
    void PostDone(TfrmVarnokTray& form, std::size_t loadsAfter) {
        // A second connection to the display plays the plug-in's side.
        std::unique_ptr<platform::TWindowSystem> plugin = platform::OpenX11WindowSystem(FXvfb.DisplayName());
        ASSERT_TRUE(plugin->PostWindowMessage(form.WindowSystem().MessageWindow(), {0x1401, 0, 0}));
        // The message arrives through the event loop, so this waits until the count of held loads
        // drops to `loadsAfter`.
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.OEWatch().PluginLoads() == loadsAfter; }, 3000));
    }
    // The line that the plug-in fixture logs for InitializeDLL: the window found, the tray's
    // message window and the major version.
    std::string Initialized(uint32_t window, TfrmVarnokTray& form, int version) {
        return "InitializeDLL " + std::to_string(window) + " " + std::to_string(form.WindowSystem().MessageWindow()) +
               " " + std::to_string(version);
    }

    traytest::TXvfb FXvfb;
};

TEST_F(TrayOEWatchTest, TheFirstTickHandsANewWindowToThePluginAndLaterTicksDoNothing) {
    Install({traytest::kFullPlugin});
    SetVersion("6,00,2900,5512");
    traytest::TTestWindow oe(FXvfb.DisplayName(), "Outlook Express Browser Class");
    auto form = StartOnDisplay();
    // Three ticks give one InitializeDLL call, because a window already in SeenWindows is not
    // handed again.
    form->tmrCheckWindowTimer();
    form->tmrCheckWindowTimer();
    form->tmrCheckWindowTimer();
    EXPECT_EQ(Log(), std::vector<std::string>{Initialized(oe.Handle(), *form, 6)});
    EXPECT_EQ(form->OEWatch().SeenWindows(), std::vector<uint32_t>{oe.Handle()});
    EXPECT_TRUE(IsLoaded(PluginPath()));
    // Start stopped this timer, yet the tick starts it again at 500 ms.
    EXPECT_TRUE(form->findChild<QTimer*>("tmrCheckWindow")->isActive()) << "the tick starts its timer again";
    EXPECT_EQ(form->findChild<QTimer*>("tmrCheckWindow")->interval(), 500);
}

TEST_F(TrayOEWatchTest, TheVersionChoosesTheWindowClassSearched) {
    struct TCase {
        const char* Version;  // null: no version in the registry
        const char* WindowClass;
        int Handed;  // the version handed to the plug-in; 0: nothing is handed
    };
    // Major 4 searches the first window class, and 5 and 6 search the second. Nothing is handed
    // for a window of the other class, for major 7, for a version without a comma or not starting
    // with a number, or for no version at all.
    const TCase cases[] = {
        {"4,72,3110,1", "ThorBrowserWndClass", 4},
        {"5,50,4807,1700", "Outlook Express Browser Class", 5},
        {"6,00,2900,5512", "Outlook Express Browser Class", 6},
        {"6,00,2900,5512", "ThorBrowserWndClass", 0},
        {"7,00,6000,16386", "Outlook Express Browser Class", 0},
        {"6", "Outlook Express Browser Class", 0},
        {"six,00", "Outlook Express Browser Class", 0},
        {nullptr, "Outlook Express Browser Class", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Version ? c.Version : "no version") + " / " + c.WindowClass);
        // A fresh user per case keeps one case's version from reaching the next, so the case
        // without a version really finds none.
        testsupport::TTestUser user;
        Install({traytest::kFullPlugin});
        if (c.Version != nullptr) SetVersion(c.Version);
        traytest::TTestWindow oe(FXvfb.DisplayName(), c.WindowClass);
        auto form = StartOnDisplay();
        form->tmrCheckWindowTimer();
        if (c.Handed == 0)
            EXPECT_TRUE(Log().empty());
        else
            EXPECT_EQ(Log(), std::vector<std::string>{Initialized(oe.Handle(), *form, c.Handed)});
    }
}

TEST_F(TrayOEWatchTest, ExitIsRefusedWhileARecordedWindowLivesAndEndsTheProgramAfterItCloses) {
    Install({traytest::kFullProxy, traytest::kFullPlugin});
    SetVersion("6,00,2900,5512");
    auto oe = std::make_unique<traytest::TTestWindow>(FXvfb.DisplayName(), "Outlook Express Browser Class");
    auto form = StartOnDisplay();
    form->tmrCheckWindowTimer();
    QSignalSpy exit(form.get(), &TfrmVarnokTray::ExitRequested);

    // The answer is preset so the box does not block. TakeAnswered then returns the boxes shown
    // since the last take.
    shared::TMessageBox::SetNextAnswer(QMessageBox::Ok);
    Item(*form, "Exit1")->trigger();
    EXPECT_EQ(exit.count(), 0);
    QList<shared::TMessageBox::TShown> shown = shared::TMessageBox::TakeAnswered();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].Icon, QMessageBox::Information);
    EXPECT_EQ(shown[0].Text,
              "We have detected that Outlook Express is currently running.\n"
              "Please close Outlook Express before closing this tray application.");

    // Outlook Express restarted: its new window is recorded at the next tick, and the scan passes over the
    // first window, which is gone, to find the second.
    auto restarted = std::make_unique<traytest::TTestWindow>(FXvfb.DisplayName(), "Outlook Express Browser Class");
    oe->Close();
    form->tmrCheckWindowTimer();
    ASSERT_EQ(form->OEWatch().SeenWindows().size(), 2u);
    shared::TMessageBox::SetNextAnswer(QMessageBox::Ok);
    Item(*form, "Exit1")->trigger();
    // The second recorded window still lives, so Exit is refused again.
    EXPECT_EQ(exit.count(), 0);
    EXPECT_EQ(shared::TMessageBox::TakeAnswered().size(), 1);

    restarted->Close();
    // With every recorded window closed, Exit is signalled without a box.
    Item(*form, "Exit1")->trigger();
    EXPECT_EQ(exit.count(), 1);
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    form.reset();
    EXPECT_EQ(Log().back(), "StopPop3");
}

TEST_F(TrayOEWatchTest, EachPluginDoneFinalisesAndGivesBackOneLoad) {
    Install({traytest::kFullPlugin});
    SetVersion("6,00,2900,5512");
    auto form = StartOnDisplay();
    auto first = std::make_unique<traytest::TTestWindow>(FXvfb.DisplayName(), "Outlook Express Browser Class");
    form->tmrCheckWindowTimer();
    // Outlook Express restarted: a new main window loads the plug-in once more.
    traytest::TTestWindow second(FXvfb.DisplayName(), "Outlook Express Browser Class");
    first->Close();
    form->tmrCheckWindowTimer();
    // Two windows mean two loads held on one library.
    EXPECT_EQ(form->OEWatch().PluginLoads(), 2u);

    // Each done releases one load. The library stays loaded until the count reaches 0.
    PostDone(*form, 1);
    EXPECT_TRUE(IsLoaded(PluginPath()));
    PostDone(*form, 0);
    EXPECT_FALSE(IsLoaded(PluginPath()));
    // A done without a load held does nothing.
    std::unique_ptr<platform::TWindowSystem> plugin = platform::OpenX11WindowSystem(FXvfb.DisplayName());
    // A third done arrives with no load held. There is no count change to wait for, so a fixed 200
    // ms lets it arrive.
    ASSERT_TRUE(plugin->PostWindowMessage(form->WindowSystem().MessageWindow(), {0x1401, 0, 0}));
    QTest::qWait(200);
    form->tmrCheckWindowTimer();

    std::vector<std::string> log = Log();
    // Two InitializeDLL calls followed by one FinalizeDLL per held load; the third done and the
    // later tick add nothing.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
              (std::vector<std::string>{"FinalizeDLL", "FinalizeDLL"}));
}

TEST_F(TrayOEWatchTest, APluginThatIsMissingOrLacksAnExportIsNotCalledAndTheWindowNotTriedAgain) {
    for (const std::vector<std::string>& fixtures :
         {std::vector<std::string>{}, std::vector<std::string>{traytest::kPluginWithoutFinalizeDLL}}) {
        // In both rounds the window is still recorded, so the second tick does not try it again.
        // No load is counted and the library is not left loaded.
        SCOPED_TRACE(fixtures.empty() ? "no plug-in" : "a plug-in without FinalizeDLL");
        testsupport::TTestUser user;
        Install(fixtures);
        SetVersion("6,00,2900,5512");
        traytest::TTestWindow oe(FXvfb.DisplayName(), "Outlook Express Browser Class");
        auto form = StartOnDisplay();
        form->tmrCheckWindowTimer();
        form->tmrCheckWindowTimer();
        EXPECT_TRUE(Log().empty());
        EXPECT_EQ(form->OEWatch().SeenWindows(), std::vector<uint32_t>{oe.Handle()});
        EXPECT_EQ(form->OEWatch().PluginLoads(), 0u);
        EXPECT_FALSE(IsLoaded(PluginPath()));
    }
}

TEST_F(TrayOEWatchTest, OpenHandsTheTrayWindowToTheMainWindow) {
    Install({traytest::kFullProxy});
    auto form = StartOnDisplay();
    // With a display, the message window handle is not 0, and ShowScreen receives that handle.
    ASSERT_NE(form->WindowSystem().MessageWindow(), 0u);
    Item(*form, "mnuOpen")->trigger();
    std::vector<std::string> log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "ShowScreen " + std::to_string(form->WindowSystem().MessageWindow())),
              log.end());
}

TEST(OEVersionTest, TheMajorVersionIsTheNumberBeforeTheFirstComma) {
    struct TCase {
        const char* Text;
        int Major;
    };
    // Only the digits before the first comma count. No comma, an empty text, a leading comma, or
    // any non-digit before the comma gives 0. For example "6.0,00" gives 0, while "4," gives 4.
    for (TCase c : {TCase{"6,00,2900,5512", 6}, TCase{"5,50,4807,1700", 5}, TCase{"4,", 4}, TCase{"12,1", 12},
                    TCase{"6", 0}, TCase{"", 0}, TCase{",6", 0}, TCase{"v6,00", 0}, TCase{"6.0,00", 0}})
        EXPECT_EQ(tray::OEMajorVersion(c.Text), c.Major) << c.Text;
}

}  // namespace

#include "FormMain_test.moc"
