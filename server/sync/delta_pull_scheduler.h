// Keeps the branch's reference data in step with the cloud: every interval it probes whether
// the cloud answers and, when it does, runs the bootstrap pull unforced and hands the result to
// the after-pull callback (which tells the terminals what changed). Its state is published on
// every change for the monitoring window.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/timer_source.h"
#include "server/auth/cloud_session_check.h"
#include "server/core/async_latch.h"
#include "server/sync/bootstrap_pull_service.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// The one in-flight flag of the delta tick and the operator's pull: two pulls never interleave
// their writes and mirrors. A tick that finds it held skips; the operator's pull waits.
class PullInFlight {
public:
    bool held() const { return held_; }
    // Takes the flag when it is free.
    bool tryAcquire() {
        if (held_) return false;
        held_ = true;
        return true;
    }
    // Waits until the flag is free, then takes it.
    QCoro::Task<void> acquire() {
        while (held_) {
            auto turn = std::make_shared<AsyncLatch>();
            waiters_.push_back(turn);
            QCoro::Task<void> waiting = turn->wait();
            co_await std::move(waiting);
        }
        held_ = true;
    }
    // The waiters resume from the event loop, not inside the releasing pull's call.
    void release() {
        held_ = false;
        std::vector<std::shared_ptr<AsyncLatch>> waiters = std::move(waiters_);
        waiters_.clear();
        for (const std::shared_ptr<AsyncLatch>& turn : waiters)
            QTimer::singleShot(0, turn.get(), [turn] { turn->open(); });
    }

private:
    bool held_ = false;
    std::vector<std::shared_ptr<AsyncLatch>> waiters_;
};

struct DeltaPullState {
    std::optional<DateTime> lastAttemptAt;  // local time the last tick began
    std::optional<DateTime> lastSuccessAt;  // local time the last pull returned a result
    // "paused", "in-flight", "not signed in" or "cloud unreachable"; none when the tick ran.
    std::optional<std::string> skipReason;
    std::optional<std::string> lastError;  // of the last pull that raised
    bool running = false;
    bool paused = false;
    bool operator==(const DeltaPullState&) const = default;
};

enum class DeltaPullTickOutcome { skipped, unreachable, success, partial, error };

struct DeltaPullSchedulerDeps {
    std::function<QCoro::Task<BootstrapPullResult>()> pull;  // unforced
    std::function<QCoro::Task<bool>()> probe;                // whether the cloud answers
    // Whether the server holds a cloud session; none: always. Without one a tick asks the cloud
    // nothing: every call would be refused for want of a token.
    CloudSessionCheck sessionHeld;
    std::chrono::milliseconds interval{10'000};
    std::function<void(const BootstrapPullResult&)> onApplied;  // may be empty
    std::shared_ptr<PullInFlight> inFlight;                     // none: one of its own
    const TimerSource* timers = &qtTimers();
    const Clock* clock = &systemClock();
};

// Made with std::make_shared: a tick keeps the scheduler alive while it runs.
class DeltaPullScheduler final : public QObject,
                                 public std::enable_shared_from_this<DeltaPullScheduler> {
    Q_OBJECT
public:
    explicit DeltaPullScheduler(DeltaPullSchedulerDeps deps);
    ~DeltaPullScheduler() override;

    // Starts the timer unless it runs; the first tick comes one interval later.
    void start();
    // Cancels the timer and closes the state stream; a running tick is not waited for and its
    // later states are dropped.
    void stop();
    void setPaused(bool paused);
    bool paused() const { return paused_; }
    std::chrono::milliseconds interval() const { return deps_.interval; }

    DeltaPullState state() const;
    // One tick; never raises.
    QCoro::Task<DeltaPullTickOutcome> tick();

signals:
    // Every later state, until stop().
    void stateChanged(const kelmor::DeltaPullState& state);

private:
    void publish();
    void logResult(const BootstrapPullResult& result);
    // Whether a session is held; a change since the last answer is logged once.
    QCoro::Task<bool> sessionHeld();
    DeltaPullTickOutcome skipWithoutSession();
    QCoro::Task<DeltaPullTickOutcome> runTick();

    DeltaPullSchedulerDeps deps_;
    std::unique_ptr<TimerHandle> timer_;
    bool running_ = false;
    bool paused_ = false;
    bool closed_ = false;
    std::optional<DateTime> lastAttemptAt_;
    std::optional<DateTime> lastSuccessAt_;
    std::optional<std::string> skipReason_;
    std::optional<std::string> lastError_;
    // What the log last said, so that a state that lasts is told once, not at every tick.
    bool waitingForSession_ = false;
    std::vector<std::string> lastRefused_;
    std::vector<std::string> lastErrorSteps_;
};

}  // namespace kelmor

namespace kelmor {

class EventBus;

// What a delta pull tells the terminals: "catalog.updated" when the pull changed something (or
// a step failed, so that terminals learn of the error), "places.updated" when the rooms or the
// tables changed, "staff.updated" when the employees did, "stock.updated" with the products whose
// stock changed. An unchanged pull sends nothing: every terminal would reload its menu, floor
// plan and staff at every tick for nothing.
void emitDeltaPullEvents(EventBus& bus, const BootstrapPullResult& result);

}  // namespace kelmor
