// New mail in the mail client's Inbox, judged by the real engine: junk goes to the "Varnok" folder and, with
// the automatic reply on, the bounce reply goes to the junk sender's mail exchanger, found through a real DNS
// server.

#include <QTest>
#include <QTimer>
#include <memory>

#include "AddinFixture.h"
#include "platform/Settings.h"
#include "shared/DmodNonVisual.h"
#include "shared/EngineBinding.h"
#include "testsupport/Peers.h"
#include "testsupport/TickWatch.h"

namespace outlooktest {
namespace {

using outlook::host::THostFolder;
using outlook::host::THostItem;
using outlook::host::TMessage;

class NewMailTest : public TAddinTest {
protected:
    void SetUp() override {
        TAddinTest::SetUp();
        RecordBlockRule("blocked@junk.test", "", "", 1);
        RecordBlockRule("", "baddomain.test", "", 2);
        RecordBlockRule("", "", "Cheap watches", 4);
        RecordBlockRule("", "localuser", "", 2);
    }
};

struct TMailCase {
    const char* Name;
    std::optional<std::string> Sender;
    std::optional<std::string> Subject;
    const char* Place;
};

TEST_F(NewMailTest, JunkGoesToTheVarnokFolderAndGoodMailStaysUntouched) {
    StartMailClient();
    const TMailCase cases[] = {
        {"blocked sender", "blocked@junk.test", "Hello", "Varnok"},
        {"blocked domain", "friend@baddomain.test", "Hello", "Varnok"},
        {"blocked subject", "friend@good.test", "Cheap watches", "Varnok"},
        {"good mail", "friend@good.test", "Hello", "Inbox"},
        // Without an at sign the domain is empty, so the domain rule "localuser" does not match...
        {"sender without at sign", "localuser", "Hello", "Inbox"},
        // ...though it matches a sender whose domain it is.
        {"domain of the rule", "someone@localuser", "Hello", "Varnok"},
        {"no subject property", "blocked@junk.test", std::nullopt, "Varnok"},
        {"no sender property", std::nullopt, "Hello", "Inbox"},
    };
    for (const TMailCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TMessage message;
        message.SenderAddress = c.Sender;
        message.Subject = c.Subject;
        const int readsBefore = MapiCalls().GetOneProp;
        TRef<THostItem> item = App().Deliver(Inbox(), message);
        EXPECT_EQ(PlaceOf(*item), c.Place);
        // The add-in's mark, subject, sender, display-to, header and body, each with its own call.
        EXPECT_EQ(MapiCalls().GetOneProp - readsBefore, 6);
        // Nothing on the item changes but its folder.
        EXPECT_EQ(item->Fields().Subject, c.Subject);
        EXPECT_EQ(item->Fields().SenderAddress, c.Sender);
        EXPECT_EQ(item->Fields().Categories, "");
    }
    EXPECT_EQ(MapiCalls().Initialize, static_cast<int>(std::size(cases)));
    ExpectMapiBalanced();
}

TEST_F(NewMailTest, TheClassifierJudgesWhatNoListDecidedWhileTheWhitelistAndUnblockRulesStillWin) {
    // The classifier has learned junk and good mail, and the user keeps a whitelist and an unblock rule.
    ASSERT_TRUE(shared::BindEngine());
    ASSERT_NO_FATAL_FAILURE(TrainClassifier());
    shared::EngineUnBlock(false, "newsletter@shop.test", "", "", 1);
    shared::UnbindEngine();
    testsupport::WriteFile(WhiteListFile(), "friend@home.test\r\n");
    StartMailClient();

    const struct {
        const char* Name;
        const char* Sender;
        const char* Words;
        const char* Place;
    } cases[] = {
        {"junk words of a sender no list knows", "stranger@unknown.test", kJunkWords, "Varnok"},
        {"good words of a sender no list knows", "stranger@unknown.test", kGoodWords, "Inbox"},
        {"junk words of a whitelisted sender", "friend@home.test", kJunkWords, "Inbox"},
        {"junk words of a sender with an unblock rule", "newsletter@shop.test", kJunkWords, "Inbox"},
    };
    int serial = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int readsBefore = MapiCalls().GetOneProp;
        TRef<THostItem> item = App().Deliver(Inbox(), Worded(c.Sender, c.Words, serial++));
        EXPECT_EQ(PlaceOf(*item), c.Place);
        EXPECT_EQ(MapiCalls().GetOneProp - readsBefore, 6);
    }
    ExpectMapiBalanced();
}

TEST_F(NewMailTest, MailTheClassifierWasUnsureOfStaysInTheInboxInTheUnsureCategory) {
    ASSERT_TRUE(shared::BindEngine());
    ASSERT_NO_FATAL_FAILURE(TrainClassifier());
    const std::optional<std::string> doubtful = DoubtfulWords();
    shared::UnbindEngine();
    ASSERT_TRUE(doubtful) << "no mix of words that the classifier is unsure of";
    StartMailClient();

    const struct {
        const char* Name;
        std::string Words;
        const char* Categories;  // before
        const char* Place;
        const char* Then;  // the categories after
    } cases[] = {
        {"unsure", *doubtful, "", "Inbox", "Varnok: unsure"},
        {"unsure, in a category of the user's", *doubtful, "Family", "Inbox", "Family, Varnok: unsure"},
        {"unsure, marked before", *doubtful, "Work, varnok: UNSURE", "Inbox", "Work, varnok: UNSURE"},
        {"good", kGoodWords, "", "Inbox", ""},
        {"junk", kJunkWords, "Family", "Varnok", "Family"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TMessage message = Worded("stranger@unknown.test", c.Words.c_str(), 100);
        message.Categories = c.Categories;
        TRef<THostItem> item = App().Deliver(Inbox(), message);
        EXPECT_EQ(PlaceOf(*item), c.Place);
        // As saved: the mail client keeps it.
        EXPECT_EQ(item->Fields().Categories, c.Then);
    }
    ExpectMapiBalanced();
    // Judging taught the classifier nothing.
    EXPECT_EQ(testsupport::LearnedMessages(), (testsupport::TLearnedCounts{20, 30}));
}

TEST_F(NewMailTest, WithFilteringOffNothingIsCheckedAndMapiIsNotCalled) {
    WriteSetting(platform::kSectionOutlook, "Active", "0");
    StartMailClient();
    TRef<THostItem> item = App().Deliver(Inbox(), Mail("blocked@junk.test", "Hello"));
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    EXPECT_EQ(MapiCalls().Initialize, 0);
    EXPECT_EQ(MapiCalls().GetOneProp, 0);
}

TEST_F(NewMailTest, MailInOtherFoldersNeverReachesTheEngine) {
    StartMailClient();
    THostFolder* archive = App().Store().Subfolders().Create("Archive");
    THostFolder* below = Inbox().Subfolders().Create("Lists");
    for (THostFolder* folder : {archive, below, JunkFolder()}) {
        TRef<THostItem> item = App().Deliver(*folder, Mail("blocked@junk.test", "Hello"));
        EXPECT_EQ(item->Folder(), folder);
    }
    EXPECT_EQ(MapiCalls().Initialize, 0);
}

TEST_F(NewMailTest, AMeetingRequestInTheInboxChangesNothingAndRaisesNothing) {
    StartMailClient();
    TMessage request = Mail("blocked@junk.test", "Meeting");
    request.MessageClass = outlook::host::kMessageClassMeetingRequest;
    TRef<THostItem> item = com::MakeComObject<THostItem>(request);
    Inbox().Contents().Add(item);
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    EXPECT_EQ(MapiCalls().Initialize, 0);
    // The same event fired by hand answers success.
    EXPECT_EQ(Inbox().Contents().Fire(om::ItemsEvents::ItemAdd,
                                      {com::BorrowedVariant(static_cast<com::IDispatch*>(item.Get()))}),
              com::S_OK);
}

TEST_F(NewMailTest, UnknownDispidsEmptySlotsAndBadArgumentsReachNoHandler) {
    StartMailClient();
    TRef<THostItem> junk = App().Deliver(*App().Store().Subfolders().Create("Archive"), Mail("blocked@junk.test", "x"));
    // Put into the Inbox's list without the mail client's event, then announced by hand.
    junk->Folder()->Contents().Take(*junk);
    outlook::host::THostItems& items = Inbox().Contents();
    com::VARIANT item = com::BorrowedVariant(static_cast<com::IDispatch*>(junk.Get()));
    EXPECT_EQ(items.Fire(0xF0FF, {item}), com::S_OK);
    EXPECT_EQ(items.Fire(om::ItemsEvents::ItemChange, {item}), com::S_OK);  // an empty slot
    EXPECT_EQ(items.Fire(om::ItemsEvents::ItemRemove), com::S_OK);          // an empty slot
    EXPECT_EQ(items.Fire(om::ItemsEvents::ItemAdd), com::DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(items.Fire(om::ItemsEvents::ItemAdd, {com::BorrowedVariant(1)}), com::DISP_E_TYPEMISMATCH);
    EXPECT_EQ(items.Fire(om::ItemsEvents::ItemAdd, {com::VARIANT{}}), com::S_OK);  // no item: nothing to do
    EXPECT_EQ(MapiCalls().Initialize, 0);
    // The Application's NewMail has no handler either.
    EXPECT_EQ(App().Fire(om::ApplicationEvents::NewMail), com::S_OK);
    EXPECT_EQ(junk->Folder(), nullptr);
}

TEST_F(NewMailTest, AFailedMoveIsSwallowedAndTheMailStays) {
    StartMailClient();
    ASSERT_TRUE(App().Store().Subfolders().Delete("Varnok"));
    TRef<THostItem> item = App().Deliver(Inbox(), Mail("blocked@junk.test", "Hello"));
    EXPECT_EQ(PlaceOf(*item), "Inbox");
    ExpectMapiBalanced();
    EXPECT_EQ(MapiCalls().Initialize, 1);
}

TEST_F(NewMailTest, JunkMovedBackIntoTheInboxIsNotJudgedAgainWhileMailNeverJudgedIs) {
    StartMailClient();
    TRef<THostItem> junk = App().Deliver(Inbox(), Mail("blocked@junk.test", "Hello"));
    ASSERT_EQ(PlaceOf(*junk), "Varnok");
    // The person moves it back: the Inbox's ItemAdd reads the add-in's mark and what the classifier learns of the
    // message (its subject, sender, header and body), and judges nothing.
    const int readsBefore = MapiCalls().GetOneProp;
    TRef<com::IDispatch> moved;
    ASSERT_EQ(junk->Move(&Inbox(), moved.Put()), com::S_OK);
    EXPECT_EQ(PlaceOf(*junk), "Inbox");
    EXPECT_EQ(MapiCalls().GetOneProp - readsBefore, 5);
    // Mail of the same sender that came into another folder was never judged: moved in, it is.
    TRef<THostItem> archived =
        App().Deliver(*App().Store().Subfolders().Create("Archive"), Mail("blocked@junk.test", "Hello"));
    ASSERT_EQ(archived->Move(&Inbox(), moved.Put()), com::S_OK);
    EXPECT_EQ(PlaceOf(*archived), "Varnok");
    ExpectMapiBalanced();
}

// The junk sender's domain is asked of a DNS server that never answers: the reply finds no exchanger.
class SilentDnsTest : public NewMailTest {
protected:
    void BeforeLoading() override {
        WriteSetting(platform::kSectionMain, "DnsServerAddress", FSilent.Address());
        WriteSetting(platform::kSectionMain, "AutoSendError", "1");
    }
    testsupport::TSilentUdpServer FSilent;
};

TEST_F(SilentDnsTest, AReplyThatCannotBeSentLeavesTheJunkMovedAll) {
    StartMailClient();
    TRef<THostItem> item = App().Deliver(Inbox(), Mail("blocked@junk.test", "Hello"));
    EXPECT_EQ(PlaceOf(*item), "Varnok");
    ExpectMapiBalanced();
}

using AutomaticReplyTest = TWithJunkExchanger<NewMailTest>;

TEST_F(AutomaticReplyTest, TheReplyFromTemplateOneReachesTheJunkSendersExchanger) {
    WriteSetting(platform::kSectionMain, "AutoSendError", "1");
    StartMailClient();
    TMessage message = Mail("blocked@junk.test", "Hello");
    // 14 November 2023 10:20:31 UTC; the DOS form keeps the even second before it.
    message.CreationTime = outlook::host::FileTimeFromUnix(1699957231);
    TRef<THostItem> item = App().Deliver(Inbox(), message);
    EXPECT_EQ(PlaceOf(*item), "Varnok");

    ASSERT_TRUE(Eventually([&] { return !FSink->Received().empty(); }));
    std::vector<testsupport::TReceivedMail> mails = FSink->Received();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].MailFrom, "MAILER-DAEMON@home.test");
    EXPECT_EQ(mails[0].RcptTos, "blocked@junk.test");
    const std::string& content = mails[0].Content;
    EXPECT_NE(content.find("Subject: Returned mail: User unknown"), std::string::npos) << content;
    EXPECT_NE(content.find("The original message was received at Tue, 14 Nov 2023 10:20:30\r\n"), std::string::npos)
        << content;
    EXPECT_NE(content.find("<user@home.test>"), std::string::npos) << content;
    ExpectMapiBalanced();
}

TEST_F(AutomaticReplyTest, WithoutTheReceivedByAddressTheDisplayToListStandsInAndAMissingTimeLeavesTheDateEmpty) {
    WriteSetting(platform::kSectionMain, "AutoSendError", "1");
    StartMailClient();
    TMessage message = Mail("friend@junk.test", "Cheap watches");
    message.ReceivedBy.reset();
    message.DisplayTo = "me@display.test";
    App().Deliver(Inbox(), message);

    ASSERT_TRUE(Eventually([&] { return !FSink->Received().empty(); }));
    std::vector<testsupport::TReceivedMail> mails = FSink->Received();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].MailFrom, "MAILER-DAEMON@display.test");
    EXPECT_EQ(mails[0].RcptTos, "friend@junk.test");
    EXPECT_NE(mails[0].Content.find("The original message was received at \r\n"), std::string::npos)
        << mails[0].Content;
}

