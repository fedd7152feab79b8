/*
 * Tests the POP3 server end to end over real TCP connections on loopback. The tests cover commands
 * before and after login, listing and retrieval with dot-stuffing, deletion only on QUIT, input
 * limits, stopping, connection and login limits, failure delays and penalties, idle timeouts,
 * listen settings, and concurrency and load. The fixture fills the tables and takes its limits
 * from the virtual Limits(), which subclasses override, before it starts the server.
 * TPop3TestClient sends raw bytes and Converse compares each reply to the byte. Distinct 127.0.0.x
 * source addresses keep per-address limits and penalties apart, and comparing thread counts before
 * and after checks that dropped clients leave no threads behind.
 */
#include "proxy/Pop3Server.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "Pop3TestSupport.h"
#include "platform/Settings.h"
#include "proxy/Pop3Protocol.h"
#include "proxy/Pop3ServerModule.h"

namespace {

using pop3test::Login;
using pop3test::TPop3TestClient;

// Reply lines the server sends verbatim; the tests compare them exactly.
constexpr const char* kGreeting = "+OK Welcome to the Tessary Pop3 Server\r\n";
constexpr const char* kLoginFirst = "-ERR Please login first\r\n";
constexpr const char* kUnknown = "-ERR Sorry, Unknown Command\r\n";
constexpr const char* kSigningOff = "+OK OL POP3 server signing off (maildrop empty)\r\n";

// An empty Send only reads Expect, which is how the greeting is taken.
struct TStep {
    std::string Send;
    std::string Expect;
};

// Plays a conversation step by step; each reply must match to the byte.
void Converse(TPop3TestClient& client, const std::vector<TStep>& steps) {
    for (const TStep& step : steps) EXPECT_EQ(client.Exchange(step.Send, step.Expect), step.Expect) << step.Send;
}

// Builds the decimal text of sizes and ids for the expected replies.
std::string N(int64_t value) { return std::to_string(value); }

// Polls `condition` for up to 20 s.
template <class F>
bool Eventually(F condition) {
    // 2000 polls 10 ms apart make 20 s; the condition is checked once more after the last sleep.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Two accounts of user 1 with mail, one without, and the spam box.
class Pop3ServerTest : public ::testing::Test {
protected:
    // Alice has Id1, Id2 and a spam message that stays out of her maildrop, so her maildrop holds
    // 2 messages. Bob has 1 message and carol none.
    void SetUp() override {
        Alice = F.AddAccount("alice", "secretA");
        Bob = F.AddAccount("bob", "secretB");
        F.AddAccount("carol", "secretC");
        F.AddSpamUser(1, "spam", "spampw");
        Id1 = F.AddMessage(Alice, Text1);
        Id2 = F.AddMessage(Alice, Text2);
        F.AddMessage(Alice, "Subject: junk\r\n\r\nbuy\r\n", true);
        F.AddMessage(Bob, TextB);
        Port = StartServer();
    }
    // The limits of a running server, but refused logins are answered after a millisecond, not after seconds.
    virtual proxy::TServerLimits Limits() {
        proxy::TServerLimits limits;
        // The chained assignment sets all three limits to 1 ms.
        limits.LoginFailureDelay = limits.PenaltyStart = limits.PenaltyMax = std::chrono::milliseconds(1);
        return limits;
    }
    uint16_t StartServer() {
        // The limits are set before the server starts, so every connection runs under them.
        F.Module().TessaryPop3Server.SetLimits(Limits());
        return F.StartServer();
    }
    // The number of logged-in sessions the module holds at this moment.
    std::size_t Sessions() {
        std::scoped_lock lock(F.Module().SessionList.Lock);
        return F.Module().SessionList.Items.size();
    }
    std::unique_ptr<TPop3TestClient> LoggedIn(const std::string& user = "alice", const std::string& pw = "secretA") {
        auto client = std::make_unique<TPop3TestClient>(Port);
        Login(*client, user, pw);
        return client;
    }

    const std::string Text1 = "Subject: one\r\n\r\nfirst\r\n";
    const std::string Text2 = "Subject: two\r\n\r\n.\r\n..dots\r\nend\r\n";
    // The wire form of Text2: every line that starts with a dot gets one more, so ".\r\n" becomes
    // "..\r\n" and "..dots" becomes "...dots".
    const std::string Sent2 = "Subject: two\r\n\r\n..\r\n...dots\r\nend\r\n";
    const std::string TextB = "Subject: bob\r\n\r\nhi bob\r\n";
    // These are the stored sizes, which the size lines report: S1 = 23, S2 = 32 and SB = 24. So
    // alice's STAT is "+OK 2 55".
    const int64_t S1 = static_cast<int64_t>(Text1.size()), S2 = static_cast<int64_t>(Text2.size());
    const int64_t SB = static_cast<int64_t>(TextB.size());
    pop3test::TMailFixture F;
    int32_t Alice = 0, Bob = 0, Id1 = 0, Id2 = 0;
    uint16_t Port = 0;
};

// Command names match in any case. Before login, every mail command gets kLoginFirst, while APOP
// gets its own refusal. After login, USER bob changes nothing, and STAT still reports alice's
// maildrop.
TEST_F(Pop3ServerTest, BeforeLoginOnlyTheLoginCommandsWork) {
    TPop3TestClient client(Port);
    Converse(client, {
                         {"", kGreeting},
                         {"STAT\r\n", kLoginFirst},
                         {"LIST\r\n", kLoginFirst},
                         {"LIST 1\r\n", kLoginFirst},
                         {"RETR 1\r\n", kLoginFirst},
                         {"DELE 1\r\n", kLoginFirst},
                         {"UIDL\r\n", kLoginFirst},
                         {"TOP 1 0\r\n", kLoginFirst},
                         {"RSET\r\n", kLoginFirst},
                         {"APOP alice 0123456789abcdef\r\n", "-ERR Command Not Handled: APOP\r\n"},
                         {"noop\r\n", "+OK NOOP\r\n"},
                         {"CAPA\r\n", kUnknown},
                         {"\r\n", kUnknown},
                         {"uSeR alice\r\n", "+OK Password required\r\n"},
                         {"PASS wrong\r\n", "-ERR Login failed\r\n"},
                         {"STAT\r\n", kLoginFirst},
                         // The name of the last USER still stands after a refused PASS.
                         {"pass secretA\r\n", "+OK Login OK\r\n"},
                         {"APOP alice 0123456789abcdef\r\n", "-ERR Wrong State\r\n"},
                         {"NoOp\r\n", "+OK NOOP\r\n"},
                         {"USER bob\r\n", "+OK Password required\r\n"},
                         {"Stat\r\n", "+OK 2 " + N(S1 + S2) + "\r\n"},
                         {"XTND\r\n", kUnknown},
                         {"quit\r\n", kSigningOff},
                     });
    EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(Pop3ServerTest, QuitBeforeLoginClosesTheChannel) {
    TPop3TestClient client(Port);
    Converse(client, {{"", kGreeting}, {"QUIT\r\n", "+OK Closing communication channel\r\n"}});
    EXPECT_TRUE(client.ClosedByServer());
}

// DELE marks a message, and the numbers of the others do not shift. An argument of LIST or UIDL
// that is not a valid number returns the whole list. Past the end, the reply names the count
// ("only 2"). Message 0 or a marked number gets "no such message". RSET clears the marks.
TEST_F(Pop3ServerTest, DeleMarksAMessageAndEveryOtherNumberStays) {
    auto client = LoggedIn();
    const std::string only2 = "-ERR no such message, only 2 messages in maildrop\r\n";
    const std::string noSuch = "-ERR no such message\r\n";
    const std::string invalid = "-ERR Invalid Message Number\r\n";
    const std::string fullList =
        "+OK 2 messages (" + N(S1 + S2) + " octets)\r\n1 " + N(S1) + "\r\n2 " + N(S2) + "\r\n.\r\n";
    const std::string fullUidl = "+OK\r\n1 " + N(Id1) + "\r\n2 " + N(Id2) + "\r\n.\r\n";
    Converse(*client, {
                          {"LIST\r\n", fullList},
                          {"LIST -1\r\n", fullList},
                          {"LIST x\r\n", fullList},
                          {"UIDL\r\n", fullUidl},
                          {"UIDL 0\r\n", fullUidl},
                          {"DELE 1\r\n", "+OK message deleted\r\n"},
                          {"DELE 1\r\n", "+OK message deleted\r\n"},
                          {"STAT\r\n", "+OK 1 " + N(S2) + "\r\n"},
                          {"LIST\r\n", "+OK 1 messages (" + N(S2) + " octets)\r\n2 " + N(S2) + "\r\n.\r\n"},
                          {"LIST 1\r\n", noSuch},
                          {"LIST 2\r\n", "+OK 2 " + N(S2) + "\r\n"},
                          {"LIST 3\r\n", only2},
                          {"LIST 0\r\n", noSuch},
                          {"RETR 1\r\n", noSuch},
                          {"TOP 1 0\r\n", noSuch},
                          {"UIDL\r\n", "+OK\r\n2 " + N(Id2) + "\r\n.\r\n"},
                          {"UIDL 1\r\n", noSuch},
                          {"UIDL 2\r\n", "+OK 2 " + N(Id2) + "\r\n"},
                          {"UIDL 3\r\n", only2},
                          {"RETR 5\r\n", only2},
                          {"TOP 5 0\r\n", only2},
                          {"RETR\r\n", noSuch},
                          {"RETR 0\r\n", noSuch},
                          {"RETR two\r\n", noSuch},
                          {"DELE 0\r\n", invalid},
                          {"DELE 3\r\n", invalid},
                          {"DELE one\r\n", invalid},
                          {"DELE\r\n", invalid},
                          {"TOP 1\r\n", "-ERR Invalid Syntax\r\n"},
                          {"TOP a 0\r\n", "-ERR Invalid Syntax\r\n"},
                          {"TOP 2 b\r\n", "-ERR Invalid Syntax\r\n"},
                          {"RSET\r\n", "+OK\r\n"},
                          {"STAT\r\n", "+OK 2 " + N(S1 + S2) + "\r\n"},
                          {"QUIT\r\n", kSigningOff},
                      });
    EXPECT_TRUE(client->ClosedByServer());
    // DELE, RSET and QUIT delete nothing.
    EXPECT_TRUE(F.MessageStored(Id1));
    EXPECT_TRUE(F.MessageStored(Id2));
}

// Both replies report the stored size, 32 octets for message 2, even though dot-stuffing sends
// more bytes. "TOP n k" sends the header and k body lines, and a negative or oversized k sends the
// whole body.
TEST_F(Pop3ServerTest, RetrAndTopSendTheStoredLinesDotStuffed) {
    auto client = LoggedIn();
    const std::string size2 = "+OK " + N(S2) + " octets\r\n";
    Converse(*client, {
                          {"RETR 2\r\n", size2 + Sent2 + ".\r\n"},
                          {"retr 1\r\n", "+OK " + N(S1) + " octets\r\n" + Text1 + ".\r\n"},
                          {"TOP 1 0\r\n", "+OK " + N(S1) + " octets\r\nSubject: one\r\n\r\n.\r\n"},
                          {"TOP 2 0\r\n", size2 + "Subject: two\r\n\r\n.\r\n"},
                          {"TOP 2 1\r\n", size2 + "Subject: two\r\n\r\n..\r\n.\r\n"},
                          {"TOP 2 -1\r\n", size2 + Sent2 + ".\r\n"},
                          {"top 2 99\r\n", size2 + Sent2 + ".\r\n"},
                      });
}

// Carol's maildrop is empty, so every count is 0 and every message number lies past the end.
TEST_F(Pop3ServerTest, AnEmptyMaildropAnswersWithZeros) {
    auto client = LoggedIn("carol", "secretC");
    Converse(*client, {
                          {"STAT\r\n", "+OK 0 0\r\n"},
                          {"LIST\r\n", "+OK 0 messages (0 octets)\r\n.\r\n"},
                          {"UIDL\r\n", "+OK\r\n.\r\n"},
                          {"RETR 1\r\n", "-ERR no such message, only 0 messages in maildrop\r\n"},
                          {"DELE 1\r\n", "-ERR Invalid Message Number\r\n"},
                          {"QUIT\r\n", kSigningOff},
                      });
}

TEST_F(Pop3ServerTest, OnlyASessionThatEndsWithQuitDeletesWhatItMarked) {
    {  // a dropped connection
        // The client is destroyed without QUIT. Eventually waits for the server to drop the
        // session before the message is checked.
        auto client = LoggedIn();
        Converse(*client, {{"DELE 1\r\n", "+OK message deleted\r\n"}});
    }
    ASSERT_TRUE(Eventually([&] { return Sessions() == 0; }));
    EXPECT_TRUE(F.MessageStored(Id1));
    {  // a vanished client
        auto client = LoggedIn();
        Converse(*client, {{"DELE 1\r\n", "+OK message deleted\r\n"}});
        client->Reset();
    }
    ASSERT_TRUE(Eventually([&] { return Sessions() == 0; }));
    EXPECT_TRUE(F.MessageStored(Id1));
    {  // the next session lists it, and QUIT deletes it before it is answered
        // QUIT commits before it replies, so the message is already gone once the sign-off has
        // been read.
        auto client = LoggedIn();
        Converse(*client, {{"UIDL 1\r\n", "+OK 1 " + N(Id1) + "\r\n"},
                           {"DELE 1\r\n", "+OK message deleted\r\n"},
                           {"QUIT\r\n", kSigningOff}});
        EXPECT_FALSE(F.MessageStored(Id1));
        EXPECT_TRUE(client->ClosedByServer());
    }
    EXPECT_TRUE(F.MessageStored(Id2));
    auto client = LoggedIn();
    Converse(*client, {{"UIDL\r\n", "+OK\r\n1 " + N(Id2) + "\r\n.\r\n"}});
}

// A maildrop is fixed at login. A message stored later shows up only as number 3 in the next
// session.
TEST_F(Pop3ServerTest, AMessageStoredDuringASessionWaitsForTheNextLogin) {
    auto client = LoggedIn();
    int32_t id3 = F.AddMessage(Alice, "Subject: new\r\n\r\nnew\r\n");
    Converse(*client, {{"STAT\r\n", "+OK 2 " + N(S1 + S2) + "\r\n"},
                       {"LIST 3\r\n", "-ERR no such message, only 2 messages in maildrop\r\n"},
                       {"QUIT\r\n", kSigningOff}});
    auto next = LoggedIn();
    Converse(*next, {{"UIDL 3\r\n", "+OK 3 " + N(id3) + "\r\n"},
                     {"RETR 5\r\n", "-ERR no such message, only 3 messages in maildrop\r\n"}});
}

TEST_F(Pop3ServerTest, TwoSessionsOnOneAccountKeepTheirOwnMarks) {
    auto first = LoggedIn();
    auto second = LoggedIn();
    Converse(*first, {{"DELE 1\r\n", "+OK message deleted\r\n"}});
    Converse(*second, {{"STAT\r\n", "+OK 2 " + N(S1 + S2) + "\r\n"}});
    Converse(*first, {{"QUIT\r\n", kSigningOff}});
    EXPECT_FALSE(F.MessageStored(Id1));
    // Still in the second maildrop; its text is gone.
    Converse(*second, {{"LIST 1\r\n", "+OK 1 " + N(S1) + "\r\n"},
                       {"RETR 1\r\n", "+OK " + N(S1) + " octets\r\n.\r\n"},
                       {"DELE 1\r\n", "+OK message deleted\r\n"},
                       {"QUIT\r\n", kSigningOff}});
    ASSERT_TRUE(second->ClosedByServer());
    ASSERT_TRUE(Eventually([&] { return Sessions() == 0; }));
    EXPECT_TRUE(F.MessageStored(Id2));
}

// A successful PASS replaces the session without committing the old marks. A refused PASS drops
// the login altogether, so QUIT then gets the pre-login reply.
TEST_F(Pop3ServerTest, ANewPassReplacesTheLoginWithoutDeletingWhatTheOldOneMarked) {
    auto client = LoggedIn();
    Converse(*client, {{"DELE 1\r\n", "+OK message deleted\r\n"},
                       {"USER bob\r\n", "+OK Password required\r\n"},
                       {"PASS secretB\r\n", "+OK Login OK\r\n"},
                       {"STAT\r\n", "+OK 1 " + N(SB) + "\r\n"}});
    EXPECT_EQ(Sessions(), 1u);
    Converse(*client, {{"PASS wrong\r\n", "-ERR Login failed\r\n"}, {"STAT\r\n", kLoginFirst}});
    EXPECT_EQ(Sessions(), 0u);
    Converse(*client, {{"QUIT\r\n", "+OK Closing communication channel\r\n"}});
    ASSERT_TRUE(client->ClosedByServer());
    EXPECT_TRUE(F.MessageStored(Id1));
}

TEST_F(Pop3ServerTest, BadInputIsAnsweredAndTheServerGoesOn) {
    auto watcher = LoggedIn("bob", "secretB");
    TPop3TestClient client(Port);
    const std::string thousand = "USER " + std::string(995, 'n') + "\r\n";
    // "USER " plus 995 characters plus CRLF is 1002 bytes, so this line is exactly kMaxCommandLine
    // long without its line end. One more character makes it too long.
    ASSERT_EQ(thousand.size(), proxy::kMaxCommandLine + 2);
    Converse(client, {
                         {"", kGreeting},
                         {std::string("\x00\xff\xfe\x80\x1b[2J\r\n", 10), kUnknown},
                         // A TLS client greeting, as from a program set to POP3S by mistake, then a line end.
                         {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + "\n", kUnknown},
                         {thousand, "+OK Password required\r\n"},
                         {"USER " + std::string(996, 'n') + "\r\n", kUnknown},
                         // A megabyte without a line break is refused as soon as it passes the limit; the rest
                         // of it is dropped up to its line end.
                         {std::string(1 << 20, 'A'), kUnknown},
                         {std::string(1 << 16, 'B') + "\r\nNOOP\r\n", "+OK NOOP\r\n"},
                         // A 10 KB password is a line too long: no login is tried.
                         {"USER alice\r\n", "+OK Password required\r\n"},
                         {"PASS " + std::string(10 * 1024, 'p') + "\r\n", kUnknown},
                         {"STAT\r\n", kLoginFirst},
                         {"PASS secretA\r\n", "+OK Login OK\r\n"},
                         {"STAT\r\n", "+OK 2 " + N(S1 + S2) + "\r\n"},
                     });
    // The bad input on one connection leaves another session's service unchanged.
    Converse(*watcher, {{"STAT\r\n", "+OK 1 " + N(SB) + "\r\n"}});
}

TEST_F(Pop3ServerTest, AClientThatVanishesInTheMiddleOfARetrChangesNothing) {
    // At 20 MB, the RETR reply is still being sent when the client resets.
    const std::string big = pop3test::MakeMessage("big", 20 * 1024 * 1024);
    F.AddMessage(Alice, big);
    const int threadsBefore = pop3test::ThreadCount();
    {
        auto client = LoggedIn();
        Converse(*client, {{"DELE 1\r\n", "+OK message deleted\r\n"}});
        client->Send("RETR 3\r\n");
        EXPECT_EQ(client->ReadLine(), "+OK " + N(static_cast<int64_t>(big.size())) + " octets\r\n");
        EXPECT_EQ(client->Read(1000).size(), 1000u);
        client->Reset();
    }
    ASSERT_TRUE(Eventually([&] { return Sessions() == 0; }));
    EXPECT_TRUE(F.MessageStored(Id1));
    // The thread that served the reset connection must end as well.
    EXPECT_TRUE(Eventually([&] { return pop3test::ThreadCount() <= threadsBefore; }));
    auto next = LoggedIn();
    Converse(*next, {{"RETR 1\r\n", "+OK " + N(S1) + " octets\r\n" + Text1 + ".\r\n"}});
}

// Stop closes logged-in and idle connections alike, resets the port to 0, drops every session
// without committing marks, and refuses new connections. A later start serves the unchanged
// maildrop.
TEST_F(Pop3ServerTest, StopEndsEveryConnectionAndDeletesNothing) {
    auto first = LoggedIn();
    auto second = LoggedIn("bob", "secretB");
    Converse(*first, {{"DELE 1\r\n", "+OK message deleted\r\n"}});
    TPop3TestClient idle(Port);
    F.Module().TessaryPop3Server.Stop();
    EXPECT_FALSE(F.Module().TessaryPop3Server.Active());
    EXPECT_EQ(F.Module().TessaryPop3Server.Port(), 0);
    EXPECT_TRUE(first->ClosedByServer());
    EXPECT_TRUE(second->ClosedByServer());
    EXPECT_TRUE(idle.ClosedByServer());
    EXPECT_EQ(Sessions(), 0u);
    EXPECT_TRUE(F.MessageStored(Id1));
    EXPECT_THROW(TPop3TestClient{Port}, std::runtime_error);
    F.Module().TessaryPop3Server.Stop();  // harmless a second time

    Port = F.StartServer();
    auto again = LoggedIn();
    Converse(*again, {{"STAT\r\n", "+OK 2 " + N(S1 + S2) + "\r\n"}});
}

TEST_F(Pop3ServerTest, AStartedServerRefusesASecondStartAndATakenPortIsAnError) {
    // A second Start on a running server throws logic_error. Binding a port already in use throws
    // system_error and leaves that server inactive.
    EXPECT_THROW(F.Module().TessaryPop3Server.Start({0, false}), std::logic_error);
    proxy::TdmPop3Server other;
    EXPECT_THROW(other.TessaryPop3Server.Start({Port, false}), std::system_error);
    EXPECT_FALSE(other.TessaryPop3Server.Active());
}

// The same tables, with the failed-login delay of a running server (and no penalty to speak of).
class Pop3LoginDelayTest : public Pop3ServerTest {
protected:
    proxy::TServerLimits Limits() override {
        // Builds on the base limits, so the penalty stays at 1 ms.
        proxy::TServerLimits limits = Pop3ServerTest::Limits();
        limits.LoginFailureDelay = kDelay;
        return limits;
    }
    // Far longer than an honest session on loopback takes.
    static constexpr std::chrono::seconds kDelay{5};
};

TEST_F(Pop3LoginDelayTest, ARefusedLoginIsAnsweredAfterTheDelayWhileOtherSessionsGoOn) {
    const std::string refused = "-ERR Login failed\r\n";
    // Each client connects from its own source address, so the refusal of one does not penalize
    // the other.
    TPop3TestClient wrongPassword(Port, "127.0.0.1", "127.0.0.2"), unknownUser(Port, "127.0.0.1", "127.0.0.3");
    Converse(wrongPassword, {{"", kGreeting}, {"USER alice\r\n", "+OK Password required\r\n"}});
    Converse(unknownUser, {{"", kGreeting}, {"USER nobody\r\n", "+OK Password required\r\n"}});
    const auto sent = std::chrono::steady_clock::now();
    wrongPassword.Send("PASS secretB\r\n");
    unknownUser.Send("PASS secretA\r\n");

    // Both wait out their delay holding no thread: an honest client logs in and downloads meanwhile.
    auto honest = LoggedIn();
    Converse(*honest, {{"STAT\r\n", "+OK 2 " + N(S1 + S2) + "\r\n"},
                       {"RETR 1\r\n", "+OK " + N(S1) + " octets\r\n" + Text1 + ".\r\n"},
                       {"QUIT\r\n", kSigningOff}});
    // Neither refusal has arrived yet, although a whole honest session ran after the two PASS
    // commands were sent.
    EXPECT_FALSE(wrongPassword.HasInput(0));
    EXPECT_FALSE(unknownUser.HasInput(0));

    EXPECT_EQ(wrongPassword.Read(refused.size()), refused);
    EXPECT_EQ(unknownUser.Read(refused.size()), refused);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay);
    // The connection stays: the next try is another login.
    Converse(wrongPassword, {{"PASS secretA\r\n", "+OK Login OK\r\n"}});
}

// The same tables, with a penalty of refused logins that starts at 0.7 s.
class Pop3PenaltyTest : public Pop3ServerTest {
protected:
    proxy::TServerLimits Limits() override {
        proxy::TServerLimits limits = Pop3ServerTest::Limits();
        limits.PenaltyStart = std::chrono::milliseconds(700);
        limits.PenaltyMax = std::chrono::milliseconds(2800);
        return limits;
    }
};

// The first refusal waits only the failure delay. Each later refusal from the same address waits
// 700 ms, then 1400 ms, then 2800 ms, and then stays at the 2800 ms cap.
TEST_F(Pop3PenaltyTest, EachRefusalDelaysTheNextLoginOfItsAddressLongerUpToTheMost) {
    TPop3TestClient guesser(Port, "127.0.0.1", "127.0.0.2");
    Converse(guesser, {{"", kGreeting}, {"USER alice\r\n", "+OK Password required\r\n"}});
    using std::chrono::milliseconds;
    // The penalty counts from the refusal, which the client hears a millisecond (the failure delay) later.
    const milliseconds kSlack{20};
    for (milliseconds penalty :
         {milliseconds(0), milliseconds(700), milliseconds(1400), milliseconds(2800), milliseconds(2800)}) {
        const auto sent = std::chrono::steady_clock::now();
        Converse(guesser, {{"PASS wrong\r\n", "-ERR Login failed\r\n"}});
        EXPECT_GE(std::chrono::steady_clock::now() - sent, penalty - kSlack) << penalty.count() << " ms";
    }
}

// The same tables, with a penalty far longer than the test.
class Pop3LongPenaltyTest : public Pop3ServerTest {
protected:
    proxy::TServerLimits Limits() override {
        proxy::TServerLimits limits = Pop3ServerTest::Limits();
        limits.PenaltyStart = limits.PenaltyMax = std::chrono::minutes(10);
        return limits;
    }
};

TEST_F(Pop3LongPenaltyTest, APenalizedAddressWaitsWithoutAVerificationSlotWhileOtherAddressesLogIn) {
    TPop3TestClient guesser(Port, "127.0.0.1", "127.0.0.2");
    Converse(guesser, {{"", kGreeting},
                       {"USER alice\r\n", "+OK Password required\r\n"},
                       {"PASS wrong\r\n", "-ERR Login failed\r\n"}});
    // Every login of that address waits now, the right password too, on as many connections as it likes.
    guesser.Send("PASS secretA\r\n");
    std::vector<std::unique_ptr<TPop3TestClient>> more;
    for (int i = 0; i < 2 * proxy::TPop3Server::kLoginThreads + 2; ++i) {
        more.push_back(std::make_unique<TPop3TestClient>(Port, "127.0.0.1", "127.0.0.2"));
        Converse(*more.back(), {{"", kGreeting}, {"USER bob\r\n", "+OK Password required\r\n"}});
        more.back()->Send("PASS secretB\r\n");
    }
    // Logins from other addresses that need a verification (none of them was verified before) go through.
    for (const auto& [source, user, password, stat] :
         {std::tuple{"127.0.0.3", "alice", "secretA", "+OK 2 " + N(S1 + S2)},
          std::tuple{"127.0.0.1", "bob", "secretB", "+OK 1 " + N(SB)}}) {
        TPop3TestClient honest(Port, "127.0.0.1", source);
        Login(honest, user, password);
        Converse(honest, {{"STAT\r\n", stat + "\r\n"}, {"QUIT\r\n", kSigningOff}});
    }
    // The penalized connections are still waiting when the test ends.
    EXPECT_FALSE(guesser.HasInput(0));
    for (const auto& waiting : more) EXPECT_FALSE(waiting->HasInput(0));
}

// The same tables, with the server closing silent connections after a short idle time.
class Pop3IdleTest : public Pop3ServerTest {
protected:
    proxy::TServerLimits Limits() override {
        proxy::TServerLimits limits = Pop3ServerTest::Limits();
        limits.IdleTimeout = std::chrono::milliseconds(300);
        return limits;
    }
};

// After 300 ms of silence, the server closes both the greeted and the logged-in connection, and
// the marked deletion is not committed.
TEST_F(Pop3IdleTest, ASilentConnectionIsClosedLikeADroppedOne) {
    TPop3TestClient anonymous(Port);
    auto client = LoggedIn();
    Converse(*client, {{"DELE 1\r\n", "+OK message deleted\r\n"}});
    EXPECT_TRUE(client->ClosedByServer());
    EXPECT_TRUE(anonymous.ClosedByServer());
    ASSERT_TRUE(Eventually([&] { return Sessions() == 0; }));
    EXPECT_TRUE(F.MessageStored(Id1));
}

// The client never reads the 20 MB reply, so the server's sending stalls. That connection is
// closed as well.
TEST_F(Pop3IdleTest, AClientThatStopsReadingIsClosedToo) {
    F.AddMessage(Alice, pop3test::MakeMessage("big", 20 * 1024 * 1024));
    auto client = LoggedIn();
    client->Send("RETR 3\r\n");  // and never read
    EXPECT_TRUE(Eventually([&] { return Sessions() == 0; }));
    // Meanwhile and after, others are served.
    auto other = LoggedIn("bob", "secretB");
    Converse(*other, {{"STAT\r\n", "+OK 1 " + N(SB) + "\r\n"}});
}

// The same tables, with room for five connections, two of them from one address.
class Pop3ConnectionLimitTest : public Pop3ServerTest {
protected:
    proxy::TServerLimits Limits() override {
        proxy::TServerLimits limits = Pop3ServerTest::Limits();
        limits.MaxConnections = 5;
        limits.MaxConnectionsPerAddress = 2;
        return limits;
    }
    // A connection from `source` that the server greets, or null when it turns it away with `refusal`.
    std::unique_ptr<TPop3TestClient> Open(const std::string& source, const std::string& refusal = "") {
        auto client = std::make_unique<TPop3TestClient>(Port, "127.0.0.1", source);
        const std::string expected = refusal.empty() ? kGreeting : refusal + "\r\n";
        EXPECT_EQ(client->Read(expected.size()), expected) << source;
        if (refusal.empty()) return client;
        EXPECT_TRUE(client->ClosedByServer()) << source;
        return nullptr;
    }
};

// Two from .2, two from .3 and one from .4 fill all five places. A sixth from .2 is refused as
// "inAll", although .2 is also at its own limit, so the total limit is checked first.
TEST_F(Pop3ConnectionLimitTest, ConnectionsBeyondTheLimitsAreRefusedWithAReasonAndClosed) {
    const std::string fromAddress = "-ERR Too many connections from your address, try again later";
    const std::string inAll = "-ERR Too many connections, try again later";
    std::vector<std::unique_ptr<TPop3TestClient>> held;
    held.push_back(Open("127.0.0.2"));
    held.push_back(Open("127.0.0.2"));
    Open("127.0.0.2", fromAddress);
    held.push_back(Open("127.0.0.3"));
    held.push_back(Open("127.0.0.3"));
    held.push_back(Open("127.0.0.4"));
    Open("127.0.0.5", inAll);
    Open("127.0.0.2", inAll);
    // The connections served go on; one that ends makes room for its address.
    Converse(*held[0], {{"USER alice\r\n", "+OK Password required\r\n"},
                        {"PASS secretA\r\n", "+OK Login OK\r\n"},
                        {"QUIT\r\n", kSigningOff}});
    ASSERT_TRUE(held[0]->ClosedByServer());
    std::unique_ptr<TPop3TestClient> again;
    // The server frees the place after the close on its own schedule, so each try opens a new
    // connection until one is greeted.
    ASSERT_TRUE(Eventually([&] {
        again = std::make_unique<TPop3TestClient>(Port, "127.0.0.1", "127.0.0.2");
        return again->Read(std::string(kGreeting).size()) == kGreeting;
    }));
    Converse(*again, {{"USER bob\r\n", "+OK Password required\r\n"}, {"PASS secretB\r\n", "+OK Login OK\r\n"}});
}

// kMaxBadCommands bad commands in a row close the connection: the last one gets kUnknown and then
// the closing line. A good command in between resets the count. Unknown commands, commands of the
// wrong state, overlong lines and empty lines all count.
TEST_F(Pop3ServerTest, AClientThatSendsOnlyBadCommandsIsClosedAfterAFew) {
    const std::string tooMany = std::string(kUnknown) + "-ERR Too many bad commands\r\n";
    // Bad commands between good ones do not add up: a mail program that tries a command the server lacks, now
    // and then, goes on.
    auto patient = LoggedIn();
    for (int round = 0; round < 3; ++round) {
        for (int i = 1; i < proxy::kMaxBadCommands; ++i) Converse(*patient, {{"CAPA\r\n", kUnknown}});
        Converse(*patient, {{"NOOP\r\n", "+OK NOOP\r\n"}});
    }
    // Unknown commands, commands of the other state and overlong lines in a row, before and after a login.
    const std::vector<TStep> bad = {{"AUTH PLAIN\r\n", kUnknown},
                                    {"STAT\r\n", kLoginFirst},
                                    {std::string(3000, 'x') + "\r\n", kUnknown},
                                    {std::string("\x01\x02\xff\r\n"), kUnknown},
                                    {"\r\n", kUnknown}};
    TPop3TestClient noisy(Port);
    Converse(noisy, {{"", kGreeting}});
    // Cycles through the kinds of bad input with kMaxBadCommands - 1 commands, staying one short
    // of the limit.
    for (int i = 1; i < proxy::kMaxBadCommands; ++i) Converse(noisy, {bad[i % bad.size()]});
    Converse(noisy, {{"XTND\r\n", tooMany}});
    EXPECT_TRUE(noisy.ClosedByServer());
    auto loggedIn = LoggedIn("bob", "secretB");
    for (int i = 1; i < proxy::kMaxBadCommands; ++i) Converse(*loggedIn, {{"APOP bob x\r\n", "-ERR Wrong State\r\n"}});
    Converse(*loggedIn, {{"CAPA\r\n", tooMany}});
    EXPECT_TRUE(loggedIn->ClosedByServer());
    // A logged-in session's message numbers out of range are the mail program's business, not bad commands.
    Converse(*patient, {{"STAT\r\n", "+OK 2 " + N(S1 + S2) + "\r\n"}});
}

// A local address of this machine that is not a loopback one, or empty.
std::string NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[NI_MAXHOST];
        if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        // rfind with position 0 tests only for the prefix.
        if (std::string(text).rfind("127.", 0) != 0) found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST_F(Pop3ServerTest, ListensOnTheLoopbackAddressesUnlessOtherMachinesAreAllowed) {
    TPop3TestClient v6(Port, "::1");
    Converse(v6, {{"", kGreeting}});
    std::string outside = NonLoopbackAddress();
    if (outside.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    EXPECT_THROW(TPop3TestClient(Port, outside), std::runtime_error) << outside;

    F.Module().TessaryPop3Server.Stop();
    F.Module().TessaryPop3Server.Start({0, true});
    Port = F.Module().TessaryPop3Server.Port();
    for (const std::string& host : {outside, std::string("127.0.0.1"), std::string("::1")}) {
        TPop3TestClient client(Port, host);
        Converse(client, {{"", kGreeting}});
    }
}

// The port is accepted from 0 to 65535, and anything else (70000, -1, text, unset) falls back to
// 110. Of the cases shown, only "1" turns remote access on, and "yes" and empty leave it off.
TEST(ListenSettingsTest, PortAndRemoteAccessComeFromThePop3Section) {
    testsupport::TTestUser user;
    struct TCase {
        const char* Port;  // null: not set
        const char* AllowRemote;
        uint16_t ExpectedPort;
        bool ExpectedRemote;
    } cases[] = {
        {nullptr, nullptr, 110, false}, {"2110", "1", 2110, true}, {"0", "0", 0, false},
        {"70000", "1", 110, true},      {"-1", "", 110, false},    {"pop", "yes", 110, false},
    };
    for (const TCase& c : cases) {
        auto section = platform::TSettingsSection::ForWriting(platform::kSectionPop3);
        section.WriteText("ServerPort", c.Port ? c.Port : "");
        section.WriteText("AllowRemote", c.AllowRemote ? c.AllowRemote : "");
        proxy::TListenSettings settings = proxy::ReadListenSettings();
        EXPECT_EQ(settings.Port, c.ExpectedPort) << (c.Port ? c.Port : "(none)");
        EXPECT_EQ(settings.AllowRemote, c.ExpectedRemote) << (c.AllowRemote ? c.AllowRemote : "(none)");
    }
}

TEST_F(Pop3ServerTest, TheServerTakesThePortOfTheSettings) {
    F.Module().TessaryPop3Server.Stop();
    platform::TSettingsSection::ForWriting(platform::kSectionPop3).WriteInteger("ServerPort", Port);
    F.Module().TessaryPop3Server.Start(proxy::ReadListenSettings());
    EXPECT_EQ(F.Module().TessaryPop3Server.Port(), Port);
    // The login succeeds on the port read from the settings.
    auto client = LoggedIn();
}

// The reply to RETR read whole: the size from its first line and the text with the dot-stuffing undone.
struct TRetrieved {
    int64_t Size = -1;
    std::string Text;
};

// Reads a RETR reply and undoes dot-stuffing. If the first line does not parse, it returns size -1
// and that line as the text. It stops at the terminating dot, or at an empty read when the
// connection ends.
TRetrieved Retrieve(TPop3TestClient& client, int number) {
    TRetrieved got;
    client.Send("RETR " + std::to_string(number) + "\r\n");
    std::string first = client.ReadLine();
    if (sscanf(first.c_str(), "+OK %ld octets", &got.Size) != 1) return {-1, first};
    for (;;) {
        std::string line = client.ReadLine();
        if (line.empty() || line == ".\r\n") return got;
        got.Text += line.compare(0, 2, "..") == 0 ? line.substr(1) : line;
    }
}

// Numbers of a multi-line reply ("n value" lines) in order.
std::vector<std::pair<int, int64_t>> Pairs(const std::string& reply) {
    std::vector<std::pair<int, int64_t>> pairs;
    // Skips the "+OK" line, then reads "number value" lines until sscanf fails at the terminating
    // ".".
    std::size_t pos = reply.find("\r\n") + 2;
    int n = 0;
    long value = 0;
    while (sscanf(reply.c_str() + pos, "%d %ld\r\n", &n, &value) == 2) {
        pairs.emplace_back(n, value);
        pos = reply.find("\r\n", pos) + 2;
    }
    return pairs;
}

// Five accounts start with 8 messages each. Fifty clients list, check and retrieve every message
// while another thread stores up to 300 more. Each client sees its login snapshot and checks every
// text by its UIDL id.
TEST(Pop3ConcurrencyTest, FiftyClientsGetEveryMessageWhileMoreAreStored) {
    constexpr int kAccounts = 5, kFirstMessages = 8, kClients = 50, kMaxInserted = 300;
    pop3test::TMailFixture f;
    std::vector<int32_t> accounts;
    for (int a = 0; a < kAccounts; ++a) accounts.push_back(f.AddAccount("user" + std::to_string(a), "pw"));
    std::mutex textsLock;
    std::map<int32_t, std::string> texts;  // guarded by textsLock
    // The fixed seed gives the same message sizes on every run, from 200 to 60199 bytes.
    std::mt19937 random(4711);
    auto store = [&](int a) {
        std::string text = pop3test::MakeMessage("m" + std::to_string(a), 200 + random() % 60000);
        int32_t id = f.AddMessage(accounts[a], text);
        std::scoped_lock lock(textsLock);
        texts[id] = text;
    };
    for (int a = 0; a < kAccounts; ++a)
        for (int i = 0; i < kFirstMessages; ++i) store(a);
    uint16_t port = f.StartServer();
    const int threadsBefore = pop3test::ThreadCount();

    std::atomic<bool> clientsDone{false};
    std::atomic<int> inserted{0};
    std::thread inserter([&] {
        // clientsDone is checked on each pass, so storing stops once the clients are finished or
        // after 300 messages.
        for (int i = 0; !clientsDone && i < kMaxInserted; ++i, ++inserted) store(i % kAccounts);
    });
    std::atomic<int> retrieved{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            TPop3TestClient client(port);
            Login(client, "user" + std::to_string(c % kAccounts), "pw");
            client.Send("LIST\r\n");
            auto sizes = Pairs(client.ReadMultiLine());
            client.Send("UIDL\r\n");
            auto ids = Pairs(client.ReadMultiLine());
            ASSERT_EQ(sizes.size(), ids.size());
            EXPECT_GE(sizes.size(), static_cast<std::size_t>(kFirstMessages));
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                TRetrieved got = Retrieve(client, sizes[i].first);
                std::string expected;
                {
                    std::scoped_lock lock(textsLock);
                    expected = texts.at(static_cast<int32_t>(ids[i].second));
                }
                EXPECT_EQ(got.Size, static_cast<int64_t>(expected.size()));
                EXPECT_EQ(sizes[i].second, static_cast<int64_t>(expected.size()));
                EXPECT_TRUE(got.Text == expected) << "message " << ids[i].second << " differs";
                ++retrieved;
            }
            EXPECT_EQ(client.Exchange("QUIT\r\n", kSigningOff), kSigningOff);
        });
    }
    for (std::thread& client : clients) client.join();
    clientsDone = true;
    inserter.join();
    // Each client retrieves at least its 8 first messages, so the total is at least 50 * 8 = 400.
    EXPECT_GE(retrieved.load(), kClients * kFirstMessages);
    EXPECT_GT(inserted.load(), 0);
    EXPECT_TRUE(Eventually([&] { return pop3test::ThreadCount() <= threadsBefore; }))
        << pop3test::ThreadCount() << " threads, " << threadsBefore << " before";
}

