// Waits on the server's event loop until a number of other threads have finished, without
// waking that loop before then. test::waitUntil checks its condition every millisecond: a
// thousand wake-ups a second, each a poll over every socket of the server, that the benchmarks
// would count as the server's own loop time and that put the loop's cache out of warm.
#pragma once

#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <atomic>

namespace kelmor::bench {

class LoopLatch {
public:
    explicit LoopLatch(int count) : remaining_(count) {}

    // From any thread: one of the awaited threads is done.
    void arrive() {
        if (remaining_.fetch_sub(1) != 1) return;
        // Posted to the loop object: if the waiter is gone, so is the post.
        QMetaObject::invokeMethod(
            &loop_, [this] { loop_.quit(); }, Qt::QueuedConnection);
    }

    // On the loop's thread: runs the loop until every thread arrived or the timeout passed;
    // true when they all arrived.
    bool wait(int timeoutMs) {
        if (remaining_.load() <= 0) return true;
        QTimer::singleShot(timeoutMs, &loop_, &QEventLoop::quit);
        loop_.exec();
        return remaining_.load() <= 0;
    }

private:
    std::atomic<int> remaining_;
    QEventLoop loop_;
};

}  // namespace kelmor::bench
