// The IMAP mail view of the main window against Dovecot IMAP: the verdicts of the account's watch show as they
// come, and Block and Unblock move the message on the server (a second IMAP client plays the user's phone).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <chrono>
#include <memory>

#include "WindowFixture.h"
#include "imap/ImapClient.h"
#include "mainwindow/FrameImapVerdicts.h"
#include "mainwindow/MessageDialogs.h"
#include "proxy/AccountStore.h"
#include "shared/BackgroundQueue.h"
#include "shared/EngineBinding.h"
#include "shared/MessageBox.h"
#include "testsupport/Dovecot.h"

namespace {

using namespace std::chrono_literals;
using mainwindow::TFormMainScreen;
using shared::TMessageBox;
using shared::TModalDialogs;
using testsupport::TDovecot;

// SetUp blocks this sender, so any mail from it is judged junk by the user's block rule.
constexpr const char* kJunkSender = "offers@junk.example";

// Builds a raw message with CRLF lines. The subject also forms the Message-ID, so two mails with
// one subject would share it.
std::string Mail(const std::string& sender, const std::string& subject) {
    return "From: " + sender + "\r\nTo: jo@home.example\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@mail.example>\r\nDate: Wed, 01 May 2024 10:00:00 +0000\r\n\r\nText.\r\n";
}

class ImapVerdictsTest : public ::testing::Test {
protected:
    // Skips unless Dovecot and its imap binary are present. Otherwise it starts Dovecot with IMAP,
    // records a block rule for the junk sender and saves one account that points at the local
    // server with an IMAP part.
    void SetUp() override {
        if (!TDovecot::Available() || access("/usr/lib/dovecot/imap", X_OK) != 0)
            GTEST_SKIP() << "Dovecot IMAP is not installed";
        TDovecot::TOptions options;
        options.Imap = true;
        FDovecot = std::make_unique<TDovecot>(options);
        shared::EngineBlock(false, kJunkSender, "junk.example", "", 1);
        proxy::TAccountChange change;
        change.UserId = 1;
        change.Account = proxy::DefaultAccount();
        change.Account.Description = "Phone";
        change.Account.Pop3ServerName = "127.0.0.1";
        change.Account.Pop3Port = FDovecot->Port();
        change.Account.Pop3UserName = TDovecot::kUser;
        change.Account.Pop3Password = TDovecot::kPassword;
        // A set Imap part makes this an IMAP account, unlike the ones F.AddAccount makes in the
        // last test.
        change.Imap = proxy::TImapAccount{};
        {
            // The database is shared with the server's threads, so each access here takes
            // DatabaseLock, and so does the poll below.
            std::scoped_lock lock(F.Server().DatabaseLock);
            FAccountId = proxy::SaveAccount(F.Server().Database(), change);
        }
        F.LoadAccounts();
        // The watch has begun once it noted INBOX's UIDVALIDITY.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                std::scoped_lock lock(F.Server().DatabaseLock);
                return proxy::ReadImapFolder(F.Server().Database(), FAccountId, "INBOX").has_value();
            },
            20000));
    }
    // Runs after every test, so a dialog handler or recorded box left unused does not leak into
    // the next test.
    void TearDown() override {
        TModalDialogs::ClearHandlers();
        TMessageBox::TakeAnswered();
    }
    // The subjects of `folder` with whether each has $Junk, as the phone sees them: "Lunch $Junk".
    QStringList PhoneSees(const std::string& folder) {
        // A separate client with a 10-second timeout, made and closed on each call, so it reports
        // the server's state, not the view's.
        imap::TImapClient phone(10s);
        phone.Connect("127.0.0.1", FDovecot->Port());
        phone.Login(TDovecot::kUser, TDovecot::kPassword);
        phone.Select(folder, true);
        QStringList seen;
        // BODY.PEEK fetches the header without setting \Seen, so looking does not change the flags
        // that are being checked. A \Seen flag is appended the same way as $Junk.
        phone.UidFetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])", [&](imap::TFetchedMessage& m) {
            // The header arrives as "Subject: X" plus a line end; trimming it and skipping the
            // label leaves X.
            QString subject = QString::fromStdString(m.Header).trimmed().mid(QString("Subject: ").size());
            seen << subject + (m.HasFlag("$Junk") ? " $Junk" : "") + (m.HasFlag("\\Seen") ? " \\Seen" : "");
        });
        phone.Logout();
        // Sorting makes the comparisons independent of the order of the UIDs.
        seen.sort();
        return seen;
    }
    // The list's rows as "sender|subject|verdict".
    static QStringList Rows(const QTreeWidget& list) {
        QStringList rows;
        for (int i = 0; i < list.topLevelItemCount(); ++i) {
            const QTreeWidgetItem* row = list.topLevelItem(i);
            // Column 2 is left out of the row string.
            rows << row->text(0) + "|" + row->text(1) + "|" + row->text(3);
        }
        return rows;
    }
    // The verdict column of the row of `subject`.
    static QString VerdictOf(const mainwindow::TfrmeImapVerdicts& view, const QString& subject) {
        const QList<QTreeWidgetItem*> found = view.lvVerdicts->findItems(subject, Qt::MatchExactly, 1);
        // When not exactly one row matches, the count in angle brackets is returned, so a failing
        // check prints "<0 rows>" or "<2 rows>".
        return found.size() == 1 ? found.front()->text(3) : "<" + QString::number(found.size()) + " rows>";
    }
    // Chooses the row of `subject` and clicks `button`, the rule dialog answered with `answer`; waits for the move.
    void MoveRow(mainwindow::TfrmeImapVerdicts& view, const QString& subject, QToolButton* button, int answer) {
        const QList<QTreeWidgetItem*> found = view.lvVerdicts->findItems(subject, Qt::MatchExactly, 1);
        ASSERT_EQ(found.size(), 1) << subject.toStdString();
        view.lvVerdicts->setCurrentItem(found.front());
        ASSERT_TRUE(button->isEnabled());
        // The rule dialog that the click opens is answered with `answer`.
        TModalDialogs::SetNextHandler([answer](QWidget&) { return answer; });
        // The spy exists before the click, so a MoveDone that comes during the click is counted as
        // well.
        QSignalSpy done(&view, &mainwindow::TfrmeImapVerdicts::MoveDone);
        button->click();
        EXPECT_FALSE(button->isEnabled()) << "no second move while one waits";
        ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, 20000));
        // Rule work queued by the move is finished before the caller checks.
        shared::RuleQueue().Drain();
    }

    windowtest::TWindowFixture F;
    std::unique_ptr<TDovecot> FDovecot;
    // Set by SetUp from SaveAccount and used to poll the watch's folder record.
    int32_t FAccountId = 0;
};

