/*
 * Implements the real clock over the system clock and this_thread, and the TWakeup handshake. A
 * ring sets a flag under the lock, calls any alarm and notifies the waiters. A wait or SetAlarm
 * consumes that flag. Also converts between clock times and local calendar time.
 */
#include "platform/Clock.h"

#include <thread>
#include <utility>

namespace platform {

namespace {
class TSystemClock final : public TClock {
public:
    TClockTime Now() override { return std::chrono::system_clock::now(); }
    void SleepFor(std::chrono::milliseconds time) override { std::this_thread::sleep_for(time); }
    // The condition variable waits on CLOCK_REALTIME for a time of the system clock.
    void SleepUntil(TClockTime due, TWakeup& wakeup) override { wakeup.WaitUntil(due); }
};
}  // namespace

void TWakeup::Ring() {
    std::scoped_lock lock(FLock);
    FRinging = true;
    if (FAlarm) FAlarm();
    FRung.notify_all();
}

void TWakeup::WaitUntil(TClockTime due) {
    std::unique_lock lock(FLock);
    if (due == kNever)
        FRung.wait(lock, [this] { return FRinging; });
    else
        FRung.wait_until(lock, due, [this] { return FRinging; });
    // The ring is taken by this sleep. A ring that came before the wait began ends it at once,
    // since the predicate is checked before blocking.
    FRinging = false;
}

bool TWakeup::SetAlarm(std::function<void()> alarm) {
    std::scoped_lock lock(FLock);
    if (std::exchange(FRinging, false)) return false;
    FAlarm = std::move(alarm);
    return true;
}

void TWakeup::ClearAlarm() {
    std::scoped_lock lock(FLock);
    FAlarm = nullptr;
    FRinging = false;
}

TClock& SystemClock() {
    static TSystemClock clock;
    return clock;
}

std::tm LocalTime(TClockTime time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

TClockTime FromLocalTime(std::tm local) {
    // -1 makes mktime decide from the time zone whether daylight saving applies, instead of
    // trusting the field.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::string FormatStoredDateTime(TClockTime time) {
    std::tm local = LocalTime(time);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace platform
