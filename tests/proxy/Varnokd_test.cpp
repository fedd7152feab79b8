// varnokd, the headless host, run as its own process: it fetches and serves, stops on SIGTERM (at once, also
// during a run and under hostile clients), refuses to run without its port, reports a failed fetch on standard
// error, stores every message exactly once however often it is killed, survives whatever clients send, and
// chooses its port on a user's first start.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "FetchTestSupport.h"
#include "Pop3TestSupport.h"
#include "platform/Settings.h"
#include "proxy/ImapStore.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/EngineBinding.h"
#include "shared/FirstStart.h"
#include "testsupport/Dovecot.h"
#include "testsupport/Peers.h"

namespace {

using namespace std::chrono_literals;
using fetchtest::MakeMail;
using fetchtest::PoplibRetrieveAll;
using fetchtest::TFetchWorld;
using fetchtest::TMailboxFaults;
using fetchtest::TScriptedMailbox;
using fetchtest::WaitUntil;

// varnokd of this build as a child process, its standard error kept in a file. Killed at the end of its
// scope when still running. With `asNobody` a test that runs as root starts it as the user nobody; with
// `openFiles` it may open no more files than that (as a service of systemd's defaults may open 1024).
class TVarnokd {
public:
    explicit TVarnokd(const std::string& stderrFile, bool asNobody = false,
                      const std::string& program = testsupport::BuildBinDir() + "varnokd", rlim_t openFiles = 0)
        : FStderrFile(stderrFile) {
        FPid = fork();
        if (FPid == 0) {
            int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(err, STDERR_FILENO);
            if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
            const rlimit files{openFiles, openFiles};
            if (openFiles != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(125);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TVarnokd() {
        if (!FExited) {
            kill(FPid, SIGKILL);
            Wait(30s);
        }
    }
    pid_t Pid() const { return FPid; }
    void Signal(int signal) { kill(FPid, signal); }
    // The exit status (128 + signal for a killed process), or nothing while it still runs after `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(FPid, &status, WNOHANG) == FPid; }, limit)) return std::nullopt;
        FExited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Stderr() const { return testsupport::ReadFile(FStderrFile); }

    static constexpr uid_t kNobody = 65534;

private:
    std::string FStderrFile;
    pid_t FPid = -1;
    bool FExited = false;
};

class VarnokdTest : public ::testing::Test {
protected:
    void SetUp() override {
        FPort = testsupport::FreePort();
        FWorld.SetPop3Setting("ServerPort", std::to_string(FPort));
    }
    std::string StderrFile() const { return FLogs.File("varnokd-" + std::to_string(++FRuns) + ".err"); }

    TFetchWorld FWorld;
    testsupport::TTempDir FLogs;
    uint16_t FPort = 0;
    mutable int FRuns = 0;
};

// The Message-IDs of the stored messages.
std::multiset<std::string> StoredIds(const TFetchWorld& world) {
    std::multiset<std::string> ids;
    for (const fetchtest::TStoredMessage& message : world.StoredMessages()) {
        std::size_t start = message.Data.find("Message-ID: <") + 13;
        ids.insert(message.Data.substr(start, message.Data.find('>', start) - start));
    }
    return ids;
}

TEST_F(VarnokdTest, FetchesServesAndStopsOnSigterm) {
    if (!testsupport::TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    FWorld.BlockSender("offers@junk.example");
    shared::UnbindEngine();
    FWorld.SetSpamBoxLogin("spambox", "spampass");
    testsupport::TDovecot dovecot;
    const std::string good = MakeMail("a@good.example", "Hello", "good@good.example");
    const std::string junk = MakeMail("offers@junk.example", "Cheap", "junk@junk.example");
    dovecot.AddMessage(good);
    dovecot.AddMessage(junk);
    FWorld.AddStartUpAccount(dovecot.Port());

    TVarnokd varnokd(StderrFile());
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", FPort, 30000)) << varnokd.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return dovecot.Messages().empty(); })) << varnokd.Stderr();
    // Judged with the engine of the install folder: the junk waits in the spam box (HandleSpam 2 by default).
    EXPECT_EQ(PoplibRetrieveAll(FPort, "local", "localpass"), std::vector<std::string>{good});
    EXPECT_EQ(PoplibRetrieveAll(FPort, "spambox", "spampass"), std::vector<std::string>{junk});

    varnokd.Signal(SIGTERM);
    EXPECT_EQ(varnokd.Wait(30s), 0) << varnokd.Stderr();
    EXPECT_NE(varnokd.Stderr().find("varnokd: stopped"), std::string::npos) << varnokd.Stderr();
    EXPECT_FALSE(testsupport::WaitForPort("127.0.0.1", FPort, 100));
}

TEST_F(VarnokdTest, ATakenPortEndsItWithAClearMessage) {
    TScriptedMailbox holder;
    FWorld.SetPop3Setting("ServerPort", std::to_string(holder.Port()));
    TVarnokd varnokd(StderrFile());
    std::optional<int> status = varnokd.Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    std::string said = varnokd.Stderr();
    EXPECT_NE(said.find("cannot listen on POP3 port " + std::to_string(holder.Port())), std::string::npos) << said;
    EXPECT_NE(said.find("Pop3 / ServerPort"), std::string::npos) << said;
}

TEST_F(VarnokdTest, AFailedFetchWritesOneLine) {
    FWorld.AddStartUpAccount(testsupport::FreePort());
    TVarnokd varnokd(StderrFile());
    // The account by its description, after varnokd's own name.
    const std::string expected = "varnokd: \"account\": cannot connect";
    ASSERT_TRUE(WaitUntil([&] { return varnokd.Stderr().find(expected) != std::string::npos; })) << varnokd.Stderr();
    varnokd.Signal(SIGTERM);
    EXPECT_EQ(varnokd.Wait(30s), 0);
    std::string said = varnokd.Stderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << "started, one failed fetch, stopped:\n" << said;
}

// The first start of a user: one whom the system refuses port 110 gets Pop3 / ServerPort 1110 written and one
// line that says so; root serves on port 110 and nothing is written or said.
TEST(VarnokdFirstStartTest, AnOrdinaryUserGetsPort1110AndOneLineWhileRootKeepsPort110) {
    if (geteuid() != 0) GTEST_SKIP() << "starting varnokd as another user, and on port 110, needs root";
    testsupport::TFixedPortLock portLock;
    testsupport::TScopedEnv offline("VARNOK_CONNECTION_STATE", "offline");
    testsupport::TTempDir logs;
    std::filesystem::permissions(logs.Path(), std::filesystem::perms::all);
    const std::string notice = shared::LocalPortNotice(shared::kUnprivilegedPop3Port);
    // The user nobody may not reach the build folder (a checkout in a private folder): varnokd and the
    // libraries it loads from its own folder run from a copy that everyone may read.
    testsupport::TTempDir programs;
    std::filesystem::permissions(programs.Path(), std::filesystem::perms::all);
    for (const char* name : {"varnokd", "libvarnok.so", "libVarnokEngine.so"})
        std::filesystem::copy_file(testsupport::BuildBinDir() + name, programs.File(name));
    const struct {
        const char* Who;
        bool AsNobody;
        uint16_t Port;
        const char* Setting;
        int Notices;
    } cases[] = {
        {"the user nobody", true, shared::kUnprivilegedPop3Port, "1110", 1},
        {"root", false, 110, "<missing>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Who);
        ASSERT_TRUE(testsupport::CanBindTcp("127.0.0.1", c.Port)) << "port " << c.Port << " is taken";
        // A user without settings, whose folders the user nobody may use too.
        testsupport::TTestUser user;
        std::filesystem::permissions(user.Root(), std::filesystem::perms::all);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(user.Root()))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::all);

        TVarnokd varnokd(logs.File(std::string(c.Who) + ".err"), c.AsNobody, programs.File("varnokd"));
        ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", c.Port, 30000)) << varnokd.Stderr();
        varnokd.Signal(SIGTERM);
        EXPECT_EQ(varnokd.Wait(30s), 0) << varnokd.Stderr();
        EXPECT_EQ(platform::TSettingsSection::ForReading(platform::kSectionPop3).ReadText("ServerPort", "<missing>"),
                  c.Setting);
        const std::string said = varnokd.Stderr();
        int notices = 0;
        for (std::size_t at = said.find(notice); at != std::string::npos; at = said.find(notice, at + 1)) ++notices;
        EXPECT_EQ(notices, c.Notices) << said;
        EXPECT_NE(said.find("varnokd: started; serving the mail on 127.0.0.1:" + std::to_string(c.Port)),
                  std::string::npos)
            << said;
    }
}

TEST_F(VarnokdTest, KilledAtRandomMomentsItStoresEveryMessageExactlyOnce) {
    if (!testsupport::TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
    testsupport::TDovecot dovecot;
    // Large enough that a run writes several batches before its QUIT, so that kills fall before, between
    // and after them.
    constexpr int kMessages = 300;
    constexpr std::size_t kMessageSize = 100 * 1024;
    constexpr int kKills = 20;
    std::multiset<std::string> added;
    auto fill = [&] {
        for (int i = 0; i < kMessages; ++i) {
            std::string id = "m" + std::to_string(added.size()) + "@good.example";
            dovecot.AddMessage(MakeMail("a@good.example", "Message", id, kMessageSize));
            added.insert(id);
        }
    };
    fill();
    FWorld.AddStartUpAccount(dovecot.Port());
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(50, 1000);
    for (int kill = 0; kill < kKills; ++kill) {
        // A run that reached its QUIT before the kill emptied the mailbox: the killing goes on with more mail.
        if (dovecot.Messages().empty()) fill();
        TVarnokd varnokd(StderrFile());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        varnokd.Signal(SIGKILL);
        ASSERT_EQ(varnokd.Wait(30s), 128 + SIGKILL);
    }
    TVarnokd last(StderrFile());
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", FPort, 30000)) << last.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return dovecot.Messages().empty(); }, 120s)) << last.Stderr();
    last.Signal(SIGTERM);
    EXPECT_EQ(last.Wait(30s), 0);
    // Counted by Message-ID: none lost, none twice.
    EXPECT_EQ(StoredIds(FWorld), added);
}

TEST_F(VarnokdTest, KilledAtRandomMomentsWhileImapMailArrivesItMovesEveryJunkMessageOnce) {
    if (!testsupport::TDovecot::Available() || access("/usr/lib/dovecot/imap", X_OK) != 0)
        GTEST_SKIP() << "Dovecot IMAP is not installed";
    testsupport::TDovecot::TOptions options;
    options.Imap = true;
    testsupport::TDovecot dovecot(options);
    FWorld.BlockSender("offers@junk.example");
    fetchtest::TAccountRow row;
    row.Port = dovecot.Port();
    const int32_t accountId = FWorld.AddAccount(row);
    {
        proxy::TdmPop3Server module;
        std::scoped_lock lock(module.DatabaseLock);
        proxy::SaveImapAccount(module.Database(), accountId, proxy::TImapAccount{});
    }
    // The watch of INBOX begins: what arrives from now on is judged.
    {
        TVarnokd first(StderrFile());
        ASSERT_TRUE(WaitUntil([&] {
            proxy::TdmPop3Server module;
            std::scoped_lock lock(module.DatabaseLock);
            return proxy::ReadImapFolder(module.Database(), accountId, "INBOX").has_value();
        })) << first.Stderr();
    }
    // 300 messages arrive in bursts while varnokd is killed at random moments: before, while and after it judges
    // and moves them. One in three is junk.
    constexpr int kMessages = 300;
    constexpr int kBurst = 30;
    std::multiset<std::string> good, junk;
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(50, 1000);
    for (int sent = 0; sent < kMessages;) {
        TVarnokd varnokd(StderrFile());
        for (const int end = sent + kBurst; sent < end; ++sent) {
            const bool isJunk = sent % 3 == 0;
            const std::string subject = "Message " + std::to_string(sent);
            dovecot.AddMessage(MakeMail(isJunk ? "offers@junk.example" : "a@good.example", subject,
                                        "m" + std::to_string(sent) + "@x.example", 2000));
            (isJunk ? junk : good).insert("Subject: " + subject + "\r");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        varnokd.Signal(SIGKILL);
        ASSERT_EQ(varnokd.Wait(30s), 128 + SIGKILL);
    }
    // The subject line of every message in a folder (a file that went away while it was read has none).
    auto subjects = [&](const std::string& folder) {
        std::multiset<std::string> found;
        for (const auto& message : dovecot.Stored(folder)) {
            const std::size_t at = message.Text.find("Subject: ");
            found.insert(at == std::string::npos ? std::string("(gone)")
                                                 : message.Text.substr(at, message.Text.find('\n', at) - at));
        }
        return found;
    };
    // Every good message judged, as the watch's records say. (A kill between a move and its record leaves junk in
    // Junk without one: nothing is left to do for it.)
    auto judgedGood = [&] {
        proxy::TdmPop3Server module;
        std::scoped_lock lock(module.DatabaseLock);
        std::set<uint32_t> uids;
        for (const proxy::TImapVerdict& v : proxy::ReadImapVerdicts(module.Database(), accountId, 10 * kMessages))
            if (v.Folder == "INBOX" && !v.Junk) uids.insert(v.Uid);
        return uids.size();
    };
    TVarnokd last(StderrFile());
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", FPort, 30000)) << last.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return subjects("") == good && subjects("Junk") == junk && judgedGood() == good.size(); },
                          120s))
        << last.Stderr() << subjects("").size() << " in INBOX, " << subjects("Junk").size() << " in Junk, "
        << judgedGood() << " judged good";
    last.Signal(SIGTERM);
    EXPECT_EQ(last.Wait(30s), 0);
    // Nothing read as seen.
    for (const char* folder : {"", "Junk"})
        for (const auto& message : dovecot.Stored(folder)) EXPECT_EQ(message.Flags.find('S'), std::string::npos);
}

TEST_F(VarnokdTest, SigtermEndsItAtOnceWhileTheServerTrickles) {
    const std::vector<std::string> mails{MakeMail("a@good.example", "slow", "slow@good.example", 2000),
                                         MakeMail("a@good.example", "next", "next@good.example")};
    TScriptedMailbox upstream(mails);
    TMailboxFaults faults;
    faults.TrickleRetr = 1;
    upstream.SetFaults(faults);
    FWorld.AddStartUpAccount(upstream.Port());
    TVarnokd varnokd(StderrFile());
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<std::string> commands = upstream.Commands();
        return std::find(commands.begin(), commands.end(), "RETR 1") != commands.end();
    })) << varnokd.Stderr();
    std::this_thread::sleep_for(500ms);

