#pragma once
// A clock for tests of schedules: its time moves only when the test moves it, and a thread that sleeps on it
// wakes when the time it sleeps for has passed on this clock. Minutes and days of schedule run in
// milliseconds, and always in the same order:
//
//   the test knows how many threads take part (they sleep on this clock whenever they wait); Advance moves
//   the time in steps, each step only once every one of them sleeps, to the earliest moment at which one of
//   them wakes. So the work a thread does when it wakes (a whole fetch run, with real sockets) is over before
//   the time moves on.

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "platform/Clock.h"

namespace testsupport {

// Thread-safe.
class TVirtualClock final : public platform::TClock {
public:
    // How long the driver waits, in real time, for the taking-part threads to sleep before it gives up.
    static constexpr std::chrono::seconds kRealWaitLimit{60};

    explicit TVirtualClock(platform::TClockTime start);
    // Lets every sleeper go (see FreeRun), so that no thread stays blocked on a clock that is gone.
    ~TVirtualClock() override;

    platform::TClockTime Now() override;
    // Blocks until the test has moved the time past now + `time` (or FreeRun).
    void SleepFor(std::chrono::milliseconds time) override;
    // Blocks until the test has moved the time to `due` or `wakeup` rings (or FreeRun). A rung sleeper stops
    // counting as asleep at once, so that the test's next step waits for what the ring set going.
    void SleepUntil(platform::TClockTime due, platform::TWakeup& wakeup) override;

    // Moves the time forward to `target` in steps; each step waits until `sleepers` threads sleep, then moves
    // to the earliest wake time (not beyond `target`) and wakes the threads due. Returns once the time is
    // `target` and `sleepers` threads sleep again. Throws std::runtime_error when they do not all sleep
    // within kRealWaitLimit.
    void AdvanceTo(platform::TClockTime target, int sleepers);
    void Advance(std::chrono::milliseconds span, int sleepers) { AdvanceTo(Now() + span, sleepers); }
    // Moves the time to `target` in one step, as after a suspended machine wakes: each sleeper due wakes
    // once and finds the time far on. Returns once `sleepers` threads sleep again.
    void JumpTo(platform::TClockTime target, int sleepers);
    // Waits until `sleepers` threads sleep (throws as AdvanceTo does).
    void WaitForSleepers(int sleepers);
    // From now on nobody waits for the test: every sleeper wakes at once and later sleeps last a real
    // millisecond each, with the time standing still. For the end of a test, so that threads that are asked
    // to stop notice it.
    void FreeRun();
    // How many sleeps have begun on this clock: a thread that waits without cost sleeps once per wait.
    int Sleeps();

private:
    struct TSleeper {
        platform::TClockTime Due;
        bool Woken = false;
    };

    // A sleep until `due` or, with a `wakeup`, its ring.
    void Sleep(platform::TClockTime due, platform::TWakeup* wakeup);
    // REQUIRES: FLock held through `lock`.
    void WaitForSleepersLocked(std::unique_lock<std::mutex>& lock, int sleepers);
    // Moves the time to `to` and wakes the sleepers due. REQUIRES: FLock held.
    void MoveToLocked(platform::TClockTime to);

    std::mutex FLock;
    std::condition_variable FChanged;
    platform::TClockTime FNow;       // guarded by FLock
    std::list<TSleeper*> FSleeping;  // guarded by FLock
    bool FFreeRun = false;           // guarded by FLock
    int FSleeps = 0;                 // guarded by FLock
};

// A local date and time of the time zone in force (TZ), as a clock time.
platform::TClockTime LocalClockTime(int year, int month, int day, int hour, int minute, int second = 0);

}  // namespace testsupport
