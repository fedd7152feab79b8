// The add-in's commands on the mail client's explorer windows, through the simulated mail client: the
// controls it puts on the Standard bar, how they follow the selection, and each command end to end with the
// real engine, a list service of the test's own, and real DNS and SMTP servers for the bounce reply. Its
// dialogs and boxes are answered as a person answers them.

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <set>

#include "AddinFixture.h"
#include "ModalAnswers.h"
#include "engine/ListServiceServer.h"
#include "outlook/host/FormMailClient.h"
#include "platform/Settings.h"
#include "shared/DmodNonVisual.h"
#include "shared/EngineBinding.h"
#include "testsupport/Peers.h"
#include "testsupport/TickWatch.h"

namespace outlooktest {
namespace {

using outlook::host::THostButton;
using outlook::host::THostControl;
using outlook::host::THostControls;
using outlook::host::THostExplorer;
using outlook::host::THostFolder;
using outlook::host::THostItem;
using outlook::host::THostPopup;
using outlook::host::TMessage;

// Records the web pages that the add-in asks the desktop to open, instead of opening them.
class TPageRecorder : public QObject {
    Q_OBJECT
public:
    TPageRecorder() {
        QDesktopServices::setUrlHandler("https", this, "Open");
        QDesktopServices::setUrlHandler("http", this, "Open");
    }
    ~TPageRecorder() override {
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
    }
    QStringList Opened;
public slots:
    void Open(const QUrl& url) { Opened << url.toString(); }
};

class CommandsTest : public TAddinTest {
protected:
    // An explorer window on the Inbox, open before the mail client starts.
    void BeforeLoading() override { WriteSetting(platform::kSectionMain, "WebSiteUrl", "https://varnok.example/p/"); }

    THostExplorer& OpenExplorer() { return App().ExplorerList().Open(Inbox()); }
    static THostControls& Standard(THostExplorer& explorer) { return explorer.Bars().Find("Standard")->Controls(); }
    // The control `caption` on the Standard bar or in the "Varnok" menu.
    static THostControl& Control(THostExplorer& explorer, const char* caption) {
        if (THostControl* onBar = Standard(explorer).Find(caption)) return *onBar;
        THostControl* varnok = Standard(explorer).Find("Varnok");
        THostControl* inMenu = varnok != nullptr && varnok->Menu() != nullptr ? varnok->Menu()->Find(caption) : nullptr;
        if (inMenu == nullptr) throw std::runtime_error(std::string("no control ") + caption);
        return *inMenu;
    }
    // A message in the Inbox, selected alone in `explorer`.
    TRef<THostItem> SelectNew(THostExplorer& explorer, const std::string& sender, const std::string& subject) {
        TRef<THostItem> item = App().Deliver(Inbox(), Mail(sender, subject));
        explorer.Select({item});
        return item;
    }
    // The display texts of the engine's local block (unblock) rules, read by an engine copy of the test's own.
    static std::vector<std::string> Rules(bool block) {
        EXPECT_TRUE(shared::BindEngine());
        std::vector<std::string> texts;
        for (const shared::TRuleItem& item : block ? shared::BlockListItems() : shared::UnblockListItems())
            texts.push_back(item.Text);
        shared::UnbindEngine();
        return texts;
    }

