/*
 * Runs the test's script on each accepted connection, one at a time, on a single listening thread;
 * a second client waits in the listen backlog until the script returns and its connection is
 * closed. TScriptedConnection splits what it reads into lines and writes whole strings. The
 * destructor sets FStopping and joins the thread, so it waits for a running script to return;
 * ReadLine's timeout bounds each read.
 */
#include "testsupport/ScriptedServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testsupport/TestSupport.h"

namespace testsupport {

namespace {
// How long a script waits for its peer before it gives up.
constexpr int kScriptReadTimeoutMs = 10000;
}  // namespace

std::optional<std::string> TScriptedConnection::ReadLine() {
    for (;;) {
        std::size_t end = FBuffer.find('\n');
        if (end != std::string::npos) {
            // Drops one CR before the LF, so "EHLO x\r\n" gives "EHLO x"; a bare LF also ends a
            // line.
            std::string line = FBuffer.substr(0, end > 0 && FBuffer[end - 1] == '\r' ? end - 1 : end);
            FBuffer.erase(0, end + 1);
            return line;
        }
        pollfd wait{FFd, POLLIN, 0};
        // A timeout, a closed connection or a read error gives nothing. Buffered bytes without a
        // newline are not returned.
        if (FFd < 0 || poll(&wait, 1, kScriptReadTimeoutMs) <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = read(FFd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        FBuffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void TScriptedConnection::Expect(const std::string& expected) {
    auto line = ReadLine();
    // A missing line is compared as "<connection closed>", so the failure message shows what
    // happened.
    EXPECT_EQ(line.value_or("<connection closed>"), expected);
}

bool TScriptedConnection::Write(const std::string& bytes) {
    std::size_t done = 0;
    while (FFd >= 0 && done < bytes.size()) {
        ssize_t n = send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    // After Close, any non-empty write returns false and an empty one returns true.
    return done == bytes.size();
}

void TScriptedConnection::Close() {
    // Setting -1 makes a second Close, by the script and then by the server, do nothing.
    if (FFd >= 0) close(FFd);
    FFd = -1;
}

TScriptedServer::TScriptedServer(TScript script) : FScript(std::move(script)) {
    FListenFd = ListenOnLoopback(FPort);
    FThread = std::thread([this] {
        while (!FStopping) {
            pollfd wait{FListenFd, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0) continue;
            int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Counted before the script runs, so Connections includes a connection whose script is
            // still going.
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
