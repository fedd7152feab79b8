#include "proxy/Pop3Client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// The server's side of a login without TLS: greeting, a CAPA answer without STLS, USER and PASS taken.
void Greet(TScriptedConnection& c) {
    c.Write("+OK ready\r\n");
    c.Expect("CAPA");
    c.Write("+OK\r\nUSER\r\nUIDL\r\n.\r\n");
    c.ReadLine();
    c.Write("+OK\r\n");
    c.ReadLine();
    c.Write("+OK\r\n");
}

TEST(Pop3ClientTest, FetchesAndDeletesFromDovecot) {
    if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    TDovecot dovecot;
    dovecot.AddMessage("From: a@example.net\nSubject: one\n\nfirst body\n.starts with a dot\n..two dots\n");
    dovecot.AddMessage("From: b@example.net\nSubject: two\n\nsecond\n");

    TPop3Client client(5s);
    client.Connect("127.0.0.1", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword);
    ASSERT_EQ(client.Stat(), 2);
    EXPECT_EQ(client.Top(1), (std::vector<std::string>{"From: a@example.net", "Subject: one", ""}));
    EXPECT_EQ(client.ListSize(2), 45);  // Dovecot counts CR LF line ends
    auto first = client.Retrieve(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<std::string>{"From: a@example.net", "Subject: one", "", "first body",
                                                ".starts with a dot", "..two dots"}));
    EXPECT_FALSE(client.Retrieve(3));  // refused; the connection goes on
    client.Delete(1);
    client.Quit();
    EXPECT_FALSE(client.Connected());
    ASSERT_EQ(dovecot.Messages().size(), 1u);
    EXPECT_NE(dovecot.Messages()[0].find("Subject: two"), std::string::npos);

    // Without QUIT the server keeps what was deleted.
    client.Connect("127.0.0.1", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword);
    client.Delete(1);
    client.Disconnect();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(dovecot.Messages().size(), 1u);
}

TEST(Pop3ClientTest, ARefusedLoginThrowsWithoutRepeatingThePassword) {
    TScriptedServer server([](TScriptedConnection& c) {
        c.Write("+OK ready\r\n");
        c.Expect("CAPA");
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
             Greet(c);
             c.Expect("RETR 1");
             c.Write("+OK\r\nFrom: a@b\r\n");
             c.ReadLine();
         }},
        {"closed in the middle of RETR",
         [](TScriptedConnection& c) {
             Greet(c);
             c.Expect("RETR 1");
             c.Write("+OK\r\nFrom: a@b\r\n");
             c.Close();
         }},
        {"greeting that is no POP3", [](TScriptedConnection& c) { c.Write("220 smtp.example ESMTP\r\n"); }},
        {"a line without end",
         [](TScriptedConnection& c) {
             c.Write(std::string(17 * 1024 * 1024, 'x'));
             c.ReadLine();
         }},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TScriptedServer server(c.Script);
        TPop3Client client(500ms);
        auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(
            {
                client.Connect("127.0.0.1", server.Port(), "u", "p");
                client.Retrieve(1);
            },
            TPop3Error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(client.Connected());
    }
}

TEST(Pop3ClientTest, ReadsSizesAndCountsAsServersWriteThem) {
    TScriptedServer server([](TScriptedConnection& c) {
        Greet(c);
        c.Expect("STAT");
        c.Write("+OK\r\n");
        for (const char* answer : {"+OK 1 320", "+OK 2", "+OK 3 many", "+OK"}) {
            c.ReadLine();
            c.Write(std::string(answer) + "\r\n");
        }
        c.Expect("QUIT");
        c.Write("+OK bye\r\n");
    });
    TPop3Client client(2s);
    client.Connect("127.0.0.1", server.Port(), "u", "p");
    EXPECT_EQ(client.Stat(), 0);
    EXPECT_EQ(client.ListSize(1), 320);
    EXPECT_EQ(client.ListSize(2), -1);
    EXPECT_EQ(client.ListSize(3), -1);
    EXPECT_EQ(client.ListSize(4), -1);
    client.Quit();
}

TEST(Pop3ClientTest, AClosedPortFailsAtOnce) {
    TPop3Client client(2s);
    EXPECT_THROW(client.Connect("127.0.0.1", testsupport::FreePort(), "u", "p"), TPop3Error);
    EXPECT_THROW(client.Connect("no-such-host.invalid", 110, "u", "p"), TPop3Error);
}

// TLS against Dovecot with a certificate of our own test CA, trusted through SSL_CERT_FILE.
class Pop3ClientTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    }
    TTestCertificates FCertificates{{"DNS:localhost", "IP:127.0.0.1", "IP:127.0.0.9"}};
    TScopedEnv FTrust{"SSL_CERT_FILE", FCertificates.CaFile().c_str()};
};

TEST_F(Pop3ClientTlsTest, UpgradesWithStlsAndSpeaksPop3sOnPort995) {
    // Port 995 is shared with the other test programs that CTest runs beside this one.
    testsupport::TFixedPortLock portLock;
    TDovecot::TOptions options;
    options.Address = "127.0.0.9";
    options.CertFile = FCertificates.CertFile();
    options.KeyFile = FCertificates.KeyFile();
    if (geteuid() == 0) options.TlsPort = proxy::kPop3sPort;
    TDovecot dovecot(options);
    dovecot.AddMessage("From: a@example.net\nSubject: secret\n\nover TLS\n");

    TPop3Client client(5s);
    client.Connect("127.0.0.9", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword);
    EXPECT_TRUE(client.Secure());
    EXPECT_EQ(client.Stat(), 1);
    client.Quit();

    if (geteuid() != 0) GTEST_SKIP() << "port 995 needs root; the POP3S half was left out";
    client.Connect("127.0.0.9", proxy::kPop3sPort, TDovecot::kUser, TDovecot::kPassword);
    EXPECT_TRUE(client.Secure());
    auto message = client.Retrieve(1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->back(), "over TLS");
    client.Delete(1);
    client.Quit();
    EXPECT_TRUE(dovecot.Messages().empty());
}

TEST_F(Pop3ClientTlsTest, ACertificateThatFailsEndsTheLogin) {
    TTestCertificates nameOnly{{"DNS:localhost"}};
    TScopedEnv trust("SSL_CERT_FILE", nameOnly.CaFile().c_str());
    TDovecot::TOptions options;
    options.CertFile = nameOnly.CertFile();
    options.KeyFile = nameOnly.KeyFile();
    TDovecot dovecot(options);
    TPop3Client client(5s);
    // The certificate names localhost, not the address.
    EXPECT_THROW(client.Connect("127.0.0.1", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword), TPop3Error);
    EXPECT_NO_THROW(client.Connect("localhost", dovecot.Port(), TDovecot::kUser, TDovecot::kPassword));
    client.Disconnect();
    // Nobody trusts our test CA.
    TTestCertificates stranger{{"DNS:localhost"}};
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
        c.Write("+OK begin TLS\r\n");
        c.Write("+OK this is not TLS\r\n");
        auto next = c.ReadLine();
        EXPECT_EQ(next.value_or("").find("PASS"), std::string::npos);
    });
    TPop3Client client(2s);
    EXPECT_THROW(client.Connect("127.0.0.1", server.Port(), "u", "secret"), TPop3Error);
}

}  // namespace
