// The add-in's options page through the mail client: the options dialog makes the page from its ProgID and
// shows it in its tab; a person switches filtering and the automatic reply, edits the whitelist and the local
// rules, and the settings, the whitelist file, the engine's rules and the handling of new mail follow at once.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>
#include <cstring>
#include <filesystem>

#include "AddinFixture.h"
#include "ModalAnswers.h"
#include "outlook/host/FormOptionsDialog.h"
#include "platform/Settings.h"

namespace outlooktest {
namespace {

using outlook::host::TFormOptionsDialog;

// The exact text of the Information box that the whitelist's add shows when the new entry matches
// one already listed, even if only the letter case differs.
constexpr const char* kAlreadyMember = "This email address is already on the whitelist.";
// Indexes of TabControl1's tabs in their shown order; the first test checks that the captions run
// General, WhiteList, Local Blocks, Local Unblocks, and its panels array uses the same order.
enum { tabGeneral, tabWhiteList, tabLocalBlocks, tabLocalUnblocks };

// FDialog owns the options dialog and FPage points at the add-in's page inside it, so every helper
// that looks a control up by object name needs OpenPage, or the same steps, to have run first.
class OptionsPageTest : public TAddinTest {
protected:
    // The dialog, and with it every widget FPage reaches, is destroyed before the base fixture's
    // own teardown runs.
    void TearDown() override {
        FDialog.reset();
        TAddinTest::TearDown();
    }

    // Starts the mail client and opens its options dialog, which shows the add-in's page.
    void OpenPage() {
        StartMailClient();
        // The page is not looked up by its position in the dialog but by the object name
        // frmTessaryOptions, anywhere below the dialog.
        FDialog = std::make_unique<TFormOptionsDialog>(App().OpenOptionsDialog());
        FPage = FDialog->findChild<QWidget*>("frmTessaryOptions");
        ASSERT_NE(FPage, nullptr);
    }

    // Uses EXPECT rather than ASSERT because the helper returns a value; a missing control is
    // reported as a failure with its name, and null comes back.
    template <class TControl>
    TControl* Control(const char* name) {
        auto* control = FPage->findChild<TControl*>(name);
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    // Changing the tab bar's index is what makes the page hide every panel but the matching one,
    // as the first test checks.
    void ShowTab(int tab) { Control<QTabBar>("TabControl1")->setCurrentIndex(tab); }
    void Click(const char* button) { Control<QAbstractButton>(button)->click(); }

    // The texts of lbxWhiteList's rows, top to bottom.
    std::vector<QString> WhiteListShown() {
        std::vector<QString> entries;
        auto* list = Control<QListWidget>("lbxWhiteList");
        for (int i = 0; i < list->count(); ++i) entries.push_back(list->item(i)->text());
        return entries;
    }
    // The rows of a rule list: caption and rule ID.
    std::vector<std::pair<QString, int>> Rows(const char* list) {
        // The caption comes from column 0's text and the rule ID from column 0's Qt::UserRole
        // data; toInt gives 0 for a row with no data.
        std::vector<std::pair<QString, int>> rows;
        auto* view = Control<QTreeWidget>(list);
        for (int i = 0; i < view->topLevelItemCount(); ++i)
            rows.emplace_back(view->topLevelItem(i)->text(0), view->topLevelItem(i)->data(0, Qt::UserRole).toInt());
        return rows;
    }
    // Answers the add-filter dialog: ticks the three boxes as given, fills the three texts, and clicks OK.
    static TModalAnswers::THandler FillFilter(bool email, bool domain, bool subject, bool global = false) {
        // The texts and flags are captured by value, so the handler can run after FillFilter has
        // returned. A box is clicked only when its state differs from the wanted one, so this
        // works whatever the dialog ticks at first. The three texts are filled even when their box
        // stays unticked.
        return [=](QWidget& dialog) {
            auto set = [&](const char* box, bool ticked, const char* edit, const char* text) {
                auto* check = dialog.findChild<QCheckBox*>(box);
                // click() rather than setChecked(), so the box's own click handling runs just as
                // it would for a person.
                if (check->isChecked() != ticked) check->click();
                dialog.findChild<QLineEdit*>(edit)->setText(text);
            };
            set("cbxEmail", email, "edtEmail", "spammer@junk.test");
            set("cbxDomain", domain, "edtDomain", "junk.test");
            set("cbxSubject", subject, "EdtSubject", "Offer");
            // One click toggles cbxGlobal from whatever state the dialog opened it in.
            if (global) dialog.findChild<QCheckBox*>("cbxGlobal")->click();
            dialog.findChild<QAbstractButton*>("butOK")->click();
        };
    }

    // Owns the dialog between OpenPage and TearDown; resetting it early lets a test open a fresh
    // page.
    std::unique_ptr<TFormOptionsDialog> FDialog;
    QWidget* FPage = nullptr;
};

// The page's server path equals the real add-in library's, so the dialog created the page through
// the ProgID's registration and not from some other library.
TEST_F(OptionsPageTest, TheDialogShowsThePageFromItsProgIdWithTheGeneralTabFirstAndOneTabPanelAtATime) {
    // Written before the page opens, so cbxSendError must start ticked.
    WriteSetting(platform::kSectionMain, "AutoSendError", "1");
    OpenPage();
    // The add-in's page is the dialog's only tab.
    ASSERT_EQ(FDialog->twPages->count(), 1);
    EXPECT_EQ(FDialog->twPages->tabText(0), "Varnok Settings");
    EXPECT_TRUE(FDialog->twPages->widget(0)->isAncestorOf(FPage));
    ASSERT_EQ(FDialog->Pages().size(), 1u);
    EXPECT_EQ(FDialog->Pages()[0].Result, com::S_OK);
    EXPECT_EQ(FDialog->Pages()[0].Server.Path, TAddinLibrary::RealPath());
    EXPECT_EQ(FPage->windowTitle(), "Varnok: Options");

    // Ticked from the add-in's flags as the connection read them.
    EXPECT_TRUE(Control<QCheckBox>("cbxUseTessory")->isChecked());
    EXPECT_TRUE(Control<QCheckBox>("cbxSendError")->isChecked());
    auto* tabs = Control<QTabBar>("TabControl1");
    // Exactly four tabs, checked before their captions are read.
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(0) + "|" + tabs->tabText(1) + "|" + tabs->tabText(2) + "|" + tabs->tabText(3),
              "General|WhiteList|Local Blocks|Local Unblocks");

