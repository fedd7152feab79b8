#pragma once
// The library-wide values of the mail proxy, shared by its exports, the main window and the settings
// dialog. Plain values read and written from several threads without a lock (atomics, so each read sees
// a whole value).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace proxy {

// What GetImageState answers: the picture of the tray's icon. 0 nothing new; 1 new good mail (the closed
// envelope); 2 new junk (the envelope with the band). A fetch raises it (SignalNewMail), the main window's
// opening clears it when IconReset is set.
inline std::atomic<int32_t> ImageState{0};

// A fetch stored `good` new good messages and `junk` new junk: the icon shows the closed envelope for good
// mail when `iconState` (the IconState setting) is 1 or 2, the envelope with the band for junk when it is 2. It
// never goes down: junk that is not yet looked at stays signalled when good mail follows.
inline void SignalNewMail(int64_t good, int64_t junk, int32_t iconState) {
    int32_t wanted = 0;
    if (junk > 0 && iconState == 2)
        wanted = 2;
    else if (good > 0 && (iconState == 1 || iconState == 2))
        wanted = 1;
    int32_t current = ImageState.load();
    while (wanted > current && !ImageState.compare_exchange_weak(current, wanted)) {
    }
}
// Set by Suspend: CheckAll and CheckAccount do nothing while it is true.
inline std::atomic<bool> SuspendState{false};
// The proxy's one user: 1 once the proxy has started.
inline std::atomic<int32_t> CurrentUserId{0};

// Why the last fetch of each account failed, for GetFetchFailure; an account whose last fetch succeeded, or
// that has not been fetched since the proxy started, has no reason. Thread-safe.
class TFetchFailures {
public:
    // The run of `accountId` has ended: with the failure `reason`, or, when it is empty, well.
    void Note(int32_t accountId, const std::string& reason) {
        std::scoped_lock lock(FLock);
        if (reason.empty())
            FReasons.erase(accountId);
        else
            FReasons[accountId] = reason;
    }
    std::string Of(int32_t accountId) const {
        std::scoped_lock lock(FLock);
        auto found = FReasons.find(accountId);
        return found == FReasons.end() ? std::string() : found->second;
    }
    void Clear() {
        std::scoped_lock lock(FLock);
        FReasons.clear();
    }

private:
    mutable std::mutex FLock;
    std::map<int32_t, std::string> FReasons;  // guarded by FLock
};
inline TFetchFailures FetchFailures;

// The spam actions of the HandleSpam setting.
enum TSpamAction : uint16_t { hsDoNothing = 0, hsMarkSubject = 1, hsLocalDelete = 2, hsRemoteDelete = 3 };

// The largest message a fetch stores, unless Pop3 / MaxMessageSize says otherwise: 256 MiB, above the
// largest mail that the big providers accept (150 MB), also once base64 has grown its attachments.
inline constexpr int64_t kDefaultMaxMessageSize = 256 * 1024 * 1024;
// The largest value the setting may take: the most that one row of the table store holds.
inline constexpr int64_t kLargestMaxMessageSize = 1000 * 1000 * 1000;

// The proxy settings, read when the proxy starts.
struct TProxySettings {
    bool IconReset = false;
    bool AutoSendError = false;
    std::string SubjectPrefix;
    // How the tray's icon tells of new mail: 0 not at all, 1 new good mail, 2 new good mail and new junk. The
    // fetch threads read it whenever they store mail, so a change in the options dialog counts at once.
    std::atomic<int32_t> IconState = 0;
    int32_t FilterActive = 0;
    int32_t DefaultBlock = 0;
    uint16_t HandleSpam = hsDoNothing;
    bool Active = false;
    int64_t MaxMessageSize = kDefaultMaxMessageSize;
};

}  // namespace proxy
