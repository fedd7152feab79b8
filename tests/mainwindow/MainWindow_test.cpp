/*
 * Tests the main window against a window fixture's server: the password gate in front of
 * ShowScreen, the Suspend All and tray icon state the opening sets, the whitelist file read at the
 * opening and merged back at the close, and the window's designed actions and views. Other tests
 * follow flows that reach the library, such as Delete, Restore and Purge, fetch runs, control
 * requests and status bar texts. Modal dialogs and message boxes are answered by queued handlers,
 * and F.Calls records the checks the window asks for. Fetch tests run against a scripted mailbox
 * and wait with QTest::qWaitFor for the server's threads.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdio>

#include "FetchTestSupport.h"
#include "WindowFixture.h"
#include "mainwindow/FormLogin.h"
#include "mainwindow/FormMainWindow.h"
#include "mainwindow/FormOptions.h"
#include "mainwindow/FrameDeleted.h"
#include "mainwindow/FrameLocalFilters.h"
#include "mainwindow/FrameMessages.h"
#include "mainwindow/FrameWhitelist.h"
#include "mainwindow/MainScreen.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "proxy/MessageHeader.h"
#include "proxy/ProxyState.h"
#include "proxy/gui/FormPop3AccountSettings.h"
#include "proxy/gui/FramePop3Accounts.h"
#include "shared/EngineBinding.h"
#include "shared/Help.h"
#include "shared/MessageBox.h"
#include "testsupport/VirtualClock.h"

namespace {

using mainwindow::TFormMainScreen;
using platform::TSettingsSection;
using shared::TModalDialogs;
using windowtest::Rows;

// Used for changes the window picks up on its own, such as the Suspend mark that follows within
// about a second, or a control request.
constexpr int kWaitMs = 3000;
// A fetch run against the scripted mailbox, the engine judging each message.
constexpr int kFetchWaitMs = 20000;

// Counts the events of one type that reach a widget.
class TEventCounter : public QObject {
public:
    // The filter is installed on `widget` itself, so only events sent to that widget are counted.
    TEventCounter(QWidget& widget, QEvent::Type type) : FType(type) { widget.installEventFilter(this); }
    int Count() const { return FCount; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == FType) ++FCount;
        // Returning false passes every event on, so counting never changes what the widget does.
        return false;
    }

private:
    QEvent::Type FType;
    int FCount = 0;
};

class MainWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        TModalDialogs::ClearHandlers();
        shared::TMessageBox::TakeAnswered();
    }
    // Runs ShowScreen; while the window is open (instead of a person), `inside` gets it. True when it opened.
    bool Open(const std::function<void(TFormMainScreen&)>& inside = {}) {
        bool shown = false;
        TModalDialogs::SetNextHandler([&](QWidget& window) {
            shown = true;
            if (inside) inside(dynamic_cast<TFormMainScreen&>(window));
            return 0;
        });
        mainwindow::ShowScreen(0, F.Server(), F.Exports());
        TModalDialogs::ClearHandlers();
        return shown;
    }
    static QAction* Action(QWidget& window, const char* name) { return window.findChild<QAction*>(name); }
    // Emits activated after setting the index, as a person's choice would, since setCurrentIndex
    // alone does not emit it.
    static void Choose(QComboBox* box, int position) {
        box->setCurrentIndex(position);
        emit box->activated(position);
    }

    windowtest::TWindowFixture F;
};

TEST_F(MainWindowTest, TheLoginGateAsksOnlyWithForceLoginAndTakesThreeTries) {
    struct TAnswer {
        const char* Typed;
        bool Ok;
    };
    // Stored is what LoginPassword holds: a hash, an empty text, or a plain text. The wrong tries
    // include a change of case and a trailing space, so only an exact match counts, and after
    // three wrong answers the window does not open.
    struct TCase {
        const char* Name;
        bool ForceLogin;
        std::string Stored;
        std::vector<TAnswer> Answers;
        bool Opens;
    } cases[] = {
        {"no login asked", false, platform::HashPassword("secret", platform::THashStrength::Minimum), {}, true},
        {"three wrong passwords",
         true,
         platform::HashPassword("secret", platform::THashStrength::Minimum),
         {{"Secret", true}, {"", true}, {"secret ", true}},
         false},
        {"right at the third try",
         true,
         platform::HashPassword("secret", platform::THashStrength::Minimum),
         {{"x", true}, {"y", true}, {"secret", true}},
         true},
        {"empty stored, empty typed", true, "", {{"", true}}, true},
        {"empty stored, something typed", true, "", {{"a", true}, {"b", true}, {"c", true}}, false},
        {"a clear text of an earlier installation", true, "plain", {{"plain", true}}, true},
        {"Cancel with the right text typed",
         true,
         platform::HashPassword("secret", platform::THashStrength::Minimum),
         {{"secret", false}},
         true},
    };
    for (const TCase& c : cases) {
        TSettingsSection pop3 = TSettingsSection::ForWriting(platform::kSectionPop3);
        pop3.WriteBool("ForceLogin", c.ForceLogin);
        pop3.WriteText("LoginPassword", c.Stored);
        // Each handler counts itself, so the check below shows the gate asked exactly as many
        // times as there are answers.
        int prompts = 0;
        for (const TAnswer& answer : c.Answers)
            TModalDialogs::SetNextHandler([&prompts, answer](QWidget& dialog) {
                ++prompts;
                EXPECT_EQ(dialog.windowTitle(), "Password Dialog");
                auto* password = dialog.findChild<QLineEdit*>("Password");
                EXPECT_EQ(password->echoMode(), QLineEdit::Password);
                password->setText(answer.Typed);
                return answer.Ok ? QDialog::Accepted : QDialog::Rejected;
            });
        EXPECT_EQ(Open(), c.Opens) << c.Name;
        EXPECT_EQ(prompts, static_cast<int>(c.Answers.size())) << c.Name;
        // No path through the gate shows a message box, not even the refusal.
        EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty()) << c.Name << ": no message is shown";
    }
}

TEST_F(MainWindowTest, IconResetClearsTheTrayIconStateAtTheOpening) {
    for (bool reset : {true, false}) {
        TSettingsSection::ForWriting(platform::kSectionPop3).WriteBool("IconReset", reset);
        // ImageState is set to 2 first, so a reset to 0 shows.
        proxy::ImageState = 2;
        ASSERT_TRUE(Open());
        EXPECT_EQ(proxy::ImageState, reset ? 0 : 2);
        EXPECT_EQ(F.Server().Settings.IconReset, reset) << "the library keeps what the opening read";
    }
}

// The window as a person has it (no stand-in): other windows of the program, such as the tray's menu, take
// clicks while it is open; checks are suspended while it is open and as before once it is closed; asked to
// open again meanwhile, the open window comes to the front and no second one opens.
TEST_F(MainWindowTest, TheOpenWindowBlocksNoOtherWindowAndSuspendIsAsBeforeOnceItCloses) {
    for (bool suspendedBefore : {false, true}) {
        SCOPED_TRACE(suspendedBefore);
        // The global is set before each opening, so the check at the end shows it is restored to
        // this value.
        proxy::SuspendState = suspendedBefore;
        QPushButton other("Check All");
        other.show();
        int clicks = 0;
        QObject::connect(&other, &QPushButton::clicked, [&clicks] { ++clicks; });
        // Qt tells a window that a modal one blocks it.
        TEventCounter blocked(other, QEvent::WindowBlocked);
        bool suspendedWhileOpen = false;
        int windowsOpen = 0;
        // No handler is queued, so the real window opens, and this timer runs inside its event
        // loop while it is open.
        QTimer::singleShot(0, [&] {
            auto windows = [] {
                std::vector<TFormMainScreen*> found;
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* window = qobject_cast<TFormMainScreen*>(widget); window && window->isVisible())
                        found.push_back(window);
                return found;
            };
            ASSERT_EQ(windows().size(), 1u);
            suspendedWhileOpen = proxy::SuspendState;
            // A click on the other window while the main window is open; clicks counts it.
            QTest::mouseClick(&other, Qt::LeftButton);
            // A second ShowScreen while the window is open; windows() then shows whether a second
            // window appeared.
            mainwindow::ShowScreen(0, F.Server(), F.Exports());
            windowsOpen = static_cast<int>(windows().size());
            // Closing the window ends the outer ShowScreen below.
            windows().front()->close();
        });
        mainwindow::ShowScreen(0, F.Server(), F.Exports());
        EXPECT_TRUE(suspendedWhileOpen);
        EXPECT_EQ(blocked.Count(), 0) << "the open window must not block the program's other windows";
        EXPECT_EQ(clicks, 1);
        EXPECT_EQ(windowsOpen, 1);
        EXPECT_EQ(proxy::SuspendState, suspendedBefore);
    }
    // The global is reset so later tests start with Suspend All off.
    proxy::SuspendState = false;
}

// Every Help opens the user guide, made beside the programs, in the desktop's browser at its own section; a
// program without the guide says so.
TEST_F(MainWindowTest, EveryHelpOpensTheUserGuideAtItsSection) {
    TFormMainScreen window(F.Server(), F.Exports());
    mainwindow::TfrmOptions options(F.Server());
    proxy::TFrmPop3AccountSettings account(F.Server());
    struct TCase {
        const char* Help;
        std::function<void()> Click;
        const char* Section;
    } cases[] = {
        {"the main window's Help", [&] { Action(window, "acHelp")->trigger(); }, "the-main-window"},
        {"the options dialog's Help", [&] { options.findChild<QPushButton*>("Button4")->click(); }, "settings"},
        {"the account dialog's Help", [&] { account.findChild<QPushButton*>("butHelp")->click(); }, "accounts"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Help);
        // A recorder is made for each case, so Opened holds only the link of that case.
        windowtest::TLinkRecorder browser({"file"});
        c.Click();
        ASSERT_EQ(browser.Opened.size(), 1);
        const QUrl opened(browser.Opened[0]);
        EXPECT_TRUE(opened.path().endsWith("/help/user-guide.html")) << opened.toString().toStdString();
        EXPECT_EQ(opened.fragment(), c.Section);
        // The URL names a local file, which must exist and be readable.
        QFile guide(opened.toLocalFile());
        ASSERT_TRUE(guide.open(QIODevice::ReadOnly));
        EXPECT_TRUE(guide.readAll().contains(QString("id=\"%1\"").arg(c.Section).toUtf8())) << "the anchor is there";
    }
    EXPECT_TRUE(Action(window, "acHelp")->isEnabled());

    testsupport::TTempDir elsewhere;
    // A directory without the guide gives HelpUrl an empty URL.
    EXPECT_TRUE(shared::HelpUrl(elsewhere.Path() + "/", shared::kHelpTray).isEmpty());
}

TEST_F(MainWindowTest, WithoutTheSettingsKeyTheGatePassesAndIconResetKeepsWhatWasLastRead) {
    // With the settings file removed, the gate passes, and IconReset keeps the server's value, set
    // to false here, so ImageState stays 2.
    std::remove(F.User().UserRegFile().c_str());
    F.Server().Settings.IconReset = false;
    proxy::ImageState = 2;
    ASSERT_TRUE(Open());
    EXPECT_EQ(proxy::ImageState, 2);
    // A key without the Pop3 section gives the defaults: IconReset true.
    TSettingsSection::ForWriting(platform::kSectionMain).WriteText("WebSiteUrl", "https://varnok.example/pages/");
    ASSERT_TRUE(Open());
    EXPECT_EQ(proxy::ImageState, 0);
}

TEST_F(MainWindowTest, TheWhitelistIsReadAtTheOpeningAndWrittenBackAtTheClose) {
    const std::string file = shared::WhiteListFileName();
    // A fresh installation has no whitelist file: the window opens on an empty list.
    ASSERT_TRUE(Open([](TFormMainScreen& window) { EXPECT_EQ(window.frmeWhitelist1->Lines().size(), 0u); }));

    // The empty middle line is kept as an entry of its own.
    testsupport::WriteFile(file, "Friend@Example.com\r\n\r\nexample.org\r\n");
    ASSERT_TRUE(Open([](TFormMainScreen& window) {
        EXPECT_EQ(window.frmeWhitelist1->Lines(), (std::vector<std::string>{"Friend@Example.com", "", "example.org"}));
        window.AddWhiteListEntry("New@Sender.example");
    }));
    // At the close the list is written back with CRLF line ends, and the new entry is added at the
    // end.
    EXPECT_EQ(testsupport::ReadFile(file), "Friend@Example.com\r\n\r\nexample.org\r\nNew@Sender.example\r\n");

    // Without the engine the whitelist has no name: the opening ends without a window.
    shared::UnbindEngine();
    EXPECT_FALSE(Open());
}

TEST_F(MainWindowTest, AWhitelistLineThatIsNotUtf8IsShownAsLatin1AndKeptByteForByte) {
    const std::string file = shared::WhiteListFileName();
    // Latin-1 letters, a byte that no text has, and lines ended by LF alone.
    const std::string content = "caf\xE9@example.org\nfriend@example.com\n\xFF\xFE\n";
    testsupport::WriteFile(file, content);
    ASSERT_TRUE(Open([](TFormMainScreen& window) {
        QListWidget* list = window.frmeWhitelist1->lbxWhiteList;
        ASSERT_EQ(list->count(), 3);
        EXPECT_EQ(list->item(0)->text(), QString::fromUtf8("caf\u00e9@example.org"));
        EXPECT_EQ(list->item(2)->text(), QString::fromUtf8("\u00ff\u00fe"));
        // Lines() gives the file's original bytes, not the displayed text encoded again.
        EXPECT_EQ(window.frmeWhitelist1->Lines(),
                  (std::vector<std::string>{"caf\xE9@example.org", "friend@example.com", "\xFF\xFE"}));
    }));
    EXPECT_EQ(testsupport::ReadFile(file), content) << "a window that changed nothing writes nothing";

    // A change elsewhere in the list writes every other line as it was.
    ASSERT_TRUE(Open([](TFormMainScreen& window) { window.AddWhiteListEntry("new@sender.example"); }));
    // The only change to the existing lines is their CRLF line ends.
    EXPECT_EQ(testsupport::ReadFile(file),
              "caf\xE9@example.org\r\nfriend@example.com\r\n\xFF\xFE\r\nnew@sender.example\r\n");
}

TEST_F(MainWindowTest, TheWhitelistKeepsWhatAnotherProgramAddsWhileTheWindowIsOpen) {
    const std::string file = shared::WhiteListFileName();
    testsupport::WriteFile(file, "a@x.example\r\nb@x.example\r\n");
    ASSERT_TRUE(Open([&](TFormMainScreen& window) {
        // Another program adds an entry; then the window adds one and removes one.
        testsupport::WriteFile(file, "a@x.example\r\nb@x.example\r\nother@program.example\r\n");
        window.AddWhiteListEntry("New@Sender.example");
        QListWidget* list = window.frmeWhitelist1->lbxWhiteList;
        // value(0) gives a null pointer if no item matches, which leaves no current item.
        list->setCurrentItem(list->findItems("b@x.example", Qt::MatchExactly).value(0));
        shared::TMessageBox::SetNextAnswer(QMessageBox::Yes);
        window.frmeWhitelist1->RemoveSelected();
        EXPECT_EQ(window.frmeWhitelist1->Lines(),
                  (std::vector<std::string>{"a@x.example", "other@program.example", "New@Sender.example"}))
            << "the view shows the file as written";
        // The other program adds one more after the window's last change.
        testsupport::WriteFile(file, testsupport::ReadFile(file) + "late@program.example\r\n");
    }));
    // The file ends with the late line: the close merges with what the file holds instead of
    // overwriting it.
    EXPECT_EQ(testsupport::ReadFile(file),
              "a@x.example\r\nother@program.example\r\nNew@Sender.example\r\nlate@program.example\r\n");
}

TEST_F(MainWindowTest, SuspendAllIsTurnedOnByTheOpeningFollowsTheTrayAndFlipsTheWindowsOwnValue) {
    TFormMainScreen window(F.Server(), F.Exports());
    QAction* suspend = Action(window, "acSuspend");
    // Building the window turns the global Suspend All on.
    EXPECT_TRUE(proxy::SuspendState);
    EXPECT_TRUE(suspend->isChecked());

    // The tray menu turns it off: the mark follows within about a second.
    proxy::SuspendState = false;
    // kWaitMs of 3000 ms leaves room over the second the mark takes to follow.
    EXPECT_TRUE(QTest::qWaitFor([suspend] { return !suspend->isChecked(); }, kWaitMs));

    // The next click flips the window's own value, still true since the opening: Suspend All stays off.
    suspend->trigger();
    // The window's own value was true, so this click sets both the global and the mark to false.
    EXPECT_FALSE(proxy::SuspendState);
    EXPECT_FALSE(suspend->isChecked());
    suspend->trigger();
    EXPECT_TRUE(proxy::SuspendState);
    EXPECT_TRUE(suspend->isChecked());
}

TEST_F(MainWindowTest, TheWindowHasTheCaptionBarsActionsAndNavigationOfItsDesign) {
    TFormMainScreen window(F.Server(), F.Exports());
    EXPECT_EQ(window.windowTitle(), "Varnok");
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    // The design size is capped at 90% of the screen's available area. On a 1000×800 area the cap
    // is 900×720, so the window is 900×700.
    EXPECT_EQ(window.size(), QSize(980, 700).boundedTo(screen * 0.9));

    struct TActionDesign {
        const char* Name;
        const char* Category;
        const char* Caption;
        bool HasPicture;
        bool Enabled;
    } actions[] = {
        {"acCheckAccount", "Accounts", "Check", true, true},
        {"acCheckAllAccounts", "Accounts", "Check All", true, true},
        {"acSuspend", "Accounts", "Suspend All", true, true},
        {"acPrintMail", "Email", "Print Message", true, false},
        {"acDeleteMail", "Email", "Delete", true, true},
        {"acOpenMailProgram", "Email", "Open Email Client", true, false},
        {"acSettings", "Tools", "Settings", true, true},
        {"acBlock", "Email", "Block Message", true, false},
        {"acUnblock", "Email", "Unblock Message", true, false},
        {"acHelp", "Help", "Help", true, true},
        {"acShowInbox", "Window", "Inbox", false, true},
        {"acShowSpamBox", "Window", "Spam Box", false, true},
        {"acShowWhiteList", "Window", "Whitelist", false, true},
        {"acShowAccounts", "Window", "Accounts", false, true},
        {"acVisitWebsite", "Help", "Visit the Varnok Website", false, true},
        {"actAbout", "Help", "About Varnok", false, true},
        {"actExit", "File", "Exit", false, true},
    };
    for (const TActionDesign& a : actions) {
        QAction* action = Action(window, a.Name);
        ASSERT_NE(action, nullptr) << a.Name;
        EXPECT_EQ(action->property("Category").toString(), a.Category) << a.Name;
        // remove('&') drops the mnemonic markers, so the captions compare as plain text.
        EXPECT_EQ(action->text().remove('&'), a.Caption) << a.Name;
        EXPECT_EQ(!action->icon().isNull(), a.HasPicture) << a.Name;
        EXPECT_EQ(action->isEnabled(), a.Enabled) << a.Name;
    }

    // Keeps the '&' markers, so the menu checks below also check each mnemonic.
    auto captions = [](const QList<QAction*>& list) {
        QStringList texts;
        for (QAction* action : list) texts << action->text();
        return texts;
    };
    QMenuBar* menu = window.findChild<QMenuBar*>("ActionMainMenuBar1");
    EXPECT_EQ(captions(menu->actions()), QStringList({"&File", "&Accounts", "&Help"}));
    EXPECT_EQ(captions(window.findChild<QMenu*>("mnuFile")->actions()), QStringList({"&Exit"}));
    EXPECT_EQ(captions(window.findChild<QMenu*>("mnuAccounts")->actions()),
              QStringList({"&Check", "C&heck All", "&Suspend All"}));
    EXPECT_EQ(captions(window.findChild<QMenu*>("mnuHelp")->actions()),
              QStringList({"&Help", "&Visit the Varnok Website", "&About Varnok"}));
    auto* tools = window.findChild<QToolBar*>("ActionToolBar1");
    EXPECT_EQ(tools->windowTitle(), "Accounts");
    QStringList toolNames;
    for (QAction* action : tools->actions()) toolNames << action->objectName();
    // The toolbar holds five of the actions, in this order.
    EXPECT_EQ(toolNames, QStringList({"acCheckAllAccounts", "acSuspend", "acDeleteMail", "acSettings", "acHelp"}));
    EXPECT_EQ(window.findChild<QLabel*>("Label2")->text(), "Account : ");
    EXPECT_EQ(window.cbAccounts->width(), 224);
    EXPECT_FALSE(window.cbAccounts->isEditable());

    QStringList items;
    // Every navigation item must carry an icon.
    for (int i = 0; i < window.ListView1->count(); ++i) {
        items << window.ListView1->item(i)->text();
        EXPECT_FALSE(window.ListView1->item(i)->icon().isNull());
    }
    EXPECT_EQ(items,
              QStringList({"Inbox", "Junk mail", "Whitelist", "Accounts", "Local Filters", "Deleted", "IMAP mail"}));
    EXPECT_EQ(window.ListView1->iconSize(), QSize(32, 32));
    EXPECT_EQ(window.ListView1->width(), 89);
    EXPECT_EQ(window.tmrSuspendAll->interval(), 1000);
}

TEST_F(MainWindowTest, TheWindowOpensAsItWasLastClosedWithItsColumnWidths) {
    {
        TFormMainScreen window(F.Server(), F.Exports());
        window.show();
        window.resize(701, 533);
        window.frmeInbox1->lvMessages->setColumnWidth(2, 222);
        window.frmeSpambox1->lvMessages->setColumnWidth(1, 111);
        // Closing stores the size and column widths; the inner scope destroys this window before
        // the second one is built.
        window.close();
    }
    TFormMainScreen window(F.Server(), F.Exports());
    EXPECT_EQ(window.size(), QSize(701, 533));
    EXPECT_EQ(window.frmeInbox1->lvMessages->columnWidth(2), 222);
    EXPECT_EQ(window.frmeSpambox1->lvMessages->columnWidth(1), 111);
}

TEST_F(MainWindowTest, EachViewShowsItsPanelAndHeaderAndTheNavigationListSwitchesThem) {
    TFormMainScreen window(F.Server(), F.Exports());
    window.show();
    // Both arrays are indexed by view number, 0 to 6, in the order of the navigation list.
    const char* panels[] = {"pnlInbox",        "PnlSpamBox", "PnlWhitelist", "pnlAccounts",
                            "PnlLocalFilters", "PnlDeleted", "PnlImap"};
    const char* headers[] = {"Inbox (0)",     "Junk mail (0)", "Whitelist", "Accounts",
                             "Local Filters", "Deleted",       "IMAP mail"};
    // Visits 1 to 6 and then 0, so every click switches away from another view.
    for (int view : {1, 2, 3, 4, 5, 6, 0}) {
        QListWidgetItem* item = window.ListView1->item(view);
        // Clicks the centre of the item's rectangle in the viewport, as a person would.
        QTest::mouseClick(window.ListView1->viewport(), Qt::LeftButton, {},
                          window.ListView1->visualItemRect(item).center());
        EXPECT_EQ(window.CurrentView(), view);
        EXPECT_EQ(window.LabPanelClientTop->text(), headers[view]);
        // Exactly one panel, the chosen view's, is visible.
        for (int other = 0; other < mainwindow::kViewCount; ++other)
            EXPECT_EQ(window.findChild<QWidget*>(panels[other])->isVisible(), other == view) << view << other;
    }
    // A click on empty space below the items changes nothing.
    QTest::mouseClick(window.ListView1->viewport(), Qt::LeftButton, {},
                      QPoint(5, window.ListView1->viewport()->height() - 3));
    // The click on empty space leaves view 0, the last one chosen.
    EXPECT_EQ(window.CurrentView(), 0);
}

TEST_F(MainWindowTest, WithoutAccountsTheInboxStaysEmptyAndCheckDoesNothing) {
    TFormMainScreen window(F.Server(), F.Exports());
    EXPECT_EQ(window.cbAccounts->count(), 0);
    EXPECT_EQ(window.frmeInbox1->lvMessages->topLevelItemCount(), 0);
    EXPECT_EQ(window.statusBar()->currentMessage(), "No accounts yet: add one in Accounts");
    Action(window, "acCheckAccount")->trigger();
    // Check with no account asks for nothing, while Check All still reaches the library.
    EXPECT_TRUE(F.Calls.empty());
    Action(window, "acCheckAllAccounts")->trigger();
    EXPECT_EQ(F.Calls, std::vector<std::string>{"CheckAll"});
}

TEST_F(MainWindowTest, TheInboxOfTheFirstAccountOpensAndAViewIsLoadedOnlyWhenItIsEntered) {
    int32_t home = F.AddAccount("Home");
    int32_t work = F.AddAccount("Work");
    F.LoadAccounts();
    F.AddMessage(home, "Subject: one\r\n\r\n", "a@x.example", "one");
    F.AddMessage(work, "Subject: two\r\n\r\n", "b@x.example", "two");
    // The trailing true puts this message in the spam box, so the inbox shows only "one".
    F.AddMessage(home, "Subject: junk\r\n\r\n", "c@x.example", "junk", "2024-05-01 10:00:00", true);

    TFormMainScreen window(F.Server(), F.Exports());
    EXPECT_EQ(window.cbAccounts->count(), 2);
    EXPECT_EQ(window.cbAccounts->currentText(), "Home");
    EXPECT_EQ(Rows(*window.frmeInbox1->lvMessages), std::vector<std::string>{"a@x.example|one|2024-05-01 10:00:00|16"});

    // The view already shown is not loaded again; entering it after another view is.
    F.AddMessage(home, "Subject: three\r\n\r\n", "d@x.example", "three");
    // The inbox is already shown, so it is not loaded again and keeps one row.
    window.ShowView(mainwindow::vwInbox);
    EXPECT_EQ(window.frmeInbox1->lvMessages->topLevelItemCount(), 1);
    window.ShowView(mainwindow::vwSpamBox);
    EXPECT_EQ(Rows(*window.frmeSpambox1->lvMessages),
              std::vector<std::string>{"c@x.example|junk|2024-05-01 10:00:00|17"});
    window.ShowView(mainwindow::vwInbox);
    // Entering the inbox again after the spam box loads it, so the new message shows.
    EXPECT_EQ(window.frmeInbox1->lvMessages->topLevelItemCount(), 2);

    Choose(window.cbAccounts, 1);
    EXPECT_EQ(Rows(*window.frmeInbox1->lvMessages), std::vector<std::string>{"b@x.example|two|2024-05-01 10:00:00|16"});
    Action(window, "acCheckAccount")->trigger();
    Action(window, "acCheckAllAccounts")->trigger();
    // Check uses the account chosen in the box, Work.
    EXPECT_EQ(F.Calls, (std::vector<std::string>{"CheckAccount " + std::to_string(work), "CheckAll"}));
}

// The maildrop a mail program would be served at its login: an account's inbox, or the spam box (account 0).
std::vector<int32_t> Maildrop(proxy::TdmPop3Server& server, int32_t accountId) {
    std::vector<proxy::MaildropEntry> entries;
    {
        std::scoped_lock lock(server.DatabaseLock);
        server.BuildMaildrop(1, accountId, entries);
    }
    std::vector<int32_t> ids;
    for (const proxy::MaildropEntry& entry : entries) ids.push_back(entry.MessageId);
    return ids;
}

TEST_F(MainWindowTest, DeleteAsksFirstAndMovesTheMessagesWhereRestoreBringsThemBackUntilThePurge) {
    int32_t home = F.AddAccount("Home");
    int32_t work = F.AddAccount("Work");
    F.LoadAccounts();
    // The clock of the deletions and of the purge, set after the fetch threads took theirs.
    testsupport::TVirtualClock clock(platform::SystemClock().Now());
    // The server's clock is replaced so the deletion times and the purge can be moved forward
    // without waiting.
    F.Server().SetClock(clock);
    F.AddMessage(home, "h\r\n", "h@x.example", "home mail");
    int32_t w1 = F.AddMessage(work, "w1\r\n", "w1@x.example", "work one");
    int32_t w2 = F.AddMessage(work, "w2\r\n", "w2@x.example", "work two");
    int32_t w3 = F.AddMessage(work, "w3\r\n", "w3@x.example", "work three");
    int32_t spam = F.AddMessage(work, "s\r\n", "s@x.example", "spam", "2024-05-01 10:00:00", true);

    TFormMainScreen window(F.Server(), F.Exports());
    Choose(window.cbAccounts, 1);
    QTreeWidget* list = window.frmeInbox1->lvMessages;
    // Clears the selection first, so exactly the given positions are selected.
    auto choose = [](QTreeWidget* rows, std::initializer_list<int> positions) {
        rows->clearSelection();
        for (int position : positions) rows->topLevelItem(position)->setSelected(true);
    };

    // Without a selection Delete asks nothing; No keeps the messages.
    list->clearSelection();
    Action(window, "acDeleteMail")->trigger();
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    // Rows 0 and 1 are the first two work messages, so two messages are selected.
    choose(list, {0, 1});
    shared::TMessageBox::SetNextAnswer(QMessageBox::No);
    Action(window, "acDeleteMail")->trigger();
    const auto asked = shared::TMessageBox::TakeAnswered();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].Text,
              "Delete 2 messages?\n\nThey go to Deleted, where Restore brings them back within 30 days.");
    EXPECT_EQ(list->topLevelItemCount(), 3);

    // Yes: gone from the view and from the mail program's maildrop; the box keeps its account.
    shared::TMessageBox::SetNextAnswer(QMessageBox::Yes);
    Action(window, "acDeleteMail")->trigger();
    EXPECT_EQ(shared::TMessageBox::TakeAnswered().size(), 1);
    // w1 and w2 are gone from the view; only w3 is left.
    EXPECT_EQ(Rows(*list), std::vector<std::string>{"w3@x.example|work three|2024-05-01 10:00:00|4"});
    EXPECT_EQ(window.cbAccounts->currentIndex(), 1);
    EXPECT_EQ(Maildrop(F.Server(), work), std::vector<int32_t>{w3});
    // A deleted message keeps its record and its spam flag.
    EXPECT_EQ(F.SpamFlag(w1), false);

    // The same in the spam box, a day later.
    clock.JumpTo(clock.Now() + std::chrono::hours(24), 0);
    window.ShowView(mainwindow::vwSpamBox);
    choose(window.frmeSpambox1->lvMessages, {0});
    shared::TMessageBox::SetNextAnswer(QMessageBox::Yes);
    Action(window, "acDeleteMail")->trigger();
    EXPECT_EQ(shared::TMessageBox::TakeAnswered().at(0).Text,
              "Delete 1 message?\n\nIt goes to Deleted, where Restore brings it back within 30 days.");
    EXPECT_EQ(window.frmeSpambox1->lvMessages->topLevelItemCount(), 0);
    EXPECT_TRUE(Maildrop(F.Server(), 0).empty());

    // The Deleted view lists them, most recently deleted first, with where they were.
    window.ShowView(mainwindow::vwDeleted);
    QTreeWidget* deleted = window.frmeDeleted1->lvDeleted;
    ASSERT_EQ(deleted->topLevelItemCount(), 3);
    // The spam message, deleted a day after the others, comes first.
    EXPECT_EQ(deleted->topLevelItem(0)->text(0), "s@x.example");
    EXPECT_EQ(deleted->topLevelItem(0)->text(3), "Junk mail");
    EXPECT_EQ(deleted->topLevelItem(1)->text(3), "Inbox of Work");

    // Restore puts the spam and one work message back where they were.
    ASSERT_EQ(deleted->topLevelItem(1)->text(0), "w2@x.example");
    choose(deleted, {0, 1});
    window.frmeDeleted1->sbRestore->click();
    EXPECT_EQ(deleted->topLevelItemCount(), 1);
    EXPECT_EQ(Maildrop(F.Server(), work), (std::vector<int32_t>{w2, w3}));
    EXPECT_EQ(Maildrop(F.Server(), 0), std::vector<int32_t>{spam});
    window.ShowView(mainwindow::vwInbox);
    EXPECT_EQ(list->topLevelItemCount(), 2);

    // Thirty days after its deletion the rest is purged for good, not a minute before.
    clock.JumpTo(clock.Now() + std::chrono::hours(24 * 29) - std::chrono::minutes(1), 0);
    EXPECT_EQ(F.Server().PurgeDeleted(), 0);
    clock.JumpTo(clock.Now() + std::chrono::minutes(1), 0);
    EXPECT_EQ(F.Server().PurgeDeleted(), 1);
    // w1's record is gone; w2, which was restored, keeps its flag.
    EXPECT_FALSE(F.SpamFlag(w1).has_value());
    EXPECT_EQ(F.SpamFlag(w2), false);
    // The system clock is set back for the rest of the program.
    F.Server().SetClock(platform::SystemClock());
}

TEST_F(MainWindowTest, TheOpenWindowShowsANewAccountAndFetchedMailWithoutReopening) {
    const std::string junkSender = "offers@junk.example";
    fetchtest::TScriptedMailbox upstream({fetchtest::MakeMail("alice@good.example", "Lunch", "g1@good.example"),
                                          fetchtest::MakeMail(junkSender, "Pills", "j1@junk.example")});
    // The junk sender gets a block rule, so one of the two upstream mails is judged junk.
    shared::EngineBlock(false, junkSender, proxy::DomainOf(junkSender), "", 1);
    F.Server().Settings.HandleSpam = proxy::hsLocalDelete;  // as a first start writes it
    TFormMainScreen window(F.Server(), F.Exports());
    window.show();
    EXPECT_EQ(window.cbAccounts->count(), 0);
    // The empty inbox says what to do first.
    EXPECT_TRUE(window.frmeInbox1->EmptyHint->Showing());
    EXPECT_TRUE(window.frmeInbox1->EmptyHint->Text().startsWith("No accounts yet."))
        << window.frmeInbox1->EmptyHint->Text().toStdString();

    // The first account, added in the Accounts view: the account box has it at once.
    fetchtest::TAccountRow row;
    row.Description = "Home";
    row.Port = upstream.Port();
    fetchtest::WriteAccount(row);
    window.ShowView(mainwindow::vwAccounts);
    TModalDialogs::SetNextHandler([](QWidget&) { return QDialog::Accepted; });
    window.frmePop3Accounts1->findChild<QToolButton*>("SpeedButton1")->click();
    EXPECT_EQ(window.cbAccounts->count(), 1);
    EXPECT_EQ(window.cbAccounts->currentText(), "Home");
    EXPECT_TRUE(window.frmeInbox1->EmptyHint->Text().startsWith("No mail here yet."));

    // Check Now in the Accounts view; the inbox shown meanwhile fills as the run stores the mail.
    window.frmePop3Accounts1->lvAccounts->setCurrentItem(window.frmePop3Accounts1->lvAccounts->topLevelItem(0));
    // The account's row is chosen before Check Now, which acts on the chosen row.
    window.frmePop3Accounts1->findChild<QToolButton*>("SpeedButton3")->click();
    window.ShowView(mainwindow::vwInbox);
    QTreeWidget* inbox = window.frmeInbox1->lvMessages;
    // Only the good message goes to the inbox; the junk one goes to the spam box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return inbox->topLevelItemCount() == 1; }, kFetchWaitMs))
        << testing::PrintToString(windowtest::Rows(*inbox));
    EXPECT_EQ(inbox->topLevelItem(0)->text(1), "alice@good.example");
    EXPECT_EQ(window.LabPanelClientTop->text(), "Inbox (1)");
    EXPECT_FALSE(window.frmeInbox1->EmptyHint->Showing());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.statusBar()->currentMessage() == "Home: 2 new, 1 of them junk"; },
                                kFetchWaitMs))
        << window.statusBar()->currentMessage().toStdString();

    // The junk view shown, a message chosen: two more junk messages arrive, and the choice stays.
    window.ShowView(mainwindow::vwSpamBox);
    QTreeWidget* junk = window.frmeSpambox1->lvMessages;
    ASSERT_EQ(junk->topLevelItemCount(), 1);
    junk->setCurrentItem(junk->topLevelItem(0));
    // The chosen row's column 2 is kept, so the check after the reload can show the same message
    // is still selected.
    const QString chosen = junk->topLevelItem(0)->text(2);
    upstream.Add(fetchtest::MakeMail(junkSender, "More pills", "j2@junk.example"), "uid-j2");
    upstream.Add(fetchtest::MakeMail(junkSender, "Even more", "j3@junk.example"), "uid-j3");
    // A second run of the same account fetches the two new messages.
    F.Server().CheckAccountById(F.Server().AccountList.Items.front()->ID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return junk->topLevelItemCount() == 3; }, kFetchWaitMs))
        << junk->topLevelItemCount() << " messages in the spam box";
    EXPECT_EQ(window.LabPanelClientTop->text(), "Junk mail (3)");
    ASSERT_NE(window.frmeSpambox1->SelectedRow(), nullptr);
    EXPECT_EQ(window.frmeSpambox1->SelectedRow()->text(2), chosen);
    // The status bar gives this run's counts, both new messages junk, not the totals.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.statusBar()->currentMessage() == "Home: 2 new, 2 of them junk"; },
                                kFetchWaitMs))
        << window.statusBar()->currentMessage().toStdString();
}

TEST_F(MainWindowTest, AnAccountOrMailChangedByTheVarnokCommandShowsInTheOpenWindow) {
    TFormMainScreen window(F.Server(), F.Exports());
    window.show();
    ASSERT_EQ(window.cbAccounts->count(), 0);

    // The command writes the account into the tables and tells the running proxy, through its control socket.
    fetchtest::TAccountRow row;
    row.Description = "Added by command";
    const int32_t id = fetchtest::WriteAccount(row);
    // The control request makes the open window load the accounts without reopening.
    EXPECT_EQ(F.Server().ControlRequest("accounts-changed"), "ok");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.cbAccounts->count() == 1; }, kWaitMs));
    EXPECT_EQ(window.cbAccounts->currentText(), "Added by command");
    QTreeWidget* accounts = window.frmePop3Accounts1->lvAccounts;
    ASSERT_EQ(accounts->topLevelItemCount(), 1);
    EXPECT_EQ(accounts->topLevelItem(0)->text(1), "Added by command");

    // A message it released or deleted: the inbox shown loads again.
    F.AddMessage(id, "Subject: Back\r\n\r\nreleased\r\n", "friend@home.example", "Back");
    // "changed" makes the shown inbox load again.
    EXPECT_EQ(F.Server().ControlRequest("changed"), "ok");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.frmeInbox1->lvMessages->topLevelItemCount() == 1; }, kWaitMs));
}

TEST_F(MainWindowTest, TheStatusBarSaysWhatACheckDidWhyItFailedAndWhyNothingIsChecked) {
    fetchtest::TScriptedMailbox upstream;
    fetchtest::TMailboxFaults refuse;
    // The scripted mailbox refuses the login, so the run fails with a reason.
    refuse.RefuseLogin = true;
    upstream.SetFaults(refuse);
    fetchtest::TAccountRow row;
    row.Description = "Home";
    row.Port = upstream.Port();
    const int32_t home = fetchtest::WriteAccount(row);
    F.LoadAccounts();
    TFormMainScreen window(F.Server(), F.Exports());

    // The window opens with Suspend All on, under which the library checks nothing: it says so.
    Action(window, "acCheckAllAccounts")->trigger();
    EXPECT_EQ(window.statusBar()->currentMessage(), "Suspend All is on: nothing is checked until you turn it off");
    // The window's value was true since the opening, so this click turns Suspend All off and the
    // check can start.
    Action(window, "acSuspend")->trigger();
    Action(window, "acCheckAccount")->trigger();
    EXPECT_EQ(window.statusBar()->currentMessage(), "Checking Home...");

    // A run that fails tells its reason, the one the tray tells.
    F.Server().CheckAccountById(home);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return window.statusBar()->currentMessage() != "Checking Home..."; }, kFetchWaitMs));
    // The failure reason is read from FetchFailures for the account and shown after the account's
    // description.
    const std::string reason = proxy::FetchFailures.Of(home);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(window.statusBar()->currentMessage().toStdString(), "Home: " + reason);
}

TEST_F(MainWindowTest, SettingsAndAboutOpenTheirDialogsAndExitClosesTheWindow) {
    TFormMainScreen window(F.Server(), F.Exports());
    QStringList opened;
    // Each dialog is recorded by object name and title and rejected, so nothing is changed.
    auto record = [&opened](QWidget& dialog) {
        opened << dialog.objectName() + ": " + dialog.windowTitle();
        return QDialog::Rejected;
    };
    TModalDialogs::SetNextHandler(record);
    Action(window, "acSettings")->trigger();
    TModalDialogs::SetNextHandler(record);
    Action(window, "actAbout")->trigger();
    EXPECT_EQ(opened, QStringList({"frmOptions: Settings", "frmAbout: About Varnok"}));

    bool closed = false;
    // Closed is connected before Exit is triggered, so the emission is caught.
    QObject::connect(&window, &TFormMainScreen::Closed, [&closed] { closed = true; });
    Action(window, "actExit")->trigger();
    EXPECT_TRUE(closed);
}

}  // namespace
