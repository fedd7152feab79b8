// The command line `varnok` as a user runs it: the program of this build in a process of its own, on a private
// user's settings and tables, beside a real varnokd, a real upstream (Dovecot) and a real POP3 client (mpop).

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../proxy/FetchTestSupport.h"
#include "../proxy/OAuthTestSupport.h"
#include "platform/ControlSocket.h"
#include "platform/Settings.h"
#include "shared/FirstStart.h"
#include "testsupport/Dovecot.h"
#include "testsupport/Peers.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using fetchtest::MakeMail;
using fetchtest::WaitUntil;

struct TRun {
    int Status = -1;
    std::string Out, Err;
};

// A program of this build (or `program`) with `args`, `input` on its standard input; as the user `uid` when
// not 0 (the test then runs as root). Its outputs go through files of `dir`.
class TChild {
public:
    TChild(const std::string& program, const std::vector<std::string>& args, const testsupport::TTempDir& dir,
           const std::string& input = "", uid_t uid = 0)
        : FOut(dir.File("out-" + std::to_string(++Runs))), FErr(dir.File("err-" + std::to_string(Runs))) {
        const std::string in = dir.File("in-" + std::to_string(Runs));
        testsupport::WriteFile(in, input);
        FPid = fork();
        if (FPid == 0) {
            dup2(open(in.c_str(), O_RDONLY), STDIN_FILENO);
            dup2(open(FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), STDOUT_FILENO);
            dup2(open(FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), STDERR_FILENO);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~TChild() {
        if (!FEnded) {
            kill(FPid, SIGKILL);
            Wait(30s);
        }
    }
    void Signal(int signal) { kill(FPid, signal); }
    // The exit status, or nothing while it still runs after `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(FPid, &status, WNOHANG) == FPid; }, limit)) return std::nullopt;
        FEnded = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Out() const { return testsupport::ReadFile(FOut); }
    std::string Err() const { return testsupport::ReadFile(FErr); }

    static inline int Runs = 0;

private:
    std::string FOut, FErr;
    pid_t FPid = -1;
    bool FEnded = false;
};

std::string Varnok() { return testsupport::BuildBinDir() + "varnok"; }

class CliTest : public ::testing::Test {
protected:
    // `varnok args...` to its end.
    TRun Run(const std::vector<std::string>& args, const std::string& input = "") {
        TChild child(Varnok(), args, FDir, input);
        TRun run;
        run.Status = child.Wait(120s).value_or(-1);
        run.Out = child.Out();
        run.Err = child.Err();
        return run;
    }

    fetchtest::TFetchWorld FWorld;
    testsupport::TTempDir FDir;
    // The proxies of this test and its command lines meet in a runtime folder of the test's own.
    testsupport::TScopedEnv FRuntime{"XDG_RUNTIME_DIR", FDir.Path().c_str()};
};

TEST_F(CliTest, AnAccountAddedHereIsFetchedByTheRunningVarnokdServedToMpopAndItsSenderBlocked) {
    if (!testsupport::TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    if (!std::filesystem::exists("/usr/bin/mpop")) GTEST_SKIP() << "mpop is not installed";
    const uint16_t port = testsupport::FreePort();
    FWorld.SetPop3Setting("ServerPort", std::to_string(port));
    testsupport::TDovecot dovecot;
    const std::string good = MakeMail("friend@good.example", "Lunch", "lunch@good.example");
    dovecot.AddMessage(good);

    // varnokd runs first, with no account at all.
    TChild varnokd(testsupport::BuildBinDir() + "varnokd", {}, FDir);
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", port, 30000)) << varnokd.Err();
    ASSERT_TRUE(WaitUntil([] {
        return platform::AskControl("hello", platform::ControlSocketPath(), 1000).has_value();
    })) << varnokd.Err();

    // The passwords come on standard input: the server's first, then the local one.
    const TRun added =
        Run({"account", "add", "--description", "Home", "--name", "Pat Doe", "--address", "pat@good.example",
             "--server", "127.0.0.1", "--port", std::to_string(dovecot.Port()), "--user", testsupport::TDovecot::kUser,
             "--local-user", "pat", "--manual", "--password-stdin", "--local-password-stdin"},
            std::string(testsupport::TDovecot::kPassword) + "\nlocal secret\n");
    ASSERT_EQ(added.Status, 0) << added.Err;
    EXPECT_NE(added.Out.find("The running proxy has taken the change."), std::string::npos) << added.Out;

    // The running proxy has the account without a restart: it fetches it when asked.
    const TRun check = Run({"account", "check", "Home"});
    ASSERT_EQ(check.Status, 0) << check.Err;
    EXPECT_NE(check.Out.find("Asked the running proxy (varnokd"), std::string::npos) << check.Out;
    ASSERT_TRUE(WaitUntil([&] { return dovecot.Messages().empty(); }, 30s)) << varnokd.Err();

    // A real POP3 client reads it with the local login that the command line set.
    const std::string mbox = FDir.File("mpop.mbox");
    testsupport::WriteFile(mbox, "");
    TChild mpop("/usr/bin/mpop",
                {"--host=127.0.0.1", "--port=" + std::to_string(port), "--tls=off", "--auth=user", "--user=pat",
                 "--passwordeval=echo local secret", "--keep=on", "--delivery=mbox," + mbox, "--received-header=off",
                 "--only-new=off", "--uidls-file=" + FDir.File("uidls")},
                FDir);
    ASSERT_EQ(mpop.Wait(60s), 0) << mpop.Err() << mpop.Out();
    EXPECT_NE(testsupport::ReadFile(mbox).find("Subject: Lunch"), std::string::npos) << testsupport::ReadFile(mbox);

    // The status shows the fetch: when, without a failure, and the message kept.
    const TRun status = Run({"status", "--json"});
    ASSERT_EQ(status.Status, 0) << status.Err;
    EXPECT_NE(status.Out.find("\"port\":" + std::to_string(port)), std::string::npos) << status.Out;
    EXPECT_NE(status.Out.find("\"running\":true"), std::string::npos) << status.Out;
    EXPECT_NE(status.Out.find("\"description\":\"Home\",\"active\":true,\"last_fetch\":\"2"), std::string::npos)
        << status.Out;
    EXPECT_NE(status.Out.find("\"last_failure\":null,\"messages\":1"), std::string::npos) << status.Out;

    // A block rule of the command line counts for the next message that the running proxy fetches.
    const TRun block = Run({"block", "--sender", "offers@junk.example"});
    ASSERT_EQ(block.Status, 0) << block.Err;
    dovecot.AddMessage(MakeMail("offers@junk.example", "Cheap pills", "pills@junk.example"));
    ASSERT_EQ(Run({"account", "check", "1"}).Status, 0);
    ASSERT_TRUE(WaitUntil([&] { return dovecot.Messages().empty(); }, 30s)) << varnokd.Err();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Run({"messages", "list", "--spam", "--json"}).Out.find("Cheap pills") != std::string::npos;
        },
        30s));
    const TRun inbox = Run({"messages", "list", "Home", "--json"});
    EXPECT_EQ(inbox.Out.find("Cheap pills"), std::string::npos) << inbox.Out;
    EXPECT_NE(inbox.Out.find("\"subject\":\"Lunch\""), std::string::npos) << inbox.Out;

