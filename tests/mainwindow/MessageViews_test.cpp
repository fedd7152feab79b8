/*
 * GUI tests for the inbox and spam-box frames of the main window. They cover loading and showing
 * messages, sorting, the Block, Unblock and whitelist dialogs, the queued rule and lesson work
 * behind them, Send Error over fake DNS and SMTP servers, and previews of hostile or huge mail.
 * Each dialog is answered by a handler queued with Answer before the click that opens it. Work the
 * clicks hand to the rule and reply queues is awaited with Drain before its effects are checked.
 * TListener, TFifoWatch and TOpenWatch notice any network connection or file open the preview
 * makes.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <thread>

#include "WindowFixture.h"
#include "engine/ListServiceServer.h"
#include "mainwindow/FormMainWindow.h"
#include "mainwindow/FrameMessages.h"
#include "mainwindow/FrameWhitelist.h"
#include "mainwindow/MessageDialogs.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/MessageBox.h"
#include "testsupport/Peers.h"
#include "testsupport/TickWatch.h"

namespace {

using mainwindow::TFormMainScreen;
using shared::TModalDialogs;
using windowtest::Rows;

// A multipart message with a plain-text and an HTML alternative.
const std::string kAlternative =
    "From: Spammer <spam@junk.example>\r\nTo: Jo Doe <jo@home.example>\r\nReply-To: back@junk.example\r\n"
    "Subject: Cheap offer\r\nContent-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n"
    "--ALT\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"
    "--ALT\r\nContent-Type: text/html\r\n\r\n<p>Buy <b>now</b> at <a href=\"https://junk.example/buy\">our "
    "shop</a></p>\r\n"
    "--ALT--\r\n";

class MessageViewsTest : public ::testing::Test {
protected:
    // Each test starts with one account, "Home". The accounts are loaded before any frame or
    // window is built, so those built later see the account. FHome keeps its id for AddMessage and
    // LoadMessages.
    void SetUp() override {
        FHome = F.AddAccount("Home");
        F.LoadAccounts();
    }
    // Clears dialog handlers a test queued but never used, and message-box records it never took.
    // Without this, a leftover answer would be used by the next dialog or box in a later test.
    void TearDown() override {
        TModalDialogs::ClearHandlers();
        shared::TMessageBox::TakeAnswered();
    }
    // Changing the current item is what makes a frame show that message, the way a click would.
    // There is no separate display call.
    static void Select(QTreeWidget* list, int row) { list->setCurrentItem(list->topLevelItem(row)); }
    // Answers the next dialog: `fill` sets its controls as a person would, then it closes with `result`.
    static void Answer(int result, const std::function<void(QWidget&)>& fill = {}) {
        // The handler stands in for the person. `fill` may set checkboxes or radio buttons, or
        // check captions, before `result` is handed back as the dialog's outcome.
        TModalDialogs::SetNextHandler([result, fill](QWidget& dialog) {
            if (fill) fill(dialog);
            return result;
        });
    }
    // EXPECT rather than ASSERT, because ASSERT macros only work in functions that return void. A
    // missing child is recorded as a failure and null is returned.
    template <class T>
    static T* Child(QWidget& parent, const char* name) {
        T* child = parent.findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    // Supplies the server, exports, accounts, message store and verdicts that the frames and
    // windows are built on.
    windowtest::TWindowFixture F;
    // Stays 0 until SetUp stores the id of the added account.
    int32_t FHome = 0;
};

// The trailing spaces in the expected captions are part of the text and are compared exactly. For
// the same button name, the inbox and the spam box expect different runs of spaces.
TEST_F(MessageViewsTest, TheFramesHaveTheirControlsCaptionsAndSizes) {
    mainwindow::TfrmeInbox inbox(F.Server());
    mainwindow::TfrmeSpambox spambox(F.Server());
    struct TButton {
        QWidget* Frame;
        const char* Name;
        const char* Caption;
    } buttons[] = {
        {&inbox, "sbBlock", "Block           "},
        {&inbox, "sbAddToWhitelist", "Add to whitelist"},
        {&inbox, "sbSendError", "Send Error       "},
        {&inbox, "sbViewHeadres", "View Details    "},
        {&spambox, "sbBlock", "Block           "},
        {&spambox, "sbUnblock", "Unblock       "},
        {&spambox, "sbAddToWhitelist", "Add to whitelist"},
        {&spambox, "sbSendError", "Send Error      "},
        {&spambox, "sbViewDetails", "View Details   "},
    };
    // Every listed button must be 29 pixels high and at least 101 wide. It must also be at least
    // as wide as its size hint, so the caption is never cut, and it must carry an icon.
    for (const TButton& b : buttons) {
        auto* button = Child<QToolButton>(*b.Frame, b.Name);
        EXPECT_EQ(button->text(), b.Caption) << b.Name;
        EXPECT_EQ(button->height(), 29) << b.Name;
        EXPECT_GE(button->width(), 101) << b.Name;
        EXPECT_GE(button->width(), button->sizeHint().width()) << b.Name << ": the caption shows whole";
        EXPECT_FALSE(button->icon().isNull()) << b.Name;
    }
    // The complaint button exists in the inbox but stays hidden.
    EXPECT_TRUE(Child<QToolButton>(inbox, "sbSendComplaint")->isHidden());
    EXPECT_GE(Child<QWidget>(inbox, "Panel1")->minimumWidth(), 110);
    EXPECT_GE(Child<QWidget>(spambox, "Panel1")->minimumWidth(), 112);
    EXPECT_EQ(Child<QWidget>(inbox, "pnlHeader")->height(), 36);
    EXPECT_EQ(Child<QWidget>(spambox, "Panel3")->height(), 35);
    // The tree's columns run 0 to 4: Status, Sender, Subject, Date, Size. The sort numbers used by
    // CompareMessageRows run one higher, so Size is 5.
    QStringList headers;
    for (int i = 0; i < 5; ++i) headers << inbox.lvMessages->headerItem()->text(i);
    EXPECT_EQ(headers, QStringList({"Status", "Sender", "Subject", "Date", "Size"}));
    // A whole date shows; the subject takes the room the other columns leave.
    EXPECT_GT(inbox.lvMessages->columnWidth(3),
              inbox.lvMessages->fontMetrics().horizontalAdvance("2024-05-01 09:12:44"));
    // The column widths only fill the viewport once the frame has a size and is shown. The check
    // after this shows the stretching column takes exactly the rest, leaving no gap and no
    // overflow.
    inbox.resize(900, 600);
    inbox.show();
    int widths = 0;
    for (int i = 0; i < 5; ++i) widths += inbox.lvMessages->columnWidth(i);
    EXPECT_EQ(widths, inbox.lvMessages->viewport()->width());
    EXPECT_TRUE(inbox.memoDetails->isHidden());
    EXPECT_EQ(spambox.memoDetails->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// kAlternative carries both a plain part and an HTML part. The preview must show the HTML part,
// rendered to text as "Buy now at our shop", while the raw view still holds the plain part.
TEST_F(MessageViewsTest, ALoadShowsTheFirstMessageAndASelectionShowsItsOwn) {
    F.AddMessage(FHome, kAlternative, "spam@junk.example", "Cheap offer");
    F.AddMessage(FHome, "To: me@home.example\r\nSubject: Second\r\nContent-Type: text/html\r\n\r\n<i>second</i>\r\n",
                 "friend@home.example", "Second");
    mainwindow::TfrmeInbox inbox(F.Server());
    inbox.LoadMessages(1, FHome);
    EXPECT_EQ(inbox.labFrom->text(), "From: Spammer <spam@junk.example>");
    EXPECT_EQ(inbox.labTo->text(), "To: Jo Doe <jo@home.example>");
    EXPECT_EQ(inbox.LabSubject->text(), "Subject: Cheap offer");
    EXPECT_EQ(inbox.LabReplyTo->text(), "Reply-To: back@junk.example");
    EXPECT_EQ(inbox.wbBody->toPlainText().trimmed(), "Buy now at our shop");
    EXPECT_TRUE(inbox.memoDetails->toPlainText().contains("plain words")) << "the raw text holds the whole message";
    // A load shows the first message without selecting its row.
    EXPECT_TRUE(inbox.lvMessages->selectedItems().isEmpty());

    // Selecting row 1 replaces the labels and body with the second message. Its To header has no
    // display name, so the label carries the bare address.
    Select(inbox.lvMessages, 1);
    EXPECT_EQ(inbox.labTo->text(), "To: me@home.example");
    EXPECT_EQ(inbox.wbBody->toPlainText().trimmed(), "second");

    // View Details shows the raw text, the next press the message again.
    inbox.findChild<QToolButton*>("sbViewHeadres")->click();
    EXPECT_FALSE(inbox.memoDetails->isHidden());
    EXPECT_TRUE(inbox.wbBody->isHidden());
    inbox.findChild<QToolButton*>("sbViewHeadres")->click();
    EXPECT_TRUE(inbox.memoDetails->isHidden());
    EXPECT_FALSE(inbox.wbBody->isHidden());

    // An empty inbox: no rows, empty labels, the viewer as it was.
    int32_t empty = F.AddAccount("Empty");
    inbox.LoadMessages(1, empty);
    EXPECT_EQ(inbox.lvMessages->topLevelItemCount(), 0);
    EXPECT_EQ(inbox.labTo->text(), "");
    EXPECT_EQ(inbox.LabSubject->text(), "");
    EXPECT_EQ(inbox.LabReplyTo->text(), "");
    EXPECT_EQ(inbox.wbBody->toPlainText().trimmed(), "second");
}

// Bodies of 10, 9 and 100 bytes give sizes that sort differently as numbers and as text. As text
// the order would be "10", "100", "9".
TEST_F(MessageViewsTest, ColumnClicksSortBySizeAsNumbersAndByDateAndTheSecondClickDescends) {
    F.AddMessage(FHome, std::string(10, 'x'), "b@x", "s", "2024-05-02 09:00:00");
    F.AddMessage(FHome, std::string(9, 'x'), "A@x", "s", "2024-05-10 09:00:00");
    F.AddMessage(FHome, std::string(100, 'x'), "c@x", "s", "2023-12-31 23:00:00");
    mainwindow::TfrmeInbox inbox(F.Server());
    inbox.LoadMessages(1, FHome);
    // Rows gives each list row as "sender|subject|date|size", without the Status column. So field
    // 3 is the size, and field 0 the sender.
    auto column = [&inbox](int index) {
        std::vector<std::string> values;
        for (const std::string& row : Rows(*inbox.lvMessages)) {
            QStringList fields = QString::fromStdString(row).split('|');
            values.push_back(fields[index].toStdString());
        }
        return values;
    };
    // Clicking tree column 4 sorts by number 5. A second click on the same column negates it to
    // -5, which is descending, and a third goes back to ascending.
    inbox.lvMessagesColumnClick(4);
    EXPECT_EQ(inbox.SortColumn(), 5);
    EXPECT_EQ(column(3), (std::vector<std::string>{"9", "10", "100"}));
    inbox.lvMessagesColumnClick(4);
    EXPECT_EQ(inbox.SortColumn(), -5);
    EXPECT_EQ(column(3), (std::vector<std::string>{"100", "10", "9"}));
    inbox.lvMessagesColumnClick(4);
    EXPECT_EQ(column(3), (std::vector<std::string>{"9", "10", "100"}));
    inbox.lvMessagesColumnClick(3);
    EXPECT_EQ(column(2),
              (std::vector<std::string>{"2023-12-31 23:00:00", "2024-05-02 09:00:00", "2024-05-10 09:00:00"}));
    // Sorting by sender ignores case, so "A@x" comes before "b@x" and "c@x".
    inbox.lvMessagesColumnClick(1);
    EXPECT_EQ(column(0), (std::vector<std::string>{"A@x", "b@x", "c@x"}));
    // "Status" leaves the order as it is.
    inbox.lvMessagesColumnClick(0);
    EXPECT_EQ(column(0), (std::vector<std::string>{"A@x", "b@x", "c@x"}));
    // A load starts unsorted again.
    inbox.LoadMessages(1, FHome);
    EXPECT_EQ(inbox.SortColumn(), -1);
}

// The dialog's result chooses the kind of block. QDialog::Accepted blocks globally and mrYes
// blocks privately, while Rejected leaves everything as it was.
TEST_F(MessageViewsTest, BlockingMovesTheMessageToTheSpamBoxAndRecordsAPrivateRule) {
    int32_t global = F.AddMessage(FHome, "Subject: g\r\n\r\n", "global@junk.example", "Global offer");
    int32_t privately = F.AddMessage(FHome, "Subject: p\r\n\r\n", "private@junk.example", "Private offer");
    int32_t kept = F.AddMessage(FHome, "Subject: k\r\n\r\n", "friend@home.example", "Hello");
    TFormMainScreen window(F.Server(), F.Exports());
    mainwindow::TfrmeInbox& inbox = *window.frmeInbox1;
    ASSERT_EQ(inbox.lvMessages->topLevelItemCount(), 3);

    // Cancel does nothing.
    Select(inbox.lvMessages, 2);
    Answer(QDialog::Rejected);
    inbox.sbBlock->click();
    EXPECT_EQ(F.SpamFlag(kept), false);

    // Global: the rule goes to the list service (none configured here), not to the local rules.
    Select(inbox.lvMessages, 0);
    Answer(QDialog::Accepted, [](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Varnok: Block Messages");
        EXPECT_EQ(dialog.findChild<QCheckBox*>("cbxFrom")->text(), "have the same sender (global@junk.example)");
        EXPECT_EQ(dialog.findChild<QCheckBox*>("cbxDomain")->text(), "are sent from the same domain (junk.example)");
        EXPECT_EQ(dialog.findChild<QLabel*>("labSubject")->text(), "(Global offer)");
    });
    inbox.sbBlock->click();
    EXPECT_EQ(F.SpamFlag(global), true);
    // Rules are applied on a background queue. Drain waits for them before the rule lists are
    // read.
    shared::RuleQueue().Drain();
    EXPECT_TRUE(shared::BlockListItems().empty());
    EXPECT_EQ(inbox.lvMessages->topLevelItemCount(), 2);

    // Private, with the domain ticked as well: a local rule of sender, domain and subject.
    Select(inbox.lvMessages, 0);
    Answer(mainwindow::mrYes, [](QWidget& dialog) { dialog.findChild<QCheckBox*>("cbxDomain")->setChecked(true); });
    inbox.sbBlock->click();
    EXPECT_EQ(F.SpamFlag(privately), true);
    // The size 14 is the byte length of "Subject: k\r\n\r\n": ten characters of header plus four
    // of line ends. The date is the default AddMessage stores.
    EXPECT_EQ(Rows(*inbox.lvMessages), std::vector<std::string>{"friend@home.example|Hello|2024-05-01 10:00:00|14"});
    shared::RuleQueue().Drain();
    EXPECT_EQ(shared::BlockListItems().size(), 1u);

    // Both blocked messages, the global and the private one, now sit in the spam box.
    window.ShowView(mainwindow::vwSpamBox);
    EXPECT_EQ(window.frmeSpambox1->lvMessages->topLevelItemCount(), 2);
}

// The setting is written before each dialog is built, so each dialog reads the case's value. With
// no list-service URL, Button2 is the default, so Enter cannot send a global block. The second URL
// is only read here, never contacted.
TEST_F(MessageViewsTest, EnterBlocksGloballyOnlyWhenAListServiceIsConfigured) {
    const struct {
        const char* BaseUrl;
        const char* DefaultButton;
    } cases[] = {{"", "Button2"}, {"http://127.0.0.1:9/varnok/", "Button1"}};
    for (const auto& c : cases) {
        platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("ListServiceBaseUrl", c.BaseUrl);
        mainwindow::TfrmBlockMsg dialog;
        for (const char* name : {"Button1", "Button2"})
            EXPECT_EQ(dialog.findChild<QPushButton*>(name)->isDefault(), std::string(name) == c.DefaultButton)
                << c.BaseUrl << " " << name;
    }
}

// A sender with no "@" yields an empty domain. Ticking the domain box then leaves the block type
// at 5, and the private block still moves the message.
TEST_F(MessageViewsTest, ASenderWithoutAtSignGivesAnEmptyDomainThatAddsNothingToTheBlockType) {
    int32_t id = F.AddMessage(FHome, "x\r\n", "MAILER-DAEMON", "Bounce");
    mainwindow::TfrmeInbox inbox(F.Server());
    inbox.LoadMessages(1, FHome);
    Select(inbox.lvMessages, 0);
    Answer(mainwindow::mrYes, [](QWidget& dialog) {
        auto* domain = dialog.findChild<QCheckBox*>("cbxDomain");
        EXPECT_EQ(domain->text(), "are sent from the same domain ()");
        domain->setChecked(true);
        auto& block = dynamic_cast<mainwindow::TfrmBlockMsg&>(dialog);
        EXPECT_EQ(block.GetBlockType("MAILER-DAEMON", "", "Bounce"), 5);
    });
    inbox.sbBlock->click();
    EXPECT_EQ(F.SpamFlag(id), true);
}

// The trailing true stores the message as spam, so it starts in the spam box.
TEST_F(MessageViewsTest, UnblockingMovesTheMessageBackToItsInboxAndRecordsAnUnblockRule) {
    int32_t id = F.AddMessage(FHome, "x\r\n", "news@letters.example", "Weekly news", "2024-05-01 10:00:00", true);
    TFormMainScreen window(F.Server(), F.Exports());
    window.ShowView(mainwindow::vwSpamBox);
    mainwindow::TfrmeSpambox& spambox = *window.frmeSpambox1;
    // Without a selection nothing happens.
    spambox.sbUnblock->click();
    EXPECT_EQ(TModalDialogs::PendingHandlers(), 0);
    Select(spambox.lvMessages, 0);
    Answer(QDialog::Accepted, [](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Varnok: Unblock Messages");
        EXPECT_EQ(dialog.findChild<QCheckBox*>("cbxFrom")->text(), "have the same sender (news@letters.example)");
    });
    // Accepting moves the message back, which empties the spam box, and records one unblock rule
    // once the queue has drained.
    spambox.sbUnblock->click();
    EXPECT_EQ(F.SpamFlag(id), false);
    EXPECT_EQ(spambox.lvMessages->topLevelItemCount(), 0);
    shared::RuleQueue().Drain();
    EXPECT_EQ(shared::UnblockListItems().size(), 1u);
    window.ShowView(mainwindow::vwInbox);
    EXPECT_EQ(window.frmeInbox1->lvMessages->topLevelItemCount(), 1);
}

// Scores are kept in tenths of a percent, so 973 shows as 97.3% and 21 as 2.1%. A message with no
// verdict set reads "No reason recorded".
TEST_F(MessageViewsTest, TheDetailsSayWhyAMessageIsWhereItIsAndBlockOrUnblockMakesItTheUsersRule) {
    const int32_t judged = F.AddMessage(FHome, "Subject: a\r\n\r\n", "a@offers.example", "A");
    const int32_t listed = F.AddMessage(FHome, "Subject: b\r\n\r\n", "b@offers.example", "B");
    const int32_t good = F.AddMessage(FHome, "Subject: c\r\n\r\n", "c@work.example", "C");
    // Stored before verdicts were kept.
    F.AddMessage(FHome, "Subject: d\r\n\r\n", "d@work.example", "D");
    // Junk in the inbox: kept there with its subject marked.
    F.SetVerdict(judged, vrClassifier, 973);
    F.SetVerdict(listed, vrGlobalList, -1);
    F.SetVerdict(good, vrNone, 21);
    TFormMainScreen window(F.Server(), F.Exports());
    mainwindow::TfrmeInbox& inbox = *window.frmeInbox1;
    ASSERT_EQ(inbox.lvMessages->topLevelItemCount(), 4);
    const std::pair<int, const char*> shown[] = {{0, "Junk: classifier, score 97.3%"},
                                                 {1, "Junk: the global list"},
                                                 {2, "Good: classifier, score 2.1%"},
                                                 {3, "No reason recorded"}};
    for (const auto& [row, text] : shown) {
        Select(inbox.lvMessages, row);
        EXPECT_EQ(inbox.labVerdict->text(), text);
    }

    // Blocked by the user, the message is junk by the user's rule; the classifier's score stays beside it.
    Select(inbox.lvMessages, 2);
    Answer(mainwindow::mrYes);
    inbox.sbBlock->click();
    window.ShowView(mainwindow::vwSpamBox);
    mainwindow::TfrmeSpambox& spambox = *window.frmeSpambox1;
    ASSERT_EQ(spambox.lvMessages->topLevelItemCount(), 1);
    Select(spambox.lvMessages, 0);
    EXPECT_EQ(spambox.labVerdict->text(), "Junk: your block rule, classifier score 2.1%");
    // After the unblock the message may come back at any row of the inbox. So the loop finds it by
    // MessageId instead of by position.
    Answer(QDialog::Accepted);
    spambox.sbUnblock->click();
    window.ShowView(mainwindow::vwInbox);
    for (int row = 0; row < inbox.lvMessages->topLevelItemCount(); ++row) {
        if (static_cast<mainwindow::TMessageItem*>(inbox.lvMessages->topLevelItem(row))->MessageId != good) continue;
        Select(inbox.lvMessages, row);
        EXPECT_EQ(inbox.labVerdict->text(), "Good: your unblock rule, classifier score 2.1%");
    }
    // A load empties the label with the others.
    inbox.LoadMessages(1, F.AddAccount("Empty"));
    EXPECT_EQ(inbox.labVerdict->text(), "");
}

// Words of junk and of good mail, which the classifier learns to tell apart.
constexpr const char* kJunkWords = "cheap pills viagra offer limited winner casino bonus unsecured credit";
constexpr const char* kGoodWords = "meeting agenda project review minutes schedule draft budget quarter report";

// A message of `sender` whose body is twenty lines of `words` and a line of its own.
std::string Worded(const std::string& sender, const char* words, int serial) {
    std::string text = "From: " + sender + "\r\nSubject: Hello\r\n\r\n";
    for (int line = 0; line < 20; ++line) text += std::string(words) + "\r\n";
    return text + "serial " + std::to_string(serial) + "\r\n";
}

// Five junk-worded messages from sellers go to the inbox. Five good-worded messages from
// colleagues go to the spam box.
TEST_F(MessageViewsTest, BlockAndUnblockTeachTheClassifierWhichThenJudgesMailOfNewSendersByItsWords) {
    for (int i = 0; i < 5; ++i) {
        const std::string seller = "seller" + std::to_string(i) + "@offers.example";
        const std::string colleague = "colleague" + std::to_string(i) + "@work.example";
        F.AddMessage(FHome, Worded(seller, kJunkWords, i), seller, "Hello");
        F.AddMessage(FHome, Worded(colleague, kGoodWords, i), colleague, "Hello", "2024-05-01 10:00:00", true);
    }
    TFormMainScreen window(F.Server(), F.Exports());
    mainwindow::TfrmeInbox& inbox = *window.frmeInbox1;
    // Cancelled, nothing is learned.
    Select(inbox.lvMessages, 0);
    // A cancelled Block teaches nothing. The counts checked later include only the five accepted
    // blocks.
    Answer(QDialog::Rejected);
    inbox.sbBlock->click();
    for (int i = 0; i < 5; ++i) {
        Select(inbox.lvMessages, 0);
        // Private (mrYes) and global (Accepted) blocks alternate. Both kinds teach the message as
        // junk.
        Answer(i % 2 == 0 ? mainwindow::mrYes : QDialog::Accepted);
        inbox.sbBlock->click();
    }
    EXPECT_EQ(inbox.lvMessages->topLevelItemCount(), 0);
    // Moving mail out of the spam box teaches the classifier that it is good.
    window.ShowView(mainwindow::vwSpamBox);
    mainwindow::TfrmeSpambox& spambox = *window.frmeSpambox1;
    // Rows shift after each unblock, so each pass looks up a row whose sender column starts with
    // "colleague".
    for (int i = 0; i < 5; ++i) {
        for (int row = 0; row < spambox.lvMessages->topLevelItemCount(); ++row) {
            if (spambox.lvMessages->topLevelItem(row)->text(1).startsWith("colleague")) {
                Select(spambox.lvMessages, row);
                break;
            }
        }
        Answer(QDialog::Accepted);
        spambox.sbUnblock->click();
    }
    shared::RuleQueue().Drain();
    // Five blocks taught five junk lessons, and five unblocks taught five good ones.
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{5, 5}));
    // Enough more lessons, as a user gives them over the first days, for the classifier to be trusted.
    for (int i = 5; i < 30; ++i) {
        if (i < 20) {
            ASSERT_TRUE(shared::EngineLearnMessage(
                Worded("seller" + std::to_string(i) + "@offers.example", kJunkWords, i), true));
        }
        ASSERT_TRUE(shared::EngineLearnMessage(Worded("colleague" + std::to_string(i) + "@work.example", kGoodWords, i),
                                               false));
    }

    // Mail that no rule knows is judged by what was learned, as a fetch run judges it.
    const shared::TMessageVerdict junk = shared::EngineCheckMessage("new@unknown.example", "unknown.example", "Hello",
                                                                    Worded("new@unknown.example", kJunkWords, 100));
    EXPECT_TRUE(junk.Junk);
    EXPECT_EQ(junk.Reason, vrClassifier);
    const shared::TMessageVerdict good = shared::EngineCheckMessage("new@unknown.example", "unknown.example", "Hello",
                                                                    Worded("new@unknown.example", kGoodWords, 101));
    EXPECT_FALSE(good.Junk);
    // Scores run 0 to 1000, so below 500 means under half.
    EXPECT_TRUE(good.Score >= 0 && good.Score < 500) << good.Score;

    // The user changes their mind about a message: what it taught as junk is taken back.
    Select(spambox.lvMessages, 0);
    Answer(QDialog::Accepted);
    spambox.sbUnblock->click();
    shared::RuleQueue().Drain();
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{19, 31}));
}

// Three junk and five good lessons are stored straight through the engine before the window opens.
// These are the counts the learning text reports.
TEST_F(MessageViewsTest, TheListMarksWhatTheClassifierWasUnsureOfAndTheStripSaysWhatItHasLearned) {
    // Lessons the user gave so far, in the real engine's store.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            shared::EngineLearnMessage(Worded("seller" + std::to_string(i) + "@offers.example", kJunkWords, i), true));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(shared::EngineLearnMessage(Worded("colleague" + std::to_string(i) + "@work.example", kGoodWords, i),
                                               false));
    const int32_t unsure = F.AddMessage(FHome, "Subject: a\r\n\r\n", "a@offers.example", "A");
    const int32_t learning = F.AddMessage(FHome, "Subject: b\r\n\r\n", "b@offers.example", "B");
    const int32_t sure = F.AddMessage(FHome, "Subject: c\r\n\r\n", "c@work.example", "C");
    // Stored before verdicts were kept, and junk of the spam box.
    F.AddMessage(FHome, "Subject: d\r\n\r\n", "d@work.example", "D");
    const int32_t spam = F.AddMessage(FHome, "Subject: e\r\n\r\n", "e@junk.example", "E", "2024-05-01 10:00:00", true);
    F.SetVerdict(unsure, vrUnsure, 620);
    F.SetVerdict(learning, vrLearning, 950);
    F.SetVerdict(sure, vrNone, 21);
    F.SetVerdict(spam, vrClassifier, 990);
    TFormMainScreen window(F.Server(), F.Exports());
    mainwindow::TfrmeInbox& inbox = *window.frmeInbox1;
    ASSERT_EQ(inbox.lvMessages->topLevelItemCount(), 4);
    const struct {
        const char* Status;
        const char* Strip;
    } rows[] = {{"Unsure", "Good: classifier unsure, score 62.0%"},
                {"", "Good: classifier still learning: 3 junk and 5 good lessons so far"},
                {"", "Good: classifier, score 2.1%"},
                {"", "No reason recorded"}};
    // Only the unsure message carries "Unsure" in the Status column. The learning message shows
    // its lesson counts instead of its score of 950.
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(inbox.lvMessages->topLevelItem(row)->text(0), rows[row].Status);
        Select(inbox.lvMessages, row);
        EXPECT_EQ(inbox.labVerdict->text(), rows[row].Strip);
    }
    // The mark tells the user what a Block does there.
    EXPECT_EQ(inbox.lvMessages->topLevelItem(0)->toolTip(0),
              "The classifier was unsure of this message (score 62.0%). If it is junk, Block it: a Block here "
              "teaches the classifier the most.");
    // The learning text follows the lessons as they are when the message is shown.
    ASSERT_TRUE(shared::EngineLearnMessage(Worded("seller9@offers.example", kJunkWords, 9), true));
    Select(inbox.lvMessages, 2);
    Select(inbox.lvMessages, 1);
    EXPECT_EQ(inbox.labVerdict->text(), "Good: classifier still learning: 4 junk and 5 good lessons so far");

    // Blocked, the message is the user's junk: no doubt is left to mark.
    Select(inbox.lvMessages, 0);
    Answer(mainwindow::mrYes);
    inbox.sbBlock->click();
    ASSERT_EQ(inbox.lvMessages->topLevelItemCount(), 3);
    for (int row = 0; row < 3; ++row) EXPECT_EQ(inbox.lvMessages->topLevelItem(row)->text(0), "");
    window.ShowView(mainwindow::vwSpamBox);
    mainwindow::TfrmeSpambox& spambox = *window.frmeSpambox1;
    ASSERT_EQ(spambox.lvMessages->topLevelItemCount(), 2);
    for (int row = 0; row < 2; ++row) EXPECT_EQ(spambox.lvMessages->topLevelItem(row)->text(0), "");
    // Drains the queued rule and lesson so they finish before the test ends.
    shared::RuleQueue().Drain();
}

// An exclusive transaction on the engine's database blocks the lesson's write. The queue is
// drained while the lock is still held, so the lesson gives up before ROLLBACK frees the store.
TEST_F(MessageViewsTest, ALessonTheStoreRefusesLeavesTheBlockDoneAndTheWindowAnswering) {
    const int32_t id = F.AddMessage(FHome, Worded("a@offers.example", kJunkWords, 1), "a@offers.example", "Hello");
    TFormMainScreen window(F.Server(), F.Exports());
    mainwindow::TfrmeInbox& inbox = *window.frmeInbox1;
    {
        // Another program holds the engine's store for writing for as long as the lesson may wait.
        platform::TDatabase holder(
            platform::TSettingsSection::ForReading(platform::kSectionMain).ReadText("DataDirectory", ""));
        holder.Execute("BEGIN EXCLUSIVE");
        Select(inbox.lvMessages, 0);
        Answer(mainwindow::mrYes);
        inbox.sbBlock->click();
        // The message moved at once; the rule and the lesson wait beside the window.
        EXPECT_EQ(F.SpamFlag(id), true);
        EXPECT_EQ(inbox.lvMessages->topLevelItemCount(), 0);
        EXPECT_TRUE(shared::RuleQueue().Busy());
        shared::RuleQueue().Drain();
        holder.Execute("ROLLBACK");
    }
    // The refused lesson is not retried later. Both counts stay 0, and the message stays in the
    // spam box.
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{0, 0}));
    EXPECT_EQ(F.SpamFlag(id), true);
    // The next lesson, with the store free again, is learned.
    window.ShowView(mainwindow::vwSpamBox);
    Select(window.frmeSpambox1->lvMessages, 0);
    Answer(QDialog::Accepted);
    window.frmeSpambox1->sbUnblock->click();
    shared::RuleQueue().Drain();
    // The next lesson, an unblock, is stored as one good message.
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{0, 1}));
}

// The address keeps its case, and the domain is the part after "@", unchanged.
TEST_F(MessageViewsTest, AddToWhitelistTakesTheAddressOrTheDomainUnchanged) {
    F.AddMessage(FHome, "x\r\n", "Friend@Home.Example", "Hi");
    F.AddMessage(FHome, "x\r\n", "spam@junk.example", "Offer", "2024-05-01 10:00:00", true);
    TFormMainScreen window(F.Server(), F.Exports());
    Select(window.frmeInbox1->lvMessages, 0);
    Answer(QDialog::Accepted, [](QWidget& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Add To Whitelist");
        EXPECT_EQ(dialog.findChild<QRadioButton*>("rgSelectItem0")->text(), "Email Address (Friend@Home.Example)");
        EXPECT_EQ(dialog.findChild<QRadioButton*>("rgSelectItem1")->text(), "Domain (Home.Example)");
    });
    window.frmeInbox1->sbAddToWhitelist->click();
    window.ShowView(mainwindow::vwSpamBox);
    Select(window.frmeSpambox1->lvMessages, 0);
    Answer(QDialog::Accepted,
           [](QWidget& dialog) { dialog.findChild<QRadioButton*>("rgSelectItem1")->setChecked(true); });
    window.frmeSpambox1->sbAddToWhitelist->click();
    // Cancel adds nothing.
    Answer(QDialog::Rejected);
    window.frmeSpambox1->sbAddToWhitelist->click();
    EXPECT_EQ(window.frmeWhitelist1->Lines(), (std::vector<std::string>{"Friend@Home.Example", "junk.example"}));
    // The whitelist file holds one entry per line, each ending in CRLF.
    EXPECT_EQ(testsupport::ReadFile(shared::WhiteListFileName()), "Friend@Home.Example\r\njunk.example\r\n");
}

TEST_F(MessageViewsTest, SendErrorDeliversTheBounceToTheSendersExchangerAndKeepsTheWindowAnswering) {
    testsupport::TFixedPortLock portLock;
    // The exchanger's name is its address, so that no other lookup is needed.
    const std::string exchanger = "127.0.0.61";
    // The fake exchanger must own port 25 on its loopback address, so the test is skipped where
    // that port cannot be bound.
    if (!testsupport::CanBindTcp(exchanger, 25)) GTEST_SKIP() << "port 25 of " << exchanger << " cannot be had here";
    testsupport::TDnsServer dns({"junk.example"}, {{"junk.example", exchanger, 10}}, {});
    testsupport::TSmtpSink sink(exchanger, 25);
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DnsServerAddress", dns.Address());

    F.AddMessage(FHome, kAlternative, "spam@junk.example", "Cheap offer", "2024-05-01 10:02:03", true);
    mainwindow::TfrmeSpambox spambox(F.Server());
    spambox.LoadMessages(1);
    Select(spambox.lvMessages, 0);
    // Queues the answer to the information box the finished send shows.
    shared::TMessageBox::SetNextAnswer(QMessageBox::Ok);
    // The spy is set up before the click, so the done signal cannot be missed.
    QSignalSpy done(&spambox, &mainwindow::TfrmeMessages::SendErrorDone);
    // The click returns while the reply is on its way, the button held until it is done.
    spambox.sbSendError->click();
    // The click returns at once, with the button disabled and no box yet shown, while the reply
    // goes out in the background.
    EXPECT_FALSE(spambox.sbSendError->isEnabled());
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
    ASSERT_TRUE(done.wait(30000));
    EXPECT_TRUE(spambox.sbSendError->isEnabled());
    QList<shared::TMessageBox::TShown> shown = shared::TMessageBox::TakeAnswered();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].Text, "The error message was send to the sender of the message.");
    EXPECT_EQ(shown[0].Icon, QMessageBox::Information);

    std::vector<testsupport::TReceivedMail> received = sink.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].RcptTos, "spam@junk.example");
    // The envelope sender is MAILER-DAEMON at the domain of the message's To address. The content
    // names that address and the message date in reply form.
    EXPECT_EQ(received[0].MailFrom, "MAILER-DAEMON@home.example");
    EXPECT_NE(received[0].Content.find("Returned mail: User unknown"), std::string::npos);
    EXPECT_NE(received[0].Content.find("jo@home.example"), std::string::npos);
    EXPECT_NE(received[0].Content.find("Wed, 01 May 2024 10:02:03"), std::string::npos);
}

// A TCP listener on loopback that counts the connections it is offered.
class TListener {
public:
    // The address is zero-filled, so the port is 0 and the system picks a free one, read back with
    // getsockname. The non-blocking socket lets Offered stop at the first accept that finds
    // nothing waiting.
    TListener() {
        FSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(FSocket, 8);
        socklen_t size = sizeof address;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
    }
    ~TListener() { close(FSocket); }
    int Port() const { return FPort; }
    // A client's connection completes into the listen backlog even though nobody accepts it. So
    // every connection attempt made earlier is counted here and then closed.
    int Offered() {
        int count = 0;
        for (int connection; (connection = accept(FSocket, nullptr, nullptr)) >= 0; ++count) close(connection);
        return count;
    }

private:
    int FSocket = -1;
    int FPort = 0;
};

// The messages cover a header of 10,000 lines, a message with no blank line before its body, HTML
// naming remote and local resources, and a 5 MB HTML body.
TEST_F(MessageViewsTest, HostileMailPreviewsWithoutHangingCrashingOrFetchingAnything) {
    TListener listener;
    testsupport::TTempDir files;
    testsupport::WriteFile(files.File("secret.txt"), "TOP SECRET");
    const std::string remote = "http://127.0.0.1:" + std::to_string(listener.Port());
    const std::string html = "<html><head><link rel=\"stylesheet\" href=\"" + remote +
                             "/style.css\"></head>"
                             "<body background=\"" +
                             remote + "/bg.png\"><img src=\"" + remote +
                             "/pixel.png\">"
                             "<img src=\"file://" +
                             files.File("secret.txt") +
                             "\">"
                             "<a href=\"file://" +
                             files.File("secret.txt") + "\">open me</a></body></html>";
    std::string longHeader;
    for (int i = 0; i < 10000; ++i) longHeader += "X-Line-" + std::to_string(i) + ": filler\r\n";
    std::string bigBody = "Content-Type: text/html\r\n\r\n<html><body>";
    while (bigBody.size() < 5 * 1024 * 1024)
        bigBody += "<p>Lorem <b>ipsum</b> dolor sit amet, <i>consectetur</i></p>\n";
    bigBody += "</body></html>\r\n";
    const std::string messages[] = {
        "Content-Type: text/html\r\n" + longHeader + "\r\n" + html,
        "Subject: no blank line\r\nX-A: b\r\nX-C: d",
        "Subject: remote\r\nContent-Type: text/html\r\n\r\n" + html,
        bigBody,
    };
    mainwindow::TfrmeInbox inbox(F.Server());
    inbox.resize(700, 500);
    inbox.show();
    // Each message is displayed, given 50 ms of event loop for any loading, and painted with grab.
    // Painting is what would pull in images and backgrounds.
    for (const std::string& message : messages) {
        int32_t id = F.AddMessage(FHome, message);
        inbox.DisplayMessage(id);
        QTest::qWait(50);
        inbox.wbBody->grab();
    }
    // Any attempt to fetch style.css, bg.png or pixel.png would have connected to the listener.
    EXPECT_EQ(listener.Offered(), 0) << "the preview fetched from the network";
    EXPECT_EQ(inbox.wbBody->toPlainText().indexOf("TOP SECRET"), -1);
    // The 5 MB body shows cut, with the notice over it.
    EXPECT_TRUE(inbox.PreviewCut());
    EXPECT_TRUE(inbox.pnlCut->isVisible());
    EXPECT_GT(inbox.wbBody->toPlainText().size(), 10000);
    EXPECT_LT(inbox.wbBody->toPlainText().size(), 1000000);
}

// Watches a FIFO from a thread of its own for anything that opens it to read. A non-blocking open for writing
// succeeds only while a reader has the FIFO open (or waits in its open); the watch counts it and closes at once,
// so that the reader reads an empty file instead of waiting for ever.
class TFifoWatch {
public:
    // The FIFO is made before the thread starts, so the thread's opens always name an existing
    // FIFO. The 1 ms sleep keeps the loop from spinning.
    explicit TFifoWatch(std::string path) : FPath(std::move(path)) {
        EXPECT_EQ(mkfifo(FPath.c_str(), 0600), 0) << FPath;
        FThread = std::thread([this] {
            while (!FStop) {
                int fd = open(FPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++FReaders;
                    close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Stops and joins the thread before the members it uses are destroyed.
    ~TFifoWatch() {
        FStop = true;
        FThread.join();
    }
    const std::string& Path() const { return FPath; }
    int Readers() const { return FReaders; }

private:
    std::string FPath;
    std::atomic<bool> FStop{false};
    std::atomic<int> FReaders{0};
    std::thread FThread;
};

// Counts the opens of one file through inotify.
class TOpenWatch {
public:
    // Non-blocking, so Events can read until nothing is left without waiting. IN_ACCESS also
    // catches reads through a descriptor opened before the watch.
    explicit TOpenWatch(const std::string& path) : FNotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(FNotify, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
    }
    ~TOpenWatch() { close(FNotify); }
    // Adds new events to the running count on each call. The inner loop steps over records of
    // varying length, each the fixed header plus its name length.
    int Events() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(FNotify, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;
                 at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                ++FEvents;
        return FEvents;
    }

private:
    int FNotify;
    int FEvents = 0;
};

// The HTML and the subject name the FIFO, /dev/zero, /etc/passwd and a local file, through
// stylesheets, @import, CSS backgrounds, table backgrounds and images. Opening any of them would
// hang on the FIFO, stream without end, or show local data.
TEST_F(MessageViewsTest, HostileMailNamingAFifoADeviceAndLocalFilesMakesTheWindowOpenNothing) {
    testsupport::TTempDir files;
    TFifoWatch fifo(files.File("fifo"));
    const std::string secret = files.File("secret.txt");
    testsupport::WriteFile(secret, "TOP SECRET");
    TOpenWatch secretOpens(secret);
    const std::string f = fifo.Path();
    const std::string html = "<html><head><link rel=\"stylesheet\" href=\"" + f +
                             "\"><link rel=\"stylesheet\" href=\"file://" + f + "\"><style>@import url(\"" + f +
                             "\"); p { background-image: url(\"file://" + f +
                             "\") } h1 { background-image: url(\"/dev/zero\") }</style></head><body background=\"" + f +
                             "\">"
                             "<img src=\"" +
                             f + "\"><img src=\"file://" + f +
                             "\"><img src=\"/dev/zero\"><img src=\"file:///dev/zero\">"
                             "<img src=\"" +
                             secret +
                             "\"><img src=\"file:///etc/passwd\"><img src=\"/etc/passwd\">"
                             "<table background=\"file://" +
                             secret +
                             "\"><tr><td background=\"/dev/zero\">cell</td></tr></table>"
                             "<h1>Offer</h1><p>Buy <a href=\"file:///etc/passwd\">now</a></p></body></html>";
    const std::string subject = "<img src=\"" + f + "\"><b>Cheap</b> <img src=\"file:///dev/zero\">";
    const std::string message = "From: spam@junk.example\r\nTo: jo@home.example\r\nSubject: " + subject +
                                "\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n";
    F.AddMessage(FHome, message, "spam@junk.example", subject);

    // The window opens on the inbox, whose first message this is, and draws it.
    TFormMainScreen window(F.Server(), F.Exports());
    window.resize(900, 700);
    window.show();
    QTest::qWait(100);
    window.grab();
    mainwindow::TfrmeInbox& inbox = *window.frmeInbox1;
    // The subject label uses plain text, so the HTML in the subject is shown as written and never
    // loaded.
    EXPECT_EQ(inbox.LabSubject->textFormat(), Qt::PlainText);
    EXPECT_EQ(inbox.LabSubject->text().toStdString(), "Subject: " + subject);
    EXPECT_NE(inbox.wbBody->toPlainText().indexOf("Offer"), -1);
    // The raw text shows too, and the block dialog shows the subject as it is.
    inbox.findChild<QToolButton*>("sbViewHeadres")->click();
    window.grab();
    Select(inbox.lvMessages, 0);
    // The handler shows and paints the block dialog itself, so its subject label is drawn before
    // the dialog is cancelled.
    Answer(QDialog::Rejected, [&subject](QWidget& dialog) {
        auto* label = dialog.findChild<QLabel*>("labSubject");
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text().toStdString(), "(" + subject + ")");
        dialog.show();
        dialog.grab();
        dialog.hide();
    });
    inbox.sbBlock->click();
    QTest::qWait(50);

    // Any open of the FIFO for reading would have let the watch thread's write-open succeed.
    EXPECT_EQ(fifo.Readers(), 0) << "the FIFO was opened for reading";
    EXPECT_EQ(secretOpens.Events(), 0) << "the local file was opened";
    EXPECT_TRUE(window.isVisible());
}

// The message is built past 20 MiB, with "THE END" only in its last paragraph. That shows whether
// the preview and the raw text hold the whole message.
TEST_F(MessageViewsTest, ATwentyMegabyteMessageOpensCutAndItsWholeTextFillsAPieceAtATime) {
    std::string message = "From: spam@junk.example\r\nSubject: Huge\r\nContent-Type: text/html\r\n\r\n<html><body>";
    while (message.size() < 20 * 1024 * 1024)
        message += "<p>Lorem <b>ipsum</b> dolor sit amet, <i>consectetur</i> adipiscing elit</p>\r\n";
    message += "<p>THE END</p></body></html>\r\n";
    F.AddMessage(FHome, message, "spam@junk.example", "Huge");

    // The window opens, and the whole message is asked for, before the event loop runs again: the preview is cut
    // and the raw text holds only its first piece; the rest comes a piece at a time from the event loop. (The
    // time each takes is measured by bench/MessagePreview_bench.)
    std::unique_ptr<TFormMainScreen> window;
    qsizetype filledAtOpen = -1;
    int pieces = 0;
    // The window is built, shown and asked for the whole text inside one event-loop callback.
    // filledAtOpen is therefore measured before the loop has had any chance to add more pieces.
    QTimer::singleShot(0, [&] {
        window = std::make_unique<TFormMainScreen>(F.Server(), F.Exports());
        window->show();
        mainwindow::TfrmeInbox& opened = *window->frmeInbox1;
        opened.butShowWhole->click();
        filledAtOpen = opened.memoDetails->document()->characterCount();
        QObject::connect(opened.memoDetails, &QPlainTextEdit::textChanged, [&] { ++pieces; });
    });
    // qWaitFor runs the event loop until the callback has built the window, for up to 30 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window != nullptr; }, 30000));
    mainwindow::TfrmeInbox& inbox = *window->frmeInbox1;
    EXPECT_GT(filledAtOpen, 0);
    EXPECT_LT(filledAtOpen, 1024 * 1024) << "the raw text was filled whole before the window answered";
    EXPECT_FALSE(inbox.memoDetails->isHidden());
    EXPECT_TRUE(inbox.wbBody->isHidden());
    EXPECT_FALSE(inbox.pnlCut->isVisible());
    EXPECT_TRUE(inbox.findChild<QToolButton*>("sbViewHeadres")->isChecked());
    // The raw text shows CRLF line ends as "\n". Waiting for the final closing tag means every
    // piece has arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return inbox.memoDetails->toPlainText().endsWith("</body></html>\n"); }, 60000));
    EXPECT_GT(pieces, 10) << "20 MB went into the raw-text box in a few large pieces";
    const QString whole = inbox.memoDetails->toPlainText();
    EXPECT_TRUE(whole.startsWith("From: spam@junk.example\nSubject: Huge\n"));
    // Every CRLF in the message becomes a single "\n", so the two newline counts must match
    // exactly.
    EXPECT_EQ(whole.count("\n"), static_cast<qsizetype>(std::count(message.begin(), message.end(), '\n')));
    EXPECT_EQ(whole.count("THE END"), 1);

    // Back to the message: cut, with the notice.
    inbox.findChild<QToolButton*>("sbViewHeadres")->click();
    EXPECT_TRUE(inbox.PreviewCut());
    EXPECT_TRUE(inbox.pnlCut->isVisible());
    const QString shown = inbox.wbBody->toPlainText();
    EXPECT_NE(shown.indexOf("Lorem ipsum"), -1);
    EXPECT_EQ(shown.indexOf("THE END"), -1);
}

TEST_F(MessageViewsTest, AGlobalBlockWaitingForASilentListServiceLeavesTheWindowAnswering) {
    // The list service takes the request and never answers.
    auto service = std::make_unique<enginetest::TListServiceServer>(
        [](const enginetest::TRecordedRequest&) { return enginetest::TAnswer{.Silent = true}; });
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("ListServiceBaseUrl", service->BaseUrl());
    // Rebinding makes the engine use the list-service URL just written.
    F.RebindEngine();
    int32_t global = F.AddMessage(FHome, "Subject: g\r\n\r\n", "global@junk.example", "Global offer");
    int32_t privately = F.AddMessage(FHome, "Subject: p\r\n\r\n", "private@junk.example", "Private offer");
    TFormMainScreen window(F.Server(), F.Exports());
    mainwindow::TfrmeInbox& inbox = *window.frmeInbox1;

    Select(inbox.lvMessages, 0);
    Answer(QDialog::Accepted);
    inbox.sbBlock->click();
    // The click is done: the message has moved, and the report waits for the service.
    EXPECT_EQ(F.SpamFlag(global), true);
    // The report reaches the service's block path and then waits, keeping the rule queue busy.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->Requests().size() == 1; }, 30000));
    EXPECT_EQ(service->Requests()[0].Path, "/varnok/block.asp");
    EXPECT_TRUE(shared::RuleQueue().Busy());

    // Meanwhile the window answers: its timers tick, and the next Block is handled at once, its rule queued
    // behind the report.
    testsupport::TTickWatch watch(20);
    QTest::qWait(300);
    EXPECT_GE(watch.Ticks(), 5);
    Select(inbox.lvMessages, 0);
    // The private block is done in the window at once, so both messages are now in the spam box,
    // while its rule waits behind the report.
    Answer(mainwindow::mrYes);
    inbox.sbBlock->click();
    EXPECT_EQ(F.SpamFlag(privately), true);
    EXPECT_TRUE(inbox.lvMessages->topLevelItemCount() == 0);
    window.ShowView(mainwindow::vwSpamBox);
    EXPECT_EQ(window.frmeSpambox1->lvMessages->topLevelItemCount(), 2);
    EXPECT_TRUE(shared::RuleQueue().Busy());

    // The service goes away: the report fails, and the private rule follows it into the engine.
    service.reset();
    shared::RuleQueue().Drain();
    const std::vector<shared::TRuleItem> rules = shared::BlockListItems();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_NE(rules[0].Text.find("PRIVATE@JUNK.EXAMPLE"), std::string::npos) << rules[0].Text;
}

TEST_F(MessageViewsTest, AViewClosedWhileItsReplyIsOnItsWayIsNeverTouched) {
    // The junk sender's domain is asked of a DNS server that never answers: the reply takes its time.
    testsupport::TSilentUdpServer silent;
    platform::TSettingsSection::ForWriting(platform::kSectionMain).WriteText("DnsServerAddress", silent.Address());
    F.AddMessage(FHome, kAlternative, "spam@junk.example", "Cheap offer", "2024-05-01 10:02:03", true);
    auto spambox = std::make_unique<mainwindow::TfrmeSpambox>(F.Server());
    spambox->LoadMessages(1);
    Select(spambox->lvMessages, 0);
    spambox->sbSendError->click();
    EXPECT_TRUE(shared::ReplyQueue().Busy());
    // The view is destroyed while its reply is still queued. Drain and the 50 ms wait let the
    // failed send finish and deliver anything it posts to the event loop.
    spambox.reset();
    shared::ReplyQueue().Drain();
    QTest::qWait(50);
    // No notice over a view that is gone.
    EXPECT_TRUE(shared::TMessageBox::TakeAnswered().isEmpty());
}

TEST_F(MessageViewsTest, OnlyWebAndMailLinksOpen) {
    // The recorder takes over opening for every listed scheme, so each link that is let through is
    // recorded.
    windowtest::TLinkRecorder recorder({"http", "https", "mailto", "file", "ftp", "smb", "javascript", "x-program"});
    mainwindow::TfrmeInbox inbox(F.Server());
    const struct {
        const char* Link;
        bool Opens;
    } cases[] = {
        {"https://shop.example/buy?x=1", true},
        {"http://shop.example/", true},
        {"HTTPS://SHOP.EXAMPLE/", true},
        {"mailto:sales@shop.example", true},
        {"file:///etc/passwd", false},
        {"ftp://files.example/setup.exe", false},
        {"smb://server/share", false},
        {"javascript:alert(1)", false},
        {"x-program:run", false},
        {"relative/page.html", false},
    };
    QStringList expected;
    for (const auto& c : cases) {
        // Emitting anchorClicked directly is what a click on the link would do.
        emit inbox.wbBody->anchorClicked(QUrl(c.Link));
        if (c.Opens) expected << QUrl(c.Link).toString();
    }
    EXPECT_EQ(recorder.Opened, expected);
}

}  // namespace