    TModalAnswers FAnswers;
};

// What a control of the add-in looks like on the bar.
struct TControlShape {
    const char* Caption;
    bool InMenu;
    int32_t Type;
    bool BeginGroup;
    bool Face;
};

constexpr TControlShape kShapes[] = {
    {"Varnok", false, om::msoControlPopup, true, false},
    {"Block mail", true, om::msoControlButton, true, true},
    {"Unblock mail", true, om::msoControlButton, false, true},
    {"Send Error", true, om::msoControlButton, true, false},
    {"Empty Varnok folder", true, om::msoControlButton, true, false},
    {"Varnok on the Web", true, om::msoControlButton, true, true},
    {"Block", false, om::msoControlButton, true, true},
    {"Unblock", false, om::msoControlButton, false, true},
};

void ExpectTheAddinsControls(THostExplorer& explorer) {
    THostControls& bar = explorer.Bars().Find("Standard")->Controls();
    ASSERT_EQ(bar.Count(), 3);
    ASSERT_NE(bar.At(0).Menu(), nullptr);
    THostControls& menu = *bar.At(0).Menu();
    ASSERT_EQ(menu.Count(), 5);
    const QRegularExpression tagForm("^(.+)_(\\d+)$");
    std::set<std::string> tags;
    int inMenu = 0;
    int onBar = 0;
    for (const TControlShape& shape : kShapes) {
        SCOPED_TRACE(shape.Caption);
        const THostControl& control = shape.InMenu ? menu.At(inMenu++) : bar.At(onBar++);
        EXPECT_EQ(control.Caption, shape.Caption);
        EXPECT_EQ(control.Type, shape.Type);
        EXPECT_EQ(control.BeginGroup, shape.BeginGroup);
        EXPECT_TRUE(control.Temporary);
        EXPECT_EQ(!control.Face.isNull(), shape.Face);
        if (shape.Face) {
            EXPECT_EQ(control.Style, om::msoButtonIconAndCaption);
            EXPECT_EQ(control.Face.size(), QSize(32, 20));
        }
        const QRegularExpressionMatch match = tagForm.match(QString::fromStdString(control.Tag));
        ASSERT_TRUE(match.hasMatch()) << control.Tag;
        EXPECT_EQ(match.captured(1).toStdString(), shape.Caption);
        EXPECT_LE(match.captured(2).toLongLong(), 2147483646LL);
        tags.insert(control.Tag);
    }
    EXPECT_EQ(tags.size(), std::size(kShapes));
}

TEST_F(CommandsTest, EveryExplorerGetsTheVarnokMenuAndTheTwoButtons) {
    THostExplorer& before = OpenExplorer();
    StartMailClient();
    THostExplorer& after = OpenExplorer();
    {
        SCOPED_TRACE("open before the start");
        ExpectTheAddinsControls(before);
    }
    {
        SCOPED_TRACE("opened later");
        ExpectTheAddinsControls(after);
    }
    // Activated, an explorer that has its controls gets no more.
    after.Activate();
    EXPECT_EQ(Standard(after).Count(), 3);
    EXPECT_EQ(Standard(after).At(0).Menu()->Count(), 5);
}

TEST_F(CommandsTest, ControlsOfTheSameCaptionAreReusedWithFreshTags) {
    THostExplorer& explorer = OpenExplorer();
    THostControls& bar = Standard(explorer);
    TRef<om::CommandBarControl> added;
    for (int32_t type : {om::msoControlPopup, om::msoControlButton, om::msoControlButton}) {
        ASSERT_EQ(bar.Add(type, com::VARIANT_FALSE, added.Put()), com::S_OK);
        added->SetTag("old");
    }
    bar.At(0).Caption = "VARNOK";  // letter case does not matter
    bar.At(1).Caption = "Block";
    bar.At(2).Caption = "Unblock";
    StartMailClient();
    ASSERT_EQ(bar.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(bar.At(i).Tag, "old");
        // Reused as they were: not temporary.
        EXPECT_FALSE(bar.At(i).Temporary);
    }
    EXPECT_EQ(bar.At(0).Caption, "Varnok");
    EXPECT_EQ(bar.At(0).Menu()->Count(), 5);
}

TEST_F(CommandsTest, TheClipboardHoldsWhatItHeldBeforeTheFacesWerePasted) {
    QClipboard& clipboard = *QGuiApplication::clipboard();
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::magenta);
    auto* data = new QMimeData;
    data->setText("copied text");
    data->setData("text/rtf", "{\\rtf1 copied}");
    data->setImageData(picture);
    clipboard.setMimeData(data);
    OpenExplorer();
    StartMailClient();
    const QMimeData* after = clipboard.mimeData();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->text(), "copied text");
    EXPECT_EQ(after->data("text/rtf"), QByteArray("{\\rtf1 copied}"));
    EXPECT_EQ(qvariant_cast<QImage>(after->imageData()).convertToFormat(QImage::Format_RGB32), picture);
}

