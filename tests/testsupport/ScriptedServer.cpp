#include "testsupport/ScriptedServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {
// How long a script waits for its peer before it gives up.
constexpr int kScriptReadTimeoutMs = 10000;
}  // namespace

std::optional<std::string> TScriptedConnection::ReadLine() {
    for (;;) {
        std::size_t end = FBuffer.find('\n');
        if (end != std::string::npos) {
            std::string line = FBuffer.substr(0, end > 0 && FBuffer[end - 1] == '\r' ? end - 1 : end);
            FBuffer.erase(0, end + 1);
            return line;
        }
        pollfd wait{FFd, POLLIN, 0};
        if (FFd < 0 || poll(&wait, 1, kScriptReadTimeoutMs) <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = read(FFd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        FBuffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void TScriptedConnection::Expect(const std::string& expected) {
    auto line = ReadLine();
    EXPECT_EQ(line.value_or("<connection closed>"), expected);
}

bool TScriptedConnection::Write(const std::string& bytes) {
    std::size_t done = 0;
    while (FFd >= 0 && done < bytes.size()) {
        ssize_t n = send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return done == bytes.size();
}

void TScriptedConnection::Close() {
    if (FFd >= 0) close(FFd);
    FFd = -1;
}

TScriptedServer::TScriptedServer(TScript script) : FScript(std::move(script)) {
    FListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (bind(FListenFd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(FListenFd, 16) != 0 ||
        getsockname(FListenFd, reinterpret_cast<sockaddr*>(&where), &length) != 0)
        throw std::runtime_error("the scripted server cannot listen");
    FPort = ntohs(where.sin_port);
    FThread = std::thread([this] {
        while (!FStopping) {
            pollfd wait{FListenFd, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0) continue;
            int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++FConnections;
            TScriptedConnection connection(fd);
            FScript(connection);
            connection.Close();
        }
    });
}

TScriptedServer::~TScriptedServer() {
    FStopping = true;
    FThread.join();
    close(FListenFd);
}

}  // namespace testsupport
