// Takes delivery-aggregator orders from the cloud's queue while a branch is selected: every poll
// first checks that the cloud answers at all, then reads the queue and, entry by entry, fetches
// the order, stores it through the writer and acknowledges the revision it wrote. An entry that
// fails anywhere stays unacknowledged and comes back on a later poll.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/timer_source.h"
#include "server/auth/cloud_session_check.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelmor {

namespace db {
class AppDatabase;
}
class AggregatorEndpoint;
class AggregatorOrderWriter;
class CloudClient;

struct AggregatorPollResult {
    int pending = 0;
    int created = 0;
    int acked = 0;
    int failed = 0;
    int cancelled = 0;
    int itemsChanged = 0;
    bool skipped = false;  // the cloud did not answer; nothing was read
    bool operator==(const AggregatorPollResult&) const = default;
};

// Made with std::make_shared: a poll under way keeps its poller alive.
class AggregatorOrderPoller : public std::enable_shared_from_this<AggregatorOrderPoller> {
public:
    // True when the cloud answers (any status below 500).
    using ReachabilityCheck = std::function<QCoro::Task<bool>()>;
    // Records the acknowledgement of the revision in the bookkeeping row.
    using AckRecorder =
        std::function<QCoro::Task<void>(std::string orderId, std::int64_t revision, DateTime at)>;

    AggregatorOrderPoller(std::shared_ptr<AggregatorEndpoint> endpoint,
                          std::shared_ptr<AggregatorOrderWriter> writer,
                          ReachabilityCheck reachable, AckRecorder recordAck,
                          std::chrono::milliseconds interval = std::chrono::seconds(15),
                          const TimerSource* timers = &qtTimers(),
                          const Clock* clock = &systemClock());

    // GET "/api/v1/pos/me" within the time-out: true on any answer below 500; false without an
    // answer, on a time-out, a server error or any other failure. False without asking while
    // the server holds no cloud session (`sessionHeld`): the queue would refuse every read.
    static ReachabilityCheck reachabilityOf(std::shared_ptr<CloudClient> client,
                                            std::chrono::milliseconds timeout,
                                            CloudSessionCheck sessionHeld = {});
    // AggregatorOrdersDao::markAcked on the database.
    static AckRecorder ackRecorderOf(std::shared_ptr<db::AppDatabase> database);

    // Starts the periodic poll (the first one interval from now); a second call does nothing.
    void start();
    // Cancels the timer.
    QCoro::Task<void> stop();
    // Set by the shutdown: every later poll returns at once.
    bool halted = false;

    // One poll; never throws.
    QCoro::Task<AggregatorPollResult> tick();
    const AggregatorPollResult& lastResult() const { return last_; }
    bool isRunning() const { return timer_ != nullptr; }

private:
    QCoro::Task<AggregatorPollResult> poll();

    std::shared_ptr<AggregatorEndpoint> endpoint_;
    std::shared_ptr<AggregatorOrderWriter> writer_;
    ReachabilityCheck reachable_;
    AckRecorder recordAck_;
    std::chrono::milliseconds interval_;
    const TimerSource* timers_;
    const Clock* clock_;
    std::unique_ptr<TimerHandle> timer_;
    bool inFlight_ = false;
    AggregatorPollResult last_;
};

}  // namespace kelmor
