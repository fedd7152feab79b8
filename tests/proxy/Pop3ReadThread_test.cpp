// The fetch run of one account: against Dovecot with the real engine for the spam actions, against a
// scripted mailbox for the faults that Dovecot cannot produce. Each run is driven on the test's own thread
// through RunCheck; the schedules have tests of their own.

#include "proxy/Pop3ReadThread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "FetchTestSupport.h"
#include "engine/ListServiceServer.h"
#include "platform/Clock.h"
#include "platform/Network.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "platform/Text.h"
#include "proxy/Pop3ServerModule.h"
#include "proxy/ProxyState.h"
#include "shared/EngineBinding.h"
#include "testsupport/Certificates.h"
#include "testsupport/Dovecot.h"
#include "testsupport/Peers.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using fetchtest::MakeMail;
using fetchtest::PoplibRetrieveAll;
using fetchtest::TAccountRow;
using fetchtest::TBeepRecorder;
using fetchtest::TFetchWorld;
using fetchtest::TMailboxFaults;
using fetchtest::TScriptedMailbox;
using fetchtest::TStoredMessage;
using proxy::TPop3ReadThread;
using testsupport::TDovecot;

// Sender that the tests block with BlockSender. The junk mails are built from it.
constexpr const char* kJunkSender = "offers@junk.example";
// Set as each thread's SubjectPrefix, and carried by the expected texts of hsMarkSubject.
constexpr const char* kPrefix = "JUNKMAIL:";

// A world with its proxy data module, and a fetch thread for one of its accounts that the test runs by hand.
class FetchRunTest : public ::testing::Test {
protected:
    // Every test runs as user 1, the same number that LoadAccounts(1) is given below.
    void SetUp() override { proxy::CurrentUserId = 1; }

    void MakeWorld(bool withEngine = true, std::size_t diskBytes = 0) {
        // The thread is built on *FModule, so it goes before the module, and both go before the
        // world.
        FThread.reset();
        FModule.reset();
        // The old world restores the environment it changed before the new one changes it.
        FWorld.reset();
        FWorld = std::make_unique<TFetchWorld>(withEngine, diskBytes);
        // The spam box login that PoplibRetrieveAll uses below to read what a run put in the spam
        // box.
        FWorld->SetSpamBoxLogin("spambox", "spampass");
    }
    // The account's fetch thread, made after the world's accounts, as the proxy's start makes it.
    TPop3ReadThread& MakeThread(uint16_t port, uint16_t spamAction, int32_t timeoutSeconds = 10,
                                const std::string& host = "127.0.0.1") {
        // Only host, port and time-out are set here. The user name, password and description come
        // from TAccountRow as it stands, which the conversation test sees as testuser and
        // testpass.
        TAccountRow row;
        row.Host = host;
        row.Port = port;
        row.TimeoutSeconds = timeoutSeconds;
        FAccountId = FWorld->AddAccount(row);
        // The module is made after AddAccount, and the thread's fields are copied from the same
        // row. Tests change DialEntry, MaxMessageSize or Port on the thread afterwards.
        FModule = std::make_unique<proxy::TdmPop3Server>();
        FThread = std::make_unique<TPop3ReadThread>(*FModule, platform::SystemClock());
        FThread->AccountId = FAccountId;
        FThread->Description = row.Description;
        FThread->Host = row.Host;
        FThread->Port = port;
        FThread->UserName = row.UserName;
        FThread->Password = row.Password;
        FThread->TimeoutSeconds = timeoutSeconds;
        FThread->SpamAction = spamAction;
        FThread->SubjectPrefix = kPrefix;
        return *FThread;
    }

    std::unique_ptr<TFetchWorld> FWorld;
    std::unique_ptr<proxy::TdmPop3Server> FModule;
    std::unique_ptr<TPop3ReadThread> FThread;
    int32_t FAccountId = 0;
    TBeepRecorder FBeeps;
};

// Turns "Subject: Cheap pills\r\n" into "Subject: JUNKMAIL:Cheap pills\r\n", changing only the
// first such line. The line must be present, or find returns npos and replace throws
// std::out_of_range.
std::string Marked(const std::string& mail, const std::string& subject) {
    std::string marked = mail;
    std::string line = "Subject: " + subject + "\r\n";
    marked.replace(marked.find(line), line.size(), "Subject: " + std::string(kPrefix) + subject + "\r\n");
    return marked;
}

// Each spam action runs against the same three mails: good1, junk from the blocked sender, then
// good2.
TEST_F(FetchRunTest, DovecotWithEachSpamAction) {
    if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    const std::string good1 = MakeMail("Alice <alice@good.example>", "Lunch", "good1@good.example");
    const std::string junk = MakeMail(std::string("Offers <") + kJunkSender + ">", "Cheap pills", "junk@junk.example");
    const std::string good2 = MakeMail("bob@good.example", "=?UTF-8?B?R3LDvMOfZQ==?=", "good2@good.example");
    // What each action stores, in order (a row per entry), and what the two local logins then serve.
    struct TExpected {
        std::string Data;
        bool IsSpam;
    };
    struct TCase {
        const char* Label;
        uint16_t Action;
        std::vector<TExpected> Rows;
        std::vector<std::string> Inbox, SpamBox;
    } cases[] = {
        {"hsDoNothing", proxy::hsDoNothing, {{good1, false}, {junk, false}, {good2, false}}, {good1, junk, good2}, {}},
        {"hsMarkSubject",
         proxy::hsMarkSubject,
         {{good1, false}, {Marked(junk, "Cheap pills"), false}, {good2, false}},
         {good1, Marked(junk, "Cheap pills"), good2},
         {}},
        {"hsLocalDelete", proxy::hsLocalDelete, {{good1, false}, {junk, true}, {good2, false}}, {good1, good2}, {junk}},
        {"hsRemoteDelete", proxy::hsRemoteDelete, {{good1, false}, {good2, false}}, {good1, good2}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        // A new world per case, so the rows and blocked senders of one action do not reach the
        // next.
        MakeWorld();
        FWorld->BlockSender(kJunkSender);
        TDovecot dovecot;
        for (const std::string& mail : {good1, junk, good2}) dovecot.AddMessage(mail);

        // RunCheck runs one whole fetch on the test's thread and returns when it is done.
        MakeThread(dovecot.Port(), c.Action).RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        // Even hsDoNothing and hsMarkSubject delete upstream what they stored.
        EXPECT_TRUE(dovecot.Messages().empty()) << "every message handled is deleted upstream";

        std::vector<TStoredMessage> rows = FWorld->StoredMessages();
        ASSERT_EQ(rows.size(), c.Rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].Data, c.Rows[i].Data);
            EXPECT_EQ(rows[i].IsSpam, c.Rows[i].IsSpam);
            // The Size column is the length of the stored text, mark included.
            EXPECT_EQ(rows[i].Size, static_cast<int64_t>(rows[i].Data.size()));
            EXPECT_EQ(rows[i].AccountID, FAccountId);
        }
        // The columns keep the header as received, also where the stored text carries the mark.
        const TStoredMessage& first = rows.front();
        // The Sender column keeps the address without the display name.
        EXPECT_EQ(first.Sender, "alice@good.example");
        EXPECT_EQ(first.Subject, "Lunch");
        // The Date column holds the header's date in FormatStoredDateTime's form.
        EXPECT_EQ(first.Date, platform::FormatStoredDateTime(platform::TClockTime(std::chrono::seconds(1715679000))));
        // good2's encoded Subject header is stored decoded in the column.
        EXPECT_EQ(rows.back().Subject, "Grüße");
        // Under hsRemoteDelete, rows[1] is good2, because the junk was dropped.
        if (c.Action != proxy::hsRemoteDelete) {
            EXPECT_EQ(rows[1].Subject, "Cheap pills");
            EXPECT_EQ(rows[1].Sender, kJunkSender);
        }

        uint16_t port = [&] {
            // The module's own POP3 server serves what was stored: the local login gets the inbox,
            // and the spambox login gets the rows marked IsSpam.
            FModule->TessaryPop3Server.Start({0, false});
            return FModule->TessaryPop3Server.Port();
        }();
        EXPECT_EQ(PoplibRetrieveAll(port, "local", "localpass"), c.Inbox);
        EXPECT_EQ(PoplibRetrieveAll(port, "spambox", "spampass"), c.SpamBox);
    }
}

