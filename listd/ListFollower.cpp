/*
 * Keeps a TListIndex in step with the store. Load fills the index once, page by page. The thread
 * that Start begins then calls Refresh again and again, driven by the store's change counters.
 * FLock guards the seen counters, the refresh time, and the stop and look-now flags that callers
 * share. FChanged wakes both that thread and any caller in WaitUntilSeen after each refresh.
 */
#include "listd/ListFollower.h"

#include <algorithm>
#include <vector>

#include "listd/Log.h"

namespace listd {

TListFollower::TListFollower(TConnectionFactory connect, TListIndex& index, std::string program)
    : FConnect(std::move(connect)), FIndex(index), FProgram(std::move(program)) {}

TListFollower::~TListFollower() { Stop(); }

void TListFollower::Load() {
    // A store that is already open is reused.
    if (!FStore) FStore = std::make_unique<TListStore>(FConnect());
    // Every change after this value is read again by the next refresh, also one made during the load.
    TCounters counters = FStore->ReadCounters();
    std::vector<std::string> neverList = FStore->NeverList();
    // Reserves for the count that ListedCount gives under the same MinNetworks filter that the
    // pages use.
    FIndex.Reserve(static_cast<std::size_t>(FStore->ListedCount(FIndex.MinNetworks())));
    std::vector<TEntryRecord> page;
    int64_t afterId = 0;
    // Each page asks for the entries after the last Id seen. A full page may have more behind it,
    // so an exact multiple of kPageSize costs one more, empty, query.
    do {
        page.clear();
        FStore->ListedAfter(afterId, FIndex.MinNetworks(), kPageSize,
                            [&](const TEntryRecord& entry) { page.push_back(entry); });
        FIndex.Apply(page);
        if (!page.empty()) afterId = page.back().Id;
    } while (static_cast<int64_t>(page.size()) == kPageSize);
    FIndex.SetNeverList(neverList);
    std::scoped_lock lock(FLock);
    FSeen = counters.Changes;
    FNeverListSeen = counters.NeverList;
    FLastRefresh = std::chrono::steady_clock::now();
}

void TListFollower::Refresh() {
    int64_t seen, neverListSeen;
    {
        std::scoped_lock lock(FLock);
        seen = FSeen;
        neverListSeen = FNeverListSeen;
    }
    // Read first: every change up to these values has been committed before the reads below.
    TCounters counters = FStore->ReadCounters();
    // The never list is read again only when its counter has moved.
    if (counters.NeverList != neverListSeen) FIndex.SetNeverList(FStore->NeverList());
    std::vector<TEntryRecord> page;
    int64_t upTo = seen;
    // Each page asks for the changes after the last Seq applied, until a page comes back short.
    do {
        page.clear();
        FStore->ChangedSince(upTo, kPageSize, [&](const TEntryRecord& entry) { page.push_back(entry); });
        FIndex.Apply(page);
        if (!page.empty()) upTo = page.back().Seq;
    } while (static_cast<int64_t>(page.size()) == kPageSize);
    {
        std::scoped_lock lock(FLock);
        // The pages may run past counters.Changes, since the counters were read first, and max
        // keeps the later value. With no change, upTo stays at seen, and counters.Changes is
        // taken.
        FSeen = std::max(upTo, counters.Changes);
        FNeverListSeen = counters.NeverList;
        FLastRefresh = std::chrono::steady_clock::now();
    }
    FChanged.notify_all();
}

void TListFollower::Start() {
    {
        std::scoped_lock lock(FLock);
        // The flag is cleared so that a follower stopped once can be started again.
        FStopping = false;
    }
    FThread = std::thread([this] { Run(); });
}

void TListFollower::Stop() {
    {
        std::scoped_lock lock(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    // The joinable test lets Stop, and so the destructor, run on a follower that was never started
    // or was already stopped.
    if (FThread.joinable()) FThread.join();
}

void TListFollower::Run() {
    bool failing = false;
    while (true) {
        {
            std::scoped_lock lock(FLock);
            if (FStopping) return;
        }
        try {
            if (!FStore) FStore = std::make_unique<TListStore>(FConnect());
            Refresh();
            if (failing) LogLine(FProgram, "the store answers again");
            failing = false;
            // A change notice within kNoticeWait refreshes again at once. Otherwise the thread
            // waits up to kPollInterval, and a WaitUntilSeen call or Stop cuts that wait short.
            if (FStore->Connection().AwaitChange(kNoticeWait)) continue;
            std::unique_lock lock(FLock);
            FChanged.wait_for(lock, kPollInterval, [this] { return FLookNow || FStopping; });
            FLookNow = false;
        } catch (const TStoreError& error) {
            // One line when the store begins to fail, not one a second; a fresh connection at the next try.
            if (!failing) LogLine(FProgram, std::string("error: the list cannot be followed: ") + error.what());
            failing = true;
            FStore.reset();
            std::unique_lock lock(FLock);
            // Only Stop cuts the kRetryDelay wait short.
            FChanged.wait_for(lock, kRetryDelay, [this] { return FStopping; });
        }
    }
}

bool TListFollower::WaitUntilSeen(int64_t change, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FLock);
    // FLookNow cuts Run's poll wait short, so the change is looked for now instead of at the next
    // poll.
    FLookNow = true;
    FChanged.notify_all();
    // Returns true only when `change` has been seen. A timeout or a Stop that comes first gives
    // false.
    return FChanged.wait_for(lock, timeout, [&] { return FSeen >= change || FStopping; }) && FSeen >= change;
}

std::chrono::steady_clock::duration TListFollower::SinceLastRefresh() const {
    std::scoped_lock lock(FLock);
    // Counted from the last Load or Refresh that finished.
    return std::chrono::steady_clock::now() - FLastRefresh;
}

}  // namespace listd
