/*
 * Tests for TPop3Client, run against a real Dovecot when one is installed and otherwise against
 * scripted servers that play the server's side one line at a time. The helpers Greet and Fetch
 * take care of a plain login and of one multi-line fetch, so each test can check a single
 * behaviour. These cover the parsing of STAT, LIST, UIDL and CAPA answers, dot-unstuffing and size
 * limits of message text, pipelined commands, timeouts, Abort from another thread, and TLS
 * upgrades with certificate checks. After a fault the client must throw TPop3Error or
 * TPop3TooLarge and report itself disconnected.
 */
#include "proxy/Pop3Client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Certificates.h"
#include "testsupport/Dovecot.h"
#include "testsupport/Peers.h"
#include "testsupport/ScriptedServer.h"

namespace {

using namespace std::chrono_literals;
using proxy::TPop3Client;
using proxy::TPop3Error;
using testsupport::TDovecot;
using testsupport::TScopedEnv;
using testsupport::TScriptedConnection;
using testsupport::TScriptedServer;
using testsupport::TTestCertificates;

// The server's side of a login without TLS: greeting, a CAPA answer without STLS (with `more` capability
// lines), USER and PASS taken.
void Greet(TScriptedConnection& c, const std::string& more = "") {
    c.Write("+OK ready\r\n");
    c.Expect("CAPA");
    c.Write("+OK\r\nUSER\r\nUIDL\r\n" + more + ".\r\n");
    // The USER line is read but not checked, so the script accepts any user name.
    c.ReadLine();
    c.Write("+OK\r\n");
    // The PASS line is likewise accepted whatever it holds.
    c.ReadLine();
    c.Write("+OK\r\n");
}

// 64 MiB, well above the 17 MiB line used below, so only cases with an explicit limit can reach
// it.
constexpr std::size_t kNoLimit = 64 * 1024 * 1024;

// The text of a multi-line answer to `command` (TOP or RETR); nothing when the server refuses it.
std::optional<std::string> Fetch(TPop3Client& client, const std::string& command, std::size_t limit = kNoLimit) {
    client.Send(command);
    // A refused command has no text after its status line, so ReadText is skipped and the
    // connection stays usable for the next command.
    if (!client.Answer()) return std::nullopt;
    std::string text;
    // Reads up to the terminating dot line; throws TPop3TooLarge once the text would pass `limit`.
    client.ReadText(text, limit);
    return text;
}

TEST(Pop3ClientTest, FetchesAndDeletesFromDovecot) {
    // A missing Dovecot skips the test instead of failing it.
    if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    TDovecot dovecot;
    // The lines starting with dots make the server stuff them on sending, so the client's
    // unstuffing can be checked against the stored text.
    dovecot.AddMessage("From: a@example.net\nSubject: one\n\nfirst body\n.starts with a dot\n..two dots\n");
    dovecot.AddMessage("From: b@example.net\nSubject: two\n\nsecond\n");

    TPop3Client client(5s);
    client.Connect("127.0.0.1", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword);
    EXPECT_TRUE(client.Capabilities().Uidl);
    EXPECT_TRUE(client.Capabilities().Pipelining);
    // ASSERT, because the calls below index messages 1 and 2.
    ASSERT_EQ(client.Stat(), 2);
    // TOP n 0 gives the headers and the blank line only; the stored bare LF line ends come back as
    // CR LF.
    EXPECT_EQ(Fetch(client, "TOP 1 0"), "From: a@example.net\r\nSubject: one\r\n\r\n");
    std::vector<int64_t> sizes = client.ListSizes(2);
    EXPECT_EQ(sizes, (std::vector<int64_t>{81, 45}));  // Dovecot counts CR LF line ends
    auto ids = client.UniqueIds(2);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_FALSE((*ids)[0].empty());
    EXPECT_NE((*ids)[0], (*ids)[1]);
    EXPECT_EQ(Fetch(client, "RETR 1"),
              "From: a@example.net\r\nSubject: one\r\n\r\nfirst body\r\n.starts with a dot\r\n..two dots\r\n");
    // There is no message 3, so the server answers -ERR.
    EXPECT_FALSE(Fetch(client, "RETR 3"));  // refused; the connection goes on
    client.Send("DELE 1");
    // DELE only marks the message; POP3 removes it when QUIT ends the session.
    client.Expect();
    client.Quit();
    EXPECT_FALSE(client.Connected());
    ASSERT_EQ(dovecot.Messages().size(), 1u);
    EXPECT_NE(dovecot.Messages()[0].find("Subject: two"), std::string::npos);

    // Without QUIT the server keeps what was deleted.
    client.Connect("127.0.0.1", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword);
    client.Send("DELE 1");
    client.Expect();
    // Dropping the connection without QUIT makes the server discard the deletion mark.
    client.Disconnect();
    // Gives Dovecot time to notice the closed connection before the mailbox is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(dovecot.Messages().size(), 1u);
}

TEST(Pop3ClientTest, ARefusedLoginThrowsWithoutRepeatingThePassword) {
    TScriptedServer server([](TScriptedConnection& c) {
        c.Write("+OK ready\r\n");
        c.Expect("CAPA");
        // CAPA is refused, so the client must go on to USER and PASS without any announced
        // capabilities.
        c.Write("-ERR unknown command\r\n");
        c.Expect("USER me");
        c.Write("+OK\r\n");
        c.Expect("PASS secret-word");
        c.Write("-ERR [AUTH] Authentication failed.\r\n");
    });
    TPop3Client client(5s);
    try {
        client.Connect("127.0.0.1", server.Port(), "me", "secret-word");
        FAIL() << "the login was taken";
    } catch (const TPop3Error& error) {
        // The login still fails; only the text of the error is checked for the password.
        EXPECT_EQ(std::string(error.what()).find("secret-word"), std::string::npos) << error.what();
    }
}

TEST(Pop3ClientTest, FaultsOfTheServerEndTheConversationWithinTheTimeout) {
    struct TCase {
        const char* Label;
        TScriptedServer::TScript Script;
    } cases[] = {
        {"no greeting", [](TScriptedConnection& c) { c.ReadLine(); }},
        {"silent in the middle of RETR",
         [](TScriptedConnection& c) {
             // Greet leaves the client logged in, so only RETR fails here.
             Greet(c);
             c.Expect("RETR 1");
             c.Write("+OK\r\nFrom: a@b\r\n");
             // Keeps the connection open and silent, so only the client's timeout can end the
             // read.
             c.ReadLine();
         }},
        {"closed in the middle of RETR",
         [](TScriptedConnection& c) {
             Greet(c);
             c.Expect("RETR 1");
             c.Write("+OK\r\nFrom: a@b\r\n");
             // End of stream before the dot line must be an error, not a short message.
             c.Close();
         }},
        {"greeting that is no POP3", [](TScriptedConnection& c) { c.Write("220 smtp.example ESMTP\r\n"); }},
        {"a line without end",
         [](TScriptedConnection& c) {
             // 17 MiB with no line end, sent in place of a greeting; the client has to give up
             // within the time bound.
             c.Write(std::string(17 * 1024 * 1024, 'x'));
             c.ReadLine();
         }},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TScriptedServer server(c.Script);
        // A 500 ms timeout per wait, so each case must end far inside the 5 s bound checked below.
        TPop3Client client(500ms);
        auto started = std::chrono::steady_clock::now();
        // Fetch runs only if Connect got through; both stages must end in TPop3Error.
        EXPECT_THROW(
            {
                client.Connect("127.0.0.1", server.Port(), "u", "p");
                Fetch(client, "RETR 1");
            },
            TPop3Error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // Every fault leaves the client disconnected.
        EXPECT_FALSE(client.Connected());
    }
}

TEST(Pop3ClientTest, ReadsSizesAndCountsAsServersWriteThem) {
    TScriptedServer server([](TScriptedConnection& c) {
        Greet(c);
        c.Expect("STAT");
        // An +OK with no count makes Stat return 0.
        c.Write("+OK\r\n");
        c.Expect("LIST");
        // The line "2" without a size, "3 many", and the missing entry 4 all give -1.
        c.Write("+OK 4 messages\r\n1 320\r\n2\r\n3 many\r\n.\r\n");
        c.Expect("UIDL");
        // UIDL lines are placed by message number, not by their order; words after the id are
        // dropped, and the missing message 3 gives "".
        c.Write("+OK\r\n2 QhdPYR:00WBw1Ph7x7\r\n1 a-1 extra words\r\n.\r\n");
        c.Expect("LIST");
        // A refused LIST gives -1 for each message instead of throwing.
        c.Write("-ERR not now\r\n");
        c.Expect("LIST");
        // Two entries when one was asked for: the client throws and drops the connection.
        c.Write("+OK\r\n1 10\r\n2 20\r\n.\r\n");
    });
    TPop3Client client(2s);
    client.Connect("127.0.0.1", server.Port(), "u", "p");
    EXPECT_EQ(client.Stat(), 0);
    EXPECT_EQ(client.ListSizes(4), (std::vector<int64_t>{320, -1, -1, -1}));
    EXPECT_EQ(client.UniqueIds(3), (std::vector<std::string>{"a-1", "QhdPYR:00WBw1Ph7x7", ""}));
    EXPECT_EQ(client.ListSizes(2), (std::vector<int64_t>{-1, -1}));
    // A listing of more messages than STAT counted is no answer to hold on to.
    EXPECT_THROW(client.ListSizes(1), TPop3Error);
    EXPECT_FALSE(client.Connected());
}

// What a server announces in CAPA, read as real servers write it; a hostile one does not make the client keep
// its every word.
TEST(Pop3ClientTest, CapabilitiesAsServersAnnounceThem) {
    TScriptedServer server([](TScriptedConnection& c) {
        // Extra spaces, lower-case names, words after PIPELINING, a second SASL line, and a SASLX
        // line that must not count as SASL.
        Greet(c, "SASL  plain   XOAuth2\r\nPIPELINING extra words\r\nSASL OAUTHBEARER\r\nSASLX NOT-ONE\r\n");
    });
    TPop3Client client(2s);
    client.Connect("127.0.0.1", server.Port(), "u", "p");
    const proxy::TPop3Capabilities& announced = client.Capabilities();
    EXPECT_TRUE(announced.Answered && announced.Uidl && announced.Pipelining);
    EXPECT_FALSE(announced.Stls);
    // Names are upper-cased, and both SASL lines add to one list.
    EXPECT_EQ(announced.Sasl, (std::vector<std::string>{"PLAIN", "XOAUTH2", "OAUTHBEARER"}));
    // With XOAUTH2 and OAUTHBEARER both announced, OAUTHBEARER is chosen.
    EXPECT_EQ(proxy::TokenMechanismOf(announced), "OAUTHBEARER");
    client.Disconnect();

    // A thousand lines of a CAPA answer, each naming thousands of mechanisms, would take gigabytes.
    proxy::TPop3Capabilities hostile;
    proxy::NoteCapability(hostile, "stls");
    EXPECT_TRUE(hostile.Stls) << "in any letter case";
    std::string line = "SASL";
    // Each line names 10000 mechanisms and is noted three times, i.e. 30000 names.
    for (int i = 0; i < 10000; ++i) line += " M" + std::to_string(i);
    for (int i = 0; i < 3; ++i) proxy::NoteCapability(hostile, line);
    // Only 64 are kept, the first ones seen.
    EXPECT_EQ(hostile.Sasl.size(), 64u);
    EXPECT_EQ(hostile.Sasl.front(), "M0");
    // None of M0 to M63 is a token mechanism, so the answer is empty.
    EXPECT_EQ(proxy::TokenMechanismOf(hostile), "");

    struct TReply {
        const char* Line;
        proxy::TSaslReply Meaning;
    } replies[] = {
        {"+", proxy::TSaslReply::Continuation},
        {"+ eyJzdGF0dXMiOiI0MDEifQ==", proxy::TSaslReply::Continuation},
        {"+OK Logged in.", proxy::TSaslReply::Success},
        {"-ERR [AUTH] Authentication failed.", proxy::TSaslReply::Failure},
        {"+eyJ", proxy::TSaslReply::Failure},
        {"", proxy::TSaslReply::Failure},
    };
    // A continuation is "+" alone or "+" followed by a space; "+" glued to data and an empty line
    // count as failures.
    for (const TReply& r : replies) EXPECT_EQ(proxy::SaslReplyOf(r.Line), r.Meaning) << r.Line;
}

TEST(Pop3ClientTest, AMessageIsReadWholeWithLinesOfAnyLengthUpToItsLimit) {
    const std::string longLine(17 * 1024 * 1024, 'x');
    struct TCase {
        const char* Label;
        std::vector<std::string> Pieces;  // written one after the other, each on its own
        std::optional<std::string> Text;  // nothing: over the limit
        std::size_t Limit = kNoLimit;
    } cases[] = {
        {"a line of 17 MiB", {"A: 1\r\n\r\n" + longLine + "\r\n.\r\n"}, "A: 1\r\n\r\n" + longLine + "\r\n"},
        {"dot-stuffing and bare LF line ends", {"..one\n...\r\n.x\r\nplain\n.\n"}, ".one\r\n..\r\nx\r\nplain\r\n"},
        {"the end and stuffed dots cut between reads", {"a\r\n.", ".b\r", "\n.", "\r", "\n"}, "a\r\n.b\r\n"},
        {"a CR inside a line", {"a\rb\r", "c\r\n.\r\n"}, "a\rb\rc\r\n"},
        {"an empty answer", {".\r\n"}, ""},
        {"one octet over the limit", {"12345678\r\n.\r\n"}, std::nullopt, 9},
        {"exactly the limit", {"1234567\r\n.\r\n"}, "1234567\r\n", 9},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TScriptedServer server([&](TScriptedConnection& conn) {
            Greet(conn);
            conn.Expect("RETR 1");
            conn.Write("+OK\r\n");
            for (const std::string& piece : c.Pieces) {
                conn.Write(piece);
                // The pause makes each piece arrive in its own read.
                std::this_thread::sleep_for(20ms);
            }
            // Keeps the connection open until the client is done or gone.
            conn.ReadLine();
        });
        TPop3Client client(5s);
        client.Connect("127.0.0.1", server.Port(), "u", "p");
        if (c.Text) {
            EXPECT_EQ(Fetch(client, "RETR 1", c.Limit), c.Text);
        } else {
            // The rest of the answer is unread, so the client must also drop the connection.
            EXPECT_THROW(Fetch(client, "RETR 1", c.Limit), proxy::TPop3TooLarge);
            EXPECT_FALSE(client.Connected());
        }
    }
}

TEST(Pop3ClientTest, AnEndlessAnswerStopsAtTheLimit) {
    TScriptedServer server([&](TScriptedConnection& c) {
        Greet(c);
        c.Expect("TOP 1 0");
        c.Write("+OK\r\n");
        const std::string emptyLines(64 * 1024, '\n');
        // Writes empty lines without end, until a write fails because the client has gone.
        while (c.Write(emptyLines)) {
        }
    });
    TPop3Client client(5s);
    client.Connect("127.0.0.1", server.Port(), "u", "p");
    client.Send("TOP 1 0");
    client.Expect();
    std::string text;
    constexpr std::size_t kLimit = 1024 * 1024;
    EXPECT_THROW(client.ReadText(text, kLimit), proxy::TPop3TooLarge);
    // What was held is the text up to the limit, not the millions of lines the server sent.
    EXPECT_LE(text.size(), kLimit);
    // The buffer must not have grown far past the limit while the text was cut.
    EXPECT_LE(text.capacity(), 2 * kLimit);
}

TEST(Pop3ClientTest, CommandsGoOutTogetherOnlyWhenTheServerOffersPipelining) {
    TScriptedServer server([](TScriptedConnection& c) {
        Greet(c, "PIPELINING\r\n");
        // All three arrive before the first is answered; a client waiting for that answer would time out.
        c.Expect("DELE 1");
        c.Expect("TOP 2 0");
        c.Expect("RETR 2");
        // All three answers go out in one write and are taken in the order the commands were sent.
        c.Write("+OK deleted\r\n+OK\r\nH: 1\r\n\r\n.\r\n+OK\r\nH: 1\r\n\r\nbody\r\n.\r\n");
        c.Expect("QUIT");
        c.Write("+OK bye\r\n");
    });
    TPop3Client client(2s);
    client.Connect("127.0.0.1", server.Port(), "u", "p");
    EXPECT_TRUE(client.Capabilities().Pipelining);
    client.Send("DELE 1");
    client.Send("TOP 2 0");
    client.Send("RETR 2");
    // Expect returns the text after "+OK ".
    EXPECT_EQ(client.Expect(), "deleted");
    std::string head, whole;
    client.Expect();
    client.ReadText(head, kNoLimit);
    client.Expect();
    client.ReadText(whole, kNoLimit);
    EXPECT_EQ(head, "H: 1\r\n\r\n");
    EXPECT_EQ(whole, "H: 1\r\n\r\nbody\r\n");
    client.Quit();
}

TEST(Pop3ClientTest, AbortCutsAWaitFromAnotherThread) {
    TScriptedServer server([](TScriptedConnection& c) {
        Greet(c);
        c.Expect("STAT");
        // Says nothing more until the client is gone.
        c.ReadLine();
    });
    // A 60 s timeout, so within the 30 s bound only Abort can end the wait.
    TPop3Client client(60s);
    client.Connect("127.0.0.1", server.Port(), "u", "p");
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        // Called while Stat is blocked on the main thread.
        client.Abort();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.Stat(), TPop3Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the abort did not end the wait";
    stopper.join();
    EXPECT_FALSE(client.Connected());
    // Everything after the abort fails at once.
    EXPECT_THROW(client.Connect("127.0.0.1", server.Port(), "u", "p"), TPop3Error);
}

TEST(Pop3ClientTest, AClosedPortFailsAtOnce) {
    TPop3Client client(2s);
    // FreePort gives a port that nothing listens on, so the connection is refused.
    EXPECT_THROW(client.Connect("127.0.0.1", testsupport::FreePort(), "u", "p"), TPop3Error);
    // The .invalid top-level domain never resolves.
    EXPECT_THROW(client.Connect("no-such-host.invalid", 110, "u", "p"), TPop3Error);
}

// TLS against Dovecot with a certificate of our own test CA, trusted through SSL_CERT_FILE.
class Pop3ClientTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    }
    // The certificate names localhost and two loopback addresses.
    TTestCertificates FCertificates{{"DNS:localhost", "IP:127.0.0.1", "IP:127.0.0.9"}};
    // Declared after FCertificates, so the CA file exists before the variable is set; OpenSSL's
    // default trust then uses it for the fixture's lifetime.
    TScopedEnv FTrust{"SSL_CERT_FILE", FCertificates.CaFile().c_str()};
};