TEST(Pop3LoadTest, NoisyClientsLeaveTheThreadCountAsItIsAndTheServerServesOn) {
    pop3test::TMailFixture f;
    const std::string text = "Subject: one\r\n\r\nfirst\r\n";
    f.AddMessage(f.AddAccount("alice", "secretA"), text);
    const uint16_t port = f.StartServer();
    const int threads = pop3test::ThreadCount();
    // The seed is fresh on every run, and SCOPED_TRACE prints it with any failure so that the run
    // can be repeated.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::unique_ptr<TPop3TestClient>> noisy;
    for (int i = 0; i < 60; ++i) {
        noisy.push_back(std::make_unique<TPop3TestClient>(port, "127.0.0.1", "127.0.1." + std::to_string(i % 20 + 1)));
        noisy.back()->Offer(pop3test::HostileInput(random, "alice"));
    }
    // Every noisy connection is open, most of them with a login to check or a refusal to wait out.
    EXPECT_LE(pop3test::ThreadCount(), threads);
    TPop3TestClient honest(port);
    Login(honest, "alice", "secretA");
    EXPECT_EQ(
        honest.Exchange("RETR 1\r\n", "+OK " + N(static_cast<int64_t>(text.size())) + " octets\r\n" + text + ".\r\n"),
        "+OK " + N(static_cast<int64_t>(text.size())) + " octets\r\n" + text + ".\r\n");
    EXPECT_LE(pop3test::ThreadCount(), threads);
    // Resets every noisy connection.
    for (auto& client : noisy) client->Reset();
}

}  // namespace
