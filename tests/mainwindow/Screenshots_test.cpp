// Pictures of the main window for people, rendered on a real X server (Xvfb) and saved in
// <build>/screenshots/: the inbox with a message previewed, the spam box, the whitelist and local filters
// views, the Delete question and the Deleted view, the block dialog, each page of the account dialog (also for an
// IMAP account), the options dialog, the verdicts of an IMAP account with the progress of its first judging, and
// the drawn pictures.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "../tray/ScreenshotMain.h"
#include "WindowFixture.h"
#include "mainwindow/FormMainWindow.h"
#include "mainwindow/FormOptions.h"
#include "mainwindow/FrameDeleted.h"
#include "mainwindow/FrameImapVerdicts.h"
#include "mainwindow/FrameLocalFilters.h"
#include "mainwindow/FrameMessages.h"
#include "mainwindow/FrameWhitelist.h"
#include "mainwindow/MessageDialogs.h"
#include "platform/Clock.h"
#include "proxy/ImapStore.h"
#include "proxy/ImapWatcher.h"
#include "proxy/gui/FormImapProgress.h"
#include "proxy/gui/FormPop3AccountSettings.h"
#include "shared/EngineBinding.h"
#include "shared/MessageBox.h"
#include "shared/Pictures.h"

namespace {

using traytest::SaveScreenshot;
using traytest::ScreenshotFile;

// Renders the main window, its dialogs and its drawn pictures over sample mail and saves each as a
// PNG through SaveScreenshot. Every test is skipped when no X server is running. Each window test
// builds a TWindowFixture and fills its database, mostly through AddMail. It then builds
// TFormMainScreen on the fixture's server and exports, switches views with ShowView and selects
// rows, so the pictures show a preview or detail pane. The dialog tests fill their fields and walk
// the tab pages of PageControl1, saving one picture per page.
const char* const kMessage =
    "From: Daily Deals <deals@bargains.example>\r\nTo: Jo Doe <jo@home.example>\r\n"
    "Reply-To: orders@bargains.example\r\nSubject: Your exclusive offer inside\r\n"
    "Content-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n"
    "--ALT\r\nContent-Type: text/plain\r\n\r\nToday only.\r\n"
    "--ALT\r\nContent-Type: text/html\r\n\r\n<h2>Today only: 70% off</h2><p>Dear customer,</p>"
    "<p>our <b>spring sale</b> ends tonight. <a href=\"https://bargains.example/sale\">See the offers</a>.</p>"
    "<pre>Order code: SPRING-70</pre>\r\n--ALT--\r\n";

// Test fixture: SetUp skips every test without an X server, and AddMail stores the shared set of
// accounts and judged messages that most window tests start from.
class ScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both conditions are needed: a started Xvfb alone does not prove that Qt chose the xcb
        // platform rather than an offscreen one, and only xcb gives the pictures of a real X
        // server.
        if (!traytest::ScreenshotXvfb() || QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "Xvfb could not be started; no screenshot of the main window is taken";
    }
    // Two accounts with mail in the inbox of the first and in the spam box.
    void AddMail(windowtest::TWindowFixture& f) {
        // Only the first account's id is kept, because all mail goes to it. Later tests hard-code
        // 1 for this account and 2 for Work, which relies on these two being added first and in
        // this order.
        int32_t home = f.AddAccount("Home mail");
        f.AddAccount("Work");
        // Runs after both accounts exist, so the loaded list holds both.
        f.LoadAccounts();
        // Each with the verdict of the fetch run that stored it.
        f.SetVerdict(f.AddMessage(home, kMessage, "deals@bargains.example", "Your exclusive offer inside",
                                  "2024-05-01 09:12:44"),
                     vrNone, 412);
        // A whitelisted message gets the score -1, as does the block-rule verdict below, because
        // no classifier score belongs to it; only vrNone and vrClassifier verdicts here carry a
        // score.
        f.SetVerdict(f.AddMessage(home, "Subject: Lunch?\r\n\r\nAt noon?\r\n", "anna@friends.example",
                                  "Lunch on Friday?", "2024-05-02 11:03:10"),
                     vrWhitelist, -1);
        f.SetVerdict(f.AddMessage(home, "Subject: Minutes\r\n\r\nAttached.\r\n", "board@club.example",
                                  "Minutes of the meeting", "2024-05-03 18:40:00"),
                     vrNone, 38);
        // The trailing true on this call and the next stores the message in the spam box, which
        // therefore holds exactly these two messages.
        f.SetVerdict(f.AddMessage(home, kMessage, "winner@lottery.example", "You have won 1,000,000",
                                  "2024-05-02 03:00:01", true),
                     vrBlockRule, -1);
        f.SetVerdict(f.AddMessage(home, kMessage, "pharma@pills.example", "Cheap pills", "2024-05-03 04:20:00", true),
                     vrClassifier, 973);
    }
};

