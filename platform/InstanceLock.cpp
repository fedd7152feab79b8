/*
 * Takes a per-user single-instance lock with a non-blocking flock on a file in the runtime folder,
 * and lets the holder listen on a Unix stream socket beside it. A later start calls
 * SendInstanceRequest, which connects and writes one newline-ended line. The holder watches Fd()
 * and calls TakeRequests, which accepts each pending same-user connection and reads one line from
 * it. The channel should be built only once the lock is Held, because it unlinks any socket file
 * already there.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Paths.h"

namespace platform {

namespace {

// A request is one short word ("open"); anything longer is cut here.
constexpr std::size_t kMaxRequestLength = 256;
// How long the running instance waits for a connected sender to write its line.
constexpr int kRequestReadTimeoutMs = 1000;

std::string RuntimeFile(std::string_view name, std::string_view suffix) {
    return RuntimeDir() + "/" + std::string(name) + std::string(suffix);
}

// The socket address of `path`; false when the path does not fit.
bool SocketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path of sizeof(sun_path) octets or
    // more is refused.
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string ReadRequest(int connection) {
    // 1000 ms becomes {1 s, 0 µs}; after that long without data a read fails and ends the loop.
    timeval timeout{kRequestReadTimeoutMs / 1000, (kRequestReadTimeoutMs % 1000) * 1000};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string request;
    char buffer[64];
    while (request.size() < kMaxRequestLength) {
        ssize_t got = read(connection, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        // Stops at the first line end, and octets after it are cut below. With 64-octet reads the
        // text may reach 319 octets (255 + 64) before it is cut to 256.
        if (request.find('\n') != std::string::npos) break;
    }
    std::size_t end = request.find_first_of("\r\n");
    if (end != std::string::npos) request.resize(end);
    if (request.size() > kMaxRequestLength) request.resize(kMaxRequestLength);
    return request;
}

// Only processes of the same user may ask the running instance anything.
bool FromSameUser(int connection) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

}  // namespace

std::string InstanceLockPath(std::string_view name) { return RuntimeFile(name, ".lock"); }
std::string InstanceSocketPath(std::string_view name) { return RuntimeFile(name, ".socket"); }

TInstanceLock::TInstanceLock(std::string_view name) {
    MakeDirectories(RuntimeDir());
    FFile = open(InstanceLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFile < 0) return;
    int result;
    // A call interrupted by a signal is retried; EWOULDBLOCK then means another open of the file
    // holds the lock.
    do result = flock(FFile, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        FState = TState::Held;
        return;
    }
    FState = errno == EWOULDBLOCK ? TState::HeldElsewhere : TState::Unavailable;
    close(FFile);
    FFile = -1;
}

TInstanceLock::~TInstanceLock() {
    if (FFile >= 0) close(FFile);
}

TInstanceChannel::TInstanceChannel(std::string_view name) : FPath(InstanceSocketPath(name)) {
    sockaddr_un address;
    if (!SocketAddress(FPath, address)) return;
    // Non-blocking, so accept4 in TakeRequests fails with EAGAIN once the queue is empty instead
    // of waiting.
    FSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (FSocket < 0) return;
    // The lock is ours, so a socket file here was left by an instance that ended without removing it.
    unlink(FPath.c_str());
    // chmod after bind limits the socket to its owner. If any step fails, FSocket is left at -1,
    // so Fd reports the failure and TakeRequests returns nothing.
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || chmod(FPath.c_str(), 0600) != 0 ||
        listen(FSocket, 8) != 0) {
        close(FSocket);
        FSocket = -1;
    }
}

TInstanceChannel::~TInstanceChannel() {
    if (FSocket < 0) return;
    close(FSocket);
    unlink(FPath.c_str());
}

std::vector<std::string> TInstanceChannel::TakeRequests() {
    std::vector<std::string> requests;
    if (FSocket < 0) return requests;
    for (;;) {
        int connection = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        // Connections from another user are closed without being read. A same-user sender that
        // writes nothing gives an empty request after the timeout.
        if (FromSameUser(connection)) requests.push_back(ReadRequest(connection));
        close(connection);
    }
    return requests;
}

bool SendInstanceRequest(std::string_view name, std::string_view request) {
    sockaddr_un address;
    if (!SocketAddress(InstanceSocketPath(name), address)) return false;
    int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return false;
    std::string line = std::string(request) + "\n";
    // MSG_NOSIGNAL turns a peer that has closed into an error instead of SIGPIPE; a partial send
    // counts as failure.
    bool sent = connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                send(connection, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    close(connection);
    return sent;
}

}  // namespace platform
