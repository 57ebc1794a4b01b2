// The only component that empties the cloud outbox. On its timer, on kicks and once more at
// shutdown (flush) it takes the due entries oldest first, keeps every child behind its parent,
// hands each entry to the OutboxPusher and gives it exactly one effect: delete, defer, count a
// failure with backoff, or dead-letter. A delivered entry leaves the outbox in the same
// transaction that stores the cloud's sequence number and the record's sync marks. It breaks the
// cloud's "session-already-open" deadlock by closing or adopting the cloud's open session, and
// publishes an OutboxDrainerState after every tick.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/timer_source.h"
#include "server/core/ports/outbox_drainer_state.h"
#include "server/core/ports/pausable_drainer.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

namespace db {
class AppDatabase;
}
class OutboxPusher;

// The counts of one tick; all 0 for a tick that did not run.
struct OutboxDrainerTickResult {
    std::int64_t pushed = 0;
    std::int64_t dropped = 0;
    std::int64_t failed = 0;
    std::int64_t deadLettered = 0;
    std::int64_t skipped = 0;
    std::int64_t deletedOnCloud = 0;
    std::int64_t statusConflicts = 0;
    std::int64_t resolved = 0;
    std::int64_t unreachableDeferred = 0;
    bool operator==(const OutboxDrainerTickResult&) const = default;
};

struct OutboxDrainerDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<OutboxPusher> pusher;
    std::chrono::seconds interval{2};
    const TimerSource* timers = &qtTimers();
    // Also the clock of the outbox's delays and of every sync mark the drainer stores.
    const Clock* clock = &systemClock();
    // Whether the server holds a cloud session (a stored access token). While it holds none,
    // nothing is pushed and no entry counts an attempt. None: always held.
    std::function<QCoro::Task<bool>()> cloudSessionHeld;
};

// Made with std::make_shared: a tick keeps its drainer alive until it ends.
class OutboxDrainer final : public QObject,
                            public PausableDrainer,
                            public std::enable_shared_from_this<OutboxDrainer> {
    Q_OBJECT
public:
    static constexpr int kBatchSize = 50;
    static constexpr std::int64_t kMaxAttempts = 25;
    static constexpr std::chrono::seconds kParentWait{15};
    static constexpr std::chrono::seconds kUnreachableWait{60};
    static constexpr std::chrono::milliseconds kFlushWait{5000};
    static constexpr std::chrono::milliseconds kFlushPoll{50};
    // How often a pass that found no cloud session counts the outbox again.
    static constexpr std::chrono::milliseconds kSignedOutCountEvery{1000};
    // The tick's last error while no cloud session is held.
    static constexpr const char* kNoSessionError =
        "no cloud session: the outbox waits until the server is signed in again";

    explicit OutboxDrainer(OutboxDrainerDeps deps);
    ~OutboxDrainer() override;

    // Starts the periodic timer (the first tick one interval from now); a second call does
    // nothing.
    void start();
    // Cancels the timer and ends the state stream; a tick in flight stops at its next step.
    // A stopped drainer is not started again.
    QCoro::Task<void> stop();
    // Shutdown's last batch: waits up to kFlushWait for a tick in flight, then runs one tick
    // even while paused, leaving `paused` as it was. All 0 when the tick in flight did not end.
    QCoro::Task<OutboxDrainerTickResult> flush();

    // One drain pass; all 0 at once while paused, stopped or while another tick runs.
    QCoro::Task<OutboxDrainerTickResult> tick();
    // Starts a tick without waiting for it (a timer expiry, a local write, connectivity back).
    void kick();

    bool paused() const override { return paused_; }
    void setPaused(bool paused) override { paused_ = paused; }
    bool inFlight() const { return inFlight_; }
    // The last state emitted; all 0 before the first tick.
    const OutboxDrainerState& lastState() const { return lastState_; }

signals:
    // After every tick that ran, until stop().
    void stateChanged(const kelmor::OutboxDrainerState& state);

private:
    class Tick;
    friend class Tick;

    static QCoro::Task<void> runDetached(std::shared_ptr<OutboxDrainer> self);
    void chainNextTick();

    OutboxDrainerDeps deps_;
    std::unique_ptr<TimerHandle> timer_;
    std::unique_ptr<TimerHandle> chained_;
    bool inFlight_ = false;
    bool paused_ = false;
    bool stopped_ = false;
    bool sessionMissing_ = false;  // the last tick found no cloud session
    // When a pass that found no session last counted the outbox; none after any other count.
    std::optional<DateTime> lastCountedSignedOut_;
    OutboxDrainerState lastState_;
};

}  // namespace kelmor
