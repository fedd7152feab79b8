// Mail programs that nobody here wrote, Python's poplib and curl, against the local POP3 server.

#include <gtest/gtest.h>
#include <unistd.h>

#include "Pop3TestSupport.h"

namespace {

using pop3test::RunProgram;
using testsupport::ReadFile;

// Fixed install paths: SetUp skips every test when python3 is not executable here, and the curl
// test skips itself when curl is not.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kCurl = "/usr/bin/curl";
// The client script lives in the directory the build passes as VARNOK_PROXY_TEST_DIR, and Poplib
// hands it every argument.
const std::string kClientScript = std::string(VARNOK_PROXY_TEST_DIR) + "/pop3_client.py";

// Shorthand for building expected protocol text from counts, sizes and stored ids.
std::string N(int64_t value) { return std::to_string(value); }

class Pop3ClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
        Alice = F.AddAccount("alice", "secretA");
        Bob = F.AddAccount("bob", "secretB");
        F.AddSpamUser(1, "spambox", "spampw");
        Good = {"Subject: one\r\n\r\nfirst\r\n", "Subject: dots\r\n\r\n.\r\n..x\r\n.\r\nlast\r\n",
                pop3test::MakeMessage("200 KB", 200 * 1024), pop3test::MakeMessage("20 MB", 20 * 1024 * 1024)};
        // Alice's first spam is stored between her first and second good messages, so the inbox
        // listing must skip it and still number the good ones 1 to 4 in storage order.
        GoodIds.push_back(F.AddMessage(Alice, Good[0]));
        SpamIds.push_back(F.AddMessage(Alice, Spam[0], true));
        for (std::size_t i = 1; i < Good.size(); ++i) GoodIds.push_back(F.AddMessage(Alice, Good[i]));
        BobGood = F.AddMessage(Bob, "Subject: bob\r\n\r\nnot alice's\r\n");
        // Spam[1] belongs to Bob, yet the spam box login of user 1 is expected to serve both spam
        // messages in SpamIds order.
        SpamIds.push_back(F.AddMessage(Bob, Spam[1], true));
        // The server starts only after all accounts and messages exist, and every session of the
        // test connects to this Port.
        Port = F.StartServer();
    }

    // poplib's report of a session, each step on its own line.
    pop3test::TProgramResult Poplib(const std::string& user, const std::string& password,
                                    const std::vector<std::string>& steps) {
        // The script gets host, port, credentials and the directory where it writes what RETR and
        // TOP fetch (retr-N.eml, top-N.eml), then one argument per step, such as retr:2, top:2:0
        // or dele:1.
        std::vector<std::string> argv = {kPython, kClientScript, "127.0.0.1", N(Port), user, password, Out.Path()};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return RunProgram(argv);
    }

    // The lines poplib prints for a login, a full listing and the retrieval of each message of `texts`.
    static std::string ExpectedSession(const std::vector<std::string>& texts, const std::vector<int32_t>& ids) {
        // List positions run from 1 and are not the stored ids, which only UIDL shows. Example:
        // texts of 3 and 2 octets with ids 7 and 9 give stat "2 5", list " | 1 3 | 2 2" and uidl "
        // | 1 7 | 2 9".
        int64_t total = 0;
        std::string list, uidl, retr;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const int64_t size = static_cast<int64_t>(texts[i].size());
            total += size;
            list += " | " + N(i + 1) + " " + N(size);
            uidl += " | " + N(i + 1) + " " + N(ids[i]);
            retr += "retr " + N(i + 1) + " +OK " + N(size) + " octets " + N(size) + "\n";
        }
        return "greeting +OK Welcome to the Tessary Pop3 Server\n"
               "user +OK Password required\n"
               "pass +OK Login OK\n"
               "stat " +
               N(texts.size()) + " " + N(total) + "\n" + "list +OK " + N(texts.size()) + " messages (" + N(total) +
               " octets)" + list + "\n" + "uidl +OK" + uidl + "\n" + retr +
               "quit +OK OL POP3 server signing off (maildrop empty)\n";
    }
    // The steps come in the same order as the lines ExpectedSession builds: stat, list, uidl, one
    // retr per message from 1 to count, then quit.
    static std::vector<std::string> SessionSteps(std::size_t count) {
        std::vector<std::string> steps = {"stat", "list", "uidl"};
        for (std::size_t i = 1; i <= count; ++i) steps.push_back("retr:" + N(i));
        steps.push_back("quit");
        return steps;
    }

    pop3test::TMailFixture F;
    testsupport::TTempDir Out;
    int32_t Alice = 0, Bob = 0, BobGood = 0;
    std::vector<std::string> Good;
    // Initialized at declaration, so SetUp can store these before it fills Good. Spam[1]'s body is
    // a lone dot.
    const std::vector<std::string> Spam = {"Subject: junk\r\n\r\nbuy now\r\n", "Subject: more junk\r\n\r\n.\r\n"};
    std::vector<int32_t> GoodIds, SpamIds;
    uint16_t Port = 0;
};