TEST_F(Pop3ClientTlsTest, UpgradesWithStlsAndSpeaksPop3sOnPort995) {
    // Port 995 is shared with the other test programs that CTest runs beside this one.
    testsupport::TFixedPortLock portLock;
    TDovecot::TOptions options;
    options.Address = "127.0.0.9";
    options.CertFile = FCertificates.CertFile();
    options.KeyFile = FCertificates.KeyFile();
    // Only root can bind a port below 1024, so the POP3S listener is added only then.
    if (geteuid() == 0) options.TlsPort = proxy::kPop3sPort;
    TDovecot dovecot(options);
    dovecot.AddMessage("From: a@example.net\nSubject: secret\n\nover TLS\n");

    TPop3Client client(5s);
    // The plain port offers STLS, so Secure shows that the client upgraded.
    client.Connect("127.0.0.9", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword);
    EXPECT_TRUE(client.Secure());
    EXPECT_EQ(client.Stat(), 1);
    client.Quit();

    if (geteuid() != 0) GTEST_SKIP() << "port 995 needs root; the POP3S half was left out";
    // On kPop3sPort TLS starts at once, without STLS.
    client.Connect("127.0.0.9", proxy::kPop3sPort, TDovecot::kUser, TDovecot::kPassword);
    EXPECT_TRUE(client.Secure());
    auto message = Fetch(client, "RETR 1");
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->ends_with("\r\nover TLS\r\n"));
    client.Send("DELE 1");
    client.Expect();
    client.Quit();
    // The QUIT above made the deletion take effect.
    EXPECT_TRUE(dovecot.Messages().empty());
}

