#include "proxy/ImapWatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FetchTestSupport.h"
#include "engine/VarnokEngineApi.h"
#include "proxy/Pop3ServerModule.h"
#include "proxy/ProxyState.h"
#include "testsupport/Certificates.h"
#include "testsupport/Dovecot.h"
#include "testsupport/ScriptedServer.h"

namespace {

using namespace std::chrono_literals;
using fetchtest::MakeMail;
using fetchtest::TAccountRow;
using fetchtest::TBeepRecorder;
using fetchtest::TFetchWorld;
using fetchtest::WaitUntil;
using proxy::TImapWatcher;
using testsupport::TDovecot;

constexpr const char* kJunkSender = "offers@junk.example";

bool HasText(const std::vector<TDovecot::TStoredMessage>& messages, const std::string& text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const TDovecot::TStoredMessage& m) { return m.Text.find(text) != std::string::npos; });
}

bool AnySeen(const std::vector<TDovecot::TStoredMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const TDovecot::TStoredMessage& m) { return m.Flags.find('S') != std::string::npos; });
}

// A world with the engine (blocking kJunkSender), Dovecot IMAP with the usual folders, and a watch of its account.
class ImapWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TDovecot::Available() || access("/usr/lib/dovecot/imap", X_OK) != 0)
            GTEST_SKIP() << "Dovecot IMAP is not installed";
        proxy::CurrentUserId = 1;
        FWorld = std::make_unique<TFetchWorld>();
        FWorld->BlockSender(kJunkSender);
        TDovecot::TOptions options;
        options.Imap = true;
        FDovecot = std::make_unique<TDovecot>(options);
        TAccountRow row;
        row.Port = FDovecot->Port();
        FAccountId = FWorld->AddAccount(row);
        FModule = std::make_unique<proxy::TdmPop3Server>();
        {
            std::scoped_lock lock(FModule->DatabaseLock);
            proxy::SaveImapAccount(FModule->Database(), FAccountId, FAccount);
        }
    }
    void TearDown() override {
        FWatcher.reset();
        FModule.reset();
    }
    TImapWatcher& MakeWatcher() {
        FWatcher = NewWatcher(FAccountId);
        return *FWatcher;
    }
    // A watch of Dovecot's mailbox for the account `accountId`, with the IMAP settings of FAccount.
    std::unique_ptr<TImapWatcher> NewWatcher(int32_t accountId) {
        {
            std::scoped_lock lock(FModule->DatabaseLock);
            proxy::SaveImapAccount(FModule->Database(), accountId, FAccount);
        }
        auto watcher = std::make_unique<TImapWatcher>(*FModule, platform::SystemClock());
        watcher->AccountId = accountId;
        watcher->Host = "127.0.0.1";
        watcher->Port = FDovecot->Port();
        watcher->UserName = TDovecot::kUser;
        watcher->Password = TDovecot::kPassword;
        watcher->TimeoutSeconds = 10;
        watcher->Account = FAccount;
        return watcher;
    }
    // The verdicts on the messages of INBOX (the watch also notes its own moves into the junk folder).
    std::vector<proxy::TImapVerdict> Verdicts() {
        std::scoped_lock lock(FModule->DatabaseLock);
        std::vector<proxy::TImapVerdict> verdicts = proxy::ReadImapVerdicts(FModule->Database(), FAccountId, 1000);
        std::erase_if(verdicts, [](const proxy::TImapVerdict& v) { return v.Folder != "INBOX"; });
        return verdicts;
    }
    // The user's phone: a connection of its own, signed in.
    std::unique_ptr<imap::TImapClient> Phone() {
        auto phone = std::make_unique<imap::TImapClient>(10s);
        phone->Connect("127.0.0.1", FDovecot->Port());
        phone->Login(TDovecot::kUser, TDovecot::kPassword);
        return phone;
    }
    // The flags the user's phone sees on the messages of `folder`.
    std::vector<imap::TFetchedMessage> PhoneSees(const std::string& folder) {
        std::unique_ptr<imap::TImapClient> phone = Phone();
        phone->Select(folder, true);
        std::vector<imap::TFetchedMessage> seen;
        phone->UidFetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])",
                        [&](imap::TFetchedMessage& m) { seen.push_back(m); });
        phone->Logout();
        return seen;
    }
    // The watch begins, and judges pills from the junk sender (moved to Junk), a digest and a dinner invitation.
    void JudgeThreeMessages(TImapWatcher& watcher) {
        watcher.CheckOnce();
        FDovecot->AddMessage(MakeMail(kJunkSender, "Cheap pills", "pills@junk.example"));
        FDovecot->AddMessage(MakeMail("dave@news.example", "Weekly digest", "digest@news.example"));
        FDovecot->AddMessage(MakeMail("erin@good.example", "Dinner", "dinner@good.example"));
        watcher.CheckOnce();
    }

    // Dovecot with TLS of `certificates` (STARTTLS on its port) in place of the plain one.
    void UseTls(const testsupport::TTestCertificates& certificates) {
        TDovecot::TOptions options;
        options.Imap = true;
        options.CertFile = certificates.CertFile();
        options.KeyFile = certificates.KeyFile();
        FDovecot = std::make_unique<TDovecot>(options);
    }

    std::unique_ptr<TFetchWorld> FWorld;
    std::unique_ptr<TDovecot> FDovecot;
    std::unique_ptr<proxy::TdmPop3Server> FModule;
    std::unique_ptr<TImapWatcher> FWatcher;
    proxy::TImapAccount FAccount;
    int32_t FAccountId = 0;
    TBeepRecorder FBeeps;
};