TEST_F(FetchRunTest, MarkSubjectWithAndWithoutASubjectHeader) {
    if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    MakeWorld();
    FWorld->BlockSender(kJunkSender);
    TDovecot dovecot;
    const std::string withSubject = MakeMail(kJunkSender, "Win big", "a@junk.example");
    // MakeMail with nullopt leaves out the Subject header.
    const std::string withoutSubject = MakeMail(kJunkSender, std::nullopt, "b@junk.example");
    dovecot.AddMessage(withSubject);
    dovecot.AddMessage(withoutSubject);

    MakeThread(dovecot.Port(), proxy::hsMarkSubject).RunCheck();
    std::vector<TStoredMessage> rows = FWorld->StoredMessages();
    ASSERT_EQ(rows.size(), 2u);
    // With a Subject header, the prefix goes straight before the text, with no space.
    EXPECT_NE(rows[0].Data.find("\r\nSubject: JUNKMAIL:Win big\r\n"), std::string::npos) << rows[0].Data;
    EXPECT_EQ(rows[0].Subject, "Win big");
    // The new Subject line is the header's last line, just before the blank line that ends it.
    std::string header = withoutSubject.substr(0, withoutSubject.find("\r\n\r\n") + 2);
    std::string marked = header + "Subject: JUNKMAIL: No Subject!\r\n\r\n";
    // Without one, a whole line is added, made of the prefix, a space and the fixed text shown.
    EXPECT_EQ(rows[1].Data.substr(0, marked.size()), marked);
    // The Subject column stays empty, because it comes from the header as received.
    EXPECT_EQ(rows[1].Subject, "");
    // Marking the subject does not file the message as spam.
    EXPECT_FALSE(rows[0].IsSpam || rows[1].IsSpam);
    EXPECT_TRUE(dovecot.Messages().empty());
}

TEST_F(FetchRunTest, WithoutTheEngineEveryMessageIsGoodMail) {
    if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    MakeWorld(/*withEngine=*/false);
    // BindEngine fails in a world made without the engine. The run still stores all three mails as
    // good and raises no failure line, even under hsRemoteDelete.
    EXPECT_FALSE(FWorld->BindEngine());
    TDovecot dovecot;
    for (int i = 0; i < 3; ++i) dovecot.AddMessage(MakeMail(kJunkSender, "Cheap", "m" + std::to_string(i) + "@x"));

    MakeThread(dovecot.Port(), proxy::hsRemoteDelete).RunCheck();
    std::vector<TStoredMessage> rows = FWorld->StoredMessages();
    ASSERT_EQ(rows.size(), 3u);
    for (const TStoredMessage& row : rows) EXPECT_FALSE(row.IsSpam);
    EXPECT_TRUE(dovecot.Messages().empty());
    EXPECT_TRUE(FBeeps.Take().empty());
}

TEST_F(FetchRunTest, ACheckAskedForWhileARunReadsMakesAnotherRun) {
    MakeWorld();
    fetchtest::THeldMailbox upstream;
    TPop3ReadThread& thread = MakeThread(upstream.Port(), proxy::hsLocalDelete);
    // Resume starts the thread and Check asks it for a run. WaitUntilHeld returns true once the
    // mailbox holds that run.
    thread.Resume();
    thread.Check();
    ASSERT_TRUE(upstream.WaitUntilHeld());
    // The user's Check (or Check All) while the run reads: the mail that came meanwhile is fetched by another.
    thread.Check();
    upstream.Release();
    // A second connection shows that the Check made during the run was not lost.
    EXPECT_TRUE(fetchtest::WaitUntil([&] { return upstream.Mailbox().Connections() == 2; }))
        << upstream.Mailbox().Connections() << " runs";
    // Terminate, then WaitFor, end the thread before the fixture destroys it.
    thread.Terminate();
    thread.WaitFor();
}

