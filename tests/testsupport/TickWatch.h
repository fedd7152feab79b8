#pragma once
// Whether a Qt thread's event loop answers: a timer that ticks on it, counting its ticks and the longest time
// between two of them, which is the longest time the thread was held at once. Header only, for the tests that
// have a Qt application; the thread that makes it only.

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace testsupport {

class TTickWatch {
public:
    // Ticks every `intervalMs` from now on.
    explicit TTickWatch(int intervalMs = 50) {
        FClock.start();
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            ++FTicks;
            FLongestGapMs = std::max(FLongestGapMs, FClock.elapsed() - FLastMs);
            FLastMs = FClock.elapsed();
        });
        FTimer.start(intervalMs);
    }
    int Ticks() const { return FTicks; }
    qint64 LongestGapMs() const { return std::max(FLongestGapMs, FClock.elapsed() - FLastMs); }
    void Stop() { FTimer.stop(); }

private:
    QElapsedTimer FClock;
    QTimer FTimer;
    int FTicks = 0;
    qint64 FLastMs = 0;
    qint64 FLongestGapMs = 0;
};

}  // namespace testsupport