TEST_F(CommandsTest, AnEmptyClipboardIsLeftHoldingTheFirstFace) {
    QGuiApplication::clipboard()->clear();
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    const QImage left = QGuiApplication::clipboard()->image();
    EXPECT_FALSE(left.isNull());
    // The first face stays: each later one is taken off again, as what the clipboard held before it.
    EXPECT_EQ(left.convertToFormat(QImage::Format_ARGB32_Premultiplied),
              Control(explorer, "Block mail").Face.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

TEST_F(CommandsTest, WithNothingSelectedTheMessageCommandsShowTheErrorAndOpenNoDialog) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    for (const char* caption : {"Block", "Unblock", "Block mail", "Unblock mail", "Send Error"}) {
        SCOPED_TRACE(caption);
        FAnswers.Next(TModalAnswers::Press(QMessageBox::Ok));
        EXPECT_FALSE(Control(explorer, caption).Click());
        ASSERT_FALSE(FAnswers.Seen().empty());
        const TModalAnswers::TSeen& seen = FAnswers.Seen().back();
        EXPECT_EQ(seen.Title, "Error");
        EXPECT_EQ(seen.Text, "No e-mail is selected");
        EXPECT_EQ(seen.Icon, QMessageBox::Critical);
    }
    EXPECT_EQ(FAnswers.Seen().size(), 5u);
    EXPECT_EQ(MapiCalls().Initialize, 0);
}

TEST_F(CommandsTest, TheBlockAndUnblockButtonsFollowTheSelection) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    TRef<THostItem> item = SelectNew(explorer, "friend@good.test", "Hello");
    for (const char* caption : {"Block", "Unblock"}) EXPECT_TRUE(Control(explorer, caption).Enabled) << caption;
    explorer.Select({});
    for (const char* caption : {"Block", "Unblock"}) EXPECT_FALSE(Control(explorer, caption).Enabled) << caption;
    // The menu's commands stay as they are.
    for (const char* caption : {"Block mail", "Unblock mail", "Send Error"})
        EXPECT_TRUE(Control(explorer, caption).Enabled) << caption;
    explorer.Select({item});
    for (const char* caption : {"Block", "Unblock"}) EXPECT_TRUE(Control(explorer, caption).Enabled) << caption;
}

// One answer to the block dialog and what it must leave.
struct TBlockCase {
    const char* Name;
    const char* Sender;
    const char* Domain;
    TModalAnswers::THandler Answer;
    std::vector<std::string> Rules;
    const char* Place;
};

TEST_F(CommandsTest, TheBlockDialogTakesTheFirstSelectedMessageAndItsAnswerDecides) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    auto tickAll = [](const char* button) {
        return [button](QWidget& dialog) {
            for (const char* box : {"cbxFrom", "cbxDomain", "cbxSubject"})
                dialog.findChild<QCheckBox*>(box)->setChecked(true);
            TModalAnswers::Click(button)(dialog);
        };
    };
    const TBlockCase cases[] = {
        {"cancel", "one@junk.test", "junk.test", TModalAnswers::Click("Button3"), {}, "Inbox"},
        {"close box", "two@junk.test", "junk.test", TModalAnswers::CloseBox(), {}, "Inbox"},
        {"escape",
         "three@junk.test",
         "junk.test",
         [](QWidget& dialog) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(&dialog, &escape);
         },
         {},
         "Inbox"},
        // Untouched: the sender and the subject.
        {"private block",
         "four@junk.test",
         "junk.test",
         TModalAnswers::Click("Button2"),
         {"Sender (FOUR@JUNK.TEST) and Subject (OFFER)"},
         "Varnok"},
        // Without an at sign there is no domain, and the ticked domain box does not count.
        {"private block, sender without at sign",
         "localuser",
         "",
         tickAll("Button2"),
         {"Sender (FOUR@JUNK.TEST) and Subject (OFFER)", "Sender (LOCALUSER) and Subject (OFFER)"},
         "Varnok"},
    };
    for (const TBlockCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRef<THostItem> item = App().Deliver(Inbox(), Mail(c.Sender, "Offer"));
        TRef<THostItem> second = App().Deliver(Inbox(), Mail("second@other.test", "Second"));
        explorer.Select({item, second});
        QString fromCaption, domainCaption, subjectCaption;
        FAnswers.Next([&](QWidget& dialog) {
            EXPECT_EQ(dialog.objectName(), "frmBlockSettings");
            EXPECT_EQ(dialog.windowTitle(), "Block Settings");
            fromCaption = dialog.findChild<QCheckBox*>("cbxFrom")->text();
            domainCaption = dialog.findChild<QCheckBox*>("cbxDomain")->text();
            subjectCaption = dialog.findChild<QLabel*>("labSubject")->text();
            c.Answer(dialog);
        });
        Control(explorer, "Block").Click();
        EXPECT_EQ(fromCaption.toStdString(), std::string("have the same sender (") + c.Sender + ")");
        EXPECT_EQ(domainCaption.toStdString(), std::string("are sent from the same domain (") + c.Domain + ")");
        EXPECT_EQ(subjectCaption, "(Offer)");
        EXPECT_TRUE(Eventually([&] { return Rules(true) == c.Rules; }));
        EXPECT_EQ(PlaceOf(*item), c.Place);
        EXPECT_EQ(PlaceOf(*second), "Inbox");
    }
    EXPECT_TRUE(Rules(false).empty());
    ExpectMapiBalanced();
}