// The fixture has no accounts and no mail, so the window opens on its first-start state; the
// accounts view is then shown empty.
TEST_F(ScreenshotTest, TheFirstStartAtTheWindowsFirstSizeSaysWhatToDo) {
    windowtest::TWindowFixture f;
    mainwindow::TFormMainScreen window(f.Server(), f.Exports());
    SaveScreenshot(window, "mainwindow-first-start.png");
    window.ShowView(mainwindow::vwAccounts);
    SaveScreenshot(window, "mainwindow-accounts-empty.png");
}

TEST_F(ScreenshotTest, TheMainWindowOnTheInboxAndTheSpamBox) {
    windowtest::TWindowFixture f;
    AddMail(f);
    mainwindow::TFormMainScreen window(f.Server(), f.Exports());
    QTreeWidget* inbox = window.frmeInbox1->lvMessages;
    // Selecting a row before saving fills the preview pane, so the picture shows a message and not
    // only the list.
    inbox->setCurrentItem(inbox->topLevelItem(0));
    SaveScreenshot(window, "mainwindow-inbox.png");
    window.ShowView(mainwindow::vwSpamBox);
    QTreeWidget* spam = window.frmeSpambox1->lvMessages;
    // Row 1 is the second of the two spam-box messages stored by AddMail.
    spam->setCurrentItem(spam->topLevelItem(1));
    SaveScreenshot(window, "mainwindow-spambox.png");
}

TEST_F(ScreenshotTest, TheInboxMarksWhatTheClassifierWasUnsureOf) {
    windowtest::TWindowFixture f;
    AddMail(f);
    // Hard-coded to the id AddMail gave the first account, since AddMail does not return it.
    const int32_t home = 1;
    // Two messages get the vrUnsure verdict, with scores 684 and 571, so the inbox shows how
    // unsure verdicts are marked next to the clear ones.
    f.SetVerdict(f.AddMessage(home,
                              "To: jo@home.example\r\nSubject: Last seats to Lisbon at half price\r\n"
                              "Content-Type: text/html\r\n\r\n"
                              "<p>Dear traveller,</p><p>only <b>12 seats</b> left on Friday's flight to Lisbon, "
                              "at half price until midnight.</p>\r\n",
                              "offers@travel.example", "Last seats to Lisbon at half price", "2024-05-03 20:15:09"),
                 vrUnsure, 684);
    f.SetVerdict(f.AddMessage(home, "Subject: Re: invoice\r\n\r\nPlease see attached.\r\n", "billing@supplier.example",
                              "Re: invoice 2024-117", "2024-05-04 07:30:00"),
                 vrUnsure, 571);
    mainwindow::TFormMainScreen window(f.Server(), f.Exports());
    QTreeWidget* inbox = window.frmeInbox1->lvMessages;
    // The inbox now holds five messages, the three from AddMail and the two unsure ones, and row 3
    // is the fourth of them.
    inbox->setCurrentItem(inbox->topLevelItem(3));
    SaveScreenshot(window, "mainwindow-inbox-unsure.png");
}