TEST_F(ImapWatcherTest, MovesJunkAsItArrivesAndLeavesGoodMailUntouchedAndUnseen) {
    // What was there before the watch began is not judged (the account judges no days back).
    FDovecot->AddMessage(MakeMail(kJunkSender, "Old offer", "old@junk.example"));
    proxy::ImageState = 0;
    FModule->Settings.IconState = 2;  // "Report New Email and Spam"
    TImapWatcher& watcher = MakeWatcher();
    watcher.Start();
    // The watch of INBOX has begun once it noted the folder's UIDVALIDITY.
    ASSERT_TRUE(WaitUntil([&] {
        std::scoped_lock lock(FModule->DatabaseLock);
        return proxy::ReadImapFolder(FModule->Database(), FAccountId, "INBOX").has_value();
    }));
    // Arrivals while the watch waits in IDLE.
    FDovecot->AddMessage(MakeMail("alice@good.example", "Lunch", "good1@good.example"));
    FDovecot->AddMessage(MakeMail(std::string("Offers <") + kJunkSender + ">", "Cheap pills", "junk1@junk.example"));
    ASSERT_TRUE(WaitUntil([&] { return Verdicts().size() == 2; }));
    FDovecot->AddMessage(MakeMail(kJunkSender, "More pills", "junk2@junk.example"));
    ASSERT_TRUE(WaitUntil([&] { return Verdicts().size() == 3; }));
    watcher.Stop();

    const auto inbox = FDovecot->Stored();
    const auto junk = FDovecot->Stored("Junk");
    EXPECT_TRUE(HasText(inbox, "Subject: Lunch"));
    EXPECT_TRUE(HasText(inbox, "Subject: Old offer"));
    EXPECT_EQ(inbox.size(), 2u);
    ASSERT_EQ(junk.size(), 2u);
    EXPECT_TRUE(HasText(junk, "Subject: Cheap pills") && HasText(junk, "Subject: More pills"));
    EXPECT_FALSE(AnySeen(inbox) || AnySeen(junk));
    // The phone sees the junk flagged $Junk, and the good mail without it and unread.
    for (const imap::TFetchedMessage& m : PhoneSees("Junk")) EXPECT_TRUE(m.HasFlag("$Junk")) << m.Header;
    for (const imap::TFetchedMessage& m : PhoneSees("INBOX")) {
        EXPECT_FALSE(m.HasFlag("$Junk")) << m.Header;
        EXPECT_FALSE(m.HasFlag("\\Seen")) << m.Header;
    }
    const auto verdicts = Verdicts();
    EXPECT_EQ(std::count_if(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.Junk; }), 2);
    for (const auto& v : verdicts) EXPECT_EQ(v.Junk, v.Sender == kJunkSender) << v.Subject;
    EXPECT_EQ(proxy::ImageState.load(), 2) << "the tray's icon shows the new junk";
}