TEST_F(FetchRunTest, FaultsEndTheRunWithoutLosingMail) {
    std::vector<std::string> mails;
    for (int i = 1; i <= 5; ++i)
        mails.push_back(MakeMail("a@good.example", "m" + std::to_string(i), std::to_string(i)));
    struct TCase {
        const char* Label;
        bool RefuseLogin;
        int BreakAtTop, RefuseRetr, SilentInRetr;
        int32_t TimeoutSeconds;
        std::size_t Rows;  // stored by the run
        std::size_t KeptUpstream;
        bool Beep;  // the run failed
    } cases[] = {
        {"login refused", true, 0, 0, 0, 10, 0, 5, true},
        {"connection broken after the second message", false, 3, 0, 0, 10, 2, 5, true},
        {"RETR refused", false, 0, 2, 0, 10, 4, 1, false},
        {"silent in the middle of RETR", false, 0, 0, 3, 1, 2, 5, true},
    };
    // Login refused: nothing stored, all five kept. BreakAtTop 3: the connection breaks at the
    // third TOP, after two were stored. RefuseRetr 2: the others are stored and deleted, only
    // message 2 stays, and the run counts as good. SilentInRetr 3 with a time-out of 1 s: two are
    // stored before the server goes quiet.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        MakeWorld();
        TScriptedMailbox upstream(mails);
        TMailboxFaults faults;
        faults.RefuseLogin = c.RefuseLogin;
        faults.BreakAtTop = c.BreakAtTop;
        faults.RefuseRetr = c.RefuseRetr;
        faults.SilentInRetr = c.SilentInRetr;
        // The faults are set before MakeThread, so the whole run meets them.
        upstream.SetFaults(faults);
        TPop3ReadThread& thread = MakeThread(upstream.Port(), proxy::hsLocalDelete, c.TimeoutSeconds);
        auto started = std::chrono::steady_clock::now();
        thread.RunCheck();
        // A server that stops answering holds the run for its time-out, not for ever.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        // Busy is cleared however the run ended.
        EXPECT_FALSE(thread.Busy);

        std::vector<TStoredMessage> rows = FWorld->StoredMessages();
        ASSERT_EQ(rows.size(), c.Rows);
        EXPECT_EQ(upstream.Messages().size(), c.KeptUpstream);
        std::vector<std::string> commands = upstream.Commands();
        // A failed run ends without QUIT: the server keeps every message, stored ones included.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), c.Beep ? 0 : 1);
        std::vector<std::string> beeps = FBeeps.Take();
        ASSERT_EQ(beeps.size(), c.Beep ? 1u : 0u);
        if (c.Beep) {
            // A failure line starts with the quoted description ("account" for the default row)
            // and never carries the password.
            EXPECT_EQ(beeps[0].rfind("\"account\": ", 0), 0u) << beeps[0];
            EXPECT_EQ(beeps[0].find("testpass"), std::string::npos);
        }
        if (c.RefuseRetr != 0) {
            // The refused message is neither stored nor deleted; the others are.
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE 2"), 0);
            EXPECT_EQ(upstream.Messages()[0], mails[1]);
            for (const TStoredMessage& row : rows) EXPECT_NE(row.Data, mails[1]);
        }
        if (c.BreakAtTop != 0) {
            // The next run deletes the two stored by the broken run without storing them again.
            upstream.SetFaults({});
            // With the faults cleared, the second run stores the remaining three in upstream order
            // and deletes all five.
            thread.RunCheck();
            rows = FWorld->StoredMessages();
            ASSERT_EQ(rows.size(), 5u);
            for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rows[i].Data, mails[i]);
            EXPECT_TRUE(upstream.Messages().empty());
        }
    }
}

TEST_F(FetchRunTest, TheConversationOfARunJudgesByTheHeaderAndNeverDownloadsDroppedJunk) {
    MakeWorld();
    FWorld->BlockSender(kJunkSender);
    TScriptedMailbox upstream(
        {MakeMail("a@good.example", "Hello", "1@good.example"), MakeMail(kJunkSender, "Cheap", "2@junk.example")});
    MakeThread(upstream.Port(), proxy::hsRemoteDelete).RunCheck();
    // After login and the listings, each message is judged by TOP n 0. Good mail is then fetched
    // with RETR and marked with DELE, while mail from the blocked sender under hsRemoteDelete gets
    // DELE without RETR. The DELEs take effect only at the QUIT.
    EXPECT_EQ(upstream.Commands(),
              (std::vector<std::string>{"CAPA", "USER testuser", "PASS testpass", "STAT", "LIST", "UIDL", "TOP 1 0",
                                        "RETR 1", "DELE 1", "TOP 2 0", "DELE 2", "QUIT"}));
    EXPECT_EQ(FWorld->StoredMessages().size(), 1u);
    EXPECT_TRUE(upstream.Messages().empty());
}

TEST_F(FetchRunTest, DialsTheAccountsConnectionOnlyWhenOffLine) {
    // NetworkManager cannot run here: an nmcli of the test's own notes how it is called.
    testsupport::TTempDir bin;
    // The fake nmcli appends its arguments to the calls file, one line per call.
    testsupport::WriteFile(bin.File("nmcli"), "#!/bin/sh\necho \"$*\" >> " + bin.File("calls") + "\n");
    chmod(bin.File("nmcli").c_str(), 0755);
    // Put first on PATH so the thread finds it before any installed nmcli, for the scope of the
    // test.
    testsupport::TScopedEnv path("PATH", (bin.Path() + ":" + std::getenv("PATH")).c_str());
    // An offline run with a DialEntry brings the connection up with a 60 s wait and takes it down
    // again afterwards.
    const std::string up = "--wait 60 connection up id Work VPN\n";
    const std::string down = "--wait 60 connection down id Work VPN\n";
    struct TCase {
        const char* Label;
        const char* ConnectionState;
        std::string DialEntry;
        std::string Calls;
    } cases[] = {
        {"off line with a connection to dial", "offline", "Work VPN", up + down},
        {"on line", "online", "Work VPN", ""},
        {"off line without a connection to dial", "offline", "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        MakeWorld();
        ASSERT_TRUE(FWorld->BindEngine());
        // The connection state is read from this environment variable, set for the scope of the
        // case.
        testsupport::TScopedEnv state(platform::kConnectionStateVariable, c.ConnectionState);
        // Each case reads only the calls it made itself.
        std::remove(bin.File("calls").c_str());
        TScriptedMailbox upstream;
        TPop3ReadThread& thread = MakeThread(upstream.Port(), proxy::hsLocalDelete);
        thread.DialEntry = c.DialEntry;
        thread.RunCheck();
        EXPECT_EQ(upstream.Connections(), 1) << "the run goes on without waiting for the line";
        EXPECT_EQ(testsupport::ReadFile(bin.File("calls")), c.Calls);
    }
}

// Fetches one mail over STLS on Dovecot's plain port, then over POP3S on 995, and checks each
// login in Dovecot's log.
TEST_F(FetchRunTest, FetchesOverStlsAndOverPop3sOnPort995) {
    if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    // Each test that may listen on port 995 has a loopback address of its own: the tests run side by side.
    const std::string host = "127.0.0.41";
    // The certificate names the loopback address as an IP, and SSL_CERT_FILE points certificate
    // checks at the test CA.
    testsupport::TTestCertificates certificates({"IP:" + host});
    testsupport::TScopedEnv trust("SSL_CERT_FILE", certificates.CaFile().c_str());
    struct TCase {
        const char* Label;
        bool Pop3s;
    } cases[] = {{"STLS on a plain port", false}, {"POP3S on port 995", true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        std::unique_ptr<testsupport::TFixedPortLock> portLock;
        if (c.Pop3s) {
            // The lock is taken before the bind check, so tests that need port 995 take turns.
            // GTEST_SKIP ends the whole test there, after the STLS case has already run.
            portLock = std::make_unique<testsupport::TFixedPortLock>();
            if (!testsupport::CanBindTcp(host, proxy::kPop3sPort))
                GTEST_SKIP() << "port 995 of " << host << " cannot be bound (it needs root): POP3S was not tried";
        }
        MakeWorld();
        TDovecot::TOptions options;
        options.Address = host;
        options.CertFile = certificates.CertFile();
        options.KeyFile = certificates.KeyFile();
        // TlsPort 0 leaves only the plain port, where the thread must upgrade with STLS. For POP3S
        // it connects to 995 and speaks TLS from the start.
        options.TlsPort = c.Pop3s ? proxy::kPop3sPort : 0;
        TDovecot dovecot(options);
        const std::string mail = MakeMail("a@good.example", "Over TLS", "tls@good.example");
        dovecot.AddMessage(mail);

        MakeThread(c.Pop3s ? proxy::kPop3sPort : dovecot.Port(), proxy::hsLocalDelete, 10, host).RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        std::vector<TStoredMessage> rows = FWorld->StoredMessages();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].Data, mail);
        EXPECT_TRUE(dovecot.Messages().empty());
        // Dovecot notes a login over a secured connection with "TLS".
        std::string log = dovecot.Log();
        std::size_t login = log.find("Login: user=<testuser>");
        ASSERT_NE(login, std::string::npos) << log;
        // The login line runs from its start to the next newline.
        std::string loginLine = log.substr(login, log.find('\n', login) - login);
        EXPECT_NE(loginLine.find(", TLS"), std::string::npos) << loginLine;
    }
}

