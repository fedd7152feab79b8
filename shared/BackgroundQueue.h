#pragma once
// Work that waits on the network or a busy store, taken off the GUI thread: the main window's and the add-in's
// rules for the engine (a rule for the global list waits for the list service) and what its classifier learns,
// bounce replies (DNS and mail exchangers) and the dial-up list (nmcli). A queue runs its work one piece after another
// on a thread of its own, so that a second click while the first request waits queues behind it; what a window does
// with the outcome runs back on the window's thread, and only while the window still exists (target varnok_background,
// Qt Core).
//
// Thread-safety: Post, Busy and Drain may be called from any thread except the queue's own; the outcome of a
// piece of work is delivered on the thread of its context object.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

namespace shared {

class TBackgroundQueue {
public:
    // What a window does once the work has ended: `failure` holds what the work threw, null when it ended well.
    using TDone = std::function<void(std::exception_ptr failure)>;

    TBackgroundQueue() = default;
    // Waits for the work posted and not yet run (Drain).
    ~TBackgroundQueue();
    TBackgroundQueue(const TBackgroundQueue&) = delete;
    TBackgroundQueue& operator=(const TBackgroundQueue&) = delete;

    // Runs `work` on the queue's thread once everything posted before it has run. When `context` is given,
    // `done` runs afterwards on the thread of `context` through its event loop, unless `context` has been
    // destroyed by then: a window closed while its request waits is never touched. REQUIRES: called on the
    // thread of `context`. `work` must not wait for that thread.
    void Post(std::function<void()> work, QObject* context = nullptr, TDone done = {});
    // True while work is queued or running.
    bool Busy() const;
    // Blocks until every piece posted so far has run, then ends the queue's thread (a later Post starts it
    // again). Outcomes still to be delivered stay in their contexts' event queues.
    void Drain();

private:
    void Run();

    mutable std::mutex FMutex;
    std::condition_variable FIdle;
    std::deque<std::function<void()>> FWork;  // guarded by FMutex
    bool FRunning = false;                    // guarded by FMutex: the thread takes work or is about to
    std::thread FThread;                      // guarded by FMutex
};

// The queue of the rules that the windows hand to the engine (block and unblock, private or global) and of the
// messages its classifier learns from them: one after another, in the order they were given, as the engine
// takes them anyway.
TBackgroundQueue& RuleQueue();
// The queue of the bounce replies, each delivered to the junk sender's mail exchangers in turn.
TBackgroundQueue& ReplyQueue();

}  // namespace shared