TEST_F(CommandsTest, TheDialogBelongsToTheExplorerWindowAndGoesWhenThatWindowCloses) {
    THostExplorer& explorer = OpenExplorer();
    auto window = std::make_unique<outlook::host::TFormMailClient>(
        Client(), explorer, [] {}, [] {});
    window->show();
    StartMailClient();
    TRef<THostItem> item = SelectNew(explorer, "spam@junk.test", "Offer");
    QPointer<QWidget> shown;
    FAnswers.Next([&](QWidget& dialog) {
        shown = &dialog;
        EXPECT_EQ(dialog.parentWidget(), window.get());
        // The person closes the mail window instead of answering; the explorer goes with it.
        window->close();
        // Should the dialog stay, it does not wait for ever.
        if (shown) QTimer::singleShot(2000, shown, [shown] { shown->close(); });
    });
    Control(explorer, "Block").Click();
    EXPECT_TRUE(shown.isNull());
    EXPECT_TRUE(App().ExplorerList().List().empty());
    EXPECT_TRUE(Rules(true).empty());
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    ExpectMapiBalanced();
}

TEST_F(CommandsTest, AMessageBlockedAndMovedBackStaysInTheInboxWhileNewMailOfItsSenderIsJunk) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    TRef<THostItem> item = SelectNew(explorer, "spam@junk.test", "Offer");
    FAnswers.Next(TModalAnswers::Click("Button2"));
    Control(explorer, "Block").Click();
    ASSERT_EQ(PlaceOf(*item), "Varnok");
    ASSERT_TRUE(Eventually([] { return Rules(true).size() == 1; }));
    TRef<com::IDispatch> moved;
    ASSERT_EQ(item->Move(&Inbox(), moved.Put()), com::S_OK);
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    TRef<THostItem> next = App().Deliver(Inbox(), Mail("spam@junk.test", "Offer"));
    EXPECT_EQ(PlaceOf(*next), "Varnok");
}

TEST_F(CommandsTest, AnExplorerClosedWhileItsMessageBoxIsOpenTakesTheBoxAlongAndTheClientGoesOn) {
    THostExplorer& explorer = OpenExplorer();
    // The mail client's window of the explorer, which goes when it is closed.
    QPointer<outlook::host::TFormMailClient> window = new outlook::host::TFormMailClient(
        Client(), explorer, [] {}, [] {});
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    StartMailClient();
    // Nothing is selected: the error box opens over the explorer's window, and the person closes the window.
    QPointer<QWidget> box;
    FAnswers.Next([&](QWidget& shown) {
        box = &shown;
        EXPECT_EQ(shown.parentWidget(), window.data());
        window->close();
        // Should the box stay, it does not wait for ever.
        QTimer::singleShot(2000, &shown, [&shown] { shown.close(); });
    });
    EXPECT_FALSE(Control(explorer, "Block").Click());
    EXPECT_TRUE(box.isNull());
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(App().ExplorerList().List().empty());
    // The mail client goes on: a new window gets the add-in's controls, and its commands work.
    THostExplorer& other = OpenExplorer();
    ExpectTheAddinsControls(other);
    SelectNew(other, "spam@junk.test", "Offer");
    FAnswers.Next(TModalAnswers::Click("Button3"));
    Control(other, "Block").Click();
    EXPECT_EQ(FAnswers.Seen().size(), 2u);
}

TEST_F(CommandsTest, UnblockRecordsAnUnblockRuleAndLeavesTheMessageWhereItIs) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    TRef<THostItem> item = SelectNew(explorer, "friend@good.test", "Minutes");
    FAnswers.Next([](QWidget& dialog) {
        EXPECT_EQ(dialog.objectName(), "frmUnblockSettings");
        EXPECT_EQ(dialog.windowTitle(), "Unblock Settings");
        dialog.findChild<QCheckBox*>("cbxSubject")->setChecked(false);
        TModalAnswers::Click("Button2")(dialog);
    });
    Control(explorer, "Unblock mail").Click();
    EXPECT_TRUE(Eventually([] { return Rules(false) == std::vector<std::string>{"Sender (FRIEND@GOOD.TEST)"}; }));
    EXPECT_TRUE(Rules(true).empty());
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    // Cancelled, nothing more.
    FAnswers.Next(TModalAnswers::Click("Button3"));
    Control(explorer, "Unblock").Click();
    EXPECT_EQ(Rules(false).size(), 1u);
    ExpectMapiBalanced();
}