// The Message-IDs of the stored messages, each as often as it is stored.
std::multiset<std::string> StoredIds(const TFetchWorld& world) {
    std::multiset<std::string> ids;
    for (const TStoredMessage& message : world.StoredMessages()) {
        std::size_t start = message.Data.find("Message-ID: <") + 13;
        ids.insert(message.Data.substr(start, message.Data.find('>', start) - start));
    }
    return ids;
}

std::vector<std::string> FiveMails() {
    std::vector<std::string> mails;
    for (int i = 1; i <= 5; ++i)
        mails.push_back(MakeMail("a@good.example", "m" + std::to_string(i), std::to_string(i)));
    return mails;
}

TEST_F(FetchRunTest, WhatABrokenRunStoredIsNeverStoredAgain) {
    const std::vector<std::string> mails = FiveMails();
    struct TCase {
        const char* Label;
        bool WithoutUidl, Pipelining;
    } cases[] = {
        {"known by UIDL", false, false},
        {"known by header and size, the server having no UIDL", true, false},
        {"known by UIDL, commands pipelined", false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        MakeWorld();
        TScriptedMailbox upstream(mails);
        TMailboxFaults faults;
        faults.WithoutUidl = c.WithoutUidl;
        faults.Pipelining = c.Pipelining;
        // The first run breaks at the third TOP, after storing two and before any QUIT, so all
        // five stay upstream.
        faults.BreakAtTop = 3;
        upstream.SetFaults(faults);
        TPop3ReadThread& thread = MakeThread(upstream.Port(), proxy::hsLocalDelete);
        thread.RunCheck();
        ASSERT_EQ(FBeeps.Take().size(), 1u);
        EXPECT_EQ(FWorld->StoredMessages().size(), 2u);
        EXPECT_EQ(upstream.Messages().size(), 5u);

        faults.BreakAtTop = 0;
        upstream.SetFaults(faults);
        // Commands are counted from here on, so only those of the second run are checked.
        const std::size_t before = upstream.Commands().size();
        thread.RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        std::vector<TStoredMessage> rows = FWorld->StoredMessages();
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].Data, mails[i]);
        EXPECT_TRUE(upstream.Messages().empty());
        std::vector<std::string> commands = upstream.Commands();
        commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(before));
        // Message 1 was stored by the broken run. It is known by UIDL, or by header and size where
        // there is no UIDL, so it is deleted but not read again.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 1"), 0) << "stored already";
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE 1"), 1);

        // The QUIT deleted them: their keys go with them, and the ledger is as small as the mailbox.
        EXPECT_EQ(FWorld->LedgerEntries(FAccountId), 0);
        // A third run on the empty mailbox stores nothing more.
        thread.RunCheck();
        EXPECT_EQ(FWorld->StoredMessages().size(), 5u);
    }
}

// The run reads the next message while the one before is still being judged and stored: a server without
// UIDL that holds one message twice (same header, same size: one key) must still give it once, and the
// run must not trip over its own ledger.
TEST_F(FetchRunTest, AMessageThatAServerWithoutUidlHoldsTwiceIsStoredOnce) {
    const std::string twice = MakeMail("a@good.example", "twice", "twice@good.example");
    const std::string other = MakeMail("a@good.example", "other", "other@good.example");
    for (uint16_t action : {proxy::hsLocalDelete, proxy::hsRemoteDelete}) {
        SCOPED_TRACE(action);
        MakeWorld();
        // Messages 1, 2 and 4 share header and size, and without UIDL that makes one key.
        TScriptedMailbox upstream({twice, twice, other, twice});
        TMailboxFaults faults;
        faults.WithoutUidl = true;
        upstream.SetFaults(faults);
        MakeThread(upstream.Port(), action).RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        EXPECT_EQ(StoredIds(*FWorld), (std::multiset<std::string>{"twice@good.example", "other@good.example"}));
        EXPECT_TRUE(upstream.Messages().empty());
        std::vector<std::string> commands = upstream.Commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 2"), 0) << "known by its key";
        // Each action ends with one QUIT, so all four messages, copies included, are gone
        // upstream.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 1);
    }
}

