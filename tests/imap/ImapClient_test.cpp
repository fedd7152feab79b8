/*
 * TImapClient is tested against a real Dovecot started for each test, skipped when Dovecot's IMAP
 * is missing, and against scripted servers that write fixed lines. A client is used in a fixed
 * order: Connect, then Login or Authenticate, then Select before searches, fetches, moves or IDLE,
 * and Logout to close. The tests check that reading never sets \Seen and that moves to Junk
 * expunge only the moved message, with or without MOVE. They also cover IDLE ending by delivery,
 * by its bound or by Abort. The TLS tests check STARTTLS and both OAuth mechanisms. Scripted
 * faults must close the connection with an error that never holds the password.
 */
#include "imap/ImapClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "testsupport/Certificates.h"
#include "testsupport/Dovecot.h"
#include "testsupport/Peers.h"
#include "testsupport/ScriptedServer.h"

namespace {

using namespace std::chrono_literals;
using imap::TImapClient;
using imap::TImapError;
using testsupport::TDovecot;
using testsupport::TScopedEnv;
using testsupport::TScriptedConnection;
using testsupport::TScriptedServer;
using testsupport::TTestCertificates;

// Dovecot's capabilities after login without MOVE and LITERAL+: moves take the COPY road, and literals wait for
// the server's "+".
constexpr const char* kWithoutMoveAndLiteralPlus =
    "IMAP4rev1 SASL-IR ID ENABLE IDLE UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED CONDSTORE SPECIAL-USE";

std::string Message(const std::string& subject, const std::string& body = "text\n") {
    // The Message-ID is built from the subject, so messages with different subjects have different
    // ids. Line ends are LF here; Crlf turns them into what the server sends back.
    return "From: someone@example.net\nSubject: " + subject + "\nMessage-ID: <" + subject + "@example.net>\n\n" + body;
}

// `text` with CR LF line ends, as an IMAP server gives a message.
std::string Crlf(const std::string& text) {
    std::string out;
    // Only LF is rewritten: "a\nb" becomes "a\r\nb".
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

bool AnySeen(const std::vector<TDovecot::TStoredMessage>& messages) {
    // The flags are Dovecot's stored flag letters, where S is seen and T marks deleted (see the
    // inbox check below).
    for (const auto& message : messages)
        if (message.Flags.find('S') != std::string::npos) return true;
    return false;
}

std::unique_ptr<TDovecot> StartImap(const std::string& capability = "") {
    // An empty capability leaves the server's own list, which includes MOVE, as the move test
    // checks.
    TDovecot::TOptions options;
    options.Imap = true;
    options.ImapCapability = capability;
    return std::make_unique<TDovecot>(options);
}

void SignIn(TImapClient& client, const TDovecot& dovecot) {
    // Connect must come before Login; the tests below call them in this order every time.
    client.Connect("127.0.0.1", dovecot.Port());
    client.Login(TDovecot::kUser, TDovecot::kPassword);
}

class ImapClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped, not failed, when Dovecot or its IMAP binary is missing.
        if (!TDovecot::Available() || access("/usr/lib/dovecot/imap", X_OK) != 0)
            GTEST_SKIP() << "Dovecot IMAP is not installed";
    }
};