TEST_F(Pop3ClientTlsTest, ACertificateThatFailsEndsTheLogin) {
    TTestCertificates nameOnly{{"DNS:localhost"}};
    TScopedEnv trust("SSL_CERT_FILE", nameOnly.CaFile().c_str());
    TDovecot::TOptions options;
    // This certificate names localhost only.
    options.CertFile = nameOnly.CertFile();
    options.KeyFile = nameOnly.KeyFile();
    TDovecot dovecot(options);
    TPop3Client client(5s);
    // The certificate names localhost, not the address.
    EXPECT_THROW(client.Connect("127.0.0.1", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword), TPop3Error);
    // Connecting by the name the certificate carries succeeds.
    EXPECT_NO_THROW(client.Connect("localhost", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword));
    client.Disconnect();
    // Nobody trusts our test CA.
    TTestCertificates stranger{{"DNS:localhost"}};
    // Trust moves to another CA, while Dovecot still presents nameOnly's certificate.
    TScopedEnv otherTrust("SSL_CERT_FILE", stranger.CaFile().c_str());
    TPop3Client untrusting(5s);
    EXPECT_THROW(untrusting.Connect("localhost", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword), TPop3Error);
    EXPECT_FALSE(untrusting.Connected());
}

TEST_F(Pop3ClientTlsTest, AFailedUpgradeNeverSendsThePassword) {
    // The server offers STLS, then answers the handshake with plain text.
    TScriptedServer server([](TScriptedConnection& c) {
        c.Write("+OK ready\r\n");
        c.Expect("CAPA");
        c.Write("+OK\r\nSTLS\r\nUSER\r\n.\r\n");
        c.Expect("STLS");
        // After accepting STLS the script sends plain text where the TLS handshake should be.
        c.Write("+OK begin TLS\r\n");
        c.Write("+OK this is not TLS\r\n");
        auto next = c.ReadLine();
        // Whatever line comes next, or none if the client closes, must not be PASS.
        EXPECT_EQ(next.value_or("").find("PASS"), std::string::npos);
    });
    TPop3Client client(2s);
    EXPECT_THROW(client.Connect("127.0.0.1", server.Port(), "u", "secret"), TPop3Error);
}

}  // namespace