    auto stopping = std::chrono::steady_clock::now();
    varnokd.Signal(SIGTERM);
    // The trickle would take minutes; the stop cuts the run.
    EXPECT_EQ(varnokd.Wait(5s), 0) << varnokd.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_TRUE(FWorld.StoredMessages().empty());
    EXPECT_EQ(upstream.Messages(), mails) << "nothing is deleted by a run that was cut";
}

TEST_F(VarnokdTest, EveryMessageIsStoredBeforeTheQuitThatDeletesIt) {
    std::vector<std::string> mails;
    for (int i = 0; i < 20; ++i) mails.push_back(MakeMail("a@good.example", "m", "q" + std::to_string(i) + "@x", 5000));
    TScriptedMailbox upstream(mails);
    FWorld.AddStartUpAccount(upstream.Port());
    std::unique_ptr<TVarnokd> varnokd;
    std::atomic<bool> quitSeen{false};
    TMailboxFaults faults;
    // The upstream server takes the QUIT (and so deletes everything), and the host dies that very moment.
    faults.BeforeAnswer = [&](const std::string& command) {
        if (command != "QUIT") return;
        varnokd->Signal(SIGKILL);
        quitSeen = true;
    };
    upstream.SetFaults(faults);
    varnokd = std::make_unique<TVarnokd>(StderrFile());
    ASSERT_TRUE(WaitUntil([&] { return quitSeen.load(); })) << varnokd->Stderr();
    ASSERT_EQ(varnokd->Wait(30s), 128 + SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return upstream.Messages().empty(); }));
    std::vector<fetchtest::TStoredMessage> rows = FWorld.StoredMessages();
    ASSERT_EQ(rows.size(), mails.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].Data, mails[i]);
}