TEST_F(ImapClientTest, ReadsFoldersAndMessagesWithoutSettingSeen) {
    auto dovecot = StartImap();
    const std::string bodies[] = {Message("one"), Message("two", "a line\n.a dot\n"), Message("three")};
    for (const std::string& body : bodies) dovecot->AddMessage(body);

    TImapClient client(10s);
    SignIn(client, *dovecot);
    EXPECT_TRUE(client.Has("idle"));
    std::vector<imap::TMailbox> folders = client.List();
    auto junk = TImapClient::FolderOf(folders, "\\Junk");
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->WireName, "Junk");
    EXPECT_EQ(junk->Delimiter, "/");

    imap::TSelectedMailbox inbox = client.Select("INBOX");
    EXPECT_NE(inbox.UidValidity, 0u);
    // Three messages were added to an empty box, so their UIDs are 1 to 3 and the next is 4.
    EXPECT_EQ(inbox.UidNext, 4u);
    EXPECT_EQ(inbox.Exists, 3u);
    EXPECT_EQ(client.UidSearch("ALL"), (std::vector<uint32_t>{1, 2, 3}));
    // "3:*" reaches from 3 to the highest UID, which is 3, so only 3 comes back.
    EXPECT_EQ(client.UidSearch("UID 3:*"), (std::vector<uint32_t>{3}));

    std::vector<imap::TFetchedMessage> fetched;
    // BODY.PEEK fetches without setting \Seen, and the server store checked below confirms that.
    client.UidFetch("1:*", "(UID RFC822.SIZE FLAGS BODY.PEEK[] BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
                    [&](imap::TFetchedMessage& m) { fetched.push_back(m); });
    ASSERT_EQ(fetched.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fetched[i].Uid, i + 1);
        EXPECT_EQ(fetched[i].Body, Crlf(bodies[i]));
        // The size the server reports equals the CR LF body length, so the body arrives whole.
        EXPECT_EQ(fetched[i].Size, fetched[i].Body.size());
        EXPECT_FALSE(fetched[i].HasFlag("\\Seen"));
        EXPECT_NE(fetched[i].Header.find("Message-ID: <"), std::string::npos) << fetched[i].Header;
    }
    client.Logout();
    EXPECT_FALSE(client.Connected());
    // What the server keeps: three messages, none of them seen.
    const auto stored = dovecot->Stored();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_FALSE(AnySeen(stored));

    // A folder with a name beyond ASCII: created in modified UTF-7, listed back in UTF-8.
    SignIn(client, *dovecot);
    client.Create("Entw\xc3\xbc" "rfe & Co");
    bool found = false;
    for (const imap::TMailbox& folder : client.List())
        found = found || (folder.Name == "Entw\xc3\xbc" "rfe & Co" && folder.WireName == "Entw&APw-rfe &- Co");
    EXPECT_TRUE(found);
    EXPECT_THROW(client.Create("Entw\xc3\xbc" "rfe & Co"), imap::TImapRefused);  // it exists; the connection goes on
    EXPECT_NO_THROW(client.Select("Junk"));
}

TEST_F(ImapClientTest, MovesToJunkWithOrWithoutMoveAndExpungesNothingElse) {
    struct TCase {
        const char* Label;
        const char* Capability;
    } cases[] = {
        {"UID MOVE", ""},
        {"UID COPY, \\Deleted and UID EXPUNGE", kWithoutMoveAndLiteralPlus},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        auto dovecot = StartImap(c.Capability);
        for (const char* subject : {"kept", "junk", "other"}) dovecot->AddMessage(Message(subject));
        TImapClient client(10s);
        SignIn(client, *dovecot);
        EXPECT_EQ(client.Has("MOVE"), std::string(c.Capability).empty());
        // Junk's UidValidity is read first, so the copy data returned by the move can be matched
        // against it.
        const uint32_t junkValidity = client.Select("Junk").UidValidity;
        client.Select("INBOX");
        // The user marked a message deleted on another device: a move must not expunge it with its own.
        client.UidAddFlags("1", "\\Deleted");
        client.UidAddFlags("2", "$Junk");
        // The result gives the source and destination UIDs for both roads. Junk was empty, so the
        // moved message becomes UID 1 there.
        auto copied = client.UidMove("2", "Junk");
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->UidValidity, junkValidity);
        EXPECT_EQ(copied->SourceUids, (std::vector<uint32_t>{2}));
        EXPECT_EQ(copied->DestinationUids, (std::vector<uint32_t>{1}));
        // UID 1 is still in the box although it is flagged \Deleted. Only UID 2 was removed by the
        // move.
        EXPECT_EQ(client.UidSearch("ALL"), (std::vector<uint32_t>{1, 3}));

        client.Select("Junk");
        std::vector<imap::TFetchedMessage> moved;
        client.UidFetch("1:*", "(UID FLAGS)", [&](imap::TFetchedMessage& m) { moved.push_back(m); });
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_TRUE(moved[0].HasFlag("$Junk"));
        EXPECT_FALSE(moved[0].HasFlag("\\Deleted"));
        // A message appended with a literal (synchronizing where LITERAL+ is missing) arrives whole.
        const std::string appended = Crlf(Message("appended", "line one\nline two\n"));
        // Append returns the new UID: 2, after the moved message.
        EXPECT_EQ(client.Append("Junk", appended), 2u);
        client.Logout();

        const auto inbox = dovecot->Stored();
        ASSERT_EQ(inbox.size(), 2u);
        EXPECT_NE(inbox[0].Text.find("Subject: kept"), std::string::npos);
        EXPECT_NE(inbox[0].Flags.find('T'), std::string::npos);  // still there, still marked deleted
        const auto junk = dovecot->Stored("Junk");
        ASSERT_EQ(junk.size(), 2u);
        EXPECT_NE(junk[0].Text.find("Subject: junk"), std::string::npos);
        EXPECT_EQ(Crlf(junk[1].Text), appended);  // Dovecot keeps LF line ends on disk
        EXPECT_FALSE(AnySeen(inbox) || AnySeen(junk));
    }
}