    // Panel names in tab order, so panels[i] belongs to tab i.
    const char* panels[] = {"pnlGeneral", "pnlWhitelist", "pnlLocalBlocks", "pnlUnblock"};
    // The visit order jumps from the first tab to the last and back, ending on General, so each
    // panel is seen both shown and hidden. The first entry is already current, so no switch is
    // made and the panels are checked as the page opened.
    for (int shown : {tabGeneral, tabLocalUnblocks, tabWhiteList, tabLocalBlocks, tabGeneral}) {
        if (shown != tabs->currentIndex()) ShowTab(shown);
        // For each shown tab exactly one panel is visible, the one at the same index.
        for (int panel = 0; panel < 4; ++panel)
            EXPECT_EQ(Control<QWidget>(panels[panel])->isHidden(), panel != shown) << shown << " " << panel;
    }
}

// Each click on a box must reach the settings before the next mail is delivered, with nothing
// saved in between.
TEST_F(OptionsPageTest, SwitchingFilteringOffAndOnShowsAtOnceInTheSettingsAndInTheNextMail) {
    // A block rule for the sender, so its mail goes to the junk folder whenever filtering is on.
    RecordBlockRule("spammer@junk.test", "", "", 1);
    OpenPage();
    auto* useVarnok = Control<QCheckBox>("cbxUseTessory");
    ASSERT_TRUE(useVarnok->isChecked());

    // Unticking writes Outlook / Active as 0 at once, and the next mail from the blocked sender
    // stays in the Inbox.
    useVarnok->click();
    EXPECT_EQ(ReadSetting(platform::kSectionOutlook, "Active"), "0");
    App().Deliver(Inbox(), Mail("spammer@junk.test", "First"));
    EXPECT_EQ(Inbox().Contents().List().size(), 1u);
    EXPECT_TRUE(JunkFolder()->Contents().List().empty());

    // Ticking again writes 1, and "Second" goes to junk while "First" stays in the Inbox, which
    // still holds one mail.
    useVarnok->click();
    EXPECT_EQ(ReadSetting(platform::kSectionOutlook, "Active"), "1");
    App().Deliver(Inbox(), Mail("spammer@junk.test", "Second"));
    EXPECT_EQ(Inbox().Contents().List().size(), 1u);
    ASSERT_EQ(JunkFolder()->Contents().List().size(), 1u);
    EXPECT_EQ(JunkFolder()->Contents().List()[0]->Fields().Subject, "Second");

    // The automatic reply's box writes Main / AutoSendError the same way, with the rest of the record.
    auto* sendError = Control<QCheckBox>("cbxSendError");
    // AutoSendError was never written here, so the box starts unticked.
    ASSERT_FALSE(sendError->isChecked());
    sendError->click();
    EXPECT_EQ(ReadSetting(platform::kSectionMain, "AutoSendError"), "1");
    // Active keeps its value after the AutoSendError write.
    EXPECT_EQ(ReadSetting(platform::kSectionOutlook, "Active"), "1");
    sendError->click();
    EXPECT_EQ(ReadSetting(platform::kSectionMain, "AutoSendError"), "0");
}

// The first spelling of an address is kept, and another that differs only in case is turned away.
TEST_F(OptionsPageTest, AWhitelistEntryThatDiffersOnlyInCaseIsRefusedAndANewOneKeepsItsCase) {
    // Lines end in CRLF; the list shows them in file order.
    testsupport::WriteFile(WhiteListFile(), "Friend@Home.test\r\nclub.example\r\n");
    OpenPage();
    EXPECT_EQ(WhiteListShown(), (std::vector<QString>{"Friend@Home.test", "club.example"}));
    ShowTab(tabWhiteList);
    auto* edit = Control<QLineEdit>("edtAddWhiteList");

    // TModalAnswers answers each box with the next queued handler and notes it in Seen; one OK is
    // queued for the refusal box.
    TModalAnswers answers;
    answers.Next(TModalAnswers::Press(QMessageBox::Ok));
    edit->setText("friend@home.TEST");
    Click("SpeedButton4");
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text, kAlreadyMember);
    EXPECT_EQ(answers.Seen()[0].Icon, QMessageBox::Information);
    EXPECT_EQ(WhiteListShown().size(), 2u);
    // A refused entry stays in the edit box so it can be corrected.
    EXPECT_EQ(edit->text(), "friend@home.TEST");