// A mail as it travels: an encoded subject and sender, a base64 plain-text body with a link and an address in
// brackets, a PDF attached.
TEST_F(ScreenshotTest, TheInboxShowsADecodedMailWithAnAttachment) {
    windowtest::TWindowFixture f;
    AddMail(f);
    // The body and the attachment are base64-encoded at run time with QByteArray::toBase64, so the
    // text stays readable here. The attachment is 48 KiB of filler bytes, enough for a size to
    // show in the attachment list.
    const std::string mail =
        "From: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@work.example>\r\nTo: Jo Doe <jo@home.example>\r\n"
        "Subject: =?utf-8?b?VHJlZmZlbiBhbSBNb250YWcgdW0gOSBVaHI=?=\r\nDate: Mon, 06 May 2024 09:15:00 +0200\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"MIX\"\r\n\r\n"
        "--MIX\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        QByteArray(
            "Hallo Jo,\n\nwir treffen uns am Montag um 9 Uhr im Raum 2.14. Die Tagesordnung liegt bei;\n"
            "Fragen bitte vorher an <carol@work.example>.\n\n5 < 7 Punkte sind neu, siehe "
            "https://intranet.example/agenda.\n\nGr\xC3\xBC\xC3\x9F"
            "e\nJ\xC3\xB6rg\n")
            .toBase64()
            .toStdString() +
        "\r\n--MIX\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
        "filename=\"Tagesordnung.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        QByteArray(48 * 1024, 'x').toBase64().toStdString() + "\r\n--MIX--\r\n";
    f.SetVerdict(f.AddMessage(1, mail, "joerg@work.example", "Treffen am Montag um 9 Uhr", "2024-05-06 09:15:00"),
                 vrWhitelist, -1);
    mainwindow::TFormMainScreen window(f.Server(), f.Exports());
    QTreeWidget* inbox = window.frmeInbox1->lvMessages;
    for (int row = 0; row < inbox->topLevelItemCount(); ++row)
        if (inbox->topLevelItem(row)->text(2).startsWith("Treffen")) inbox->setCurrentItem(inbox->topLevelItem(row));
    SaveScreenshot(window, "mainwindow-inbox-attachment.png");
}

TEST_F(ScreenshotTest, TheInboxWhileTheClassifierLearns) {
    windowtest::TWindowFixture f;
    AddMail(f);
    // Seven lessons are fed to the engine, the first three with the flag true and the other four
    // with it false, so the classifier has some learning to show.
    for (int i = 0; i < 7; ++i)
        shared::EngineLearnMessage("From: s" + std::to_string(i) + "@x.example\r\nSubject: a\r\n\r\npills\r\n", i < 3);
    // Rewrites the verdict of message 1 to vrLearning while keeping a score, after the lessons
    // above have been stored.
    f.SetVerdict(1, vrLearning, 412);
    mainwindow::TFormMainScreen window(f.Server(), f.Exports());
    QTreeWidget* inbox = window.frmeInbox1->lvMessages;
    inbox->setCurrentItem(inbox->topLevelItem(0));
    SaveScreenshot(window, "mainwindow-inbox-learning.png");
}

TEST_F(ScreenshotTest, TheWhitelistAndLocalFiltersViews) {
    windowtest::TWindowFixture f;
    AddMail(f);
    // Lines are separated by CRLF and mix full addresses with bare domains, so the view shows both
    // kinds of entry.
    testsupport::WriteFile(shared::WhiteListFileName(),
                           "anna@friends.example\r\nclub.example\r\nnewsletter@shop.example\r\nhome.example\r\n");
    // Three block rules, one each by sender with domain, by domain alone and by subject alone,
    // followed by one unblock rule, so the local filters view lists both kinds.
    shared::EngineBlock(false, "winner@lottery.example", "lottery.example", "", 1);
    shared::EngineBlock(false, "", "pills.example", "", 2);
    shared::EngineBlock(false, "", "", "Cheap pills", 4);
    shared::EngineUnBlock(false, "board@club.example", "club.example", "Minutes of the meeting", 5);
    mainwindow::TFormMainScreen window(f.Server(), f.Exports());
    std::vector<std::string> lines;
    // The whitelist file written above is read back and handed to the frame after the window
    // exists, so the view shows the file's lines.
    shared::LoadWhiteListFile(lines);
    window.frmeWhitelist1->SetLines(lines);
    window.ShowView(mainwindow::vwWhiteList);
    SaveScreenshot(window, "mainwindow-whitelist.png");
    window.ShowView(mainwindow::vwLocalFilters);
    SaveScreenshot(window, "mainwindow-localfilters.png");
    window.ShowView(mainwindow::vwAccounts);
    SaveScreenshot(window, "mainwindow-accounts.png");
}

