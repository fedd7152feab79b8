/*
 * Implements both sides of the control socket. A client connects, sends one line and reads one
 * line back within a deadline. The server's constructor first asks the path itself, so that it is
 * refused while a live proxy answers. It then replaces a dead socket, binds privately, records the
 * inode and starts a thread. That thread accepts clients one at a time, reads each request, passes
 * it to the handler and replies. The destructor writes to the stop pipe, joins the thread and
 * removes the socket if it is still this one.
 */
#include "platform/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace platform {

namespace {

// The socket address of `path`; throws when the path is too long for one.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, hence >=: a path exactly as long as sun_path is
    // refused.
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("the control socket's path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Waits up to `waitMs` in all (from `start`) until `fd` is readable. False on time-out or error.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point start, int waitMs) {
    // One deadline covers all the polls of a ReadLine: each poll gets only what remains of waitMs
    // since start.
    const auto left = std::chrono::milliseconds(waitMs) - (std::chrono::steady_clock::now() - start);
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    if (ms <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, ms) == 1;
}

// One line from `fd`, at most kMaxControlLine octets before its LF, within `waitMs`; nothing otherwise.
std::optional<std::string> ReadLine(int fd, int waitMs) {
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    char chunk[kMaxControlLine];
    // The buffer may hold kMaxControlLine plus one chunk. Once more than kMaxControlLine octets
    // arrive without an LF, the loop gives up.
    while (line.size() <= kMaxControlLine) {
        if (!WaitReadable(fd, start, waitMs)) return std::nullopt;
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) return std::nullopt;
        line.append(chunk, static_cast<std::size_t>(got));
        if (std::size_t end = line.find('\n'); end != std::string::npos) {
            if (end > kMaxControlLine) return std::nullopt;
            line.resize(end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
    }
    return std::nullopt;
}

void WriteAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of SIGPIPE. On error or zero,
        // the rest of the text is dropped silently.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Owns one descriptor and closes it at scope exit, unless Release has handed it on.
class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0) close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    int Release() { return std::exchange(FFd, -1); }

private:
    int FFd;
};

}  // namespace

std::string ControlSocketPath() { return platform::RuntimeDir() + "/" + kControlSocketName; }

std::optional<std::string> AskControl(const std::string& request, const std::string& path, int waitMs) {
    sockaddr_un address{};
    try {
        address = AddressOf(path);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    TFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return std::nullopt;
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return std::nullopt;
    WriteAll(fd.Get(), request + "\n");
    return ReadLine(fd.Get(), waitMs);
}

TControlServer::TControlServer(std::string path, THandler handler)
    : FPath(std::move(path)), FHandler(std::move(handler)) {
    const sockaddr_un address = AddressOf(FPath);
    // An answer within kControlWaitMs means a live server. A missing file, a refused connect or
    // silence lets this server take over.
    if (std::optional<std::string> answer = AskControl("hello", FPath, kControlWaitMs))
        throw std::runtime_error("another proxy of this user answers at " + FPath + ": " + *answer);
    platform::MakeDirectories(platform::RuntimeDir());
    // Nobody answers there: a socket left by a proxy that was killed.
    unlink(FPath.c_str());
    TFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.Get() < 0) throw std::runtime_error(std::string("no control socket: ") + std::strerror(errno));
    // Made private from the start: no moment in which another user could connect.
    const mode_t oldMask = umask(0077);
    const int bound = bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Restored at once because the umask is process-wide: files made by other threads would
    // otherwise be made private too.
    umask(oldMask);
    struct stat made {};
    if (bound != 0 || chmod(FPath.c_str(), 0600) != 0 || listen(listener.Get(), 8) != 0 ||
        stat(FPath.c_str(), &made) != 0)
        throw std::runtime_error("no control socket at " + FPath + ": " + std::strerror(errno));
    FInode = made.st_ino;
    if (pipe2(FStopPipe, O_CLOEXEC) != 0) {
        unlink(FPath.c_str());
        throw std::runtime_error(std::string("no control socket: ") + std::strerror(errno));
    }
    // Handed over only once every step has succeeded, so a throw before this point leaves TFd to
    // close the listener.
    FListener = listener.Release();
    // Started last, because Serve reads FListener and FStopPipe, which must already be set.
    FThread = std::thread([this] { Serve(); });
}

TControlServer::~TControlServer() {
    const char stop = 1;
    // The byte wakes Serve's poll even while it is blocked without a time-out (-1).
    if (write(FStopPipe[1], &stop, 1) != 1) {
        // The pipe is ours and empty: the write does not fail.
    }
    if (FThread.joinable()) FThread.join();
    close(FListener);
    close(FStopPipe[0]);
    close(FStopPipe[1]);
    // Only our own socket goes: another proxy may have put its own in its place (when ours was removed).
    struct stat there {};
    if (stat(FPath.c_str(), &there) == 0 && there.st_ino == FInode) unlink(FPath.c_str());
}

void TControlServer::Serve() {
    for (;;) {
        pollfd entries[2] = {{FListener, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
        // A poll interrupted by a signal is retried; any other poll error stops serving for good.
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) return;
        if ((entries[0].revents & POLLIN) == 0) continue;
        // TFd closes each connection after its answer, so clients are served strictly one after
        // another.
        TFd client(accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.Get() >= 0) Answer(client.Get());
    }
}

void TControlServer::Answer(int client) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    // A peer with another user id gets no answer at all; its connection is simply closed.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) return;
    std::optional<std::string> request = ReadLine(client, kControlWaitMs);
    if (!request) return;
    std::string answer;
    try {
        answer = FHandler(*request);
    } catch (const std::exception& error) {
        answer = std::string("error ") + error.what();
    }
    WriteAll(client, answer + "\n");
}

}  // namespace platform