TEST_F(CommandsTest, WithoutTheVarnokFolderTheRuleIsRecordedAndTheMoveShowsTheError) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    ASSERT_TRUE(App().Store().Subfolders().Delete("Varnok"));
    TRef<THostItem> item = SelectNew(explorer, "spam@junk.test", "Offer");
    FAnswers.Next(TModalAnswers::Click("Button2"));
    FAnswers.Next(TModalAnswers::Press(QMessageBox::Ok));
    Control(explorer, "Block").Click();
    EXPECT_TRUE(Eventually(
        [] { return Rules(true) == std::vector<std::string>{"Sender (SPAM@JUNK.TEST) and Subject (OFFER)"}; }));
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    ASSERT_EQ(FAnswers.Seen().size(), 2u);
    EXPECT_EQ(FAnswers.Seen()[1].Title, "Error");
    EXPECT_EQ(FAnswers.Seen()[1].Icon, QMessageBox::Critical);
    ExpectMapiBalanced();
}

TEST_F(CommandsTest, WithoutTheEngineBlockRecordsNothingAndStillMovesTheMessage) {
    RemoveEngine();
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    TRef<THostItem> item = SelectNew(explorer, "spam@junk.test", "Offer");
    FAnswers.Next(TModalAnswers::Click("Button2"));
    Control(explorer, "Block").Click();
    EXPECT_EQ(PlaceOf(*item), "Varnok");
    WriteSetting(platform::kSectionMain, "InstallDirectory", FInstall.Path() + "/");
    EXPECT_TRUE(Rules(true).empty());
}

TEST_F(CommandsTest, BlockAndUnblockTeachTheClassifierWhichThenJudgesMailOfNewSendersByItsWords) {
    // New mail is not judged here: a judgement learns what the classifier was unsure of, and only the lessons
    // of the commands are counted.
    WriteSetting(platform::kSectionOutlook, "Active", "0");
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    for (int i = 0; i < 5; ++i) {
        TRef<THostItem> junk =
            App().Deliver(Inbox(), Worded("seller" + std::to_string(i) + "@offers.test", kJunkWords, i));
        explorer.Select({junk});
        FAnswers.Next(TModalAnswers::Click("Button2"));
        Control(explorer, "Block").Click();
        TRef<THostItem> good =
            App().Deliver(Inbox(), Worded("colleague" + std::to_string(i) + "@work.test", kGoodWords, i));
        explorer.Select({good});
        FAnswers.Next(TModalAnswers::Click("Button2"));
        Control(explorer, "Unblock").Click();
    }
    // Cancelled dialogs teach nothing.
    SelectNew(explorer, "other@offers.test", "Hello");
    FAnswers.Next(TModalAnswers::Click("Button3"));
    Control(explorer, "Block").Click();
    ASSERT_TRUE(Eventually([] { return testsupport::LearnedMessages() == testsupport::TLearnedCounts{5, 5}; }));
    ExpectMapiBalanced();

    // An engine copy of the test's own, as the proxy has, judges mail that no rule knows by what was learned,
    // once the user has given enough lessons of both kinds for it to be trusted.
    ASSERT_TRUE(shared::BindEngine());
    for (int i = 5; i < 30; ++i) {
        const std::string serial = "\r\n\r\nserial " + std::to_string(i) + "\r\n";
        if (i < 20) {
            ASSERT_TRUE(shared::EngineLearnMessage(
                "From: seller" + std::to_string(i) + "@offers.test\r\nSubject: Hello" + serial + kJunkWords, true));
        }
        ASSERT_TRUE(shared::EngineLearnMessage(
            "From: colleague" + std::to_string(i) + "@work.test\r\nSubject: Hello" + serial + kGoodWords, false));
    }
    auto judge = [](const TMessage& message) {
        return shared::EngineCheckMessage(
            *message.SenderAddress, "unknown.test", *message.Subject,
            "From: " + *message.SenderAddress + "\r\nSubject: Hello\r\n\r\n" + *message.Body);
    };
    const shared::TMessageVerdict junk = judge(Worded("new@unknown.test", kJunkWords, 100));
    EXPECT_TRUE(junk.Junk);
    EXPECT_EQ(junk.Reason, vrClassifier);
    const shared::TMessageVerdict good = judge(Worded("new@unknown.test", kGoodWords, 101));
    EXPECT_FALSE(good.Junk);
    EXPECT_TRUE(good.Score >= 0 && good.Score < 500) << good.Score;
    shared::UnbindEngine();
}