TEST_F(ScreenshotTest, EachPageOfTheAccountDialogAndTheOptionsDialog) {
    windowtest::TWindowFixture f;
    proxy::TFrmPop3AccountSettings account(f.Server());
    // Defaults are applied before the fields are filled, so the values typed below are the ones on
    // screen.
    account.SetDefaults(1);
    account.edtDescription->setText("Home mail");
    account.edtRealName->setText("Jo Doe");
    account.edtEmailAddress->setText("jo@home.example");
    account.edtPop3ServerName->setText("pop.home.example");
    account.edtPop3UserName->setText("jo");
    account.edtPop3Password->setText("secret");
    account.edtLocalUserName->setText("jo-local");
    account.edtLocalPassword->setText("local");
    account.tbServerTimeOut->setValue(90);
    const char* const pages[] = {"account-general.png", "account-server.png", "account-connection.png",
                                 "account-check.png", "account-advanced.png"};
    // The bound 5 matches the five file names in pages, one picture per tab page.
    for (int page = 0; page < 5; ++page) {
        account.PageControl1->setCurrentIndex(page);
        SaveScreenshot(account, pages[page]);
    }
    mainwindow::TfrmOptions options(f.Server());
    // The spam user name is set after LoadSettings, so the picture shows the name set here.
    options.LoadSettings();
    options.edtSpamUserName->setText("junkbox");
    SaveScreenshot(options, "options-general.png");
    options.PageControl1->setCurrentIndex(2);
    SaveScreenshot(options, "options-spam-handling.png");
    // Lessons as a few days of Block and Unblock give them.
    for (int i = 0; i < 20; ++i) {
        const std::string serial = std::to_string(i);
        shared::EngineLearnMessage("From: s" + serial + "@offers.example\r\nSubject: Offer " + serial +
                                       "\r\n\r\ncheap pills casino bonus winner " + serial + "\r\n",
                                   i < 8);
    }
    options.ShowLessons();
    options.PageControl1->setCurrentIndex(3);
    SaveScreenshot(options, "options-learning.png");
}

TEST_F(ScreenshotTest, TheAccountDialogForAnImapAccount) {
    windowtest::TWindowFixture f;
    proxy::TFrmPop3AccountSettings account(f.Server());
    account.SetDefaults(1);
    account.cbAccountKind->setCurrentIndex(proxy::TFrmPop3AccountSettings::akImap);
    // QComboBox::setCurrentIndex does not emit activated, which Qt sends only on user interaction,
    // so the signal is emitted by hand to make the dialog switch to its IMAP fields.
    emit account.cbAccountKind->activated(proxy::TFrmPop3AccountSettings::akImap);
    account.edtDescription->setText("Phone mail");
    account.edtPop3ServerName->setText("imap.home.example");
    account.edtPop3UserName->setText("jo@home.example");
    account.edtPop3Password->setText("secret");
    account.edtImapFolders->setText("INBOX, Lists/Work");
    account.seImapJudgeDays->setValue(30);
    account.PageControl1->setCurrentIndex(1);
    SaveScreenshot(account, "account-imap-server.png");
    account.PageControl1->setCurrentIndex(4);
    SaveScreenshot(account, "account-imap-advanced.png");
}