// A message goes upstream only once it is stored, in this run or an earlier one, however the server gives
// out its unique ids. Each case ends with a run against `next`, which must store every message it holds.
TEST_F(FetchRunTest, NoMessageIsDeletedUpstreamBeforeItIsStored) {
    // Subject and Message-ID are both made from the same word.
    auto mail = [](const std::string& id) { return MakeMail("a@good.example", id, id + "@good.example"); };
    struct TCase {
        const char* Label;
        // What happens before the run against `next`: the mailbox of the account, then what changes.
        std::function<void(TScriptedMailbox& next)> Before;
        std::vector<std::string> Next, NextUids;
        std::multiset<std::string> Stored;  // by the end, by Message-ID
    } cases[] = {
        {"a listing that gives two messages one unique id",
         [](TScriptedMailbox&) {},
         {mail("first"), mail("second"), mail("third")},
         {"same", "same", "other"},
         {"first@good.example", "second@good.example", "third@good.example"}},
        {"a server that gives a deleted message's id to a new one",
         [&](TScriptedMailbox& next) {
             // A full run stores "earlier" and QUITs, which empties the mailbox and the ledger.
             // Then a new message takes the freed id uid-1.
             FThread->RunCheck();
             EXPECT_TRUE(next.Messages().empty());
             next.Add(mail("later"), "uid-1");
         },
         {mail("earlier")},
         {"uid-1"},
         {"earlier@good.example", "later@good.example"}},
        {"the account moved to another server that counts its ids alike",
         [&](TScriptedMailbox& next) {
             // The account is saved with a server's port, and its thread made anew from it.
             auto save = [&](uint16_t port) {
                 // Updates both the stored row's Pop3Port and the thread's Port.
                 platform::TDatabase db(FWorld->MailDirectory(), platform::kMailDatabaseFileName);
                 SQLite::Statement update = db.Prepare("update accounts set Pop3Port=:Port where ID=:ID");
                 update.bind(":Port", port);
                 update.bind(":ID", FAccountId);
                 update.exec();
                 FThread->Port = port;
             };
             // The old server's run breaks after storing its first message, so the ledger keeps its key.
             TScriptedMailbox old({mail("old-1"), mail("old-2")});
             TMailboxFaults faults;
             faults.BreakAtTop = 2;
             old.SetFaults(faults);
             save(old.Port());
             FThread->RunCheck();
             EXPECT_EQ(FBeeps.Take().size(), 1u);
             // One ledger entry, the key of old-1, is left when the move happens. new-1 then comes
             // from the new server under the same uid-1 and must still be stored.
             EXPECT_EQ(FWorld->LedgerEntries(FAccountId), 1);
             save(next.Port());
         },
         {mail("new-1")},
         {"uid-1"},
         {"old-1@good.example", "new-1@good.example"}},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        MakeWorld();
        // next is made before the thread so that MakeThread can use its port. Before runs
        // afterwards, as it uses FThread.
        TScriptedMailbox next(c.Next, c.NextUids);
        MakeThread(next.Port(), proxy::hsLocalDelete);
        // In the first case nothing happens here, so the one run must store both messages that
        // share "same".
        c.Before(next);
        FThread->RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        EXPECT_EQ(StoredIds(*FWorld), c.Stored);
        EXPECT_TRUE(next.Messages().empty());
        // A QUIT that succeeded leaves no key behind that a later message could meet.
        EXPECT_EQ(FWorld->LedgerEntries(FAccountId), 0);
    }
}

// The global list service is asked once per message under every spam action: the answer on the header, by
// which junk is dropped unread, goes with the message to its judging.
TEST_F(FetchRunTest, TheListServiceIsAskedOncePerMessageUnderEverySpamAction) {
    const std::vector<std::string> mails = {MakeMail("a@good.example", "Hello", "1@good.example"),
                                            MakeMail(kJunkSender, "Cheap", "2@junk.example"),
                                            MakeMail("b@good.example", "Lunch", "3@good.example")};
    // The service blocks kJunkSender, compared without regard to case, and passes every other
    // sender.
    enginetest::TListServiceServer service([](const enginetest::TRecordedRequest& request) {
        return enginetest::TAnswer{200, platform::EqualsNoCase(request.Field("Sender"), kJunkSender)
                                            ? "<HTML>BLOCK</HTML>"
                                            : "<HTML>OK</HTML>"};
    });
    struct TCase {
        uint16_t Action;
        std::size_t Rows, Junk;
    } cases[] = {{proxy::hsDoNothing, 3, 0},
                 {proxy::hsMarkSubject, 3, 0},
                 {proxy::hsLocalDelete, 3, 1},
                 {proxy::hsRemoteDelete, 2, 0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Action);
        MakeWorld();
        // Written after MakeWorld, once for each case.
        platform::TSettingsSection::ForWriting(platform::kSectionMain)
            .WriteText("ListServiceBaseUrl", service.BaseUrl());
        testsupport::TScopedEnv online(platform::kConnectionStateVariable, "online");
        ASSERT_TRUE(FWorld->BindEngine());
        TScriptedMailbox upstream(mails);
        // The service lives across all cases, so only the requests made by this run are counted.
        const std::size_t before = service.Requests().size();
        MakeThread(upstream.Port(), c.Action).RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        // Exactly one request per message, also for the junk that hsRemoteDelete drops without
        // reading it.
        EXPECT_EQ(service.Requests().size() - before, mails.size());
        std::vector<TStoredMessage> rows = FWorld->StoredMessages();
        // hsLocalDelete keeps the junk as one spam row, and hsRemoteDelete stores only the two
        // good messages.
        EXPECT_EQ(rows.size(), c.Rows);
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const TStoredMessage& row) { return row.IsSpam; }),
                  static_cast<std::ptrdiff_t>(c.Junk));
        EXPECT_TRUE(upstream.Messages().empty());
    }
}