TEST_F(ImapWatcherTest, ANewUidValidityDoesNotJudgeAgainWhatWasJudged) {
    TImapWatcher& watcher = MakeWatcher();
    watcher.CheckOnce();  // the watch of INBOX begins
    FDovecot->AddMessage(MakeMail("carol@later.example", "Minutes", "good@later.example"));
    watcher.CheckOnce();
    ASSERT_EQ(Verdicts().size(), 1u);
    EXPECT_FALSE(Verdicts()[0].Junk);
    const int32_t reason = Verdicts()[0].Reason;

    // The sender turns out a spammer after the message was judged good: judged again, it would move.
    FWorld->BlockSender("carol@later.example");
    auto validity = [&] {
        std::scoped_lock lock(FModule->DatabaseLock);
        return proxy::ReadImapFolder(FModule->Database(), FAccountId, "INBOX").value().UidValidity;
    };
    const uint32_t before = validity();
    FDovecot->ForgetUids();
    FDovecot->AddMessage(MakeMail(kJunkSender, "Fresh offer", "fresh@junk.example"));
    watcher.CheckOnce();
    EXPECT_NE(validity(), before);
    const auto inbox = FDovecot->Stored();
    EXPECT_TRUE(HasText(inbox, "Subject: Minutes"));
    EXPECT_FALSE(HasText(inbox, "Subject: Fresh offer"));
    EXPECT_TRUE(HasText(FDovecot->Stored("Junk"), "Subject: Fresh offer"));
    // Known under its new UID with the verdict, sender and subject it had: the window lists and blocks it by them.
    {
        std::vector<proxy::TImapVerdict> listed;
        {
            std::scoped_lock lock(FModule->DatabaseLock);
            listed = proxy::ReadLatestImapVerdicts(FModule->Database(), FAccountId, FAccount.Folders, 100);
        }
        auto minutes = std::find_if(listed.begin(), listed.end(), [](const auto& v) { return v.Subject == "Minutes"; });
        ASSERT_NE(minutes, listed.end());
        EXPECT_EQ(minutes->Sender, "carol@later.example");
        EXPECT_EQ(minutes->UidValidity, validity());
        EXPECT_FALSE(minutes->Junk);
        EXPECT_EQ(minutes->Reason, reason);
    }
    // Once more under the new UIDVALIDITY: nothing is left to judge.
    const std::size_t known = Verdicts().size();
    watcher.CheckOnce();
    EXPECT_EQ(Verdicts().size(), known);
    EXPECT_TRUE(HasText(FDovecot->Stored(), "Subject: Minutes"));
}