TEST_F(CommandsTest, JunkMovedBackFromTheVarnokFolderIsLearnedAsGoodInsteadOfJunk) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    TRef<THostItem> item = App().Deliver(Inbox(), Worded("news@letters.test", kJunkWords, 1));
    explorer.Select({item});
    FAnswers.Next(TModalAnswers::Click("Button2"));
    Control(explorer, "Block").Click();
    ASSERT_EQ(PlaceOf(*item), "Varnok");
    ASSERT_TRUE(Eventually([] { return testsupport::LearnedMessages() == testsupport::TLearnedCounts{1, 0}; }));
    // The user changes their mind: what the message taught as junk is taken back.
    TRef<com::IDispatch> moved;
    ASSERT_EQ(item->Move(&Inbox(), moved.Put()), com::S_OK);
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    EXPECT_TRUE(Eventually([] { return testsupport::LearnedMessages() == testsupport::TLearnedCounts{0, 1}; }));
    ExpectMapiBalanced();
}

// The list service of the test's own on loopback, and the machine on line.
class GlobalBlockTest : public CommandsTest {
protected:
    void BeforeLoading() override {
        CommandsTest::BeforeLoading();
        WriteSetting(platform::kSectionMain, "ListServiceBaseUrl", FService.BaseUrl());
    }
    enginetest::TListServiceServer FService;
    testsupport::TScopedEnv FOnline{"VARNOK_CONNECTION_STATE", "online"};
};

TEST_F(GlobalBlockTest, GlobalBlockIsReportedToTheListServiceAndMovesTheMessage) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    TRef<THostItem> item = SelectNew(explorer, "spam@junk.test", "Offer");
    FAnswers.Next(TModalAnswers::Click("Button1"));
    Control(explorer, "Block mail").Click();
    // The message moves at once, and the report follows beside the window.
    EXPECT_EQ(PlaceOf(*item), "Varnok");
    // The mail's arrival asked the list service too; the command adds the one report.
    std::vector<enginetest::TRecordedRequest> requests;
    auto reports = [&] {
        requests.clear();
        for (const enginetest::TRecordedRequest& request : FService.Requests())
            if (request.Path != "/varnok/checkurl.asp") requests.push_back(request);
        return !requests.empty();
    };
    ASSERT_TRUE(Eventually(reports));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(
        requests[0].RequestLine,
        "GET /varnok/block.asp?Sender=SPAM%40JUNK.TEST&from=&recipient=&subject=OFFER&Domain=JUNK.TEST&BlockType=5 "
        "HTTP/1.1");
    EXPECT_TRUE(Rules(true).empty());
    EXPECT_EQ(PlaceOf(*item), "Varnok");
}

// A list service that takes every request and never answers, until the test lets it go.
class SilentServiceTest : public CommandsTest {
protected:
    void BeforeLoading() override {
        CommandsTest::BeforeLoading();
        FService = std::make_unique<enginetest::TListServiceServer>(
            [](const enginetest::TRecordedRequest&) { return enginetest::TAnswer{.Silent = true}; });
        WriteSetting(platform::kSectionMain, "ListServiceBaseUrl", FService->BaseUrl());
    }
    std::unique_ptr<enginetest::TListServiceServer> FService;
};

