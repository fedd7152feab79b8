#pragma once
// The fetch thread of one POP3 account: it waits for the account's schedule or a check request, then fetches
// the account's real server, judges every message with the filter engine, stores it by the spam action and
// deletes it upstream.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "proxy/MessageHeader.h"
#include "proxy/Pop3Client.h"

namespace proxy {

class TdmPop3Server;

enum TScheduleMode : int32_t { smInterval = 0, smDaily = 1, smManual = 2 };

// Thread-safety: the fields are set by the creator before Resume and belong to the thread afterwards, except
// Busy (read by anyone) and CheckNow (set by anyone, read and cleared by the thread).
class TPop3ReadThread {
public:
    // How often a waiting thread looks at its clock, its stop request and CheckNow.
    static constexpr std::chrono::milliseconds kIntervalStep{250};
    static constexpr std::chrono::milliseconds kDailyStep{500};

    TPop3ReadThread(TdmPop3Server& server, platform::TClock& clock);
    // Asks the thread to stop and waits for it.
    ~TPop3ReadThread();
    TPop3ReadThread(const TPop3ReadThread&) = delete;
    TPop3ReadThread& operator=(const TPop3ReadThread&) = delete;

    // Starts the thread's body.
    void Resume();
    // The stop request: noticed within one sleep step while waiting; a run in progress is finished first.
    void Terminate() { FTerminated = true; }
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
    std::atomic<bool> CheckNow{false};
    std::string DialEntry;
    int32_t AccountId = 0;
    int32_t TimeoutSeconds = 0;
    uint16_t SpamAction = 0;
    std::string SubjectPrefix;
    TdmPop3Server* Server;
    int32_t IntervalMs = 0;
    bool UseApop = false;
    std::string Host;
    std::string Password;
    uint16_t Port = 0;
    std::string UserName;

    // One guarded run: Busy while FetchAccount runs; a failure ends the run with the beep and the connection
    // closed without QUIT.
    void RunCheck();
    // One fetch of the account. Throws on any failure.
    void FetchAccount();
    // Inserts one message under DatabaseLock.
    void StoreMessage(const std::vector<std::string>& lines, bool spam, const TMessageHeader& header);

private:
    void Execute();

    platform::TClock& FClock;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::thread FThread;
};

}  // namespace proxy