TEST_F(ImapWatcherTest, AMessageTooLargeToJudgeIsLeftWhereItIsAndTheRestAreJudged) {
    TImapWatcher& watcher = MakeWatcher();
    watcher.MaxMessageSize = 8192;
    watcher.CheckOnce();  // the watch of INBOX begins
    // Read in one fetch with the ones around it; its sender's rule would make it junk, were it judged.
    FDovecot->AddMessage(MakeMail(kJunkSender, "Huge offer", "huge@junk.example", 20000));
    const std::string limit = MakeMail(kJunkSender, "Offer at the limit", "limit@junk.example", 100);
    FDovecot->AddMessage(limit + std::string(8192 - limit.size(), 'x'));
    FDovecot->AddMessage(MakeMail(kJunkSender, "Small offer", "small@junk.example"));
    watcher.CheckOnce();

    const auto inbox = FDovecot->Stored();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(HasText(inbox, "Subject: Huge offer"));
    const auto junk = FDovecot->Stored("Junk");
    EXPECT_TRUE(HasText(junk, "Subject: Offer at the limit") && HasText(junk, "Subject: Small offer"));
    auto verdicts = Verdicts();
    ASSERT_EQ(verdicts.size(), 3u);
    std::erase_if(verdicts, [](const proxy::TImapVerdict& v) { return v.Junk; });
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].Reason, 0) << "left unjudged";
    EXPECT_EQ(verdicts[0].Sender, kJunkSender) << "its header was read";
    EXPECT_EQ(verdicts[0].Subject, "Huge offer");
    // Known from now on: not read again.
    watcher.CheckOnce();
    EXPECT_EQ(Verdicts().size(), 3u);
    EXPECT_EQ(FDovecot->Stored().size(), 1u);
}

TEST_F(ImapWatcherTest, LearnsFromTheUsersMovesOnAnyDeviceButNotFromItsOwn) {
    TImapWatcher& watcher = MakeWatcher();
    JudgeThreeMessages(watcher);
    ASSERT_EQ(FDovecot->Stored("Junk").size(), 1u);
    const testsupport::TLearnedCounts before = testsupport::LearnedMessages();

    // The phone moves the digest into Junk and takes the pills out of it.
    {
        std::unique_ptr<imap::TImapClient> phone = Phone();
        phone->Select("INBOX");
        ASSERT_EQ(phone->UidSearch("HEADER Subject \"Weekly digest\"").size(), 1u);
        phone->UidMove(std::to_string(phone->UidSearch("HEADER Subject \"Weekly digest\"")[0]), "Junk");
        phone->Select("Junk");
        const std::vector<uint32_t> pills = phone->UidSearch("HEADER Subject \"Cheap pills\"");
        ASSERT_EQ(pills.size(), 1u);
        phone->UidMove(std::to_string(pills[0]), "INBOX");
        phone->Logout();
    }
    watcher.CheckOnce();
    // One lesson each way: Varnok's own move into Junk taught nothing.
    const testsupport::TLearnedCounts after = testsupport::LearnedMessages();
    EXPECT_EQ(after.Junk, before.Junk + 1);
    EXPECT_EQ(after.Good, before.Good + 1);
    // What the user decided stays: the pills in INBOX, the digest in Junk. The pills lost Varnok's $Junk and
    // are marked as mail programs mark what the user called good.
    EXPECT_TRUE(HasText(FDovecot->Stored(), "Subject: Cheap pills"));
    EXPECT_TRUE(HasText(FDovecot->Stored("Junk"), "Subject: Weekly digest"));
    for (const imap::TFetchedMessage& m : PhoneSees("INBOX")) {
        if (m.Header.find("Cheap pills") == std::string::npos) continue;
        EXPECT_FALSE(m.HasFlag("$Junk"));
        EXPECT_TRUE(m.HasFlag("$NotJunk"));
    }
    // As Unblock does, the sender taken out of Junk is not judged junk again.
    FDovecot->AddMessage(MakeMail(kJunkSender, "Your order", "order@junk.example"));
    watcher.CheckOnce();
    EXPECT_TRUE(HasText(FDovecot->Stored(), "Subject: Your order"));
    EXPECT_EQ(testsupport::LearnedMessages(), after);
}