    varnokd.Signal(SIGTERM);
    EXPECT_EQ(varnokd.Wait(30s), 0) << varnokd.Err();
}

// An IMAP account added here is watched by the running varnokd: junk that arrives moves to the server's Junk
// folder, good mail stays where it is, unread; without a proxy, check judges once here.
TEST_F(CliTest, AnImapAccountAddedHereIsWatchedByTheRunningVarnokdInPlace) {
    if (!testsupport::TDovecot::Available() || !std::filesystem::exists("/usr/lib/dovecot/imap"))
        GTEST_SKIP() << "Dovecot IMAP is not installed";
    testsupport::TDovecot::TOptions options;
    options.Imap = true;
    testsupport::TDovecot dovecot(options);
    ASSERT_EQ(Run({"block", "--sender", "offers@junk.example"}).Status, 0);
    const TRun added =
        Run({"account", "add", "--kind", "imap", "--description", "Phone", "--name", "Pat Doe", "--address",
             "pat@good.example", "--server", "127.0.0.1", "--port", std::to_string(dovecot.Port()), "--user",
             testsupport::TDovecot::kUser, "--password-stdin"},
            std::string(testsupport::TDovecot::kPassword) + "\n");
    ASSERT_EQ(added.Status, 0) << added.Err;
    const TRun shown = Run({"account", "show", "Phone", "--json"});
    EXPECT_NE(shown.Out.find("\"kind\":\"imap\""), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("\"folders\":\"INBOX\""), std::string::npos) << shown.Out;

    // Without a proxy, check looks once here: the watch of INBOX begins.
    const TRun first = Run({"account", "check", "Phone"});
    ASSERT_EQ(first.Status, 0) << first.Err;
    EXPECT_NE(first.Out.find("\"Phone\": judged."), std::string::npos) << first.Out;

    const uint16_t port = testsupport::FreePort();
    FWorld.SetPop3Setting("ServerPort", std::to_string(port));
    TChild varnokd(testsupport::BuildBinDir() + "varnokd", {}, FDir);
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", port, 30000)) << varnokd.Err();
    dovecot.AddMessage(MakeMail("friend@good.example", "Lunch", "lunch@good.example"));
    dovecot.AddMessage(MakeMail("offers@junk.example", "Cheap pills", "pills@junk.example"));
    // A move writes the message into Junk before it leaves INBOX.
    ASSERT_TRUE(WaitUntil([&] { return dovecot.Stored("Junk").size() == 1 && dovecot.Stored().size() == 1; }, 30s))
        << varnokd.Err();
    EXPECT_NE(dovecot.Stored("Junk")[0].Text.find("Subject: Cheap pills"), std::string::npos);
    const auto inbox = dovecot.Stored();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_NE(inbox[0].Text.find("Subject: Lunch"), std::string::npos);
    EXPECT_EQ(inbox[0].Flags.find('S'), std::string::npos);
    // With the proxy running, check says that the account is watched (a POP3 account would be fetched now).
    const TRun watched = Run({"account", "check", "Phone"});
    EXPECT_EQ(watched.Status, 0) << watched.Err;
    EXPECT_NE(watched.Out.find("\"Phone\" is watched by the running proxy"), std::string::npos) << watched.Out;
    varnokd.Signal(SIGTERM);
    EXPECT_EQ(varnokd.Wait(30s), 0) << varnokd.Err();
}