    edit->setText("New@Example.test");
    Click("SpeedButton4");
    // An accepted entry clears the edit box, is added at the end of the list with its case
    // unchanged, and the whole file is rewritten with CRLF after each line.
    EXPECT_EQ(edit->text(), "");
    EXPECT_EQ(WhiteListShown().back(), "New@Example.test");
    EXPECT_EQ(testsupport::ReadFile(WhiteListFile()), "Friend@Home.test\r\nclub.example\r\nNew@Example.test\r\n");

    // An empty entry is no entry.
    Click("SpeedButton4");
    // Seen still holds one box, so the empty entry raised none.
    EXPECT_EQ(WhiteListShown().size(), 3u);
    EXPECT_EQ(answers.Seen().size(), 1u);
}

// Remove without a selection does nothing; with one, it removes at once and asks nothing.
TEST_F(OptionsPageTest, RemoveTakesTheSelectedWhitelistEntryWithoutAskingAndNothingWithoutASelection) {
    testsupport::WriteFile(WhiteListFile(), "one.example\r\ntwo.example\r\nthree.example\r\n");
    OpenPage();
    ShowTab(tabWhiteList);
    TModalAnswers answers;  // no box is expected
    // No row is current, so nothing is removed and the file is unchanged.
    Click("SpeedButton5");
    EXPECT_EQ(WhiteListShown().size(), 3u);
    EXPECT_EQ(testsupport::ReadFile(WhiteListFile()), "one.example\r\ntwo.example\r\nthree.example\r\n");

    auto* list = Control<QListWidget>("lbxWhiteList");
    // Row 1 is two.example, the middle entry.
    list->setCurrentRow(1);
    Click("SpeedButton5");
    EXPECT_EQ(WhiteListShown(), (std::vector<QString>{"one.example", "three.example"}));
    // The file is rewritten from the rows that remain, in their order.
    EXPECT_EQ(testsupport::ReadFile(WhiteListFile()), "one.example\r\nthree.example\r\n");
}

// With no whitelist file the page opens with an empty list, and the first entry creates the file.
// With a file it cannot read, the page still opens and refuses to save.
TEST_F(OptionsPageTest, AMissingOrUnreadableWhitelistGivesAnEmptyListAndAnUnreadableOneIsNeverWrittenOver) {
    // Missing: the first entry makes the file.
    RecordBlockRule("spammer@junk.test", "", "", 1);
    std::filesystem::remove(WhiteListFile());
    OpenPage();
    // The empty whitelist does not stop the engine's rules from showing: the block list still has
    // its one rule.
    EXPECT_TRUE(WhiteListShown().empty());
    EXPECT_EQ(Rows("lvBlockList").size(), 1u);
    ShowTab(tabWhiteList);
    Control<QLineEdit>("edtAddWhiteList")->setText("friend@home.test");
    Click("SpeedButton4");
    EXPECT_EQ(testsupport::ReadFile(WhiteListFile()), "friend@home.test\r\n");
    // The dialog is destroyed so the next page reads the whitelist path afresh.
    FDialog.reset();

    // Unreadable: a socket stands in its place, which no one can open. The page opens all the same, and what
    // it could not read is not written over.
    std::filesystem::remove(WhiteListFile());
    int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size, and strcpy also copies the terminating null, so the path must be
    // strictly shorter than it.
    ASSERT_LT(WhiteListFile().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, WhiteListFile().c_str());
    // bind creates a socket file at the whitelist path.
    ASSERT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The steps of OpenPage without StartMailClient, since the mail client is already running.
    FDialog = std::make_unique<TFormOptionsDialog>(App().OpenOptionsDialog());
    FPage = FDialog->findChild<QWidget*>("frmTessaryOptions");
    ASSERT_NE(FPage, nullptr);
    EXPECT_TRUE(WhiteListShown().empty());
    EXPECT_EQ(Rows("lvBlockList").size(), 1u);
    // The General panel is shown, so the page finished opening even though the read failed.
    EXPECT_FALSE(Control<QWidget>("pnlGeneral")->isHidden());
    TModalAnswers answers;
    answers.Next(TModalAnswers::Press(QMessageBox::Ok));
    ShowTab(tabWhiteList);
    Control<QLineEdit>("edtAddWhiteList")->setText("friend@home.test");
    Click("SpeedButton4");
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Title, "Error");
    EXPECT_TRUE(answers.Seen()[0].Text.startsWith("The whitelist could not be read and is not written over"))
        << answers.Seen()[0].Text.toStdString();
    // The refused save left the socket in place.
    EXPECT_TRUE(std::filesystem::is_socket(WhiteListFile()));
    close(socket);
}