TEST_F(FetchRunTest, AMessageOverTheSizeLimitStaysUpstreamAndTheOthersArrive) {
    if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    MakeWorld();
    TDovecot dovecot;
    const std::string first = MakeMail("a@good.example", "first", "first@good.example");
    // One line of 17 MiB.
    std::string big = MakeMail("a@good.example", "big", "big@good.example");
    // One line of 17 MiB makes the message larger than the 8 MiB limit set below but not larger
    // than the default limit.
    big += std::string(17 * 1024 * 1024, 'x') + "\r\n";
    const std::string third = MakeMail("a@good.example", "third", "third@good.example");
    for (const std::string& mail : {first, big, third}) dovecot.AddMessage(mail);

    TPop3ReadThread& thread = MakeThread(dovecot.Port(), proxy::hsLocalDelete);
    thread.MaxMessageSize = 8 * 1024 * 1024;
    // Both runs end with one failure line, yet first and third are stored and deleted upstream.
    // The oversized message is message 2 in run 1 and message 1 in run 2, which shows that run 1's
    // QUIT went through.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        thread.RunCheck();
        std::vector<std::string> beeps = FBeeps.Take();
        ASSERT_EQ(beeps.size(), 1u) << "the failure line, once per run";
        // The second message of the mailbox, the first once the others are gone.
        const std::string named =
            "message " + std::to_string(run == 1 ? 2 : 1) + " (" + std::to_string(big.size()) + " octets)";
        EXPECT_NE(beeps[0].find(named), std::string::npos) << beeps[0];
        EXPECT_EQ(beeps[0].rfind("\"account\": ", 0), 0u) << beeps[0];
        EXPECT_NE(beeps[0].find("MaxMessageSize"), std::string::npos) << beeps[0];
        EXPECT_EQ(StoredIds(*FWorld), (std::multiset<std::string>{"first@good.example", "third@good.example"}));
        // Only the big message stays upstream after each run.
        EXPECT_EQ(dovecot.Messages(), std::vector<std::string>{big});
    }

    // Within the default limit the long line is stored whole.
    thread.MaxMessageSize = proxy::kDefaultMaxMessageSize;
    thread.RunCheck();
    EXPECT_TRUE(FBeeps.Take().empty());
    std::vector<TStoredMessage> rows = FWorld->StoredMessages();
    ASSERT_EQ(rows.size(), 3u);
    // It is stored last, after the rows of the earlier runs.
    EXPECT_EQ(rows[2].Data, big);
    EXPECT_TRUE(dovecot.Messages().empty());
}