TEST_F(AutomaticReplyTest, JunkMovedBackIntoTheInboxIsNotAnsweredAgain) {
    WriteSetting(platform::kSectionMain, "AutoSendError", "1");
    StartMailClient();
    TRef<THostItem> junk = App().Deliver(Inbox(), Mail("blocked@junk.test", "Hello"));
    ASSERT_TRUE(Eventually([&] { return FSink->Received().size() == 1; }));
    TRef<com::IDispatch> moved;
    ASSERT_EQ(junk->Move(&Inbox(), moved.Put()), com::S_OK);
    EXPECT_EQ(PlaceOf(*junk), "Inbox");
    UnloadAddin();
    EXPECT_EQ(FSink->Received().size(), 1u);
}

// The junk sender's exchanger takes the connection and never answers: a reply waits there for its time-out.
class StalledExchangerTest : public NewMailTest {
protected:
    static constexpr const char* kExchanger = "127.0.0.10";
    void SetUp() override {
        if (!testsupport::CanBindTcp(kExchanger, shared::kSmtpPort))
            GTEST_SKIP() << "port 25 of " << kExchanger << " cannot be bound here (it needs root and a free port)";
        NewMailTest::SetUp();
    }
    void BeforeLoading() override {
        FDns = std::make_unique<testsupport::TDnsServer>(
            std::vector<std::string>{"test"}, std::vector<testsupport::TMxRecord>{{"junk.test", kExchanger, 10}},
            std::vector<testsupport::THostRecord>{});
        WriteSetting(platform::kSectionMain, "DnsServerAddress", FDns->Address());
        WriteSetting(platform::kSectionMain, "AutoSendError", "1");
        FExchanger = std::make_unique<testsupport::TSilentTcpServer>(kExchanger, shared::kSmtpPort);
    }
    testsupport::TFixedPortLock FPortLock;
    std::unique_ptr<testsupport::TDnsServer> FDns;
    std::unique_ptr<testsupport::TSilentTcpServer> FExchanger;
};

