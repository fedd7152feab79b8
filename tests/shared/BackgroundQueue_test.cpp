// The background queue: work runs off the GUI thread one piece after another, and what comes of it reaches
// the window's thread only while the window exists.

#include "shared/BackgroundQueue.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using shared::TBackgroundQueue;

// A gate that work waits at until the test opens it.
class TGate {
public:
    // Blocks until Open has run. The predicate form of wait rechecks FOpen, so a spurious wakeup
    // keeps waiting and an Open that came before Wait lets it pass at once.
    void Wait() {
        std::unique_lock lock(FMutex);
        FOpened.wait(lock, [this] { return FOpen; });
    }
    void Open() {
        std::scoped_lock lock(FMutex);
        // FOpen is set under the same mutex the waiter checks it under, so a waiter cannot test it
        // between the set and the notify and then sleep forever.
        FOpen = true;
        FOpened.notify_all();
    }

private:
    std::mutex FMutex;
    std::condition_variable FOpened;
    bool FOpen = false;
};

TEST(BackgroundQueueTest, WorkRunsInOrderOffTheCallersThreadAndItsOutcomeComesBackOnIt) {
    TBackgroundQueue queue;
    QObject window;
    TGate gate;
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<bool> onCallersThread;
    std::vector<std::string> outcomes;
    // Runs on the queue's worker, so both vectors are guarded by mutex. It notes the label and
    // whether the piece ran on the thread that owns window, which is this test's thread.
    auto record = [&](std::string what) {
        std::scoped_lock lock(mutex);
        order.push_back(std::move(what));
        onCallersThread.push_back(QThread::currentThread() == window.thread());
    };
    queue.Post([&] {
        gate.Wait();
        record("first");
    });
    // With a window and an outcome callback, a piece that returns normally reports a null
    // exception_ptr.
    queue.Post([&] { record("second"); }, &window,
               [&](std::exception_ptr failure) {
                   EXPECT_EQ(failure, nullptr);
                   EXPECT_EQ(QThread::currentThread(), window.thread());
                   outcomes.push_back("second done");
               });
    // The exception thrown by the work is carried to the callback as failure rather than escaping
    // the worker, so the callback can rethrow and catch it.
    queue.Post([] { throw std::runtime_error("the service is down"); }, &window,
               [&](std::exception_ptr failure) {
                   try {
                       std::rethrow_exception(failure);
                   } catch (const std::runtime_error& error) {
                       outcomes.push_back(error.what());
                   }
               });
    // The caller goes on while the first piece waits, and the rest wait behind it.
    EXPECT_TRUE(queue.Busy());
    // qWait spins the event loop for 50 ms. A queue that did not hold the later pieces behind the
    // gate would have recorded something by then.
    QTest::qWait(50);
    {
        std::scoped_lock lock(mutex);
        EXPECT_TRUE(order.empty());
    }
    EXPECT_TRUE(outcomes.empty());
    gate.Open();
    // qWaitFor spins the event loop, which is what delivers outcomes posted to the window's
    // thread. Two outcomes means both callback pieces have finished, up to a 10 s limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 2; }, 10000));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(onCallersThread, (std::vector<bool>{false, false}));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"second done", "the service is down"}));
    EXPECT_FALSE(queue.Busy());
}

TEST(BackgroundQueueTest, AWindowDestroyedWhileItsWorkRunsNeverHearsOfIt) {
    TBackgroundQueue queue;
    TGate gate;
    auto window = std::make_unique<QObject>();
    QObject staying;
    int heard = 0;
    // The first piece holds the worker at the gate while window is destroyed, so its outcome can
    // only arrive after the window is gone.
    queue.Post([&] { gate.Wait(); }, window.get(), [&](std::exception_ptr) { ++heard; });
    queue.Post([] {}, &staying, [&](std::exception_ptr) { heard += 10; });
    window.reset();
    gate.Open();
    // Drain waits for both pieces, and the 50 ms wait then lets any posted callbacks run. heard
    // ends at 10, so only the callback for staying fired.
    queue.Drain();
    QTest::qWait(50);
    EXPECT_EQ(heard, 10);
}

TEST(BackgroundQueueTest, DrainWaitsForEveryPieceAndTheQueueStartsAgainAfterwards) {
    TBackgroundQueue queue;
    std::atomic<int> done{0};
    // Twenty pieces of 2 ms each make Drain wait about 40 ms rather than return while work is
    // still pending.
    for (int i = 0; i < 20; ++i)
        queue.Post([&done] {
            QThread::msleep(2);
            ++done;
        });
    queue.Drain();
    EXPECT_EQ(done, 20);
    EXPECT_FALSE(queue.Busy());
    queue.Post([&done] { ++done; });
    queue.Drain();
    EXPECT_EQ(done, 21);
    // Destroying a queue waits for what it still holds.
    {
        TBackgroundQueue last;
        last.Post([&done] {
            QThread::msleep(20);
            ++done;
        });
    }
    // done reaches 22 only if the destructor of last waited the 20 ms for its piece.
    EXPECT_EQ(done, 22);
}

}  // namespace