// Hostile clients of the local POP3 server, each on a thread and a loopback address of its own until stopped:
// every one opens connections and sends each what `input` makes. With `held` 0 it reads the greeting first and
// hangs up once the first answer has come, and goes on; else it sends without waiting for an answer, keeps that
// many connections open and then waits.
class THostileClients {
public:
    using TInput = std::function<std::string(std::mt19937&)>;

    THostileClients(uint16_t port, int count, TInput input, std::size_t held) {
        const unsigned seed = std::random_device()();
        std::printf("hostile clients' seed %u\n", seed);
        for (int i = 0; i < count; ++i)
            FThreads.emplace_back([this, port, input, held, source = "127.0.1." + std::to_string(i + 1), seed, i] {
                std::mt19937 random(seed + static_cast<unsigned>(i));
                std::vector<int> open;
                while (!FStop) {
                    if (held != 0 && open.size() == held) {
                        std::this_thread::sleep_for(10ms);
                        continue;
                    }
                    int fd = ConnectFrom(source, port);
                    if (fd < 0) {
                        std::this_thread::sleep_for(10ms);
                        continue;
                    }
                    if (held == 0) ReadSome(fd);
                    std::string bytes = input(random);
                    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (held != 0) {
                        open.push_back(fd);
                        continue;
                    }
                    ReadSome(fd);
                    close(fd);
                }
                for (int fd : open) close(fd);
            });
    }
    ~THostileClients() { Stop(); }
    void Stop() {
        FStop = true;
        for (std::thread& thread : FThreads)
            if (thread.joinable()) thread.join();
    }

private:
    // Reads what the server sends within half a second.
    static void ReadSome(int fd) {
        pollfd readable{fd, POLLIN, 0};
        char buffer[4096];
        if (poll(&readable, 1, 500) == 1) recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    }