TEST_F(FetchRunTest, AServerThatSendsMoreThanItAnnouncedIsCutAtTheLimit) {
    const std::vector<std::string> mails{MakeMail("a@good.example", "one", "1@good.example"),
                                         MakeMail("a@good.example", "two", "2@good.example", 64 * 1024),
                                         MakeMail("a@good.example", "three", "3@good.example")};
    struct TCase {
        const char* Label;
        int UnderstatedSize, EndlessRetr;
    } cases[] = {
        {"a size that LIST understates", 2, 0},
        {"an answer of empty lines without end", 2, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        MakeWorld();
        TScriptedMailbox upstream(mails);
        TMailboxFaults faults;
        // UnderstatedSize 2 makes LIST report message 2 too small for the size check to stop it.
        // EndlessRetr 2 also makes its RETR answer go on without end.
        faults.UnderstatedSize = c.UnderstatedSize;
        faults.EndlessRetr = c.EndlessRetr;
        upstream.SetFaults(faults);
        TPop3ReadThread& thread = MakeThread(upstream.Port(), proxy::hsLocalDelete);
        // 32 KiB, below the 64 KiB size that message 2 really has.
        thread.MaxMessageSize = 32 * 1024;

        // Reading stops at the limit, which ends the run in the middle of the answer.
        thread.RunCheck();
        std::vector<std::string> beeps = FBeeps.Take();
        ASSERT_EQ(beeps.size(), 1u);
        EXPECT_NE(beeps[0].find("message 2"), std::string::npos) << beeps[0];
        EXPECT_NE(beeps[0].find("MaxMessageSize"), std::string::npos) << beeps[0];
        // The run broke before QUIT, so nothing was deleted upstream.
        EXPECT_EQ(upstream.Messages().size(), 3u);

        // The next run leaves it alone and fetches the rest.
        thread.RunCheck();
        beeps = FBeeps.Take();
        ASSERT_EQ(beeps.size(), 1u);
        // The line still names LIST's understated size, yet calls the message larger. The first
        // run's verdict is carried into this run, which skips message 2 and fetches the other two.
        EXPECT_NE(beeps[0].find("message 2 (100 octets) is larger"), std::string::npos) << beeps[0];
        EXPECT_EQ(StoredIds(*FWorld), (std::multiset<std::string>{"1@good.example", "3@good.example"}));
        EXPECT_EQ(upstream.Messages(), std::vector<std::string>{mails[1]});
    }
}

TEST_F(FetchRunTest, AFullDiskEndsTheRunAndTheNextRunFetchesEverything) {
    // A world on a disk of 4 MiB. Disk() is null where that disk cannot be mounted.
    MakeWorld(true, 4 * 1024 * 1024);
    if (FWorld->Disk() == nullptr) GTEST_SKIP() << "a disk of the test's own needs root to mount";
    std::vector<std::string> mails;
    for (int i = 1; i <= 20; ++i)
        mails.push_back(MakeMail("a@good.example", "m", std::to_string(i) + "@good.example", 100 * 1024));
    TScriptedMailbox upstream(mails);
    TMailboxFaults faults;
    // The disk fills up while the run is under way.
    faults.BeforeAnswer = [&](const std::string& command) {
        if (command == "TOP 5 0") FWorld->Disk()->Fill();
    };
    upstream.SetFaults(faults);
    TPop3ReadThread& thread = MakeThread(upstream.Port(), proxy::hsLocalDelete);
    thread.RunCheck();
    std::vector<std::string> beeps = FBeeps.Take();
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_NE(beeps[0].find("cannot store the mail"), std::string::npos) << beeps[0];
    EXPECT_NE(beeps[0].find("full"), std::string::npos) << beeps[0];
    std::vector<std::string> commands = upstream.Commands();
    // There is no QUIT after the failure, so all twenty stay upstream, including those stored
    // before the disk filled.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 0);
    EXPECT_EQ(upstream.Messages().size(), mails.size()) << "nothing deleted upstream";

    FWorld->Disk()->Free();
    upstream.SetFaults({});
    // With space again, the next run stores each message once, and the messages of the failed run
    // are not stored a second time.
    thread.RunCheck();
    EXPECT_TRUE(FBeeps.Take().empty());
    std::multiset<std::string> stored = StoredIds(*FWorld);
    ASSERT_EQ(stored.size(), mails.size());
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(stored.count(std::to_string(i) + "@good.example"), 1u) << i;
    EXPECT_TRUE(upstream.Messages().empty());
}

TEST_F(FetchRunTest, AServerThatOfferedStlsGetsNoPasswordWithoutIt) {
    if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    const std::string host = "127.0.0.42";
    testsupport::TTestCertificates certificates({"IP:" + host});
    testsupport::TScopedEnv trust("SSL_CERT_FILE", certificates.CaFile().c_str());
    MakeWorld();
    TDovecot::TOptions options;
    options.Address = host;
    // FreePort gives one port that the TLS server and later the plain one both listen on, so the
    // thread sees the same server twice.
    options.Port = testsupport::FreePort(host);
    options.CertFile = certificates.CertFile();
    options.KeyFile = certificates.KeyFile();
    // The thread outlives the block in which the TLS server runs and then stops.
    TPop3ReadThread* thread = nullptr;
    {
        TDovecot secure(options);
        secure.AddMessage(MakeMail("a@good.example", "first", "first@good.example"));
        thread = &MakeThread(options.Port, proxy::hsLocalDelete, 10, host);
        // The first run meets a server that offers STLS.
        thread->RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        EXPECT_EQ(FWorld->StoredMessages().size(), 1u);
    }
    // The same server again, without TLS, as someone in the middle would show it.
    options.CertFile.clear();
    options.KeyFile.clear();
    TDovecot plain(options);
    plain.AddMessage(MakeMail("a@good.example", "second", "second@good.example"));
    // Same address and port, no longer offering STLS: the run stops before the login, keeps the
    // message upstream and raises one failure line.
    thread->RunCheck();
    std::vector<std::string> beeps = FBeeps.Take();
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_NE(beeps[0].find("no longer offers STLS"), std::string::npos) << beeps[0];
    EXPECT_EQ(plain.Log().find("testuser"), std::string::npos) << "the login went out:\n" << plain.Log();
    EXPECT_EQ(plain.Messages().size(), 1u);

    // Saving the account's server settings accepts the server as it is now.
    platform::TDatabase db(FWorld->MailDirectory(), platform::kMailDatabaseFileName);
    // Writing the server name back unchanged counts as saving the account, and the next run then
    // accepts the plain server.
    SQLite::Statement save = db.Prepare("update accounts set Pop3ServerName=Pop3ServerName where ID=:ID");
    save.bind(":ID", FAccountId);
    save.exec();
    thread->RunCheck();
    EXPECT_TRUE(FBeeps.Take().empty());
    EXPECT_TRUE(plain.Messages().empty());
    EXPECT_EQ(FWorld->StoredMessages().size(), 2u);
}

TEST_F(FetchRunTest, APasswordThatNoLongerDecryptsIsNeverSent) {
    MakeWorld();
    TScriptedMailbox upstream({MakeMail("a@good.example", "kept", "kept@good.example")});
    TAccountRow row;
    row.Port = upstream.Port();
    // The stored password is changed before the module loads its accounts, so this test makes its
    // own row and module rather than using MakeThread.
    const int32_t id = FWorld->AddAccount(row);
    {
        // Encrypted under a key this user no longer has (a new machine, a lost config folder).
        platform::TDatabase db(FWorld->MailDirectory(), platform::kMailDatabaseFileName);
        SQLite::Statement lose = db.Prepare("update accounts set Pop3Password=:Stored where ID=:ID");
        // The stored value keeps the protected prefix but cannot be decrypted with this user's
        // key.
        lose.bind(":Stored", std::string(platform::kProtectedPrefix) +
                                 "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDE=");
        lose.bind(":ID", id);
        lose.exec();
    }
    FModule = std::make_unique<proxy::TdmPop3Server>();
    // LoadAccounts flags the account and leaves its password empty rather than failing.
    FModule->LoadAccounts(1);
    {
        // The items of AccountList are read under its lock.
        std::scoped_lock lock(FModule->AccountList.Lock);
        ASSERT_EQ(FModule->AccountList.Items.size(), 1u);
        EXPECT_TRUE(FModule->AccountList.Items[0]->Pop3PasswordLost);
        EXPECT_EQ(FModule->AccountList.Items[0]->Pop3Password, "");
    }
    // The run starts from CheckAllAccounts, not RunCheck, so the failure line is awaited by
    // polling before the proxy is stopped.
    FModule->CheckAllAccounts();
    std::vector<std::string> beeps;
    ASSERT_TRUE(fetchtest::WaitUntil([&] {
        beeps = FBeeps.Take();
        return !beeps.empty();
    }));
    FModule->StopProxy();
    EXPECT_NE(beeps[0].find("cannot be decrypted"), std::string::npos) << beeps[0];
    EXPECT_NE(beeps[0].find("enter it again in the account dialog"), std::string::npos) << beeps[0];
    std::vector<std::string> commands = upstream.Commands();
    // No PASS went out, and the message stays upstream.
    EXPECT_TRUE(std::none_of(commands.begin(), commands.end(),
                             [](const std::string& command) { return command.starts_with("PASS"); }));
    EXPECT_EQ(upstream.Messages().size(), 1u);
}

TEST_F(FetchRunTest, TheClassifierJudgesWhatTheRulesLeaveUndecided) {
    auto mail = [](const std::string& sender, const char* words, int serial) {
        // Each mail is twenty lines of the same words, and serial makes its Message-ID unique.
        std::string text = MakeMail(sender, "Hello", std::to_string(serial) + "@mail.example", 0);
        for (int line = 0; line < 20; ++line) text += std::string(words) + "\r\n";
        return text;
    };
    const char* junkWords = "cheap pills viagra offer limited winner casino bonus unsecured credit";
    const char* goodWords = "meeting agenda project review minutes schedule draft budget quarter report";
    const std::string good = mail("new@unknown.example", goodWords, 100);
    const std::string junk = mail("other@unknown.example", junkWords, 101);
    // Junk by a rule of the user: the classifier is not asked, whatever the words.
    const std::string blocked = mail("known@blocked.example", goodWords, 102);
    // What a stored row says of the verdict: why, and which side of the middle the classifier's score lies.
    enum TScored { scNone, scGood, scJunk };
    struct TRow {
        std::string Data;
        bool IsSpam;
        int32_t Reason;
        TScored Scored;
    };
    // Good mail has no reason and a classifier score below 500.
    const TRow goodRow{good, false, vrNone, scGood};
    struct TCase {
        const char* Label;
        uint16_t Action;
        std::vector<TRow> Rows;
    } cases[] = {
        {"junk kept in the spam box",
         proxy::hsLocalDelete,
         {goodRow, {junk, true, vrClassifier, scJunk}, {blocked, true, vrBlockRule, scNone}}},
        // Only the user's rule may drop junk without a copy; the classifier's guess goes to the spam box.
        {"rule junk deleted without a copy, the classifier's kept",
         proxy::hsRemoteDelete,
         {goodRow, {junk, true, vrClassifier, scJunk}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        MakeWorld();
        ASSERT_TRUE(FWorld->BindEngine());
        // Enough lessons of both kinds for the classifier to be trusted with a junk verdict.
        for (int i = 0; i < 30; ++i) {
            // Twenty junk lessons and thirty good ones, with serials 0 to 19 and 50 to 79, none
            // shared with the mails fetched below.
            if (i < 20) {
                ASSERT_TRUE(shared::EngineLearnMessage(
                    mail("seller" + std::to_string(i) + "@offers.example", junkWords, i), true));
            }
            ASSERT_TRUE(shared::EngineLearnMessage(
                mail("colleague" + std::to_string(i) + "@work.example", goodWords, 50 + i), false));
        }
        // The rule is added after the lessons. blocked carries good words, so only the rule makes
        // it junk.
        FWorld->BlockSender("known@blocked.example");
        TScriptedMailbox upstream({good, junk, blocked});
        MakeThread(upstream.Port(), c.Action).RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        std::vector<TStoredMessage> rows = FWorld->StoredMessages();
        ASSERT_EQ(rows.size(), c.Rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].Data, c.Rows[i].Data);
            EXPECT_EQ(rows[i].IsSpam, c.Rows[i].IsSpam);
            EXPECT_EQ(rows[i].Reason, c.Rows[i].Reason);
            // Every row has a score, and -1 means the classifier was not asked.
            ASSERT_TRUE(rows[i].Score.has_value());
            const int32_t score = *rows[i].Score;
            switch (c.Rows[i].Scored) {
                case scNone:
                    EXPECT_EQ(score, -1);
                    break;
                case scGood:
                    EXPECT_TRUE(score >= 0 && score < 500) << score;
                    break;
                case scJunk:
                    // A score of exactly 500 passes neither check.
                    EXPECT_TRUE(score > 500 && score <= 1000) << score;
                    break;
            }
        }
        std::vector<std::string> commands = upstream.Commands();
        // The classifier's junk is read whole with RETR, once, under both actions.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR 2"), 1) << "judged whole, so read";
        EXPECT_TRUE(upstream.Messages().empty());
    }
}

}  // namespace

