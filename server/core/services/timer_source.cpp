/*
 * Implements the one-shot timers on QTimer: each started timer is a heap object held by its
 * handle, which stops it and schedules its deletion when destroyed.
 */
#include "server/core/services/timer_source.h"

#include "core/utils/guarded_call.h"

#include <QPointer>
#include <QTimer>

namespace kelmor {

namespace {
const Logger kLog{"timer"};

class QtPending final : public TimerSource::Pending {
public:
    QtPending(std::chrono::milliseconds delay, std::function<void()> fire) : timer_(new QTimer) {
        timer_->setSingleShot(true);
        // The callback is stored in the connection, which belongs to the QTimer and not to this
        // object. It therefore stays valid while it runs, even if it destroys its own handle.
        QObject::connect(timer_, &QTimer::timeout, timer_,
                         [fire = std::move(fire)] { guardedCall(kLog, "timer callback", fire); });
        timer_->start(delay);
    }
    // Later: the callback may be what destroys this, and its timer is still emitting.
    ~QtPending() override {
        // The QPointer is null if the QTimer has already been deleted; there is nothing left to
        // stop then.
        if (!timer_) return;
        timer_->stop();
        timer_->deleteLater();
    }
    QtPending(const QtPending&) = delete;
    QtPending& operator=(const QtPending&) = delete;

private:
    QPointer<QTimer> timer_;
};

class QtTimerSource final : public TimerSource {
public:
    std::unique_ptr<Pending> startOneShot(std::chrono::milliseconds delay,
                                          std::function<void()> fire) override {
        return std::make_unique<QtPending>(delay, std::move(fire));
    }
};
}  // namespace

std::shared_ptr<TimerSource> qtTimerSource() {
    return std::make_shared<QtTimerSource>();
}

}  // namespace kelmor