TEST_F(ImapWatcherTest, LearnsFromTheKeywordsAnotherProgramSets) {
    TImapWatcher& watcher = MakeWatcher();
    JudgeThreeMessages(watcher);
    const testsupport::TLearnedCounts before = testsupport::LearnedMessages();

    // The user's phone marks messages where they lie: `keywords` set (+) or taken away (-) on the message of
    // `subject` in `folder`.
    auto mark = [&](const std::string& folder, const std::string& subject, const std::string& add,
                    const std::string& remove) {
        std::unique_ptr<imap::TImapClient> phone = Phone();
        phone->Select(folder);
        const std::vector<uint32_t> uids = phone->UidSearch("HEADER Subject \"" + subject + "\"");
        ASSERT_EQ(uids.size(), 1u) << subject;
        if (!add.empty()) phone->UidAddFlags(std::to_string(uids[0]), add);
        if (!remove.empty()) phone->UidRemoveFlags(std::to_string(uids[0]), remove);
        phone->Logout();
    };
    mark("INBOX", "Weekly digest", "$Junk", "");
    mark("Junk", "Cheap pills", "$NotJunk", "$Junk");
    mark("INBOX", "Dinner", "$Label1", "");  // says nothing about junk
    watcher.CheckOnce();
    testsupport::TLearnedCounts after = testsupport::LearnedMessages();
    EXPECT_EQ(after.Junk, before.Junk + 1);
    EXPECT_EQ(after.Good, before.Good + 1);
    // Nothing moved: where a message lies is the user's program's business.
    EXPECT_TRUE(HasText(FDovecot->Stored(), "Subject: Weekly digest"));
    EXPECT_TRUE(HasText(FDovecot->Stored("Junk"), "Subject: Cheap pills"));
    // The recorded verdict on the message of `subject`, and why.
    auto verdictOn = [&](const std::string& subject) {
        std::scoped_lock lock(FModule->DatabaseLock);
        for (const proxy::TImapVerdict& v : proxy::ReadImapVerdicts(FModule->Database(), FAccountId, 100))
            if (v.Subject == subject) return std::make_pair(v.Junk, v.Reason);
        ADD_FAILURE() << "no verdict on " << subject;
        return std::make_pair(false, -1);
    };
    EXPECT_EQ(verdictOn("Weekly digest"), std::make_pair(true, static_cast<int32_t>(vrMarkedJunk)));
    // As Unblock does, the sender called good is not judged junk again.
    FDovecot->AddMessage(MakeMail(kJunkSender, "Your order", "order@junk.example"));
    watcher.CheckOnce();
    EXPECT_TRUE(HasText(FDovecot->Stored(), "Subject: Your order"));
    EXPECT_EQ(testsupport::LearnedMessages(), after) << "a word already taken teaches nothing more";

    // The user changes their mind.
    mark("INBOX", "Weekly digest", "$NotJunk", "$Junk");
    watcher.CheckOnce();
    EXPECT_EQ(testsupport::LearnedMessages().Good, after.Good + 1);
    EXPECT_EQ(verdictOn("Weekly digest"), std::make_pair(false, static_cast<int32_t>(vrUnblockRule)));
}

TEST_F(ImapWatcherTest, AnAccountWhoseServerOfferedStartTlsSendsNoPasswordWhenItIsStripped) {
    testsupport::TTestCertificates certificates{{"IP:127.0.0.1"}};
    testsupport::TScopedEnv trust("SSL_CERT_FILE", certificates.CaFile().c_str());
    UseTls(certificates);
    TImapWatcher& watcher = MakeWatcher();
    watcher.CheckOnce();  // over STARTTLS: the account remembers that its server offers it

    // Someone in the middle answers in the server's place without STARTTLS.
    testsupport::TScriptedServer stripped([](testsupport::TScriptedConnection& c) {
        c.Write("* OK [CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN] ready\r\n");
        auto line = c.ReadLine();
        EXPECT_FALSE(line) << "the watch went on with: " << *line;
    });
    watcher.Port = stripped.Port();
    try {
        watcher.CheckOnce();
        ADD_FAILURE() << "a plain connection was taken";
    } catch (const platform::TMailError& error) {
        EXPECT_NE(std::string(error.what()).find("STARTTLS"), std::string::npos) << error.what();
    }
    EXPECT_EQ(stripped.Connections(), 1);
}