TEST_F(StalledExchangerTest, RepliesThatWaitForTheirExchangerLeaveTheMailClientAnswering) {
    StartMailClient();
    // A timer of the mail client ticks while junk arrives: the longest time between two ticks is how long the
    // mail client's thread was held at a time.
    testsupport::TTickWatch watch;
    std::vector<TRef<THostItem>> junk;
    for (int i = 0; i < 2; ++i)
        QTimer::singleShot(100 * (i + 1),
                           [&] { junk.push_back(App().Deliver(Inbox(), Mail("blocked@junk.test", "Hi"))); });
    QTest::qWait(600);
    watch.Stop();
    ASSERT_EQ(junk.size(), 2u);
    for (const TRef<THostItem>& item : junk) EXPECT_EQ(PlaceOf(*item), "Varnok");
    EXPECT_LT(watch.LongestGapMs(), 2000) << "the mail client was held for " << watch.LongestGapMs() << " ms";
    // The exchanger goes, and the replies waiting for it fail at once.
    FExchanger.reset();
    UnloadAddin();
}

TEST_F(AutomaticReplyTest, NoReplyGoesWhenTheReplyIsOffTheMailIsGoodOrTheMoveFailed) {
    StartMailClient();  // AutoSendError is off after the first start
    App().Deliver(Inbox(), Mail("blocked@junk.test", "Hello"));
    EXPECT_EQ(JunkFolder()->Contents().List().size(), 1u);
    Client().Shutdown();

    WriteSetting(platform::kSectionMain, "AutoSendError", "1");
    {
        outlook::host::TMailClient client;
        client.Start();
        client.Application().Deliver(client.Inbox(), Mail("friend@junk.test", "Hello"));
        ASSERT_TRUE(client.Application().Store().Subfolders().Delete("Varnok"));
        TRef<THostItem> stays = client.Application().Deliver(client.Inbox(), Mail("blocked@junk.test", "Hello"));
        EXPECT_EQ(PlaceOf(*stays), "Inbox");
    }
    // Whatever the add-in had queued is sent once it is unloaded.
    UnloadAddin();
    EXPECT_EQ(FSink->Connections(), 0);
}

}  // namespace
}  // namespace outlooktest
