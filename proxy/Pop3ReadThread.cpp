#include "proxy/Pop3ReadThread.h"

#include <set>
#include <unordered_map>

#include "platform/Beep.h"
#include "platform/Dialer.h"
#include "proxy/AccessToken.h"
#include "proxy/FetchJudge.h"
#include "proxy/FetchStore.h"
#include "proxy/OAuthAccounts.h"
#include "proxy/Pop3ServerModule.h"
#include "shared/EngineBinding.h"

namespace proxy {

namespace {

using namespace std::chrono_literals;

// The same local time of day one calendar day later: a day is 23 or 25 hours long when summer time begins or
// ends, and the daily check stays at the time of day the user chose.
platform::TClockTime NextDay(platform::TClockTime time) {
    std::tm local = platform::LocalTime(time);
    ++local.tm_mday;
    return platform::FromLocalTime(local);
}

// A thread's client until the run sets the account's time-out.
constexpr std::chrono::seconds kDefaultTimeout{60};
// How much more than the announced size a message's buffer is made ready for at first (a marked subject).
constexpr std::size_t kReserveSlack = 4096;
// The most messages a failure line names one by one.
constexpr std::size_t kMostNamedMessages = 10;
// How often a thread whose account's run is in progress on another thread looks whether it may begin: a
// thread released by an account change finishes its run within moments.
constexpr std::chrono::milliseconds kTurnStep{250};

// The accounts whose run is in progress, in this process: an account changed in the dialog gets a new thread
// while the released one may still be in its run. Thread-safe.
class TAccountRuns {
public:
    // Waits until no run of `accountId` is in progress and takes its turn; false when `stopped` became true
    // first.
    bool Enter(int32_t accountId, platform::TClock& clock, const std::atomic<bool>& stopped) {
        for (;;) {
            {
                std::scoped_lock lock(FLock);
                if (FRunning.insert(accountId).second) return true;
            }
            if (stopped) return false;
            clock.SleepFor(kTurnStep);
        }
    }
    void Leave(int32_t accountId) {
        std::scoped_lock lock(FLock);
        FRunning.erase(accountId);
    }

private:
    std::mutex FLock;
    std::set<int32_t> FRunning;  // guarded by FLock
};

TAccountRuns& AccountRuns() {
    static TAccountRuns runs;
    return runs;
}

// "message 2 (17825792 octets)"
std::string MessageNamed(int number, int64_t size) {
    return "message " + std::to_string(number) + (size >= 0 ? " (" + std::to_string(size) + " octets)" : "");
}

}  // namespace

TPop3ReadThread::TPop3ReadThread(TdmPop3Server& server, platform::TClock& clock)
    : LastCheckAt(clock.Now()),
      NextCheckAt(LastCheckAt),
      Pop3Client(std::make_unique<TPop3Client>(kDefaultTimeout)),
      Server(&server),
      FClock(clock) {}

TPop3ReadThread::~TPop3ReadThread() {
    Terminate();
    WaitFor();
}

void TPop3ReadThread::Resume() {
    FThread = std::thread([this] {
        Execute();
        // The client goes with the thread's end, not with the object.
        {
            std::scoped_lock lock(FClientLock);
            Pop3Client.reset();
        }
        FFinished = true;
    });
}

void TPop3ReadThread::Check() {
    FCheckNow = true;
    FWakeup.Ring();
}

void TPop3ReadThread::Terminate() {
    FTerminated = true;
    FWakeup.Ring();
}

void TPop3ReadThread::Abort() {
    FAborted = true;
    Terminate();
    std::scoped_lock lock(FClientLock);
    if (Pop3Client) Pop3Client->Abort();
}

void TPop3ReadThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

void TPop3ReadThread::Execute() {
    switch (ScheduleMode) {
        case smInterval: {
            const auto interval = std::chrono::milliseconds(IntervalMs);
            while (!Terminated()) {
                while (FClock.Now() < LastCheckAt + interval && !Terminated() && !FCheckNow)
                    FClock.SleepUntil(LastCheckAt + interval, FWakeup);
                // A request taken here is cleared before the run, so that one made during the run makes another.
                const bool requested = FCheckNow.exchange(false);
                if (!Terminated() && !Busy) RunCheck();
                // A requested check does not move the schedule.
                if (!requested) LastCheckAt = FClock.Now();
            }
            break;
        }
        case smDaily: {
            while (!Terminated()) {
                while (FClock.Now() < NextCheckAt && !Terminated() && !FCheckNow)
                    FClock.SleepUntil(NextCheckAt, FWakeup);
                if (Terminated()) break;
                // A missed day is caught up at once, one day per pass, until the next check lies ahead.
                if (!FCheckNow.exchange(false)) NextCheckAt = NextDay(NextCheckAt);
                if (!Busy) RunCheck();
            }
            break;
        }
        default:
            while (!Terminated()) {
                while (!Terminated() && !FCheckNow) FClock.SleepUntil(platform::kNever, FWakeup);
                FCheckNow = false;
                if (!Terminated() && !Busy) RunCheck();
            }
            break;
    }
}

std::string TPop3ReadThread::AccountName() const {
    return Description.empty() ? "the account at " + Host : "\"" + Description + "\"";
}

void TPop3ReadThread::RunCheck() {
    Busy = true;
    if (AccountRuns().Enter(AccountId, FClock, FTerminated)) {
        std::string failure;  // empty: the run went well
        try {
            FetchAccount();
        } catch (const std::exception& error) {
            Pop3Client->Disconnect();
            failure = error.what();
        } catch (...) {
            Pop3Client->Disconnect();
            failure = "the fetch failed";
        }
        // A run cut by the proxy's stop is no failure to tell anyone about: nothing was lost.
        if (!FAborted) {
            if (!failure.empty())
                platform::Beep(AccountName() + ": " + failure);
            else if (FFailing)
                platform::Say(AccountName() + ": fetches its mail again");
            FFailing = !failure.empty();
            FetchFailures.Note(AccountId, failure);
            Server->NoteRunEnded(AccountId, failure);
        }
        AccountRuns().Leave(AccountId);
    }
    Busy = false;
}

void TPop3ReadThread::FetchAccount() {
    std::unique_ptr<platform::TDialer> dialer = platform::MakeDialer();
    if (!shared::EngineHasConnection() && !DialEntry.empty()) dialer->Dial(DialEntry);

    TFetchStore store(*Server, FClock, AccountId);
    try {
        FetchMessages(store);
    } catch (...) {
        // What the run has read is kept: the next run deletes it upstream instead of reading it again. A
        // store that fails now fails again here; the failure that ended the run is the one to tell.
        try {
            store.Flush();
        } catch (...) {
        }
        throw;
    }
    dialer->HangUp();
}

void TPop3ReadThread::FetchMessages(TFetchStore& store) {
    std::optional<TOAuthAccount> oauth;
    {
        std::scoped_lock lock(Server->DatabaseLock);
        oauth = ReadOAuthAccount(Server->Database(), AccountId);
    }
    if (!oauth && PasswordLost)
        throw TPop3Error(
            "the stored password cannot be decrypted (the key in the config folder's secret.key was lost or "
            "changed): enter it again in the account dialog");
    const auto limit = static_cast<std::size_t>(MaxMessageSize);
    Pop3Client->SetTimeout(std::chrono::seconds(TimeoutSeconds));
    Pop3Client->SetRequireStls(store.ServerOfferedStls());
    if (oauth)
        ConnectWithToken(*oauth);
    else
        Pop3Client->Connect(Host, Port, UserName, Password);
    if (Pop3Client->Secure() && Port != kPop3sPort) store.NoteStlsOffered();
    if (Pop3Client->Connected()) {
        const int count = Pop3Client->Stat();
        const std::vector<int64_t> sizes = Pop3Client->ListSizes(count);
        // Servers that answer no CAPA may still know UIDL; those that list their capabilities say whether.
        std::optional<std::vector<std::string>> ids;
        if (!Pop3Client->Capabilities().Answered || Pop3Client->Capabilities().Uidl) ids = Pop3Client->UniqueIds(count);

        // A unique id that the listing gives more than one message names none of them: such messages are known
        // by the id together with their header and size, as if the server had no UIDL.
        std::unordered_map<std::string, int> idUses;
        if (ids)
            for (const std::string& id : *ids) ++idUses[id];
        // The ledger keys of the messages the server holds and this run does not delete: after a QUIT that
        // succeeded, the keys of the deleted ones go, as a server may give a deleted message's id to a new one.
        std::unordered_set<std::string> kept;
        // The keys of the messages given to the judge: one it has not stored yet is stored all the same, so a
        // second message of the same key (the same header and size) is not read again.
        std::unordered_set<std::string> judged;
        auto stored = [&](const std::string& key) { return store.Stored(key) || judged.contains(key); };
        std::vector<std::string> leftUpstream;  // messages over the size limit
        // DELE goes out together with the next message's commands (when the server takes them pipelined);
        // its answer is read before the next message's.
        int unconfirmedDeletes = 0;
        auto confirmDeletes = [&] {
            for (; unconfirmedDeletes > 0; --unconfirmedDeletes) Pop3Client->Expect();
        };
        // Reads the text of a TOP or RETR answer of message `number`, at most MaxMessageSize octets.
        auto readWhole = [&](std::string& text, int number, int64_t size, const std::string& key) {
            try {
                Pop3Client->ReadText(text, limit);
            } catch (const TPop3TooLarge&) {
                // The server announced less than it sends. The connection is cut mid-answer, so this run
                // fails; the next ones leave the message on the server when they know it by its key.
                if (!key.empty()) FTooLarge.insert(key);
                throw TPop3Error(MessageNamed(number, size) + " is larger than Pop3 / MaxMessageSize (" +
                                 std::to_string(MaxMessageSize) + " octets) and stays on the server");
            }
        };
        TFetchJudge judge([&](TReadMessage& message) { JudgeAndStore(store, message); });
        auto deleteMessage = [&](int number, const std::string& key) {
            Pop3Client->Send("DELE " + std::to_string(number));
            ++unconfirmedDeletes;
            kept.erase(key);
        };
        for (int i = 1; i <= count; ++i) {
            const int64_t size = sizes[i - 1];
            const std::string uniqueId = ids ? (*ids)[i - 1] : "";
            const bool idOfItsOwn = !uniqueId.empty() && idUses[uniqueId] == 1;
            std::string key = idOfItsOwn ? TFetchStore::KeyOfUniqueId(uniqueId) : "";
            if (!key.empty()) kept.insert(key);
            // A message too big to store stays on the server, and the messages after it still arrive.
            if (size > MaxMessageSize || FTooLarge.contains(key)) {
                leftUpstream.push_back(MessageNamed(i, size));
                continue;
            }
            // Stored by an earlier run that ended before its QUIT: deleted now, not stored twice.
            if (!key.empty() && stored(key)) {
                deleteMessage(i, key);
                continue;
            }
            judge.MakeRoom(static_cast<std::size_t>(std::max<int64_t>(size, 0)));
            // The header decides whether junk is dropped unread; any other message is retrieved in any case,
            // so its RETR goes out with the TOP.
            const bool retrieveAhead = !key.empty() && SpamAction != hsRemoteDelete;
            Pop3Client->Send("TOP " + std::to_string(i) + " 0");
            if (retrieveAhead) Pop3Client->Send("RETR " + std::to_string(i));
            confirmDeletes();
            std::string head;
            Pop3Client->Expect();
            readWhole(head, i, size, key);
            if (key.empty()) {
                // Without a unique id of its own the header and the size are the message's key.
                key = TFetchStore::KeyOfHeader(HeaderBlock(head), size, uniqueId);
                kept.insert(key);
                if (FTooLarge.contains(key)) {
                    leftUpstream.push_back(MessageNamed(i, size));
                    continue;
                }
                if (stored(key)) {
                    deleteMessage(i, key);
                    continue;
                }
            }
            TMessageHeader header = ParseMessageHeader(head);
            // Junk that the rules or the global list know is dropped unread; the answer goes with the message
            // to its judging, so that the list is asked once.
            std::optional<int16_t> checked;
            if (SpamAction == hsRemoteDelete) {
                checked = shared::EngineCheckBlockAnswer(header.Sender, DomainOf(header.Sender), header.Subject);
                if (*checked > 0) {
                    deleteMessage(i, key);
                    continue;
                }
            }
            if (!retrieveAhead) Pop3Client->Send("RETR " + std::to_string(i));
            // A message the server will not give is neither stored nor deleted.
            if (!Pop3Client->Answer()) continue;
            std::string data;
            data.reserve(std::min(limit, size > 0 ? static_cast<std::size_t>(size) + kReserveSlack : 0));
            readWhole(data, i, size, key);
            // Judged and stored on the judge's thread while the next message is read; deleted upstream only
            // at the QUIT, after the judge has stored it.
            judged.insert(key);
            deleteMessage(i, key);
            judge.Add({std::move(data), std::move(header), std::move(key), checked});
        }
        confirmDeletes();
        // Every row of the run is on disk before the QUIT that deletes its message upstream.
        judge.Finish();
        store.Flush();
        Pop3Client->Quit();
        store.Forget(kept);
        if (!leftUpstream.empty()) {
            std::string named;
            for (std::size_t n = 0; n < leftUpstream.size() && n < kMostNamedMessages; ++n)
                named += (n ? ", " : "") + leftUpstream[n];
            if (leftUpstream.size() > kMostNamedMessages)
                named += " and " + std::to_string(leftUpstream.size() - kMostNamedMessages) + " more";
            platform::Beep(AccountName() + ": " + named + (leftUpstream.size() == 1 ? " is" : " are") +
                           " larger than Pop3 / MaxMessageSize (" + std::to_string(MaxMessageSize) +
                           " octets) and stay" + (leftUpstream.size() == 1 ? "s" : "") + " on the server");
        }
    }
}

void TPop3ReadThread::ConnectWithToken(TOAuthAccount& account) {
    if (!FAccessToken) FAccessToken = std::make_unique<TAccessToken>(*Server, FClock, AccountId);
    FAccessToken->SignIn(account, UserName, [&](const std::string& token, bool last) {
        try {
            Pop3Client->ConnectWithToken(Host, Port, UserName, token);
            return true;
        } catch (const TPop3TokenRefused&) {
            if (last) throw;
            return false;
        }
    });
}

void TPop3ReadThread::JudgeAndStore(TFetchStore& store, TReadMessage& message) {
    // The whole message is judged: the rules and the list by its header, the classifier by all of it.
    const TMessageHeader& header = message.Header;
    const shared::TMessageVerdict verdict = shared::EngineCheckMessage(header.Sender, DomainOf(header.Sender),
                                                                       header.Subject, message.Data, message.Checked);
    // A stop cuts the engine's wait on the list service too: what it then answers is no verdict to store by.
    // The run ends without QUIT, and the message stays on the server for the next one.
    if (FAborted) throw TPop3Error("the fetch was stopped");
    // Only the whitelist, the user's rules and the global list may drop junk without a copy: what the classifier
    // alone calls junk is a guess, and a guess goes to the spam box, where the user can still release it.
    const bool guessed = verdict.Reason == vrClassifier;
    if (verdict.Junk && SpamAction == hsRemoteDelete && !guessed) return;
    if (verdict.Junk && SpamAction == hsMarkSubject) MarkSubject(message.Data, SubjectPrefix);
    const bool toSpamBox = verdict.Junk && (SpamAction == hsLocalDelete || SpamAction == hsRemoteDelete);
    store.Add({std::move(message.Data), toSpamBox, verdict.Junk, header, std::move(message.Key), verdict.Reason,
               verdict.Score});
}

}  // namespace proxy