TEST_F(ImapWatcherTest, ANamedJunkFolderIsMadeWhenMissing) {
    FAccount.JunkFolder = "Spam/Varnok \xc3\xbc";
    TImapWatcher& watcher = MakeWatcher();
    watcher.CheckOnce();
    FDovecot->AddMessage(MakeMail(kJunkSender, "Offer", "offer@junk.example"));
    watcher.CheckOnce();
    EXPECT_TRUE(FDovecot->Stored().empty());
    // Maildir++ keeps a folder under its modified UTF-7 name, the hierarchy joined by dots.
    EXPECT_EQ(FDovecot->Stored("Spam.Varnok &APw-").size(), 1u);
    EXPECT_TRUE(FDovecot->Stored("Junk").empty());
}

TEST_F(ImapWatcherTest, AFirstLookTellsItsProgressAndACancelLeavesTheMailAlreadyThereUnjudged) {
    // Mail already in INBOX when the accounts are added: 120 good messages.
    constexpr std::size_t kWaiting = 120;
    for (std::size_t i = 0; i < kWaiting; ++i)
        FDovecot->AddMessage(
            MakeMail("alice@good.example", "Message " + std::to_string(i), "m" + std::to_string(i) + "@mail.example"));
    FAccount.JudgeDays = 1;
    // Two accounts of the same mailbox, each with a ledger of its own: one judges to the end, one is cancelled.
    struct TCase {
        const char* Name;
        std::size_t CancelAt;  // the count done at which Progress answers false
        std::vector<std::size_t> Reported;
        std::size_t Judged;
        std::unique_ptr<TImapWatcher> Watcher;
    } cases[] = {
        {"to the end", kWaiting + 1, {0, 50, 100, 120}, kWaiting, nullptr},
        {"cancelled after the first batch", 50, {0, 50}, 50, nullptr},
    };
    auto verdicts = [&](int32_t accountId) {
        std::scoped_lock lock(FModule->DatabaseLock);
        return proxy::ReadImapVerdicts(FModule->Database(), accountId, 1000).size();
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TAccountRow row;
        row.Port = FDovecot->Port();
        c.Watcher = NewWatcher(FWorld->AddAccount(row));
        std::vector<std::size_t> reported;
        c.Watcher->Progress = [&](std::size_t done, std::size_t total) {
            EXPECT_EQ(total, kWaiting);
            reported.push_back(done);
            return done < c.CancelAt;
        };
        EXPECT_EQ(c.Watcher->CheckOnce(), c.CancelAt > kWaiting);
        EXPECT_EQ(reported, c.Reported);
        EXPECT_EQ(verdicts(c.Watcher->AccountId), c.Judged);
        c.Watcher->Progress = nullptr;
    }
    // A later look (the watch's) judges only what arrives from now on.
    FDovecot->AddMessage(MakeMail("bob@good.example", "New", "new@mail.example"));
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_TRUE(c.Watcher->CheckOnce());
        EXPECT_EQ(verdicts(c.Watcher->AccountId), c.Judged + 1);
    }
}

