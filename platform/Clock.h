#pragma once
// The clock and sleeping, behind one seam so that tests can drive schedules of minutes and days in
// milliseconds. Production code takes a TClock& and never calls the system clock itself.

#include <chrono>
#include <ctime>
#include <string>

namespace platform {

using TClockTime = std::chrono::system_clock::time_point;

class TClock {
public:
    virtual ~TClock() = default;
    virtual TClockTime Now() = 0;
    virtual void SleepFor(std::chrono::milliseconds time) = 0;
};

// The real clock. Thread-safe.
TClock& SystemClock();

// The local calendar time of `time` (localtime_r), and back.
std::tm LocalTime(TClockTime time);
TClockTime FromLocalTime(std::tm local);
// "YYYY-MM-DD HH:MM:SS" in local time, the stored form of a date-time column.
std::string FormatStoredDateTime(TClockTime time);

}  // namespace platform
