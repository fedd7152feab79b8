#include "shared/BackgroundQueue.h"

#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <memory>
#include <utility>

namespace shared {

TBackgroundQueue::~TBackgroundQueue() { Drain(); }

void TBackgroundQueue::Post(std::function<void()> work, QObject* context, TDone done) {
    std::function<void()> piece;
    if (context != nullptr && done) {
        // The outcome travels through a future: the watcher lives in the window's thread as the window's child
        // and goes with it, so that a window destroyed meanwhile drops the outcome instead of receiving it.
        auto promise = std::make_shared<QPromise<void>>();
        auto failure = std::make_shared<std::exception_ptr>();
        auto* watcher = new QFutureWatcher<void>(context);
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, failure, done = std::move(done)] {
            watcher->deleteLater();
            done(*failure);
        });
        promise->start();
        watcher->setFuture(promise->future());
        piece = [work = std::move(work), promise, failure] {
            try {
                work();
            } catch (...) {
                *failure = std::current_exception();
            }
            promise->finish();
        };
    } else {
        // Nobody waits for the outcome: a failure has nowhere to go.
        piece = [work = std::move(work)] {
            try {
                work();
            } catch (...) {
            }
        };
    }
    std::scoped_lock lock(FMutex);
    FWork.push_back(std::move(piece));
    if (FRunning) return;
    // The thread of the last run has left its loop (it cleared FRunning under the lock) and ends at once.
    if (FThread.joinable()) FThread.join();
    FRunning = true;
    FThread = std::thread(&TBackgroundQueue::Run, this);
}

bool TBackgroundQueue::Busy() const {
    std::scoped_lock lock(FMutex);
    return FRunning;
}

void TBackgroundQueue::Drain() {
    std::thread finished;
    {
        std::unique_lock lock(FMutex);
        FIdle.wait(lock, [this] { return !FRunning; });
        finished = std::move(FThread);
    }
    if (finished.joinable()) finished.join();
}

void TBackgroundQueue::Run() {
    for (;;) {
        std::function<void()> piece;
        {
            std::scoped_lock lock(FMutex);
            if (FWork.empty()) {
                FRunning = false;
                FIdle.notify_all();
                return;
            }
            piece = std::move(FWork.front());
            FWork.pop_front();
        }
        piece();
    }
}

TBackgroundQueue& RuleQueue() {
    static TBackgroundQueue queue;
    return queue;
}

TBackgroundQueue& ReplyQueue() {
    static TBackgroundQueue queue;
    return queue;
}

}  // namespace shared
