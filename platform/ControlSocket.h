#pragma once
// The running proxy's control socket: a Unix stream socket in the user's runtime folder through which other
// programs of the same user (the command line `varnok`) tell the proxy of a change at once, without polling and
// without a restart. A request is one line, the answer one line beginning "ok" or "error":
//
//   hello              ok <program> <pid>          who runs the proxy (varnokd or the tray program)
//   accounts-changed   ok                          the accounts rows changed: the proxy loads them again
//   check all          ok                          fetch every account now
//   check <ID>         ok | error no account <ID>  fetch one account now
//
// The socket is the user's alone: mode 0600 in a folder of the user's, and the server answers only a peer whose
// user id (SO_PEERCRED) is its own.

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace platform {

// The socket's path: the runtime folder ($XDG_RUNTIME_DIR, else the config folder) followed by this name.
inline constexpr const char* kControlSocketName = "varnok-control";
std::string ControlSocketPath();

// The longest request line; a longer one is refused. The requests above are short.
inline constexpr std::size_t kMaxControlLine = 256;
// How long the server waits for a connected client's request line, and a client for the answer: the server
// handles one client at a time, and one that says nothing must not hold up the others for long.
inline constexpr int kControlWaitMs = 2000;
// How long a client waits for the answer to accounts-changed and check: the proxy may wait for a fetch run's
// database write before it can reload.
inline constexpr int kControlAnswerWaitMs = 30000;

// Serves the control socket at `path` on a thread of its own until destroyed. Thread-safe to destroy from any
// thread but the handler's.
class TControlServer {
public:
    // Answers one request line (without its line end) with one answer line (without its line end). Called on
    // the server's thread, one request at a time.
    using THandler = std::function<std::string(const std::string& request)>;

    // Listens at `path`, taking the place of a socket that nobody answers on (left by a proxy that was killed).
    // Throws std::runtime_error when another proxy answers there, or when the socket cannot be made.
    TControlServer(std::string path, THandler handler);
    // Stops serving and removes the socket.
    ~TControlServer();
    TControlServer(const TControlServer&) = delete;
    TControlServer& operator=(const TControlServer&) = delete;

private:
    void Serve();
    void Answer(int client);

    std::string FPath;
    THandler FHandler;
    int FListener = -1;
    unsigned long FInode = 0;     // the socket file's, to remove only our own
    int FStopPipe[2] = {-1, -1};  // a byte written to [1] ends Serve
    std::thread FThread;
};

// Sends `request` to the proxy at `path` and returns its answer line; nothing when no proxy answers there
// (no socket, nobody listening, or no answer within `waitMs`). Thread-safe.
std::optional<std::string> AskControl(const std::string& request, const std::string& path = ControlSocketPath(),
                                      int waitMs = kControlAnswerWaitMs);

}  // namespace platform
