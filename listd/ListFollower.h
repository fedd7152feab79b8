#pragma once
// Keeps a node's TListIndex current with the store: the whole list once at start, then every entry that
// changes, whichever node or operator changed it. PostgreSQL tells the follower of each change (LISTEN and
// NOTIFY); on SQLite it looks every kPollInterval. A report written by this node is waited for
// (WaitUntilSeen), so that the node's next check already knows it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "listd/ListIndex.h"
#include "listd/ListStore.h"

namespace listd {

using TConnectionFactory = std::function<std::unique_ptr<TSqlConnection>()>;

// Thread-safe. Runs one thread of its own between Start and Stop (or destruction).
class TListFollower {
public:
    // How often a store that cannot tell of changes is looked at.
    static constexpr std::chrono::milliseconds kPollInterval{250};
    // How long a store that tells of changes is waited on before it is looked at anyway (a notice lost with a
    // broken connection is made up for then).
    static constexpr std::chrono::milliseconds kNoticeWait{1000};
    // After a failure of the store, the time before it is tried again.
    static constexpr std::chrono::milliseconds kRetryDelay{1000};
    // Entries read from the store at once.
    static constexpr int64_t kPageSize = 10'000;

    TListFollower(TConnectionFactory connect, TListIndex& index, std::string program);
    ~TListFollower();
    TListFollower(const TListFollower&) = delete;
    TListFollower& operator=(const TListFollower&) = delete;

    // Reads the whole list and the never-list into the index. Throws TStoreError when the store fails.
    void Load();
    // Follows the store from then on, in a thread of its own; a failing store is logged and tried again.
    void Start();
    void Stop();

    // Asks for a look at the store now, and waits at most `timeout` until the index holds every change up to
    // `change`; false when it does not by then.
    bool WaitUntilSeen(int64_t change, std::chrono::milliseconds timeout);
    // The time since the index was last brought up to date with the store.
    std::chrono::steady_clock::duration SinceLastRefresh() const;

private:
    void Run();
    // Brings the index up to date. Throws TStoreError.
    void Refresh();

    TConnectionFactory FConnect;
    TListIndex& FIndex;
    const std::string FProgram;
    std::unique_ptr<TListStore> FStore;  // used by Load, then by the thread only

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    int64_t FSeen = 0;                                   // guarded by FLock: changes up to it are in the index
    int64_t FNeverListSeen = -1;                         // guarded by FLock
    bool FLookNow = false;                               // guarded by FLock
    bool FStopping = false;                              // guarded by FLock
    std::chrono::steady_clock::time_point FLastRefresh;  // guarded by FLock
    std::thread FThread;
};

}  // namespace listd