TEST_F(ImapClientTest, IdleWakesOnADeliveryAndEndsQuietlyWithoutOne) {
    auto dovecot = StartImap();
    TImapClient client(10s);
    SignIn(client, *dovecot);
    client.Select("INBOX");
    // Nothing arrives: the wait ends at its bound and the connection goes on.
    EXPECT_FALSE(client.Idle(300ms));
    EXPECT_TRUE(client.UidSearch("ALL").empty());

    std::thread delivery([&] {
        std::this_thread::sleep_for(200ms);
        dovecot->AddMessage(Message("news"));
    });
    // The bound is far beyond the delivery: the server's EXISTS ends the wait.
    EXPECT_TRUE(client.Idle(60s));
    delivery.join();
    // Exists reflects the EXISTS that ended the IDLE.
    EXPECT_EQ(client.Exists(), 1u);
    EXPECT_EQ(client.UidSearch("ALL"), (std::vector<uint32_t>{1}));

    // Abort from another thread ends an IDLE that nothing would end.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        // Abort is called from this other thread while Idle blocks the test thread.
        client.Abort();
    });
    // An aborted IDLE throws instead of returning, and the connection is closed afterwards.
    EXPECT_THROW(client.Idle(60s), TImapError);
    stopper.join();
    EXPECT_FALSE(client.Connected());
}

class ImapClientTlsTest : public ImapClientTest {
protected:
    // The certificate names localhost and 127.0.0.1. It is declared before FTrust because FTrust
    // reads its CA file, and members are built in declaration order.
    TTestCertificates FCertificates{{"DNS:localhost", "IP:127.0.0.1"}};
    // Pointing SSL_CERT_FILE at the test CA lets the client accept the test server's certificate.
    TScopedEnv FTrust{"SSL_CERT_FILE", FCertificates.CaFile().c_str()};

    TDovecot::TOptions TlsOptions() const {
        TDovecot::TOptions options;
        options.Imap = true;
        options.CertFile = FCertificates.CertFile();
        options.KeyFile = FCertificates.KeyFile();
        return options;
    }
};

