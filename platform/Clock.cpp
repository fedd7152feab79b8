#include "platform/Clock.h"

#include <thread>

namespace platform {

namespace {
class TSystemClock final : public TClock {
public:
    TClockTime Now() override { return std::chrono::system_clock::now(); }
    void SleepFor(std::chrono::milliseconds time) override { std::this_thread::sleep_for(time); }
};
}  // namespace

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