TEST_F(ScreenshotTest, TheVerdictsOfAnImapAccountAndTheProgressOfItsFirstJudging) {
    windowtest::TWindowFixture f;
    AddMail(f);
    // The second account is an IMAP account with a few verdicts of its watch.
    const int32_t phone = 2;
    // Table of the IMAP verdicts to store; Reason and Score follow the same scheme as in AddMail,
    // with -1 where no classifier score applies.
    const struct {
        const char* Sender;
        const char* Subject;
        const char* Date;
        bool Junk;
        int32_t Reason;
        int32_t Score;
    } verdicts[] = {
        {"anna@friends.example", "Lunch on Friday?", "2024-05-06 11:03:10", false, vrWhitelist, -1},
        {"winner@lottery.example", "You have won 1,000,000", "2024-05-06 03:00:01", true, vrBlockRule, -1},
        {"board@club.example", "Minutes of the meeting", "2024-05-05 18:40:00", false, vrNone, 38},
        {"pharma@pills.example", "Cheap pills", "2024-05-05 04:20:00", true, vrClassifier, 973},
        {"offers@travel.example", "Last seats to Lisbon at half price", "2024-05-04 20:15:09", false, vrUnsure, 684},
    };
    {
        // The database lock is held only within this block, while the account and its verdicts are
        // written, and is released before the window is built and reads the database.
        std::scoped_lock lock(f.Server().DatabaseLock);
        // Saving an IMAP account record under id 2 gives the second account, Work, the IMAP
        // verdicts view.
        proxy::SaveImapAccount(f.Server().Database(), phone, proxy::TImapAccount{});
        uint32_t uid = 1;
        for (const auto& v : verdicts) {
            proxy::TImapVerdict record;
            record.Folder = "INBOX";
            record.UidValidity = 1;
            // Uids run from 1 to 5 in table order under one UidValidity, so each record has its
            // own (folder, validity, uid) triple; Key reuses the subject.
            record.Uid = uid++;
            record.Key = v.Subject;
            record.Sender = v.Sender;
            record.Subject = v.Subject;
            record.MsgDate = v.Date;
            record.Junk = v.Junk;
            record.Reason = v.Reason;
            record.Score = v.Score;
            record.Judged = v.Date;
            proxy::RecordImapVerdict(f.Server().Database(), phone, record);
        }
    }
    mainwindow::TFormMainScreen window(f.Server(), f.Exports());
    // Index 1 is the second account, the one given the IMAP verdicts above.
    window.cbAccounts->setCurrentIndex(1);
    window.ShowView(mainwindow::vwImap);
    QTreeWidget* list = window.frmeImapVerdicts1->lvVerdicts;
    // Row 3 is the fourth verdict in the list.
    list->setCurrentItem(list->topLevelItem(3));
    SaveScreenshot(window, "mainwindow-imap.png");

    // The progress form is given its own newly made watcher on the system clock and is parented to
    // the window, so it is drawn over it.
    proxy::TFrmImapProgress progress(std::make_unique<proxy::TImapWatcher>(f.Server(), platform::SystemClock()),
                                     "Judging the mail of the last 30 days", &window);
    // Fixed counts, 120 against 480, give the dialog a part-filled progress display for the
    // picture.
    progress.ShowProgress(120, 480);
    SaveScreenshot(progress, "imap-progress.png");
}

