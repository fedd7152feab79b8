#pragma once
// The judging side of one fetch run: a thread of its own judges and stores each message the run has read
// while the run reads the next one. Judging a whole message costs about as much CPU as reading it from a
// server nearby; one after the other, the server would wait for the classifier and the classifier for the
// server.
//
// Nothing is lost by it: the run sends a message's DELE as soon as it has read the message, but a server
// deletes only at QUIT, and the run sends its QUIT only after Finish has seen every message stored.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "proxy/MessageHeader.h"

namespace proxy {

// A message as the run read it, before it is judged.
struct TReadMessage {
    std::string Data;  // the whole message, lines ended with CR LF
    TMessageHeader Header;
    std::string Key;  // its ledger key
    // The engine's answer on the header, where the run asked before it read the message (junk it drops unread):
    // the whole message is judged with it, and the global list service is not asked twice.
    std::optional<int16_t> Checked = std::nullopt;
    uint32_t Uid = 0;  // its UID, where it comes from an IMAP folder
};

// Thread-safe between the run's thread (everything but `keep`) and its own thread (`keep`).
class TFetchJudge {
public:
    // The most octets read and not yet judged, unless a single message is larger: what waits stays small.
    static constexpr std::size_t kMaxWaitingBytes = 2 * 1024 * 1024;

    // `keep` judges and stores one message, on the judge's thread; what it throws ends the judging, and the
    // run's next call to the judge throws it.
    explicit TFetchJudge(std::function<void(TReadMessage&)> keep);
    // Judges and stores the messages already given (unless one failed), then ends its thread. Never throws.
    ~TFetchJudge();
    TFetchJudge(const TFetchJudge&) = delete;
    TFetchJudge& operator=(const TFetchJudge&) = delete;

    // Waits until a message of `size` octets may be read: while what waits plus `size` passes
    // kMaxWaitingBytes, unless nothing waits (so a large message is held once, not twice). Throws what `keep`
    // threw.
    void MakeRoom(std::size_t size);
    // Takes a message to judge and store. Throws what `keep` threw.
    void Add(TReadMessage message);
    // Waits until every message given is judged and stored. Throws what `keep` threw.
    void Finish();

private:
    void Run();
    void ThrowFailure();

    std::function<void(TReadMessage&)> FKeep;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TReadMessage> FWaiting;  // guarded by FLock
    std::size_t FWaitingBytes = 0;      // guarded by FLock: the messages waiting and the one being judged
    bool FJudging = false;              // guarded by FLock
    bool FStopping = false;             // guarded by FLock
    std::exception_ptr FFailure;        // guarded by FLock
    std::thread FThread;
};

}  // namespace proxy
