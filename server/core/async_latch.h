// A one-shot signal that coroutines on the event loop can wait for: open() releases every
// waiter, and a wait after open() returns at once. Hold it in a shared_ptr while waiting.
#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>

namespace kelmor {

class AsyncLatch : public QObject {
    Q_OBJECT
public:
    bool isOpen() const { return open_; }
    void open() {
        if (open_) return;
        open_ = true;
        emit opened();
    }
    QCoro::Task<void> wait() {
        if (!open_) co_await qCoro(this, &AsyncLatch::opened);
    }

signals:
    void opened();

private:
    bool open_ = false;
};

}  // namespace kelmor
