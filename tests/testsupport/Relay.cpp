#include "testsupport/Relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testsupport/TestSupport.h"

namespace testsupport {

namespace {

// How often a relaying thread looks at whether it is to stop or a hold was released.
constexpr int kTickMs = 20;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    return where;
}

// Loops because send may write only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TRelay::TRelay(uint16_t serverPort) : FServerPort(serverPort) {
    FListenFd = ListenOnLoopback(FPort);
    // Polls with a timeout rather than blocking in accept, so the thread sees FStopping within
    // kTickMs.
    FAcceptThread = std::thread([this] {
        while (!FStopping) {
            pollfd wait{FListenFd, POLLIN, 0};
            if (poll(&wait, 1, kTickMs) <= 0) continue;
            int client = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Threads are added only here, under the mutex; the destructor joins them only after
            // the accept thread has ended, so the vector no longer changes by then.
            std::scoped_lock lock(FMutex);
            FConnections.emplace_back([this, client] { Serve(client); });
        }
    });
}

TRelay::~TRelay() {
    FStopping = true;
    FAcceptThread.join();
    for (std::thread& connection : FConnections) connection.join();
    close(FListenFd);
}

void TRelay::HoldAt(const std::string& text, int nth) {
    std::scoped_lock lock(FMutex);
    FHoldText = text;
    FHoldNth = nth;
    FSeen = 0;
}

// FSeen is shared by all connections and reset only by HoldAt, so HoldAt("RCPT", 2) holds the
// second matching line from any client. The count then passes nth, so no later line is held. An
// empty text holds nothing.
bool TRelay::HoldsLine(const std::string& line) {
    std::scoped_lock lock(FMutex);
    if (FHoldText.empty() || line.find(FHoldText) == std::string::npos) return false;
    return ++FSeen == FHoldNth;
}

void TRelay::Serve(int client) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = Loopback(FServerPort);
    // When the server refuses, `open` is false, the loop never runs, and the client is closed at
    // once.
    bool open = connect(server, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    // What the client sent that is not passed on yet: an unfinished line, or what is held.
    std::string waiting;
    // The client's lines before this are to be passed on; the line from here on is held when `held`.
    std::size_t looked = 0;
    bool held = false;
    while (open && !FStopping) {
        // After Release, scanning resumes at the held line, and HoldsLine sees it a second time;
        // FSeen is then past nth, so the line passes.
        if (held && !FHolding) held = false;
        while (!held) {
            const std::size_t end = waiting.find('\n', looked);
            if (end == std::string::npos) break;
            if (HoldsLine(waiting.substr(looked, end + 1 - looked))) {
                held = FHolding = true;
                break;
            }
            looked = end + 1;
        }
        // Passes on everything before `looked` and keeps the rest. Example: with "MAIL
        // FROM:<a>\r\nRCPT TO:<b>\r\nDA" and the RCPT line held, 15 bytes are sent and the rest
        // waits.
        if (looked > 0) {
            open = SendAll(server, waiting.data(), looked);
            waiting.erase(0, looked);
            looked = 0;
        }
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The timeout lets the loop look at FStopping and FHolding each tick even when neither
        // side sends.
        if (poll(ends, 2, kTickMs) <= 0) continue;
        char chunk[16384];
        if (ends[0].revents != 0) {
            ssize_t n = read(client, chunk, sizeof chunk);
            // A client that closes ends the connection, and any held or unfinished bytes are
            // dropped.
            if (n <= 0) break;
            waiting.append(chunk, static_cast<std::size_t>(n));
        }
        if (ends[1].revents != 0) {
            ssize_t n = read(server, chunk, sizeof chunk);
            open = n > 0 && SendAll(client, chunk, static_cast<std::size_t>(n));
        }
    }
    close(server);
    close(client);
}

}  // namespace testsupport
