#pragma once
// The fetch thread of one POP3 account: it waits for the account's schedule or a check request, then fetches
// the account's real server, judges every message with the filter engine, stores it by the spam action and
// deletes it upstream.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/Clock.h"
#include "proxy/MessageHeader.h"
#include "proxy/Pop3Client.h"
#include "proxy/ProxyState.h"

namespace shared {
struct TMessageVerdict;
}

namespace proxy {

class TdmPop3Server;
class TFetchStore;
class TAccessToken;
struct TReadMessage;
struct TOAuthAccount;

enum TScheduleMode : int32_t { smInterval = 0, smDaily = 1, smManual = 2 };

// Thread-safety: the fields are set by the creator before Resume and belong to the thread afterwards, except
// Busy (read by anyone). Check, Terminate and Abort may be called from any thread.
//
// Waiting costs no CPU: the thread sleeps until its next check is due, and Check and Terminate wake it.
//
// One run per account at a time: a run waits while another thread of the same account (one released by an
// account change) is still in its run.
class TPop3ReadThread {
public:
    TPop3ReadThread(TdmPop3Server& server, platform::TClock& clock);
    // Asks the thread to stop and waits for it.
    ~TPop3ReadThread();
    TPop3ReadThread(const TPop3ReadThread&) = delete;
    TPop3ReadThread& operator=(const TPop3ReadThread&) = delete;

    // Starts the thread's body.
    void Resume();
    // A check now, beside the schedule (at once when the thread waits, else right after the run in progress).
    void Check();
    // The stop request: a waiting thread ends at once; a run in progress is finished first.
    void Terminate();
    // The stop request, and a run in progress is cut at once: its connection is closed without QUIT, so the
    // server keeps every message of the run and the next run takes them (the ledger knows what is stored).
    void Abort();
    bool Terminated() const { return FTerminated; }
    // True once the body has returned.
    bool Finished() const { return FFinished; }
    // Waits until the body has returned (harmless when it never started).
    void WaitFor();

    platform::TClockTime LastCheckAt;
    int32_t ScheduleMode = smManual;
    platform::TClockTime NextCheckAt;
    std::atomic<bool> Busy{false};
    std::unique_ptr<TPop3Client> Pop3Client;
    std::string DialEntry;
    int32_t AccountId = 0;
    // The account's description, which names it in the lines that tell of its fetches.
    std::string Description;
    int32_t TimeoutSeconds = 0;
    uint16_t SpamAction = 0;
    std::string SubjectPrefix;
    TdmPop3Server* Server;
    int32_t IntervalMs = 0;
    bool UseApop = false;
    std::string Host;
    std::string Password;
    // The stored password could not be decrypted: a run fails before it connects.
    bool PasswordLost = false;
    uint16_t Port = 0;
    std::string UserName;
    // The largest message stored (the Pop3 / MaxMessageSize setting): a larger one stays on the server.
    int64_t MaxMessageSize = kDefaultMaxMessageSize;

    // One guarded run: Busy while FetchAccount runs; a failure ends the run with the beep and the connection
    // closed without QUIT.
    void RunCheck();
    // One fetch of the account. Throws on any failure.
    void FetchAccount();
    // The conversation of a run, from the login to the QUIT, storing through `store`. Throws on any failure.
    void FetchMessages(TFetchStore& store);
    // Judges one message the run has read and hands it to the run's store, which writes it with its ledger key
    // and the engine's verdict on it (its reason and score) before the run's QUIT; junk that the account drops
    // is not stored. Runs on the run's judging thread (FetchJudge.h).
    void JudgeAndStore(TFetchStore& store, TReadMessage& message);

private:
    void Execute();
    // Logs in with an OAuth 2.0 access token (TAccessToken). Throws on any failure.
    void ConnectWithToken(TOAuthAccount& account);

    // How the lines about the account name it: its description in quotes, or its server.
    std::string AccountName() const;

    platform::TClock& FClock;
    // The last run failed: the next good one says that the account fetches again. The thread's own.
    bool FFailing = false;
    std::mutex FClientLock;  // between Abort and the end of the thread, which frees Pop3Client
    // The keys of messages that turned out larger than MaxMessageSize while they were read (their server
    // announced less): later runs leave them on the server without reading them again. The thread's own.
    std::unordered_set<std::string> FTooLarge;
    // The OAuth 2.0 access token of the account's runs, made at the first run that needs it. The thread's own.
    std::unique_ptr<TAccessToken> FAccessToken;
    std::atomic<bool> FCheckNow{false};  // Check was called and no run has begun since
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FAborted{false};  // Abort was called
    std::atomic<bool> FFinished{false};
    platform::TWakeup FWakeup;  // rung by Check and Terminate
    std::thread FThread;
};

}  // namespace proxy