TEST_F(SilentServiceTest, AGlobalBlockWaitingForTheServiceLeavesTheMailClientAnswering) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    // Both arrive first: the engine takes one call at a time, so a message that arrived while the report waits
    // would wait for its check as long.
    TRef<THostItem> next = App().Deliver(Inbox(), Mail("private@junk.test", "Offer"));
    TRef<THostItem> global = SelectNew(explorer, "global@junk.test", "Offer");
    FAnswers.Next(TModalAnswers::Click("Button1"));
    Control(explorer, "Block").Click();
    // The message has moved, and the report waits for the service.
    EXPECT_EQ(PlaceOf(*global), "Varnok");
    ASSERT_TRUE(Eventually([&] { return FService->Requests().size() == 1; }));
    EXPECT_EQ(FService->Requests()[0].Path, "/varnok/block.asp");
    // Meanwhile the mail client answers: its timers tick, and the next command is handled at once, its rule
    // queued behind the report.
    testsupport::TTickWatch watch(20);
    QTest::qWait(300);
    EXPECT_GE(watch.Ticks(), 5);
    explorer.Select({next});
    FAnswers.Next(TModalAnswers::Click("Button2"));
    Control(explorer, "Block").Click();
    EXPECT_EQ(PlaceOf(*next), "Varnok");
    // The service goes away: the report fails, and the private rule follows it into the engine.
    FService.reset();
    EXPECT_TRUE(Eventually([] { return Rules(true).size() == 1; }));
}

TEST_F(CommandsTest, EmptyingTheVarnokFolderAsksAndRemovesEveryItem) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    THostFolder& junk = *JunkFolder();
    for (const char* sender : {"a@junk.test", "b@junk.test", "c@junk.test"}) App().Deliver(junk, Mail(sender, "x"));
    THostControl& empty = Control(explorer, "Empty Varnok folder");

    FAnswers.Next(TModalAnswers::Press(QMessageBox::No));
    empty.Click();
    EXPECT_EQ(junk.Contents().List().size(), 3u);
    ASSERT_EQ(FAnswers.Seen().size(), 1u);
    EXPECT_EQ(FAnswers.Seen()[0].Text, "Are you sure you want to delete all items in the Varnok folder?");

    FAnswers.Next(TModalAnswers::Press(QMessageBox::Yes));
    empty.Click();
    EXPECT_TRUE(junk.Contents().List().empty());
    // An empty folder, and then a missing one: asked, and nothing else happens.
    FAnswers.Next(TModalAnswers::Press(QMessageBox::Yes));
    empty.Click();
    ASSERT_TRUE(App().Store().Subfolders().Delete("Varnok"));
    FAnswers.Next(TModalAnswers::Press(QMessageBox::Yes));
    empty.Click();
    EXPECT_EQ(FAnswers.Seen().size(), 4u);
    EXPECT_EQ(Inbox().Contents().List().size(), 0u);
}

TEST_F(CommandsTest, TheWebCommandAndTheHelpButtonsOpenTheProductPages) {
    TPageRecorder pages;
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    Control(explorer, "Varnok on the Web").Click();
    SelectNew(explorer, "friend@good.test", "Hello");
    for (const char* caption : {"Block", "Unblock"}) {
        // Help leaves the dialog open: Cancel still reaches it.
        FAnswers.Next([](QWidget& dialog) {
            TModalAnswers::Click("Button4")(dialog);
            EXPECT_TRUE(dialog.isVisible());
            TModalAnswers::Click("Button3")(dialog);
        });
        Control(explorer, caption).Click();
    }
    EXPECT_EQ(pages.Opened,
              QStringList({"https://varnok.example/p/index.asp", "https://varnok.example/p/help.asp?section=block",
                           "https://varnok.example/p/help.asp?section=unblock"}));
}

using SendErrorTest = TWithJunkExchanger<CommandsTest>;

TEST_F(SendErrorTest, TheReplyGoesToTheSendersExchangerAndNothingIsShown) {
    THostExplorer& explorer = OpenExplorer();
    StartMailClient();
    TMessage message = Mail("spam@junk.test", "Offer");
    // 14 November 2023 10:20:31 UTC; the DOS form keeps the even second before it.
    message.CreationTime = outlook::host::FileTimeFromUnix(1699957231);
    TRef<THostItem> item = App().Deliver(Inbox(), message);
    explorer.Select({item});
    Control(explorer, "Send Error").Click();
    ASSERT_TRUE(Eventually([&] { return !FSink->Received().empty(); }));
    std::vector<testsupport::TReceivedMail> mails = FSink->Received();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].MailFrom, "MAILER-DAEMON@home.test");
    EXPECT_EQ(mails[0].RcptTos, "spam@junk.test");
    EXPECT_NE(mails[0].Content.find("The original message was received at Tue, 14 Nov 2023 10:20:30\r\n"),
              std::string::npos)
        << mails[0].Content;
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    EXPECT_TRUE(FAnswers.Seen().empty());
    ExpectMapiBalanced();
}

}  // namespace
}  // namespace outlooktest

#include "Commands_test.moc"
