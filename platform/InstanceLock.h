#pragma once
// One running instance per user: an exclusive flock on a lock file named after the instance, in
// $XDG_RUNTIME_DIR (else the config folder). The lock goes with the process, however it ends. Beside it, a
// Unix socket on which the running instance takes one-line requests from later starts.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The lock file of the instance `name`: "<runtime folder>/<name>.lock".
std::string InstanceLockPath(std::string_view name);
// The request socket of the instance `name`: "<runtime folder>/<name>.socket".
std::string InstanceSocketPath(std::string_view name);

// The single-instance lock. Not thread-safe; one object per process and name.
class TInstanceLock {
public:
    enum class TState {
        Held,           // this process holds it
        HeldElsewhere,  // another process of the user holds it
        Unavailable,    // the lock file cannot be made or locked at all
    };

    // Tries to take the lock of `name` without waiting (making the folder when missing).
    explicit TInstanceLock(std::string_view name);
    // Releases the lock when held.
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    TState State() const { return FState; }

private:
    int FFile = -1;
    TState FState = TState::Unavailable;
};

// The running instance's end of the request socket. Not thread-safe.
class TInstanceChannel {
public:
    // Listens on the request socket of `name`, replacing a socket file that an ended instance left.
    // REQUIRES: this process holds the TInstanceLock of `name` (so no live instance owns the socket).
    explicit TInstanceChannel(std::string_view name);
    // Closes the socket and removes its file.
    ~TInstanceChannel();
    TInstanceChannel(const TInstanceChannel&) = delete;
    TInstanceChannel& operator=(const TInstanceChannel&) = delete;

    // The listening socket, to watch for readability; -1 when listening failed.
    int Fd() const { return FSocket; }
    // Takes every pending connection and returns the request line each sent, in order. Never blocks for
    // longer than a sender's bounded write.
    std::vector<std::string> TakeRequests();

private:
    int FSocket = -1;
    std::string FPath;
};

// Sends `request` (one line, without its line end) to the running instance of `name`. False when no instance
// listens.
bool SendInstanceRequest(std::string_view name, std::string_view request);

}  // namespace platform