TEST_F(Pop3ClientsTest, PoplibGetsTheAccountsGoodMailWholeWithExactSizes) {
    auto run = Poplib("alice", "secretA", SessionSteps(Good.size()));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, ExpectedSession(Good, GoodIds));
    // EXPECT_TRUE reports only the message number, where EXPECT_EQ would print both texts, up to
    // 20 MB each.
    for (std::size_t i = 0; i < Good.size(); ++i)
        EXPECT_TRUE(ReadFile(Out.File("retr-" + N(i + 1) + ".eml")) == Good[i]) << "message " << i + 1 << " differs";
}

TEST_F(Pop3ClientsTest, PoplibGetsEverySpamMessageOfTheUserWithTheSpamBoxLogin) {
    auto run = Poplib("spambox", "spampw", SessionSteps(Spam.size()));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, ExpectedSession(Spam, SpamIds));
    for (std::size_t i = 0; i < Spam.size(); ++i) EXPECT_EQ(ReadFile(Out.File("retr-" + N(i + 1) + ".eml")), Spam[i]);
}

TEST_F(Pop3ClientsTest, AnAccountLoginSharedWithTheSpamBoxOpensTheAccount) {
    // The spam box of user 1 gets Bob's own name and password, and the session must still open
    // Bob's inbox: UIDL lists BobGood alone, with no spam.
    F.Module().SetSpamBoxLogin(1, "bob", "secretB");
    auto run = Poplib("bob", "secretB", {"uidl", "quit"});
    EXPECT_EQ(run.Output.substr(run.Output.find("uidl")),
              "uidl +OK | 1 " + N(BobGood) + "\nquit +OK OL POP3 server signing off (maildrop empty)\n");
}

TEST_F(Pop3ClientsTest, PoplibDeletesAtQuitOnlyAndSeesTheHeaderWithTop) {
    // drop ends the session without QUIT, so the DELE of message 1 must not take effect, and the
    // later session still finds the message.
    auto dropped = Poplib("alice", "secretA", {"dele:1", "drop"});
    EXPECT_EQ(dropped.Output.substr(dropped.Output.find("dele")), "dele 1 +OK message deleted\ndrop\n");
    // TOP 2 0 sends the header and blank line, 15 + 2 = 17 octets. TOP 2 1 adds the stuffed lone
    // dot, received as ".\r\n", for 20. The +OK line gives the whole message size. RSET undoes
    // DELE 1, and after DELE 2 the message can no longer be retrieved.
    auto run = Poplib("alice", "secretA", {"top:2:0", "top:2:1", "dele:1", "rset", "dele:2", "retr:2", "quit"});
    EXPECT_EQ(run.Output.substr(run.Output.find("top")), "top 2 +OK " + N(Good[1].size()) +
                                                             " octets 17\n"
                                                             "top 2 +OK " +
                                                             N(Good[1].size()) +
                                                             " octets 20\n"
                                                             "dele 1 +OK message deleted\n"
                                                             "rset +OK\n"
                                                             "dele 2 +OK message deleted\n"
                                                             "error retr:2 -ERR no such message\n"
                                                             "quit +OK OL POP3 server signing off (maildrop empty)\n");
    // The second TOP overwrote the file, so it holds the answer with one body line.
    EXPECT_EQ(ReadFile(Out.File("top-2.eml")), "Subject: dots\r\n\r\n.\r\n");
    // Only the DELE still standing at QUIT removes a message from storage.
    EXPECT_TRUE(F.MessageStored(GoodIds[0]));
    EXPECT_FALSE(F.MessageStored(GoodIds[1]));
}

TEST_F(Pop3ClientsTest, CurlListsRetrievesAndDeletesOverIpv4AndIpv6) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << kCurl << " is missing";
    // Credentials go in the URL. Path / lists and /N retrieves message N, and --max-time bounds
    // each call.
    auto curl = [&](const std::string& host, const std::string& path, std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {kCurl, "-s", "--max-time", "120"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("pop3://alice:secretA@" + host + ":" + N(Port) + path);
        return RunProgram(argv);
    };
    std::string list;
    for (std::size_t i = 0; i < Good.size(); ++i) list += N(i + 1) + " " + N(Good[i].size()) + "\r\n";
    // The server must answer on both IPv4 and IPv6 loopback.
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        EXPECT_EQ(curl(host, "/").Output, list) << host;
        auto retr = curl(host, "/2");
        EXPECT_EQ(retr.Status, 0);
        EXPECT_EQ(retr.Output, Good[1]) << host;
    }
    // The large message is fetched once, over IPv4 only.
    EXPECT_TRUE(curl("127.0.0.1", "/4").Output == Good[3]) << "the 20 MB message differs";
    EXPECT_EQ(
        curl("127.0.0.1", "/", {"-X", "UIDL"}).Output,
        "1 " + N(GoodIds[0]) + "\r\n2 " + N(GoodIds[1]) + "\r\n3 " + N(GoodIds[2]) + "\r\n4 " + N(GoodIds[3]) + "\r\n");
    // -X replaces the command curl sends. The TOP answer is the header and its blank line.
    EXPECT_EQ(curl("127.0.0.1", "/", {"-X", "TOP 2 0"}).Output, "Subject: dots\r\n\r\n");
    // A status of 0 means the DELE was accepted, and message 1 is then gone from storage.
    EXPECT_EQ(curl("127.0.0.1", "/", {"-X", "DELE 1", "-I"}).Status, 0);
    EXPECT_FALSE(F.MessageStored(GoodIds[0]));
}

}  // namespace