// Each case clicks Add on its tab, answers the filter dialog with its ticks, and checks how many
// rows the tab's list holds afterwards.
TEST_F(OptionsPageTest, AddRecordsTheRuleOfTheDialogsTicksAndRefillsTheListOfItsTab) {
    struct TCase {
        int Tab;
        bool Email, Domain, Subject;
        const char* List;
        std::size_t Rows;  // after the rule, in the tab's list
    };
    // No box ticked gives BlockType 0, which the engine records nothing for.
    const TCase cases[] = {
        {tabLocalBlocks, false, false, false, "lvBlockList", 0},
        {tabLocalBlocks, true, false, false, "lvBlockList", 1},
        {tabLocalBlocks, false, true, true, "lvBlockList", 2},
        {tabLocalUnblocks, false, false, false, "lvUnblockList", 0},
        {tabLocalUnblocks, false, false, true, "lvUnblockList", 1},
    };
    // Counts add up across cases of the same list: the block list goes 0, 1, 2 because the empty
    // case records nothing.
    OpenPage();
    for (const TCase& c : cases) {
        ShowTab(c.Tab);
        TModalAnswers answers;
        answers.Next([&](QWidget& dialog) {
            // Only a block rule can go to the global list service.
            EXPECT_EQ(dialog.findChild<QCheckBox*>("cbxGlobal")->isVisibleTo(&dialog), c.Tab == tabLocalBlocks);
            // FillFilter returns a handler, which is called here directly on the same dialog.
            FillFilter(c.Email, c.Domain, c.Subject)(dialog);
        });
        // The two rule tabs have different Add buttons: SpeedButton1 for blocks, sbAdd for
        // unblocks.
        Click(c.Tab == tabLocalBlocks ? "SpeedButton1" : "sbAdd");
        // The list is refilled after the click returns, so its row count is polled rather than
        // read once.
        EXPECT_TRUE(Eventually([&] { return Rows(c.List).size() == c.Rows; }))
            << c.List << " " << c.Email << c.Domain << c.Subject;
    }
    std::vector<std::pair<QString, int>> blocks = Rows("lvBlockList");
    ASSERT_EQ(blocks.size(), 2u);
    // The two recorded block rules carry different IDs.
    EXPECT_NE(blocks[0].second, blocks[1].second);
    // The first row is the email-only rule; its caption holds the address, whatever the case.
    EXPECT_TRUE(blocks[0].first.contains("spammer@junk.test", Qt::CaseInsensitive)) << blocks[0].first.toStdString();

    // A cancelled dialog records nothing; on the other tabs Add does nothing at all.
    ShowTab(tabLocalBlocks);
    TModalAnswers answers;
    // The filter dialog is closed with Cancel, so no rule is recorded.
    answers.Next(TModalAnswers::Click("butCancel"));
    Click("SpeedButton1");
    EXPECT_EQ(Rows("lvBlockList").size(), 2u);
    for (int tab : {tabGeneral, tabWhiteList}) {
        ShowTab(tab);
        // The slots are called by name because General and WhiteList have no Add or Remove button.
        // The ASSERT only checks that each call was made, and no box is queued for it.
        ASSERT_TRUE(QMetaObject::invokeMethod(FPage, "sbAddClick"));
        ASSERT_TRUE(QMetaObject::invokeMethod(FPage, "sbRemoveClick"));
    }
}