TEST_F(ImapClientTlsTest, AStartTlsDowngradeIsRefusedBeforeAnythingSecretIsSent) {
    TDovecot dovecot(TlsOptions());
    TImapClient client(10s);
    client.Connect("127.0.0.1", dovecot.Port());
    ASSERT_TRUE(client.Secure());  // the server offered STARTTLS: the account remembers it
    client.Login(TDovecot::kUser, TDovecot::kPassword);
    client.Logout();

    // Someone in the middle strips STARTTLS from the capabilities. The client ends the conversation after them.
    TScriptedServer stripped([](TScriptedConnection& c) {
        c.Write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN IDLE] ready\r\n");
        auto line = c.ReadLine();
        // gtest builds the streamed message only when the check fails, so *line is read only when
        // a line did arrive.
        EXPECT_FALSE(line) << "the client went on with: " << *line;
    });
    // STARTTLS is now required, so a greeting without it must end the connection before Login is
    // called.
    client.SetRequireStartTls(true);
    try {
        client.Connect("127.0.0.1", stripped.Port());
        FAIL() << "a plain connection was taken";
    } catch (const TImapError& error) {
        // The error names STARTTLS, so the cause can be seen.
        EXPECT_NE(std::string(error.what()).find("STARTTLS"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(client.Connected());
}

TEST_F(ImapClientTlsTest, SignsInWithAnOAuthTokenByEitherMechanism) {
    const uint16_t introspectionPort = testsupport::FreePort();
    // A helper that accepts only "good-token" answers the server's token checks on this port.
    testsupport::TChildProcess introspection({"/usr/bin/python3", std::string(VARNOK_IMAP_TEST_DIR) + "/introspect.py",
                                              std::to_string(introspectionPort), "good-token"});
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", introspectionPort, 10000));
    for (const char* mechanism : {"xoauth2", "oauthbearer"}) {
        SCOPED_TRACE(mechanism);
        TDovecot::TOptions options = TlsOptions();
        options.IntrospectionPort = introspectionPort;
        options.OAuthMechanisms = mechanism;
        TDovecot dovecot(options);
        dovecot.AddMessage(Message("for the token"));

        TImapClient client(10s);
        client.Connect("127.0.0.1", dovecot.Port());
        client.Authenticate(TDovecot::kUser, "good-token");
        // The mechanism is reported in capitals, whichever of the two the server offers.
        EXPECT_EQ(client.TokenMechanism(), platform::UpperAscii(mechanism));
        EXPECT_EQ(client.Select("INBOX").Exists, 1u);
        client.Logout();

        client.Connect("127.0.0.1", dovecot.Port());
        // A token the helper rejects gives TImapTokenRefused, a case distinct from other errors.
        EXPECT_THROW(client.Authenticate(TDovecot::kUser, "stale-token"), imap::TImapTokenRefused);
        // The server log confirms which mechanism it used.
        EXPECT_NE(dovecot.Log().find("method=" + platform::UpperAscii(mechanism)), std::string::npos);
    }
}

TEST(ImapClientScriptedTest, FaultsOfTheServerEndTheConversation) {
    struct TCase {
        const char* Label;
        TScriptedServer::TScript Script;
    } cases[] = {
        {"a refused greeting", [](TScriptedConnection& c) { c.Write("* BYE too busy\r\n"); }},
        {"a response that breaks the syntax",
         [](TScriptedConnection& c) {
             c.Write("* OK [CAPABILITY IMAP4rev1] hi\r\n");
             c.ReadLine();
             // The list of flags is never closed.
             c.Write("* LIST (\\Junk \"/\" Junk\r\n");
             c.ReadLine();
         }},
        {"an answer under another tag",
         [](TScriptedConnection& c) {
             c.Write("* OK [CAPABILITY IMAP4rev1] hi\r\n");
             c.ReadLine();
             // The answer comes under a tag the client did not send.
             c.Write("X9 OK done\r\n");
             c.ReadLine();
         }},
        {"a BYE in the middle",
         [](TScriptedConnection& c) {
             c.Write("* OK [CAPABILITY IMAP4rev1] hi\r\n");
             c.ReadLine();
             c.Write("* BYE shutting down\r\n");
             c.ReadLine();
         }},
        {"a literal larger than the limit",
         [](TScriptedConnection& c) {
             c.Write("* OK [CAPABILITY IMAP4rev1] hi\r\n");
             c.ReadLine();
             // A 2,000-octet literal, against the limit of 1,000 set below.
             c.Write("* 1 FETCH (UID 1 BODY[] {2000}\r\n" + std::string(2000, 'x') + ")\r\n");
             c.ReadLine();
         }},
        {"silence", [](TScriptedConnection& c) {
             c.Write("* OK [CAPABILITY IMAP4rev1] hi\r\n");
             c.ReadLine();
             // The server reads a second line and then writes nothing more.
             c.ReadLine();
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TScriptedServer server(c.Script);
        TImapClient client(1s);
        // The 1,000-octet limit makes the 2,000-octet literal above too large.
        client.SetMaxLiteral(1000);
        try {
            client.Connect("127.0.0.1", server.Port());
            client.Login("me", "secret-word");
            ADD_FAILURE() << "the login went through";
        } catch (const TImapError& error) {
            // Whatever the fault, the error text never carries the password given to Login.
            EXPECT_EQ(std::string(error.what()).find("secret-word"), std::string::npos) << error.what();
        }
        // Every fault leaves the client disconnected.
        EXPECT_FALSE(client.Connected());
    }
}

}  // namespace
