/*
 * Drives the whitelist view, the add-filter dialog and the local filters view directly, answering
 * input boxes, file dialogs and message boxes with queued handlers instead of a person. The
 * whitelist tests compare the view's lines with the bytes of the file it writes. The filter tests
 * go through the engine binding and the background rule queue, which they drain before reading
 * rules back. TearDown clears every handler and recorded box a test left, so one test's answers
 * never reach the next.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

#include "WindowFixture.h"
#include "engine/ListServiceServer.h"
#include "mainwindow/FrameLocalFilters.h"
#include "mainwindow/FrameWhitelist.h"
#include "platform/Settings.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/FormAddToFilters.h"
#include "shared/MessageBox.h"
#include "shared/RuleListView.h"

namespace {

using shared::TModalDialogs;

class FilterViewsTest : public ::testing::Test {
protected:
    // Runs after every test, even a failed one, so a handler that was set but never used cannot
    // answer a dialog of the next test.
    void TearDown() override {
        TModalDialogs::ClearHandlers();
        shared::TMessageBox::TakeAnswered();
    }
    // Answers the next input box or file dialog with `text` (a file dialog: the file chosen).
    static void Type(const QString& text) {
        // One handler serves both dialog kinds. An input box has its title and label checked and
        // `text` typed in; a file dialog gets `text` selected. Either way it reports Accepted, so
        // a test that wants Cancel sets its own handler.
        TModalDialogs::SetNextHandler([text](QWidget& dialog) {
            if (auto* input = qobject_cast<QInputDialog*>(&dialog)) {
                EXPECT_EQ(input->windowTitle(), "Enter Emailaddress or Domain");
                EXPECT_EQ(input->labelText(), "Emailaddress:");
                input->setTextValue(text);
            }
            if (auto* files = qobject_cast<QFileDialog*>(&dialog)) files->selectFile(text);
            return QDialog::Accepted;
        });
    }
    // Reads the file as raw text, so the checks see the CRLF line ends the view writes.
    std::string WhiteListFile() { return testsupport::ReadFile(shared::WhiteListFileName()); }
    static std::vector<std::string> Captions(const QTreeWidget& list) {
        std::vector<std::string> captions;
        for (int i = 0; i < list.topLevelItemCount(); ++i)
            captions.push_back(list.topLevelItem(i)->text(0).toStdString());
        return captions;
    }

    windowtest::TWindowFixture F;
};

TEST_F(FilterViewsTest, WhitelistEntriesAreAddedInLowerCaseAndEveryChangeIsWritten) {
    mainwindow::TfrmeWhitelist view;
    // The same mixed-case text is added twice. Both copies stay and each is lowered, so Add
    // neither removes duplicates nor keeps the typed case.
    Type("News.Letters.EXAMPLE");
    view.SpeedButton1Click();
    Type("News.Letters.EXAMPLE");
    view.SpeedButton1Click();
    EXPECT_EQ(view.Lines(), (std::vector<std::string>{"news.letters.example", "news.letters.example"}));
    // Each Add rewrites the file at once, one CRLF-ended line per entry.
    EXPECT_EQ(WhiteListFile(), "news.letters.example\r\nnews.letters.example\r\n");
    // Cancel adds nothing.
    TModalDialogs::SetNextHandler([](QWidget&) { return QDialog::Rejected; });
    // The handler above rejects the input box, so this click adds no third line.
    view.SpeedButton1Click();
    EXPECT_EQ(view.Lines().size(), 2u);

    // Remove asks first; No keeps the entry, Yes removes it.
    view.lbxWhiteList->setCurrentRow(1);
    // No is queued for the question, so the chosen row must survive this click.
    shared::TMessageBox::SetNextAnswer(QMessageBox::No);
    view.sbRemoveClick();
    EXPECT_EQ(view.Lines().size(), 2u);
    // TakeAnswered hands back the recorded boxes and empties the record, so index 0 is the No
    // question just asked.
    EXPECT_EQ(shared::TMessageBox::TakeAnswered()[0].Text,
              "Are you sure you want to remove news.letters.example from the whitelist?");
    shared::TMessageBox::SetNextAnswer(QMessageBox::Yes);
    view.sbRemoveClick();
    // Row 1 was one of two equal lines; after Yes the file holds only the other one.
    EXPECT_EQ(WhiteListFile(), "news.letters.example\r\n");
    view.lbxWhiteList->clearSelection();
    view.sbRemoveClick();
    // The single recorded box is the Yes question from before; the click without a selection added
    // none.
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().size() == 1) << "without a selection nothing is asked";
}

TEST_F(FilterViewsTest, TheRemoveQuestionShowsTheEntryAsPlainText) {
    // Markup and an entity in the entry. A rich-text label would render them, so both the label's
    // format and its text are checked below.
    const std::string entry = "<b>bold</b>&amp;@x.example";
    testsupport::WriteFile(shared::WhiteListFileName(), entry + "\r\n");
    mainwindow::TfrmeWhitelist view;
    view.LoadWhiteList();
    view.lbxWhiteList->setCurrentRow(0);
    // The box is shown for real; a timer reads it and answers No.
    Qt::TextFormat format = Qt::RichText;
    QString text;
    // With a delay of 0 the timer fires once the event loop turns, and that happens inside the
    // modal loop that sbRemoveClick starts, so activeModalWidget is the question box.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        // qt_msgbox_label is the object name QMessageBox gives its text label. If it is not found,
        // format stays RichText and the check below fails.
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
            format = label->textFormat();
            text = label->text();
        }
        box->button(QMessageBox::No)->click();
    });
    view.sbRemoveClick();
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text.toStdString(), "Are you sure you want to remove " + entry + " from the whitelist?");
    // No was clicked, so the single entry is still there.
    EXPECT_EQ(view.Lines(), std::vector<std::string>{entry});
}

TEST_F(FilterViewsTest, ImportMergesWithoutRegardToCaseAndExportWritesTheList) {
    testsupport::WriteFile(shared::WhiteListFileName(), "Friend@Home.example\r\n");
    mainwindow::TfrmeWhitelist view;
    view.LoadWhiteList();
    testsupport::TTempDir files;
    // Of the three imported lines only one adds an entry. The first matches the kept line but for
    // case, and the other two differ from each other only in case. The existing line keeps its
    // spelling. LF and CRLF line ends are both read.
    testsupport::WriteFile(files.File("import.txt"), "FRIEND@home.example\r\nNew@Other.example\nnew@other.example\r\n");
    // The file dialog's handler selects this path, so SpeedButton3 imports from it.
    Type(QString::fromStdString(files.File("import.txt")));
    view.SpeedButton3Click();
    EXPECT_EQ(view.Lines(), (std::vector<std::string>{"Friend@Home.example", "new@other.example"}));
    EXPECT_EQ(WhiteListFile(), "Friend@Home.example\r\nnew@other.example\r\n");

    // A file that does not exist changes nothing.
    Type(QString::fromStdString(files.File("missing.txt")));
    // An import from a missing file leaves both lines as they were.
    view.SpeedButton3Click();
    EXPECT_EQ(view.Lines().size(), 2u);

    Type(QString::fromStdString(files.File("export.txt")));
    view.SpeedButton4Click();
    // The export uses the same CRLF line ends as the whitelist file.
    EXPECT_EQ(testsupport::ReadFile(files.File("export.txt")), "Friend@Home.example\r\nnew@other.example\r\n");
}

TEST_F(FilterViewsTest, WithoutTheEngineTheWhitelistChangesButNothingIsWritten) {
    testsupport::WriteFile(shared::WhiteListFileName(), "kept@example.org\r\n");
    // The engine is unbound before the view is built, so the view starts without the engine.
    shared::UnbindEngine();
    mainwindow::TfrmeWhitelist view;
    Type("x@y.example");
    view.SpeedButton1Click();
    EXPECT_EQ(view.Lines(), std::vector<std::string>{"x@y.example"});
    // The file's name comes through the engine, so the engine is bound and its settings are loaded
    // again before the file is read back; the file still holds only its original line.
    shared::BindEngine();
    shared::LoadEngineSettings();
    EXPECT_EQ(WhiteListFile(), "kept@example.org\r\n");
}

TEST_F(FilterViewsTest, TheAddFilterDialogTicksItsBoxesAndCountsOnlyFilledOnes) {
    shared::TfrmAddToFilters d;
    EXPECT_EQ(d.windowTitle(), "Add New filter");
    EXPECT_GE(d.width(), 332);
    EXPECT_GE(d.height(), 202);
    EXPECT_TRUE(d.cbxEmail->isChecked());
    EXPECT_FALSE(d.cbxDomain->isChecked());
    EXPECT_TRUE(d.cbxSubject->isChecked());
    EXPECT_FALSE(d.cbxGlobal->isChecked());
    EXPECT_TRUE(d.edtEmail->isEnabled());
    EXPECT_FALSE(d.edtDomain->isEnabled());
    EXPECT_TRUE(d.EdtSubject->isEnabled());
    // A click toggles the box, and the matching edit follows it into the enabled or disabled
    // state.
    d.cbxDomain->click();
    EXPECT_TRUE(d.edtDomain->isEnabled());
    d.cbxSubject->click();
    EXPECT_FALSE(d.EdtSubject->isEnabled());

    // Type is the expected GetBlockType. The cases show that a ticked box whose text is filled
    // counts: the sender alone gives 1, domain with subject gives 6, and all three give 7. A box
    // with empty text, or one that is not ticked, adds nothing, so the last two cases give 0.
    struct TCase {
        bool Email, Domain, Subject;
        const char *EmailText, *DomainText, *SubjectText;
        int Type;
    } cases[] = {
        {true, true, true, "a@b.example", "", "", 1},
        {true, true, true, "a@b.example", "b.example", "Hi", 7},
        {false, true, true, "a@b.example", "b.example", "Hi", 6},
        {true, false, false, "", "b.example", "Hi", 0},
        {false, false, false, "a@b.example", "b.example", "Hi", 0},
    };
    for (const TCase& c : cases) {
        d.cbxEmail->setChecked(c.Email);
        d.cbxDomain->setChecked(c.Domain);
        d.cbxSubject->setChecked(c.Subject);
        d.edtEmail->setText(c.EmailText);
        d.edtDomain->setText(c.DomainText);
        d.EdtSubject->setText(c.SubjectText);
        // The three texts are streamed with the failure, to tell which case it was.
        EXPECT_EQ(d.GetBlockType(), c.Type) << c.EmailText << "|" << c.DomainText << "|" << c.SubjectText;
    }
}

TEST_F(FilterViewsTest, RulesAreAddedThroughTheEngineAndRemovedAfterAYes) {
    mainwindow::TfrmeLocalFilters view;
    EXPECT_EQ(view.PageControl1->tabText(0), "Block Filters");
    EXPECT_EQ(view.PageControl1->tabText(1), "Unblock Filters");
    EXPECT_EQ(view.lvBlockList->headerItem()->text(0), "Filter");
    EXPECT_EQ(view.lvBlockList->columnWidth(0), 600);

    // All boxes ticked, only the sender filled: a sender rule.
    TModalDialogs::SetNextHandler([](QWidget& dialog) {
        // A dynamic_cast to a reference throws when the dialog is of another type, so a wrong
        // dialog fails the test at once.
        auto& d = dynamic_cast<shared::TfrmAddToFilters&>(dialog);
        EXPECT_FALSE(d.cbxGlobal->isHidden());
        // Domain is now ticked but its edit stays empty, and Subject is ticked by default but
        // empty, so only the sender counts.
        d.cbxDomain->setChecked(true);
        d.edtEmail->setText("spam@junk.example");
        return QDialog::Accepted;
    });
    view.sbBlockClick();
    // The rule is recorded through the background rule queue, so the queue is drained before the
    // rules are looked at.
    shared::RuleQueue().Drain();
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.lvBlockList->topLevelItemCount() == 0) << "the list shows the rule when the view is next shown";
    // LoadFilters rebuilds the list from the engine's block rules.
    view.LoadFilters();
    ASSERT_EQ(view.lvBlockList->topLevelItemCount(), 1);
    const std::vector<shared::TRuleItem> rules = shared::BlockListItems();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(view.lvBlockList->topLevelItem(0)->text(0).toStdString(), rules[0].Text);
    // Each row carries its rule's ID as UserRole data in column 0.
    EXPECT_EQ(view.lvBlockList->topLevelItem(0)->data(0, Qt::UserRole).toInt(), rules[0].ID);
    // The engine's text of the rule holds the sender in upper case.
    EXPECT_NE(rules[0].Text.find("SPAM@JUNK.EXAMPLE"), std::string::npos) << rules[0].Text;

    // Nothing filled: type 0, passed on all the same (the engine records no rule for it).
    TModalDialogs::SetNextHandler([](QWidget&) { return QDialog::Accepted; });
    // This accepted dialog has nothing filled, so the list still has one row afterwards.
    view.sbBlockClick();
    shared::RuleQueue().Drain();
    view.LoadFilters();
    EXPECT_EQ(view.lvBlockList->topLevelItemCount(), 1);

    // The unblock page: no global box; the rule goes to the unblock rules.
    view.PageControl1->setCurrentIndex(1);
    TModalDialogs::SetNextHandler([](QWidget& dialog) {
        auto& d = dynamic_cast<shared::TfrmAddToFilters&>(dialog);
        EXPECT_TRUE(d.cbxGlobal->isHidden());
        // Only the subject is filled, so this is a subject-only rule on the unblock page.
        d.EdtSubject->setText("Weekly news");
        return QDialog::Accepted;
    });
    view.sbBlockClick();
    shared::RuleQueue().Drain();
    view.LoadFilters();
    ASSERT_EQ(view.lvUnblockList->topLevelItemCount(), 1);

    // Removing: No keeps the rule, Yes removes it and rebuilds the list.
    view.lvUnblockList->setCurrentItem(view.lvUnblockList->topLevelItem(0));
    shared::TMessageBox::SetNextAnswer(QMessageBox::No);
    // After No the engine still has the unblock rule.
    view.sbRemoveClick();
    EXPECT_EQ(shared::UnblockListItems().size(), 1u);
    shared::TMessageBox::SetNextAnswer(QMessageBox::Yes);
    // After Yes the rule is gone from the engine, and the list, rebuilt, is empty.
    view.sbRemoveClick();
    EXPECT_TRUE(shared::UnblockListItems().empty());
    EXPECT_EQ(view.lvUnblockList->topLevelItemCount(), 0);
    QList<shared::TMessageBox::TShown> asked = shared::TMessageBox::TakeAnswered();
    // Two boxes were recorded, the No and the Yes, both asking the same question.
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0].Text, "Are you sure you want to remove the Unblocking rule?");

    view.PageControl1->setCurrentIndex(0);
    view.lvBlockList->setCurrentItem(view.lvBlockList->topLevelItem(0));
    shared::TMessageBox::SetNextAnswer(QMessageBox::Yes);
    // RemoveFilter is called directly rather than through the button; on the block page it words
    // the question for a blocking rule.
    view.RemoveFilter();
    EXPECT_EQ(shared::TMessageBox::TakeAnswered()[0].Text, "Are you sure you want to remove the Blocking rule?");
    EXPECT_EQ(view.lvBlockList->topLevelItemCount(), 0);
    EXPECT_TRUE(shared::BlockListItems().empty());
}

TEST_F(FilterViewsTest, AGlobalRuleWaitsBesideTheWindowAndReachesOnlyAWindowThatStillExists) {
    // A list service that takes each request and never answers, until it goes away.
    auto silentService = [this] {
        auto service = std::make_unique<enginetest::TListServiceServer>(
            [](const enginetest::TRecordedRequest&) { return enginetest::TAnswer{.Silent = true}; });
        platform::TSettingsSection::ForWriting(platform::kSectionMain)
            .WriteText("ListServiceBaseUrl", service->BaseUrl());
        F.RebindEngine();
        return service;
    };
    // Fills the sender and ticks Global, so the rule goes to the list service rather than to the
    // local rules.
    auto globalRule = [](QWidget& dialog) {
        auto& d = dynamic_cast<shared::TfrmAddToFilters&>(dialog);
        d.edtEmail->setText("spam@junk.example");
        d.cbxGlobal->setChecked(true);
        return QDialog::Accepted;
    };
    // Counts callbacks over both halves. It should end at 1, because the second window's callback
    // must never run.
    int recorded = 0;

    // A window that stays is told once the engine has taken the rule, not before.
    auto service = silentService();
    QWidget staying;
    TModalDialogs::SetNextHandler(globalRule);
    shared::AddRuleFromDialog(&staying, shared::TRuleList::Block, [&recorded] { ++recorded; });
    // qWaitFor keeps the event loop running for up to 30 s, until the service holds the request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->Requests().size() == 1; }, 30000));
    EXPECT_EQ(service->Requests()[0].Field("Sender"), "SPAM@JUNK.EXAMPLE");
    // A short wait while the request is held: the callback must not run before the engine has an
    // answer.
    QTest::qWait(100);
    EXPECT_EQ(recorded, 0);
    // Dropping the service ends the held request, and the callback then arrives exactly once.
    service.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorded == 1; }, 30000));

    // A window closed while its rule waits is never called back.
    service = silentService();
    auto closing = std::make_unique<QWidget>();
    TModalDialogs::SetNextHandler(globalRule);
    shared::AddRuleFromDialog(closing.get(), shared::TRuleList::Block, [&recorded] { ++recorded; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->Requests().size() == 1; }, 30000));
    // The widget is destroyed while its request is still held, before the service goes away.
    closing.reset();
    service.reset();
    // Draining the queue and a short wait give a late callback every chance to run; recorded must
    // stay at the first half's 1.
    shared::RuleQueue().Drain();
    QTest::qWait(50);
    EXPECT_EQ(recorded, 1);
    EXPECT_TRUE(shared::BlockListItems().empty()) << "a global rule is not kept here";
}

}  // namespace