// The list is refilled when the new rule arrives, and the chosen row is restored by rule ID.
TEST_F(OptionsPageTest, ARuleThatArrivesWhileAnotherIsChosenLeavesThatOneChosen) {
    RecordBlockRule("first@junk.test", "", "", 1);
    OpenPage();
    ShowTab(tabLocalBlocks);
    auto* view = Control<QTreeWidget>("lvBlockList");
    ASSERT_EQ(view->topLevelItemCount(), 1);
    view->setCurrentItem(view->topLevelItem(0));
    // The rule ID of the chosen row, read before the refill.
    const int chosen = view->currentItem()->data(0, Qt::UserRole).toInt();
    TModalAnswers answers;
    answers.Next(FillFilter(true, false, false));
    Click("SpeedButton1");
    ASSERT_TRUE(Eventually([&] { return Rows("lvBlockList").size() == 2; }));
    ASSERT_EQ(view->selectedItems().size(), 1);
    // The one selected row after the refill is the same rule, matched by its ID and not by its
    // position.
    EXPECT_EQ(view->selectedItems()[0]->data(0, Qt::UserRole).toInt(), chosen);
}

// For each rule tab: two rules are added, Remove is clicked first with nothing selected, then with
// the first row selected, answered No and then Yes.
TEST_F(OptionsPageTest, RemovingARuleAsksAndYesRemovesItAndRefillsTheList) {
    struct TCase {
        int Tab;
        const char* List;
        const char* RemoveButton;
        const char* Question;
    };
    const TCase cases[] = {
        {tabLocalBlocks, "lvBlockList", "SpeedButton2", "Are you sure you want to remove the Blocking rule?"},
        {tabLocalUnblocks, "lvUnblockList", "SpeedButton3", "Are you sure you want to remove the Unblocking rule?"},
    };
    OpenPage();
    for (const TCase& c : cases) {
        ShowTab(c.Tab);
        TModalAnswers answers;
        // Two handlers for the two Add clicks; the second rule is subject-only, so the two differ.
        answers.Next(FillFilter(true, false, false));
        answers.Next(FillFilter(false, false, true));
        Click(c.Tab == tabLocalBlocks ? "SpeedButton1" : "sbAdd");
        Click(c.Tab == tabLocalBlocks ? "SpeedButton1" : "sbAdd");
        EXPECT_TRUE(Eventually([&] { return Rows(c.List).size() == 2; }));
        std::vector<std::pair<QString, int>> before = Rows(c.List);
        ASSERT_EQ(before.size(), 2u) << c.List;

        // Nothing selected: no question, nothing removed.
        Click(c.RemoveButton);
        auto* view = Control<QTreeWidget>(c.List);
        // Selects the first row, the rule that was added first.
        view->setCurrentItem(view->topLevelItem(0));
        // No keeps the list as it was.
        answers.Next(TModalAnswers::Press(QMessageBox::No));
        Click(c.RemoveButton);
        EXPECT_EQ(Rows(c.List), before);
        // Yes removes row 0, leaving only before[1].
        answers.Next(TModalAnswers::Press(QMessageBox::Yes));
        Click(c.RemoveButton);
        EXPECT_EQ(Rows(c.List), (std::vector<std::pair<QString, int>>{before[1]}));
        // Two dialogs, then the question twice.
        ASSERT_EQ(answers.Seen().size(), 4u);
        // Each case has its own TModalAnswers, so Seen starts again at 0: entries 0 and 1 are the
        // two filter dialogs.
        EXPECT_EQ(answers.Seen()[2].Text, c.Question);
        EXPECT_EQ(answers.Seen()[2].Icon, QMessageBox::Question);
        EXPECT_EQ(answers.Seen()[3].Text, c.Question);
    }
}