namespace {

// What a run that stores new mail tells: the tray's icon (ImageState, as the IconState setting says) and the
// module's listeners (the counts of what each write stored, as an open main window hears them).
TEST_F(FetchRunTest, StoredMailRaisesTheTrayIconAsIconStateSaysAndTellsTheListeners) {
    const std::string good = MakeMail("Alice <alice@good.example>", "Lunch", "good@good.example");
    const std::string junk = MakeMail(std::string("Offers <") + kJunkSender + ">", "Cheap pills", "junk@junk.example");
    struct TCase {
        const char* Label;
        int32_t IconState;
        std::vector<std::string> Upstream;
        int32_t ImageBefore, ImageAfter;
    } cases[] = {
        {"good mail, report new mail", 1, {good}, 0, 1},
        {"good mail, report mail and spam", 2, {good}, 0, 1},
        {"junk, report new mail only", 1, {junk}, 0, 0},
        {"junk, report mail and spam", 2, {junk}, 0, 2},
        {"good mail and junk, report mail and spam", 2, {good, junk}, 0, 2},
        {"disabled", 0, {good, junk}, 0, 0},
        {"junk not looked at stays signalled when good mail follows", 2, {good}, 2, 2},
        {"nothing new", 2, {}, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        MakeWorld();
        FWorld->BlockSender(kJunkSender);
        TScriptedMailbox upstream(c.Upstream);
        TPop3ReadThread& thread = MakeThread(upstream.Port(), proxy::hsLocalDelete);
        // IconState 0 leaves the icon alone, 1 sets ImageState to 1 for good mail only, and 2 also
        // sets it to 2 for junk.
        FModule->Settings.IconState = c.IconState;
        std::mutex lock;
        int64_t heardGood = 0, heardJunk = 0;
        // Listeners may be called several times in one run, and their counts are summed under a
        // lock.
        const int listener = FModule->AddMailStoredListener([&](const proxy::TdmPop3Server::TMailStored& stored) {
            std::scoped_lock guard(lock);
            EXPECT_EQ(stored.AccountId, FAccountId);
            heardGood += stored.Good;
            heardJunk += stored.Junk;
        });
        // ImageState is global, so each case sets its starting value. With 2 before the run, good
        // mail leaves it at 2 rather than lowering it to 1.
        proxy::ImageState = c.ImageBefore;
        thread.RunCheck();
        EXPECT_TRUE(FBeeps.Take().empty());
        EXPECT_EQ(proxy::ImageState, c.ImageAfter);
        // Removed before the counts are checked, so no later call touches the locals of this case.
        FModule->RemoveMailStoredListener(listener);
        // Listeners hear every good and junk message stored, whatever IconState says, even 0.
        EXPECT_EQ(heardGood, std::count(c.Upstream.begin(), c.Upstream.end(), good));
        EXPECT_EQ(heardJunk, std::count(c.Upstream.begin(), c.Upstream.end(), junk));
    }
    // Reset so the tests that follow start from 0.
    proxy::ImageState = 0;
}

}  // namespace

namespace {

// The lines about an account's fetches name it by its description and say in plain words what failed and what
// to do; the first good run after failures says that it works again, and only that one.
TEST_F(FetchRunTest, FailureLinesNameTheAccountAndTheRecoveryIsToldOnce) {
    MakeWorld();
    TScriptedMailbox upstream({MakeMail("a@good.example", "Hello", "one@good.example")});
    TPop3ReadThread& thread = MakeThread(upstream.Port(), proxy::hsLocalDelete);
    TMailboxFaults refuse;
    refuse.RefuseLogin = true;
    upstream.SetFaults(refuse);
    thread.RunCheck();
    std::vector<std::string> beeps = FBeeps.Take();
    ASSERT_EQ(beeps.size(), 1u);
    // The line gives the quoted description, the cause in plain words with what to do, and the
    // server's own answer.
    EXPECT_EQ(beeps[0],
              "\"account\": the server refused the user name or password: check them in the account's properties "
              "(the server said \"-ERR [AUTH] Authentication failed.\")");
    // FetchFailures keeps the same text for the account, without the description in front.
    EXPECT_EQ(proxy::FetchFailures.Of(FAccountId).rfind("the server refused the user name", 0), 0u)
        << "the tray names the account itself";

    upstream.SetFaults({});
    // The first good run after the failure writes the recovery line to stderr. The second has an
    // empty expectation that always matches, so it is checked instead for the absence of "again".
    for (const char* expected : {"\"account\": fetches its mail again\n", ""}) {
        testing::internal::CaptureStderr();
        thread.RunCheck();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(expected), std::string::npos) << said;
        if (!*expected) {
            EXPECT_EQ(said.find("again"), std::string::npos) << said;
        }
        // Neither recovery run raises a failure line.
        EXPECT_TRUE(FBeeps.Take().empty());
    }
    // The recovered run fetched the message and deleted it upstream.
    EXPECT_TRUE(upstream.Messages().empty());
}

}  // namespace