    // A connection to 127.0.0.1 `port` from `source`, or -1 when none is had within half a second.
    static int ConnectFrom(const std::string& source, uint16_t port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        int error = 0;
        socklen_t length = sizeof error;
        pollfd writable{fd, POLLOUT, 0};
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) ||
            poll(&writable, 1, 500) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::atomic<bool> FStop{false};
    std::vector<std::thread> FThreads;
};

// How long the hostile clients go on before the test looks.
constexpr auto kHostileTime = 5s;

TEST_F(VarnokdTest, NothingThatClientsSendEndsItEvenWithFewFileDescriptors) {
    const std::vector<std::string> mails{MakeMail("a@good.example", "Hello", "hello@good.example")};
    TScriptedMailbox upstream(mails);
    FWorld.AddStartUpAccount(upstream.Port());
    // Far fewer than the hostile clients hold open.
    TVarnokd varnokd(StderrFile(), false, testsupport::BuildBinDir() + "varnokd", 64);
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", FPort, 30000)) << varnokd.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return FWorld.StoredMessages().size() == 1; })) << varnokd.Stderr();
    {
        THostileClients hostile(
            FPort, 8, [](std::mt19937& random) { return pop3test::HostileInput(random, "local"); }, 40);
        std::this_thread::sleep_for(kHostileTime);
        EXPECT_FALSE(varnokd.Wait(0ms)) << varnokd.Stderr();
    }
    // Once they are gone, a mail program is served.
    EXPECT_EQ(PoplibRetrieveAll(FPort, "local", "localpass"), mails) << varnokd.Stderr();
    varnokd.Signal(SIGTERM);
    EXPECT_EQ(varnokd.Wait(30s), 0) << varnokd.Stderr();
    EXPECT_EQ(varnokd.Stderr().find("terminate called"), std::string::npos) << varnokd.Stderr();
}

TEST_F(VarnokdTest, SigtermEndsItWhileHostileClientsGoOn) {
    FWorld.AddStartUpAccount(testsupport::FreePort());
    TVarnokd varnokd(StderrFile());
    ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", FPort, 30000)) << varnokd.Stderr();
    // Noise, and guesses that hang up at once, on ever new connections.
    THostileClients hostile(
        FPort, 8,
        [](std::mt19937& random) {
            return random() % 2 == 0 ? pop3test::HostileInput(random, "local")
                                     : "USER nobody" + std::to_string(random()) + "\r\nPASS guess\r\n";
        },
        0);
    std::this_thread::sleep_for(kHostileTime);
    varnokd.Signal(SIGTERM);
    // Bounded generously: what matters is that it ends, not how fast.
    EXPECT_EQ(varnokd.Wait(30s), 0) << varnokd.Stderr();
}

}  // namespace
