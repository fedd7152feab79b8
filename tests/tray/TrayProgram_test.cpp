// TessaryTray as the user starts it: a real process in a program folder of its own, with the test libraries
// (or the real ones) beside it, on the offscreen platform (no notification area, no X display).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "TraySupport.h"
#include "platform/ControlSocket.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "testsupport/Peers.h"
#include "testsupport/TestSupport.h"

namespace {

using testsupport::TScopedEnv;
using traytest::TProgramDir;

constexpr const char* kNoNotificationArea =
    "TessaryTray: this desktop has no notification area; the mail proxy runs without the tray icon.";
// How long a start or an end of the program may take at most.
constexpr auto kBound = std::chrono::seconds(10);

// One run of the folder's TessaryTray, its standard error kept in a file. Killed at the end of its scope if
// it still runs.
class TTrayProcess {
public:
    TTrayProcess(const TProgramDir& dir, const std::string& errors, std::vector<std::string> args = {}) {
        args.insert(args.begin(), dir.Path() + "TessaryTray");
        FPid = fork();
        if (FPid == 0) {
            int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(file, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~TTrayProcess() {
        if (FStatus) return;
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
    }
    TTrayProcess(const TTrayProcess&) = delete;
    TTrayProcess& operator=(const TTrayProcess&) = delete;

    // The exit status once the program has ended within the bound; nothing while it runs.
    std::optional<int> Wait(std::chrono::milliseconds bound = kBound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (!FStatus) {
            int status = 0;
            if (waitpid(FPid, &status, WNOHANG) == FPid)
                FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return FStatus;
    }
    void Terminate() { kill(FPid, SIGTERM); }

private:
    pid_t FPid = -1;
    std::optional<int> FStatus;
};

bool WaitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A TCP port on 127.0.0.1 that nobody holds right now; 0 when none could be had.
int FreePort() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    int port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// The first line that a server on 127.0.0.1:`port` sends; empty when none answers within a second.
std::string Greeting(int port) {
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    timeval timeout{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string line;
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        char c;
        while (line.size() < 512 && read(connection, &c, 1) == 1 && c != '\n') line += c;
    }
    close(connection);
    return line;
}

class TrayProgramTest : public ::testing::Test {
protected:
    std::string Errors(const char* name) const { return FOutput.File(name); }
    bool Listening() const { return access(platform::InstanceSocketPath("Varnok Tray").c_str(), F_OK) == 0; }

    testsupport::TTestUser FUser;
    testsupport::TTempDir FRuntime;
    testsupport::TTempDir FOutput;
    TScopedEnv FRuntimeEnv{"XDG_RUNTIME_DIR", FRuntime.Path().c_str()};
    TScopedEnv FPlatform{"QT_QPA_PLATFORM", "offscreen"};
    TScopedEnv FNoDisplay{"DISPLAY", nullptr};
    TProgramDir FProgram{{traytest::kFullProxy}, {"TessaryTray"}};
    TScopedEnv FLog{"VARNOK_TRAY_FIXTURE_LOG", FProgram.LogPath().c_str()};
};

TEST_F(TrayProgramTest, OneRunsPerUserAndALaterStartWithOpenAsksItToOpenTheMainWindow) {
    TTrayProcess first(FProgram, Errors("first"));
    ASSERT_TRUE(WaitFor([&] { return Listening(); }));
    EXPECT_EQ(FProgram.Log(), (std::vector<std::string>{"StartPop3 settings=1 filtertables=1 mailtables=1",
                                                        "GetAccounts", "EraseAccounts"}));

    TTrayProcess second(FProgram, Errors("second"));
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(testsupport::ReadFile(Errors("second")), "") << "a second start ends silently";

    TTrayProcess opener(FProgram, Errors("opener"), {"--open"});
    EXPECT_EQ(opener.Wait(), 0);
    EXPECT_TRUE(WaitFor([&] { return Count(FProgram.Log(), "ShowScreen 0") == 1; }));
    EXPECT_EQ(Count(FProgram.Log(), "StartPop3 settings=1 filtertables=1 mailtables=1"), 1u);
    EXPECT_EQ(first.Wait(std::chrono::milliseconds(0)), std::nullopt) << "the first still runs";

    // The session ends: the proxy is stopped and the program ends normally.
    first.Terminate();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(FProgram.Log().back(), "StopPop3");
    EXPECT_EQ(Occurrences(testsupport::ReadFile(Errors("first")), kNoNotificationArea), 1u)
        << "without a notification area the program says so once and runs on";
    EXPECT_FALSE(Listening());

    // The lock went with the process: the next start is the running one.
    TTrayProcess next(FProgram, Errors("next"), {"--open"});
    EXPECT_TRUE(WaitFor([&] { return Count(FProgram.Log(), "ShowScreen 0") == 2; }));
    next.Terminate();
    EXPECT_EQ(next.Wait(), 0);
}

TEST_F(TrayProgramTest, AFailedStartEndsWithAReportAndAFailureStatus) {
    struct TCase {
        const char* Name;
        std::function<void()> Arrange;
        std::string Report;
        std::vector<std::string> Log;
    };
    const TCase cases[] = {
        {"the local POP3 port taken",
         [] { setenv("VARNOK_TRAY_FIXTURE_START", "fail", 1); },
         "the local POP3 port may be in use by another program",
         {"StartPop3 settings=1 filtertables=1 mailtables=1", "StopPop3 not running"}},
        {"the data folder gone",
         [this] {
             platform::TSettingsSection::ForWriting(platform::kSectionMain)
                 .WriteText("DataDirectory", FUser.Root() + "/gone/");
         },
         "the database directory does not exist",
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::TTestUser user;
        TScopedEnv start("VARNOK_TRAY_FIXTURE_START", nullptr);
        std::remove(FProgram.LogPath().c_str());
        c.Arrange();
        TTrayProcess tray(FProgram, Errors(c.Name));
        EXPECT_EQ(tray.Wait(), 1);
        std::string errors = testsupport::ReadFile(Errors(c.Name));
        EXPECT_NE(errors.find("TessaryTray: Varnok could not start.\n"), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.Report), std::string::npos) << errors;
        EXPECT_EQ(FProgram.Log(), c.Log);
    }
}

// The tray program with the real proxy and engine beside it: a local POP3 port held by another program ends
// the start; once it is free, the local POP3 server answers while the program runs and is gone after it ends.
TEST(TrayWithTheProxyTest, TheLocalPop3ServerLivesAsLongAsTheProgram) {
    testsupport::TTestUser user;
    testsupport::TTempDir runtime, output;
    TScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.Path().c_str());
    TScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    TScopedEnv noDisplay("DISPLAY", nullptr);
    TProgramDir program({}, {"TessaryTray", "varnokd", "libvarnok.so", "libVarnokEngine.so"});
    int port = FreePort();
    ASSERT_GT(port, 0);
    platform::TSettingsSection::ForWriting(platform::kSectionPop3).WriteInteger("ServerPort", port);

    {
        int holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(holder, 1), 0);
        TTrayProcess refused(program, output.File("refused"));
        EXPECT_EQ(refused.Wait(), 1);
        std::string errors = testsupport::ReadFile(output.File("refused"));
        EXPECT_NE(errors.find("the local POP3 port may be in use by another program"), std::string::npos) << errors;
        close(holder);
    }
    {
        // The user's own varnokd holds the port: the report names it and tells how to stop it.
        testsupport::TChildProcess varnokd({program.Path() + "varnokd"});
        ASSERT_TRUE(WaitFor([&] { return Greeting(port).rfind("+OK", 0) == 0; }));
        ASSERT_TRUE(
            WaitFor([] { return platform::AskControl("hello", platform::ControlSocketPath(), 1000).has_value(); }));
        TTrayProcess refused(program, output.File("varnokd"));
        EXPECT_EQ(refused.Wait(), 1);
        const std::string errors = testsupport::ReadFile(output.File("varnokd"));
        EXPECT_NE(errors.find("your own varnokd (process "), std::string::npos) << errors;
        EXPECT_NE(errors.find("systemctl --user stop varnokd"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("may be in use by another program"), std::string::npos) << errors;
    }

    TTrayProcess tray(program, output.File("errors"));
    std::string greeting;
    EXPECT_TRUE(WaitFor([&] { return (greeting = Greeting(port)).rfind("+OK", 0) == 0; })) << greeting;
    EXPECT_TRUE(platform::IsDirectory(user.DataHome() + "/Varnok"));

    tray.Terminate();
    EXPECT_EQ(tray.Wait(), 0) << testsupport::ReadFile(output.File("errors"));
    EXPECT_EQ(Greeting(port), "") << "the proxy stopped with the program";
}

}  // namespace
