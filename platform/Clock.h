#pragma once
// The clock and sleeping, behind one seam so that tests can drive schedules of minutes and days in
// milliseconds. Production code takes a TClock& and never calls the system clock itself.
//
// A thread that waits for a moment or for news sleeps until that moment with a TWakeup that the news rings:
// it costs no CPU while it waits, however long.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace platform {

using TClockTime = std::chrono::system_clock::time_point;

// The time no sleep reaches: a thread that sleeps until then waits for its wake-up alone.
inline constexpr TClockTime kNever = TClockTime::max();

// What ends a sleep early: a ring ends the sleep in progress with it, or else the next one. Thread-safe.
class TWakeup {
public:
    void Ring();

    // For clocks. Waits on the real clock until `due` or a ring, and takes the ring.
    void WaitUntil(TClockTime due);
    // For clocks that decide themselves when their sleepers wake: while set, a ring calls `alarm` (under the
    // wake-up's lock, so `alarm` must not ring). Returns false and sets nothing when a ring is waiting already,
    // which it takes.
    bool SetAlarm(std::function<void()> alarm);
    // Ends what SetAlarm began, and takes a ring that came meanwhile. Once it returns, `alarm` is not called.
    void ClearAlarm();

private:
    std::mutex FLock;
    std::condition_variable FRung;
    bool FRinging = false;            // guarded by FLock
    std::function<void()> FAlarm;     // guarded by FLock
};

class TClock {
public:
    virtual ~TClock() = default;
    virtual TClockTime Now() = 0;
    virtual void SleepFor(std::chrono::milliseconds time) = 0;
    // Sleeps until `due` (kNever: without end) or until `wakeup` rings, whichever comes first.
    virtual void SleepUntil(TClockTime due, TWakeup& wakeup) = 0;
};

// The real clock. Thread-safe. A sleep until a moment ends at that moment of the calendar even when the system
// clock was set or the machine slept meanwhile.
TClock& SystemClock();

// The local calendar time of `time` (localtime_r), and back.
std::tm LocalTime(TClockTime time);
TClockTime FromLocalTime(std::tm local);
// "YYYY-MM-DD HH:MM:SS" in local time, the stored form of a date-time column.
std::string FormatStoredDateTime(TClockTime time);

}  // namespace platform
