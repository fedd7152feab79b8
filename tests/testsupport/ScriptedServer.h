#pragma once
// A TCP server on 127.0.0.1 whose side of each conversation is a script written by the test: byte-exact
// protocol conversations, and peers that misbehave in ways real servers cannot be made to.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The server's end of one accepted connection, used by the script on the server's thread.
class TScriptedConnection {
public:
    explicit TScriptedConnection(int fd) : FFd(fd) {}
    // The next line without its CR LF; nothing when the peer closed the connection (or after 10 s).
    std::optional<std::string> ReadLine();
    // Reads the next line and fails the test unless it equals `expected`.
    void Expect(const std::string& expected);
    // False when the bytes could not all be written (the peer is gone).
    bool Write(const std::string& bytes);
    // Closes the connection at once (the peer sees it break).
    void Close();

private:
    int FFd;
    std::string FBuffer;
};

class TScriptedServer {
public:
    using TScript = std::function<void(TScriptedConnection&)>;

    // Serves each accepted connection, one after the other, with `script`.
    explicit TScriptedServer(TScript script);
    ~TScriptedServer();
    TScriptedServer(const TScriptedServer&) = delete;
    TScriptedServer& operator=(const TScriptedServer&) = delete;

    uint16_t Port() const { return FPort; }
    int Connections() const { return FConnections; }

private:
    TScript FScript;
    int FListenFd = -1;
    uint16_t FPort = 0;
    std::atomic<int> FConnections{0};
    std::atomic<bool> FStopping{false};
    std::thread FThread;
};

}  // namespace testsupport