TEST_F(CliTest, WithoutAProxyCheckFetchesHereAndSaysWhyItFailed) {
    if (!testsupport::TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    // A server that refuses the login: the failure is said, and noted for status.
    testsupport::TDovecot dovecot;
    const TRun added = Run({"account", "add", "--description", "Work", "--name", "Pat", "--address", "p@x.example",
                            "--server", "127.0.0.1", "--port", std::to_string(dovecot.Port()), "--user", "nobody-here",
                            "--local-user", "work", "--password-stdin", "--local-password-stdin"},
                           "wrong\nlocal\n");
    ASSERT_EQ(added.Status, 0) << added.Err;
    EXPECT_NE(added.Out.find("No proxy runs now"), std::string::npos) << added.Out;
    const TRun check = Run({"account", "check", "Work"});
    EXPECT_EQ(check.Status, 1);
    EXPECT_NE(check.Out.find("No proxy runs: fetching \"Work\" here"), std::string::npos) << check.Out;
    EXPECT_NE(check.Err.find("varnok: \"Work\": "), std::string::npos) << check.Err;
    const TRun status = Run({"status", "--json"});
    EXPECT_NE(status.Out.find("\"running\":false"), std::string::npos) << status.Out;
    EXPECT_EQ(status.Out.find("\"last_failure\":null"), std::string::npos) << status.Out;
}

// An OAuth 2.0 sign-in without a desktop: the address to open and the loopback port (with the ssh hint) are
// printed, and a browser elsewhere that follows the address completes it.
TEST_F(CliTest, AnOAuthSignInPrintsTheAddressAndThePortAndCompletesWhenTheBrowserComesBack) {
    oauthtest::TAuthorizationServer provider;
    const proxy::TOAuthSettings settings = provider.Settings();
    TChild add(Varnok(),
               {"account",
                "add",
                "--description",
                "Cloud",
                "--name",
                "Pat",
                "--address",
                "pat@example.org",
                "--server",
                "127.0.0.1",
                "--oauth",
                "custom",
                "--authorize-url",
                settings.AuthorizeUrl,
                "--token-url",
                settings.TokenUrl,
                "--client-id",
                settings.ClientId,
                "--scope",
                settings.Scope,
                "--local-user",
                "cloud",
                "--local-password-stdin"},
               FDir, "local\n");
    std::string url;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string out = add.Out();
        const std::size_t at = out.find("\n  http");
        if (at == std::string::npos || out.find("Waiting") == std::string::npos) return false;
        url = out.substr(at + 3, out.find('\n', at + 3) - at - 3);
        return true;
    })) << add.Out()
        << add.Err();
    const std::string out = add.Out();
    const std::size_t portAt = out.find("on 127.0.0.1 port ") + 18;
    const std::string port = out.substr(portAt, out.find('.', portAt) - portAt);
    EXPECT_NE(url.find("127.0.0.1%3A" + port), std::string::npos) << url;
    EXPECT_NE(out.find("ssh -L " + port + ":127.0.0.1:" + port + " "), std::string::npos) << out;

    EXPECT_EQ(oauthtest::FollowAsBrowser(url), 200);
    ASSERT_EQ(add.Wait(60s), 0) << add.Err();
    EXPECT_NE(add.Out().find("Signed in as " + std::string(oauthtest::TAuthorizationServer::kEmail)), std::string::npos)
        << add.Out();
    const TRun shown = Run({"account", "show", "Cloud", "--json"});
    EXPECT_NE(shown.Out.find("\"sign_in\":\"oauth2\",\"password_set\":false"), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("\"signed_in_as\":\"testuser@example.org\""), std::string::npos) << shown.Out;
}