TEST_F(ImapVerdictsTest, TheVerdictsShowLiveAndBlockAndUnblockMoveTheMessageOnTheServer) {
    TFormMainScreen window(F.Server(), F.Exports());
    window.ShowView(mainwindow::vwImap);
    mainwindow::TfrmeImapVerdicts& view = *window.frmeImapVerdicts1;
    EXPECT_EQ(window.LabPanelClientTop->text(), "IMAP mail: Phone");
    EXPECT_EQ(view.lvVerdicts->topLevelItemCount(), 0);
    EXPECT_TRUE(view.EmptyHint->Text().startsWith("Nothing judged yet"));

    FDovecot->AddMessage(Mail("alice@good.example", "Lunch"));
    FDovecot->AddMessage(Mail(kJunkSender, "Cheap pills"));
    // Both rows arrive from the watch without any action in the view.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.lvVerdicts->topLevelItemCount() == 2; }, 20000));
    QStringList rows = Rows(*view.lvVerdicts);
    rows.sort();
    EXPECT_EQ(rows, QStringList({"alice@good.example|Lunch|Good: classifier still learning",
                                 "offers@junk.example|Cheap pills|Junk: your block rule"}))
        << rows.join("\n").toStdString();
    // The learned counts are taken before the moves, so each check below measures one step.
    const testsupport::TLearnedCounts before = testsupport::LearnedMessages();

    // Block: the message goes to Junk flagged $Junk, learned once as junk, and shows as blocked.
    MoveRow(view, "Lunch", view.sbBlock, shared::mrYes);
    EXPECT_TRUE(TMessageBox::TakeAnswered().isEmpty());
    // The junk message is already in Junk with $Junk from the watch's own verdict; Lunch joins it.
    EXPECT_EQ(PhoneSees("Junk"), QStringList({"Cheap pills $Junk", "Lunch $Junk"}));
    EXPECT_TRUE(PhoneSees("INBOX").isEmpty());
    EXPECT_TRUE(VerdictOf(view, "Lunch").startsWith("Junk: your block rule")) << VerdictOf(view, "Lunch").toStdString();
    EXPECT_EQ(testsupport::LearnedMessages().Junk, before.Junk + 1);
    EXPECT_FALSE(view.sbBlock->isEnabled());
    EXPECT_TRUE(view.sbUnblock->isEnabled());

    // The watch looks again (a new message): it does not learn the Block a second time.
    FDovecot->AddMessage(Mail("bob@good.example", "Minutes"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.lvVerdicts->topLevelItemCount() == 3; }, 20000));
    EXPECT_EQ(testsupport::LearnedMessages().Junk, before.Junk + 1);

    // Unblock: back to INBOX without $Junk, unseen, learned as good.
    MoveRow(view, "Lunch", view.sbUnblock, QDialog::Accepted);
    EXPECT_TRUE(TMessageBox::TakeAnswered().isEmpty());
    // Neither line shows $Junk or \Seen, since PhoneSees would append them.
    EXPECT_EQ(PhoneSees("INBOX"), QStringList({"Lunch", "Minutes"}));
    EXPECT_EQ(PhoneSees("Junk"), QStringList({"Cheap pills $Junk"}));
    EXPECT_TRUE(VerdictOf(view, "Lunch").startsWith("Good: your unblock rule"))
        << VerdictOf(view, "Lunch").toStdString();
    // Unblock changes the row's verdict in place; the row count stays at 3.
    EXPECT_EQ(view.lvVerdicts->topLevelItemCount(), 3);
    EXPECT_EQ(testsupport::LearnedMessages().Good, before.Good + 1);
}

