#pragma once
// A TCP relay on 127.0.0.1 to a server on the same machine, that can hold what its clients send at a chosen
// line: a test stops a client at a chosen command and acts while the client waits for the answer.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TRelay {
public:
    explicit TRelay(uint16_t serverPort);
    ~TRelay();
    TRelay(const TRelay&) = delete;
    TRelay& operator=(const TRelay&) = delete;

    uint16_t Port() const { return FPort; }
    // Holds the `nth` line sent by a client that contains `text`, and what that client sends after it, until
    // Release. The server's answers still pass.
    void HoldAt(const std::string& text, int nth);
    // Whether a line is held now.
    bool Holding() const { return FHolding; }
    void Release() { FHolding = false; }

private:
    // Relays one client until either side closes or the relay stops.
    void Serve(int client);
    // Whether the client's `line` is to be held (it is the chosen one).
    bool HoldsLine(const std::string& line);

    uint16_t FServerPort;
    uint16_t FPort = 0;
    int FListenFd = -1;
    std::mutex FMutex;
    std::string FHoldText;
    int FHoldNth = 0;
    int FSeen = 0;
    std::atomic<bool> FHolding{false};
    std::atomic<bool> FStopping{false};
    std::thread FAcceptThread;
    std::vector<std::thread> FConnections;
};

}  // namespace testsupport