TEST_F(ImapWatcherTest, BlockAndUnblockMoveTheMessageOnTheServerAsVarnoksOwnMoves) {
    TImapWatcher& watcher = MakeWatcher();
    watcher.CheckOnce();
    FDovecot->AddMessage(MakeMail("frank@shop.example", "Weekly deals", "deals@shop.example"));
    watcher.CheckOnce();
    auto latest = [&] {
        std::scoped_lock lock(FModule->DatabaseLock);
        return proxy::ReadLatestImapVerdicts(FModule->Database(), FAccountId, FAccount.Folders, 100);
    };
    ASSERT_EQ(latest().size(), 1u);
    ASSERT_FALSE(latest()[0].Junk);
    const testsupport::TLearnedCounts before = testsupport::LearnedMessages();

    // Block: to Junk with $Junk; the list says junk, by the user's rule.
    const std::string text = watcher.MoveJudged(latest()[0], true, vrBlockRule);
    EXPECT_NE(text.find("Subject: Weekly deals"), std::string::npos);
    EXPECT_TRUE(FDovecot->Stored().empty());
    ASSERT_EQ(PhoneSees("Junk").size(), 1u);
    EXPECT_TRUE(PhoneSees("Junk")[0].HasFlag("$Junk"));
    EXPECT_FALSE(PhoneSees("Junk")[0].HasFlag("$NotJunk"));
    ASSERT_EQ(latest().size(), 1u);
    EXPECT_TRUE(latest()[0].Junk);
    EXPECT_EQ(latest()[0].Reason, vrBlockRule);
    // The watch takes it for Varnok's own move: nothing learned, nothing judged again.
    watcher.CheckOnce();
    EXPECT_EQ(testsupport::LearnedMessages(), before);
    EXPECT_EQ(latest().size(), 1u);

    // Unblock: back to INBOX with $NotJunk for $Junk, unseen; the list says good, by the user's rule.
    watcher.MoveJudged(latest()[0], false, vrUnblockRule);
    EXPECT_TRUE(FDovecot->Stored("Junk").empty());
    ASSERT_EQ(PhoneSees("INBOX").size(), 1u);
    EXPECT_FALSE(PhoneSees("INBOX")[0].HasFlag("$Junk"));
    EXPECT_TRUE(PhoneSees("INBOX")[0].HasFlag("$NotJunk"));
    EXPECT_FALSE(PhoneSees("INBOX")[0].HasFlag("\\Seen"));
    ASSERT_EQ(latest().size(), 1u);
    EXPECT_FALSE(latest()[0].Junk);
    EXPECT_EQ(latest()[0].Reason, vrUnblockRule);
    watcher.CheckOnce();
    EXPECT_EQ(testsupport::LearnedMessages(), before);
    EXPECT_TRUE(HasText(FDovecot->Stored(), "Subject: Weekly deals"));

    // Blocked again from where Unblock put it: the user's latest word is the one marked. Then a message the phone
    // moved away cannot be unblocked.
    watcher.MoveJudged(latest()[0], true, vrBlockRule);
    EXPECT_EQ(FDovecot->Stored("Junk").size(), 1u);
    ASSERT_EQ(PhoneSees("Junk").size(), 1u);
    EXPECT_TRUE(PhoneSees("Junk")[0].HasFlag("$Junk"));
    EXPECT_FALSE(PhoneSees("Junk")[0].HasFlag("$NotJunk"));
    {
        imap::TImapClient phone(10s);
        phone.Connect("127.0.0.1", FDovecot->Port());
        phone.Login(TDovecot::kUser, TDovecot::kPassword);
        phone.Create("Archive");
        phone.Select("Junk");
        phone.UidMove("1:*", "Archive");
        phone.Logout();
    }
    const auto listed = latest();
    EXPECT_THROW(watcher.MoveJudged(listed[0], false, vrUnblockRule), platform::TMailError);
    EXPECT_TRUE(latest()[0].Junk) << "the list is unchanged";
}

TEST_F(ImapWatcherTest, AMoveWithTheServerDownChangesNothing) {
    TImapWatcher& watcher = MakeWatcher();
    watcher.CheckOnce();
    FDovecot->AddMessage(MakeMail("gina@home.example", "Photos", "photos@home.example"));
    watcher.CheckOnce();
    std::vector<proxy::TImapVerdict> listed;
    {
        std::scoped_lock lock(FModule->DatabaseLock);
        listed = proxy::ReadLatestImapVerdicts(FModule->Database(), FAccountId, FAccount.Folders, 100);
    }
    ASSERT_EQ(listed.size(), 1u);
    FDovecot.reset();
    EXPECT_THROW(watcher.MoveJudged(listed[0], true, vrBlockRule), platform::TMailError);
    std::scoped_lock lock(FModule->DatabaseLock);
    const auto after = proxy::ReadLatestImapVerdicts(FModule->Database(), FAccountId, FAccount.Folders, 100);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].Junk);
    EXPECT_EQ(after[0].Reason, listed[0].Reason);
}

}  // namespace