TEST_F(ImapVerdictsTest, AMoveThatFailsTellsTheUserAndChangesNothing) {
    FDovecot->AddMessage(Mail("alice@good.example", "Lunch"));
    TFormMainScreen window(F.Server(), F.Exports());
    window.ShowView(mainwindow::vwImap);
    mainwindow::TfrmeImapVerdicts& view = *window.frmeImapVerdicts1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.lvVerdicts->topLevelItemCount() == 1; }, 20000));
    const QStringList rows = Rows(*view.lvVerdicts);
    const testsupport::TLearnedCounts before = testsupport::LearnedMessages();

    // Stopping the server makes the move fail; Ok is queued for the error box that follows.
    FDovecot.reset();
    TMessageBox::SetNextAnswer(QMessageBox::Ok);
    MoveRow(view, "Lunch", view.sbBlock, shared::mrYes);
    const QList<TMessageBox::TShown> shown = TMessageBox::TakeAnswered();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].Icon, QMessageBox::Critical);
    EXPECT_TRUE(shown[0].Text.startsWith("The message could not be moved on the server, so nothing was changed"))
        << shown[0].Text.toStdString();
    EXPECT_EQ(Rows(*view.lvVerdicts), rows);
    EXPECT_EQ(testsupport::LearnedMessages(), before);
    // After the failure the button is enabled again, so the row is not left waiting.
    EXPECT_TRUE(view.sbBlock->isEnabled()) << "the row can be blocked again";
}

TEST_F(ImapVerdictsTest, APop3AccountSaysWhereItsMailIs) {
    F.AddAccount("Home");
    F.LoadAccounts();
    TFormMainScreen window(F.Server(), F.Exports());
    window.ShowView(mainwindow::vwImap);
    window.cbAccounts->setCurrentIndex(1);
    // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice, so
    // the test emits it.
    emit window.cbAccounts->activated(1);
    EXPECT_EQ(window.LabPanelClientTop->text(), "IMAP mail: Home");
    EXPECT_EQ(window.frmeImapVerdicts1->lvVerdicts->topLevelItemCount(), 0);
    EXPECT_TRUE(window.frmeImapVerdicts1->EmptyHint->Text().startsWith("\"Home\" is a POP3 account"));
}

}  // namespace
