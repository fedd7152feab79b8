/*
 * Keeps a test-controlled time. Now returns a stored value, and a sleeping thread puts a TSleeper
 * on a list and waits on the condition variable until the time is moved past its due time, its
 * wakeup alarm rings, or the clock switches to free run. The test side first waits until a given
 * number of threads are asleep, so a move does not race threads still on their way to sleep.
 * FreeRun, which the destructor also calls, releases every sleeper and turns later sleeps into
 * real 1 ms sleeps.
 */
#include "testsupport/VirtualClock.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

TVirtualClock::TVirtualClock(platform::TClockTime start) : FNow(start) {}

TVirtualClock::~TVirtualClock() { FreeRun(); }

platform::TClockTime TVirtualClock::Now() {
    std::scoped_lock lock(FLock);
    return FNow;
}

void TVirtualClock::SleepFor(std::chrono::milliseconds time) { Sleep(Now() + time, nullptr); }

void TVirtualClock::SleepUntil(platform::TClockTime due, platform::TWakeup& wakeup) { Sleep(due, &wakeup); }

void TVirtualClock::Sleep(platform::TClockTime due, platform::TWakeup* wakeup) {
    // `me` lives in this frame and the alarm captures it by reference, so every path after a
    // successful SetAlarm clears the alarm before returning. When SetAlarm returns false, Sleep
    // returns at once.
    TSleeper me{due};
    if (wakeup != nullptr && !wakeup->SetAlarm([this, &me] {
            std::scoped_lock lock(FLock);
            // Only removes the sleeper if it is still listed; MoveToLocked has already erased a
            // sleeper it woke.
            if (!me.Woken) FSleeping.remove(&me);
            me.Woken = true;
            FChanged.notify_all();
        }))
        return;
    std::unique_lock lock(FLock);
    if (FFreeRun) {
        lock.unlock();
        if (wakeup != nullptr) wakeup->ClearAlarm();
        // In free run the due time is ignored, and a short real sleep stands in for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    // A ring between SetAlarm and here has woken this sleeper already.
    if (!me.Woken) {
        // Counts only sleeps on virtual time, not free-run ones.
        ++FSleeps;
        FSleeping.push_back(&me);
        // Lets a thread in WaitForSleepers see the new sleeper.
        FChanged.notify_all();
        FChanged.wait(lock, [&] { return me.Woken || FFreeRun; });
        // Woken sleepers were taken off the list by whoever woke them.
        if (!me.Woken) FSleeping.remove(&me);
    }
    lock.unlock();
    if (wakeup != nullptr) wakeup->ClearAlarm();
}

void TVirtualClock::WaitForSleepersLocked(std::unique_lock<std::mutex>& lock, int sleepers) {
    // The real wait is bounded by kRealWaitLimit, and on timeout it throws with the counts. In
    // free run it returns at once.
    if (!FChanged.wait_for(lock, kRealWaitLimit,
                           [&] { return static_cast<int>(FSleeping.size()) >= sleepers || FFreeRun; }))
        throw std::runtime_error("only " + std::to_string(FSleeping.size()) + " of " + std::to_string(sleepers) +
                                 " threads came to sleep on the virtual clock");
}

void TVirtualClock::WaitForSleepers(int sleepers) {
    std::unique_lock lock(FLock);
    WaitForSleepersLocked(lock, sleepers);
}

void TVirtualClock::MoveToLocked(platform::TClockTime to) {
    // The time never moves backwards, even for an earlier target.
    FNow = std::max(FNow, to);
    for (auto sleeper = FSleeping.begin(); sleeper != FSleeping.end();) {
        if ((*sleeper)->Due <= FNow) {
            (*sleeper)->Woken = true;
            sleeper = FSleeping.erase(sleeper);
        } else {
            ++sleeper;
        }
    }
    FChanged.notify_all();
}

void TVirtualClock::AdvanceTo(platform::TClockTime target, int sleepers) {
    std::unique_lock lock(FLock);
    for (;;) {
        WaitForSleepersLocked(lock, sleepers);
        if (FNow >= target || FFreeRun) return;
        platform::TClockTime next = target;
        // Moves step by step to the earliest due time, so each sleeper wakes at its own time. With
        // a target of 10 s and sleepers due at 3 s and 7 s, the clock goes to 3, waits for the
        // woken thread to sleep again, then goes to 7, then 10.
        for (const TSleeper* sleeper : FSleeping) next = std::min(next, sleeper->Due);
        MoveToLocked(next);
    }
}

void TVirtualClock::JumpTo(platform::TClockTime target, int sleepers) {
    std::unique_lock lock(FLock);
    WaitForSleepersLocked(lock, sleepers);
    MoveToLocked(target);
    // Waits again after the move, so woken threads are back asleep, or gone, before the test goes
    // on.
    WaitForSleepersLocked(lock, sleepers);
}

void TVirtualClock::FreeRun() {
    std::scoped_lock lock(FLock);
    FFreeRun = true;
    FChanged.notify_all();
}

int TVirtualClock::Sleeps() {
    std::scoped_lock lock(FLock);
    return FSleeps;
}

platform::TClockTime LocalClockTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return platform::FromLocalTime(local);
}

}  // namespace testsupport
