/*
 * Runs the judging on a worker thread started in the constructor. Run takes messages from FWaiting
 * in order and calls FKeep with the lock released, while MakeRoom, Add and Finish wait on FChanged
 * on the run's thread. Anything FKeep throws is kept in FFailure; it empties the queue, ends Run,
 * and is rethrown by every later call.
 */
#include "proxy/FetchJudge.h"

namespace proxy {

TFetchJudge::TFetchJudge(std::function<void(TReadMessage&)> keep)
    : FKeep(std::move(keep)), FThread([this] { Run(); }) {}

TFetchJudge::~TFetchJudge() {
    {
        std::scoped_lock lock(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    FThread.join();
}

void TFetchJudge::Run() {
    std::unique_lock lock(FLock);
    for (;;) {
        FChanged.wait(lock, [this] { return !FWaiting.empty() || FStopping || FFailure; });
        if (FFailure || FWaiting.empty()) return;
        TReadMessage message = std::move(FWaiting.front());
        FWaiting.pop_front();
        const std::size_t size = message.Data.size();
        FJudging = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            FKeep(message);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        FJudging = false;
        // The size is taken off only now, so the message being judged still counts against
        // kMaxWaitingBytes.
        FWaitingBytes -= size;
        if (failure) {
            // What waits is not stored: the run ends without QUIT, and the server keeps it.
            FFailure = failure;
            FWaiting.clear();
            FWaitingBytes = 0;
        }
        FChanged.notify_all();
    }
}

void TFetchJudge::ThrowFailure() {
    if (FFailure) std::rethrow_exception(FFailure);
}

void TFetchJudge::MakeRoom(std::size_t size) {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [&] { return FFailure || FWaitingBytes == 0 || FWaitingBytes + size <= kMaxWaitingBytes; });
    ThrowFailure();
}

void TFetchJudge::Add(TReadMessage message) {
    {
        std::scoped_lock lock(FLock);
        ThrowFailure();
        FWaitingBytes += message.Data.size();
        FWaiting.push_back(std::move(message));
    }
    FChanged.notify_all();
}

void TFetchJudge::Finish() {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return FFailure || (FWaiting.empty() && !FJudging); });
    ThrowFailure();
}

}  // namespace proxy