TEST_F(ScreenshotTest, TheDeleteQuestionTheDeletedViewAndACheckInTheStatusBar) {
    windowtest::TWindowFixture f;
    AddMail(f);
    mainwindow::TFormMainScreen window(f.Server(), f.Exports());
    QTreeWidget* inbox = window.frmeInbox1->lvMessages;
    // Two rows are selected, so the Delete question is asked about two messages at once.
    inbox->topLevelItem(1)->setSelected(true);
    inbox->topLevelItem(2)->setSelected(true);
    // The answer is set before the action runs, so the box is answered in advance instead of
    // blocking the test in a modal loop.
    shared::TMessageBox::SetNextAnswer(QMessageBox::Yes);
    window.findChild<QAction*>("acDeleteMail")->trigger();
    // The question as the person sees it: the box that was answered in advance, shown over the window.
    const auto asked = shared::TMessageBox::TakeAnswered();
    // Exactly one box must have been asked; otherwise the test stops before rebuilding it.
    ASSERT_EQ(asked.size(), 1);
    // The answered box was never drawn, so a QMessageBox with the same title and text is built to
    // picture the question.
    QMessageBox question(QMessageBox::Question, asked[0].Title, asked[0].Text, QMessageBox::Yes | QMessageBox::No,
                         &window);
    SaveScreenshot(question, "delete-question.png");
    window.ShowView(mainwindow::vwDeleted);
    // Row 0 is selected so the Deleted view shows details of a message deleted above.
    window.frmeDeleted1->lvDeleted->topLevelItem(0)->setSelected(true);
    SaveScreenshot(window, "mainwindow-deleted.png");
    window.ShowView(mainwindow::vwInbox);
    // Suspend is triggered before the account check, and the picture is taken while the status bar
    // shows the check.
    window.findChild<QAction*>("acSuspend")->trigger();
    window.findChild<QAction*>("acCheckAccount")->trigger();
    SaveScreenshot(window, "mainwindow-checking.png");
}

TEST_F(ScreenshotTest, TheBlockDialog) {
    // Needs no fixture or account; Decorate fills the dialog with the sender, domain and subject.
    mainwindow::TfrmBlockMsg dialog;
    dialog.Decorate("winner@lottery.example", "lottery.example", "You have won 1,000,000");
    SaveScreenshot(dialog, "block-dialog.png");
}

TEST_F(ScreenshotTest, ThePicturesOfTheWindow) {
    using shared::TPicture;
    const shared::TPicture pictures[] = {
        shared::TPicture::Inbox,           shared::TPicture::JunkMail,       shared::TPicture::WhiteList,
        shared::TPicture::Accounts,        shared::TPicture::LocalFilters,   shared::TPicture::Suspend,
        shared::TPicture::Delete,          shared::TPicture::Check,          shared::TPicture::CheckAll,
        shared::TPicture::Settings,        shared::TPicture::Help,           shared::TPicture::Block,
        shared::TPicture::Unblock,         shared::TPicture::AddToWhitelist, shared::TPicture::SendError,
        shared::TPicture::ViewDetails,     shared::TPicture::ViewMessage,    shared::TPicture::Add,
        shared::TPicture::Remove,          shared::TPicture::Import,         shared::TPicture::Export,
        shared::TPicture::Properties,      shared::TPicture::CheckNow,       shared::TPicture::AccountActive,
        shared::TPicture::AccountInactive,
    };
    // Layout of the sheet: 8 cells of 80 pixels per row. With the 25 pictures this gives (25 + 7)
    // / 8 = 4 rows, so the sheet is 640 by 320 pixels.
    constexpr int kCell = 80;
    const int count = static_cast<int>(std::size(pictures));
    QImage sheet(8 * kCell, ((count + 7) / 8) * kCell, QImage::Format_ARGB32);
    sheet.fill(QColor(240, 240, 240));
    QPainter painter(&sheet);
    for (int i = 0; i < count; ++i) {
        QPoint cell((i % 8) * kCell, (i / 8) * kCell);
        // Each cell shows the picture drawn at 32 pixels, at 16 pixels, and the 16-pixel drawing
        // scaled up to 32, so the small drawing can be compared with the large one.
        painter.drawImage(cell + QPoint(6, 6), shared::DrawPicture(pictures[i], 32));
        painter.drawImage(cell + QPoint(46, 14), shared::DrawPicture(pictures[i], 16));
        painter.drawImage(QRect(cell + QPoint(6, 42), QSize(32, 32)), shared::DrawPicture(pictures[i], 16));
    }
    painter.end();
    // The test fails if the sheet cannot be written to the screenshot directory.
    EXPECT_TRUE(sheet.save(ScreenshotFile("mainwindow-pictures.png")));
}

}  // namespace
