/*
 * Runs the release check on a timer or on request and turns its outcome into published states. All
 * ticks go through tickOnce, which lets one check run at a time, and every state change goes
 * through publish. Since a check can outlive the scheduler, each coroutine holds a copy of the
 * shared alive flag and reads it before touching members after an await.
 */
#include "updater/updater_scheduler.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"

#include <QTimer>

namespace kelmor {

namespace {
const Logger kSchedulerLog{"updater.scheduler"};
}

const char* updatePhaseName(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::idle: return "idle";
        case UpdatePhase::checking: return "checking";
        case UpdatePhase::downloading: return "downloading";
        case UpdatePhase::readyToApply: return "readyToApply";
        case UpdatePhase::error: return "error";
    }
    // Reached only by a value outside the enumerators.
    return "idle";
}

UpdaterScheduler::UpdaterScheduler(Check check, std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), check_(std::move(check)), interval_(interval) {}

UpdaterScheduler::~UpdaterScheduler() {
    *alive_ = false;
}

void UpdaterScheduler::start() {
    if (timer_) return;
    timer_ = new QTimer(this);
    timer_->setInterval(interval_);
    connect(timer_, &QTimer::timeout, this, [this] { tickDetached(); });
    timer_->start();
    tickDetached();
}

void UpdaterScheduler::stop() {
    // Without a timer this step is skipped, but the stream is still closed below. Nothing opens it
    // again, not even a later start().
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }
    closed_ = true;
}

void UpdaterScheduler::publish(UpdaterState next) {
    // Stored before the signal, so a listener that calls state() sees the new value.
    state_ = std::move(next);
    if (!closed_) emit stateChanged(state_);
}

QCoro::Task<void> UpdaterScheduler::tickDetached() {
    const auto alive = alive_;
    try {
        co_await tickOnce();
    } catch (...) {
        // Only a listener's failure gets here; the timer goes on.
        if (*alive) kSchedulerLog.severe("update check failed to publish", currentExceptionText());
    }
}

QCoro::Task<void> UpdaterScheduler::tickOnce() {
    if (busy_ || state_.phase == UpdatePhase::readyToApply) co_return;
    busy_ = true;
    const auto alive = alive_;
    // The flag is cleared however the tick ends, unless the scheduler is gone by then.
    struct ClearBusy {
        std::shared_ptr<bool> alive;
        bool* busy;
        ~ClearBusy() {
            // Runs after the last publish, so a listener that calls tickOnce from that signal
            // still finds the scheduler busy and gets an immediate return.
            if (*alive) *busy = false;
        }
    } clearBusy{alive, &busy_};

    // Outside the try block: an exception from a listener here is not taken for a failed check but
    // leaves the tick.
    publish(state_.copyWith(UpdatePhase::checking));
    std::optional<std::string> found;
    std::optional<std::string> failure;
    try {
        Progress progress = [this, alive](int percent) {
            // The check may keep the callback longer than the scheduler lives; a late report is
            // then dropped.
            if (*alive) publish(state_.copyWith(UpdatePhase::downloading, percent));
        };
        found = co_await check_(std::move(progress));
    } catch (...) {
        failure = currentExceptionText();
    }
    // Has to come before any use of a member, because the scheduler may have been destroyed during
    // the await.
    if (!*alive) co_return;
    if (failure) {
        kSchedulerLog.fine("update check failed: " + *failure);
        publish(UpdaterState{UpdatePhase::error, std::nullopt, 0, failure});
    } else if (found) {
        publish(UpdaterState{UpdatePhase::readyToApply, found, 100, std::nullopt});
    } else {
        publish(UpdaterState{});
    }
}

}  // namespace kelmor