// Bad arguments end with status 2 and the usage; what cannot be done with status 1 and its reason; a password is
// never an argument.
TEST_F(CliTest, BadArgumentsAndUnknownThingsEndWithTheirStatusAndAClearMessage) {
    const struct {
        std::vector<std::string> Args;
        int Status;
        const char* Said;
    } cases[] = {
        {{}, 2, "Usage: varnok COMMAND"},
        {{"frobnicate"}, 2, "no command \"frobnicate\""},
        {{"account", "add", "--password", "secret"}, 2, "a password is never taken from the command line"},
        {{"account", "add", "--password=secret"}, 2, "a password is never taken from the command line"},
        {{"account", "edit", "1", "--local-password", "secret"}, 2, "a password is never taken from the command line"},
        {{"account", "frob"}, 2, "unknown action \"frob\""},
        {{"account", "add", "--port", "70000"}, 2, "--port takes a whole number from 1 to 65535"},
        {{"account", "add", "--description", "X", "--password-stdin", "--local-password-stdin"},
         2,
         "the account lacks values:\n  Real Name: --name"},
        {{"status", "--bogus"}, 2, "unknown option --bogus"},
        {{"block"}, 2, "give --sender, --domain or --subject"},
        {{"account", "show", "Nowhere"}, 1, "varnok: no account \"Nowhere\" (varnok account list shows them)"},
        {{"account", "remove", "42"}, 1, "varnok: no account \"42\""},
        {{"messages", "release", "4711"}, 1, "varnok: no message 4711"},
        {{"rules", "remove", "block", "99"}, 1, "varnok: no block rule 99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Args));
        const TRun run = Run(c.Args, "pass\nlocal\n");
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        EXPECT_NE(run.Err.find(c.Said), std::string::npos) << run.Err;
        if (c.Status == 2) {
            EXPECT_NE(run.Err.find("Usage: varnok"), std::string::npos) << run.Err;
        }
    }
    // Every command has its own help, on standard output, with status 0.
    for (const char* command : {"account", "status", "block", "unblock", "rules", "whitelist", "messages"}) {
        const TRun help = Run({command, "--help"});
        EXPECT_EQ(help.Status, 0) << command;
        EXPECT_NE(help.Out.find(std::string("Usage: varnok ")), std::string::npos) << command;
    }
}

// Rules, the whitelist and an account's edit and removal, each seen back through the command line.
TEST_F(CliTest, RulesWhitelistAndAccountChangesAreSeenBack) {
    ASSERT_EQ(Run({"block", "--domain", "junk.example", "--subject", "Winner"}).Status, 0);
    ASSERT_EQ(Run({"unblock", "--sender", "boss@work.example"}).Status, 0);
    const TRun rules = Run({"rules", "--json"});
    ASSERT_EQ(rules.Status, 0) << rules.Err;
    // The engine shows a rule's parts in capitals.
    EXPECT_NE(rules.Out.find("\"block\":[{\"id\":1,\"text\":\"Domain Name (JUNK.EXAMPLE) and Subject (WINNER)\"}]"),
              std::string::npos)
        << rules.Out;
    EXPECT_NE(rules.Out.find("BOSS@WORK.EXAMPLE"), std::string::npos) << rules.Out;
    const std::string idKey = "\"block\":[{\"id\":";
    const std::size_t idAt = rules.Out.find(idKey) + idKey.size();
    const std::string id = rules.Out.substr(idAt, rules.Out.find(',', idAt) - idAt);
    ASSERT_EQ(Run({"rules", "remove", "block", id}).Status, 0);
    EXPECT_EQ(Run({"rules", "--json"}).Out.find("JUNK.EXAMPLE"), std::string::npos);

    ASSERT_EQ(Run({"whitelist", "add", "friend@good.example"}).Status, 0);
    EXPECT_EQ(Run({"whitelist", "list", "--json"}).Out, "[\"friend@good.example\"]\n");
    ASSERT_EQ(Run({"whitelist", "remove", "friend@good.example"}).Status, 0);
    EXPECT_EQ(Run({"whitelist", "--json"}).Out, "[]\n");

    ASSERT_EQ(Run({"account", "add", "--description", "Old", "--name", "N", "--address", "n@x.example", "--server",
                   "pop.x.example", "--user", "n", "--local-user", "n", "--password-stdin", "--local-password-stdin"},
                  "p\nl\n")
                  .Status,
              0);
    const TRun edited = Run({"account", "edit", "Old", "--description", "New", "--daily-at", "07:30", "--active", "no",
                             "--timeout", "120"});
    ASSERT_EQ(edited.Status, 0) << edited.Err;
    const TRun shown = Run({"account", "show", "New", "--json"});
    EXPECT_NE(shown.Out.find("\"active\":false"), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("\"password_set\":true"), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("\"timeout\":120,\"schedule\":\"daily at 07:30\""), std::string::npos) << shown.Out;
    ASSERT_EQ(Run({"account", "remove", "New"}).Status, 0);
    EXPECT_EQ(Run({"account", "list", "--json"}).Out, "[]\n");
}

// Two ordinary users whose first starts come one after the other: the second finds 1110 taken by the first's
// varnokd and takes the next port.
TEST(CliFirstStartTest, TwoUsersFirstStartsGetTwoPorts) {
    if (geteuid() != 0) GTEST_SKIP() << "starting varnokd as two other users needs root";
    testsupport::TFixedPortLock portLock;
    testsupport::TScopedEnv offline("VARNOK_CONNECTION_STATE", "offline");
    // Each user's control socket lies in that user's own folders.
    testsupport::TScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ASSERT_TRUE(testsupport::CanBindTcp("127.0.0.1", shared::kUnprivilegedPop3Port)) << "port 1110 is taken";
    ASSERT_TRUE(testsupport::CanBindTcp("127.0.0.1", shared::kUnprivilegedPop3Port + 1)) << "port 1111 is taken";
    testsupport::TTempDir logs;
    std::filesystem::permissions(logs.Path(), std::filesystem::perms::all);
    // The other users may not reach the build folder: the programs run from a copy that everyone may read.
    testsupport::TTempDir programs;
    std::filesystem::permissions(programs.Path(), std::filesystem::perms::all);
    for (const char* name : {"varnokd", "varnok", "libvarnok.so", "libVarnokEngine.so"})
        std::filesystem::copy_file(testsupport::BuildBinDir() + name, programs.File(name));
    constexpr uid_t kNobody = 65534, kDaemon = 1;
    std::vector<std::unique_ptr<TChild>> proxies;
    // A user without settings, whose folders that user may use, starts varnokd and asks for the status.
    auto start = [&](const testsupport::TTestUser& user, uid_t uid, uint16_t expected) {
        std::filesystem::permissions(user.Root(), std::filesystem::perms::all);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(user.Root()))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
        proxies.push_back(
            std::make_unique<TChild>(programs.File("varnokd"), std::vector<std::string>{}, logs, "", uid));
        ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", expected, 30000)) << proxies.back()->Err();
        EXPECT_NE(proxies.back()->Err().find(shared::LocalPortNotice(expected)), std::string::npos)
            << proxies.back()->Err();
        TChild status(programs.File("varnok"), {"status", "--json"}, logs, "", uid);
        EXPECT_EQ(status.Wait(60s), 0) << status.Err();
        EXPECT_NE(status.Out().find("\"port\":" + std::to_string(expected)), std::string::npos) << status.Out();
    };
    testsupport::TTestUser first;
    start(first, kNobody, shared::kUnprivilegedPop3Port);
    testsupport::TTestUser second;
    start(second, kDaemon, shared::kUnprivilegedPop3Port + 1);
    for (auto& proxy : proxies) {
        proxy->Signal(SIGTERM);
        EXPECT_EQ(proxy->Wait(30s), 0) << proxy->Err();
    }
}

}  // namespace
