#include "core/utils/timer_source.h"

#include "core/utils/guarded_call.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace kelmor {

namespace {

const Logger kTimerLog{"timer"};

// QTimer counts in an int of milliseconds (about 24.8 days); a longer single shot is run as a
// chain of the longest spans QTimer takes, so a far-off refresh neither overflows nor fires early.
constexpr std::chrono::milliseconds kLongestSpan{std::numeric_limits<int>::max()};

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds delay, bool repeat, std::function<void()> action)
        : timer_(new QTimer), remaining_(std::max(delay, std::chrono::milliseconds(0))),
          repeat_(repeat), action_(std::move(action)) {
        timer_->setSingleShot(!repeat);
        timer_->setTimerType(Qt::CoarseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] { onTimeout(); });
        if (repeat_) {
            timer_->start(std::clamp(remaining_, std::chrono::milliseconds(1), kLongestSpan));
        } else {
            startSpan();
        }
    }
    // The action may drop its own timer (a refresh that schedules the next one): the QTimer then
    // goes once its timeout signal has returned.
    ~QtTimerHandle() override {
        *alive_ = false;
        timer_->stop();
        timer_->disconnect();
        if (firing_) {
            timer_->deleteLater();
        } else {
            delete timer_;
        }
    }

private:
    void startSpan() {
        const auto span = std::min(remaining_, kLongestSpan);
        remaining_ -= span;
        timer_->start(span);
    }
    void onTimeout() {
        if (!repeat_ && remaining_.count() > 0) {
            startSpan();
            return;
        }
        firing_ = true;
        // A copy: the action may destroy this handle, and with it `action_`.
        const std::function<void()> action = action_;
        const std::shared_ptr<bool> alive = alive_;
        guardedCall(kTimerLog, "timer callback", action);
        if (*alive) firing_ = false;
    }

    QTimer* timer_;
    std::chrono::milliseconds remaining_;
    bool repeat_;
    bool firing_ = false;
    std::function<void()> action_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class QtTimers final : public TimerSource {
public:
    std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay,
                                            std::function<void()> action) const override {
        return std::make_unique<QtTimerHandle>(delay, false, std::move(action));
    }
    std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                       std::function<void()> action) const override {
        return std::make_unique<QtTimerHandle>(interval, true, std::move(action));
    }
};

}  // namespace

const TimerSource& qtTimers() {
    static const QtTimers timers;
    return timers;
}

}  // namespace kelmor
