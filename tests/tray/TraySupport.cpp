/*
 * Test helpers for the tray tests. TXvfb forks an Xvfb server and reads the display number it
 * reports through a pipe. TTestWindow opens its own connection to a display and maps a window
 * carrying a class hint, optionally inside a parent window. TProgramDir copies fixture files and
 * built files into a temporary program folder and reads back the fixture's log.
 */
#include "TraySupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace traytest {

namespace {
// How long Xvfb may take to report its display.
constexpr int kXvfbStartMs = 10000;
}  // namespace

TXvfb::TXvfb() {
    int ready[2];
    // Both pipe ends are close-on-exec, so Xvfb inherits only the duplicate made in the child.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    FPid = fork();
    if (FPid == 0) {
        // The write end must survive exec: Xvfb writes its display number to it.
        int fd = dup(ready[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::string fdText = std::to_string(fd);
        execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent drops its write end, so read returns 0 once Xvfb closes the pipe or dies, instead
    // of blocking.
    close(ready[1]);
    if (FPid < 0) {
        close(ready[0]);
        return;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXvfbStartMs);
    // Reads until a newline arrives or ten seconds pass; the 100 ms poll keeps the deadline
    // checked. For example, "99\n" gives the display ":99".
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{ready[0], POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        char buffer[16];
        ssize_t got = read(ready[0], buffer, sizeof(buffer));
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(ready[0]);
    // Without a newline, for instance after a timeout or a failed exec, the display name stays
    // empty.
    if (number.find('\n') != std::string::npos) FDisplay = ":" + number.substr(0, number.find('\n'));
}

TXvfb::~TXvfb() {
    if (FPid <= 0) return;
    // waitpid reaps the server so that no zombie is left behind.
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
}

TTestWindow::TTestWindow(const std::string& displayName, const std::string& className, bool framed) {
    FDisplay = XOpenDisplay(displayName.c_str());
    if (FDisplay == nullptr) return;
    Window parent = DefaultRootWindow(FDisplay);
    if (framed) {
        parent = XCreateSimpleWindow(FDisplay, parent, 10, 10, 320, 240, 0, 0, 0);
        XMapWindow(FDisplay, parent);
    }
    Window window = XCreateSimpleWindow(FDisplay, parent, 0, 0, 300, 200, 0, 0, 0xFFFFFF);
    XClassHint hint{const_cast<char*>("msimn"), const_cast<char*>(className.c_str())};
    XSetClassHint(FDisplay, window, &hint);
    XMapWindow(FDisplay, window);
    XSync(FDisplay, False);
    FWindow = static_cast<uint32_t>(window);
}

TTestWindow::~TTestWindow() { Close(); }

// Clearing FDisplay lets Close run early and makes the destructor's later call do nothing.
void TTestWindow::Close() {
    if (FDisplay == nullptr) return;
    XCloseDisplay(FDisplay);
    FDisplay = nullptr;
}

TProgramDir::TProgramDir(const std::vector<std::string>& fixtures, const std::vector<std::string>& built) {
    namespace fs = std::filesystem;
    for (const std::string& fixture : fixtures)
        fs::copy_file(FixtureFile(fixture), FDir.File(fs::path(fixture).filename().string()));
    for (const std::string& file : built) fs::copy_file(testsupport::BuildBinDir() + "/" + file, FDir.File(file));
}

std::vector<std::string> TProgramDir::Log() const {
    std::vector<std::string> lines;
    std::istringstream text(testsupport::ReadFile(LogPath()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string FixtureFile(const std::string& relative) {
    return testsupport::BuildBinDir() + "/tray-fixtures/" + relative;
}

}  // namespace traytest