// Without the engine, the page shows no rules, keeps whitelist additions only on screen, and
// records no rule; the filtering box toggles without changing the setting.
TEST_F(OptionsPageTest, WithoutTheEngineTheListsStayEmptyAndTheBoxesChangeOnlyTheAddinsFlags) {
    RecordBlockRule("spammer@junk.test", "", "", 1);
    // Active is 0, so the filtering box starts unticked.
    WriteSetting(platform::kSectionOutlook, "Active", "0");
    // The block rule recorded above does not show, because the engine is gone.
    RemoveEngine();
    OpenPage();
    EXPECT_TRUE(Rows("lvBlockList").empty());
    EXPECT_TRUE(WhiteListShown().empty());
    auto* useVarnok = Control<QCheckBox>("cbxUseTessory");
    EXPECT_FALSE(useVarnok->isChecked());
    useVarnok->click();
    // The box changes on screen, yet Outlook / Active stays 0.
    EXPECT_TRUE(useVarnok->isChecked());
    EXPECT_EQ(ReadSetting(platform::kSectionOutlook, "Active"), "0");

    ShowTab(tabWhiteList);
    Control<QLineEdit>("edtAddWhiteList")->setText("friend@home.test");
    Click("SpeedButton4");
    // The entry appears in the list, but no file is written.
    EXPECT_EQ(WhiteListShown().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(WhiteListFile()));

    ShowTab(tabLocalBlocks);
    TModalAnswers answers;
    answers.Next(FillFilter(true, false, false));
    Click("SpeedButton1");
    // The filter dialog was answered, yet no rule appears.
    EXPECT_TRUE(Rows("lvBlockList").empty());
}

// Records the pages the desktop is asked to open.
class TUrlRecorder : public QObject {
    Q_OBJECT
public:
    // QDesktopServices::openUrl sends every http URL to the Open slot instead of a browser. The
    // destructor removes the handler, so later tests are unaffected. The slot needs Q_OBJECT and
    // the moc include at the end of the file.
    TUrlRecorder() { QDesktopServices::setUrlHandler("http", this, "Open"); }
    ~TUrlRecorder() override { QDesktopServices::unsetUrlHandler("http"); }
    std::vector<QString> Opened;
public slots:
    void Open(const QUrl& url) { Opened.push_back(url.toString()); }
};

// The label opens WebSiteUrl with index.asp appended; the setting's trailing slash keeps the path
// well formed.
TEST_F(OptionsPageTest, TheWebsiteLabelOpensTheProductsIndexPage) {
    WriteSetting(platform::kSectionMain, "WebSiteUrl", "http://site.test/varnok/");
    OpenPage();
    TUrlRecorder recorder;
    auto* label = Control<QLabel>("Label1");
    EXPECT_EQ(label->text(), "Visit the Varnok Website");
    EXPECT_TRUE(label->font().underline());
    // A real mouse click, since the label has no click() of its own.
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(recorder.Opened, (std::vector<QString>{"http://site.test/varnok/index.asp"}));
}

// No OpenPage: the dialog is built directly from one page entry holding the local-filters ProgID.
TEST_F(OptionsPageTest, TheLocalFiltersControlSaysTheEngineIsLoadedAndShowsNothingElse) {
    StartMailClient();
    TModalAnswers answers;
    // One OK is queued for the box shown while the control is created.
    answers.Next(TModalAnswers::Press(QMessageBox::Ok));
    outlook::host::THostPropertyPages::TPage page;
    page.ProgId = outlook::kFrmTessaryLocalFiltersProgId;
    page.Title = "Local filters";
    TFormOptionsDialog dialog({page});
    // The box appears during the dialog's construction, before any other step of the test.
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text, "Engine loaded!");
    EXPECT_EQ(answers.Seen()[0].Icon, QMessageBox::NoIcon);
    auto* form = dialog.findChild<QWidget*>("FrmTessaryLocalFilters");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Varnok: Local Filters");
    // The form has no child widgets at all.
    EXPECT_TRUE(form->findChildren<QWidget*>().isEmpty());
}

}  // namespace
}  // namespace outlooktest

#include "OptionsPage_test.moc"
