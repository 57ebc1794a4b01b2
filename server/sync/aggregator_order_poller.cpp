/*
 * Fetches waiting aggregator orders from the cloud, writes them locally and confirms each one. A
 * timer calls tick, which lets one poll run at a time and turns its errors into a result; poll
 * checks that the cloud can be reached, reads the queue and takes the orders one after another. An
 * order is confirmed to the cloud after the local write, and the confirmation is recorded locally
 * after that. The object must be owned by a shared_ptr, since timer and polls obtain their
 * references from it.
 */
#include "server/sync/aggregator_order_poller.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/cloud_client_error.h"
#include "api_client/src/cloud_http_client.h"
#include "api_client/src/cloud_request.h"
#include "api_client/src/endpoints/aggregator_endpoint.h"
#include "api_client/src/models/pending_aggregator_order.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/aggregator_orders_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/sync/aggregator_order_writer.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kelmor {

namespace {

const Logger kAggregatorPollLog{"aggregator_poll"};

// Clears the in-flight mark on every way out of a poll.
struct AggregatorInFlight {
    // Refers to a member of the poller, so the poller must outlive this guard.
    bool& flag;
    explicit AggregatorInFlight(bool& f) : flag(f) { flag = true; }
    ~AggregatorInFlight() { flag = false; }
    // A copy would clear the mark when it dies, while the poll is still running.
    AggregatorInFlight(const AggregatorInFlight&) = delete;
    AggregatorInFlight& operator=(const AggregatorInFlight&) = delete;
};

QCoro::Task<bool> aggregatorCloudAnswers(std::shared_ptr<CloudClient> client,
                                         std::chrono::milliseconds timeout,
                                         CloudSessionCheck sessionHeld) {
    // Without a held session no request is made. This check stands outside the try block, so its
    // exception reaches poll, which treats it as an unreachable cloud too.
    QCoro::Task<bool> askingSession = cloudSessionHeld(std::move(sessionHeld));
    const bool held = co_await std::move(askingSession);
    if (!held) co_return false;
    try {
        CloudRequestOptions options;
        options.receiveTimeout = timeout;
        QCoro::Task<CloudResponse> call =
            client->http().get(std::string("/api/v1/pos/me"), std::move(options));
        const CloudResponse response = co_await std::move(call);
        // Any returned status from 1 to 499 shows that the cloud answers: 401 counts as reachable,
        // while 503 or 0 does not.
        co_return response.status > 0 && response.status < 500;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> markAggregatorAcked(std::shared_ptr<db::AppDatabase> database,
                                      std::string orderId, std::int64_t revision, DateTime at) {
    // The closure holds its own copies of the values, as it is moved into the database call and
    // used there.
    auto mark = [orderId, revision, at](db::Db& c) {
        db::AggregatorOrdersDao{}.markAcked(c, orderId, revision, at);
    };
    QCoro::Task<void> marking = database->run(std::move(mark));
    co_await std::move(marking);
}

}  // namespace

AggregatorOrderPoller::ReachabilityCheck
AggregatorOrderPoller::reachabilityOf(std::shared_ptr<CloudClient> client,
                                      std::chrono::milliseconds timeout,
                                      CloudSessionCheck sessionHeld) {
    return [client, timeout, sessionHeld] {
        return aggregatorCloudAnswers(client, timeout, sessionHeld);
    };
}

AggregatorOrderPoller::AckRecorder
AggregatorOrderPoller::ackRecorderOf(std::shared_ptr<db::AppDatabase> database) {
    // Each call passes on its own copy of the database pointer, so the recorder does not depend on
    // the caller keeping one.
    return [database](std::string orderId, std::int64_t revision, DateTime at) {
        return markAggregatorAcked(database, std::move(orderId), revision, at);
    };
}

// The timer source and the clock are plain pointers that are not owned here, so both must outlive
// the poller.
AggregatorOrderPoller::AggregatorOrderPoller(std::shared_ptr<AggregatorEndpoint> endpoint,
                                             std::shared_ptr<AggregatorOrderWriter> writer,
                                             ReachabilityCheck reachable, AckRecorder recordAck,
                                             std::chrono::milliseconds interval,
                                             const TimerSource* timers, const Clock* clock)
    : endpoint_(std::move(endpoint)), writer_(std::move(writer)), reachable_(std::move(reachable)),
      recordAck_(std::move(recordAck)), interval_(interval), timers_(timers), clock_(clock) {}

void AggregatorOrderPoller::start() {
    // A second start while the timer exists changes nothing; after stop has reset it, start works
    // again.
    if (timer_) return;
    // A strong pointer in the callback would form a cycle, from poller to timer to callback and
    // back, and the poller would not be freed.
    std::weak_ptr<AggregatorOrderPoller> weak = weak_from_this();
    timer_ = timers_->every(interval_, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    // The cast cuts off fractions, so an interval of 1500 ms is logged as 1s.
    kAggregatorPollLog.info(
        "agregator poll started (interval=" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval_).count()) + "s)");
}

// Gives up the timer and returns without waiting for a poll under way, which runs on until it ends
// or sees halted between two orders.
QCoro::Task<void> AggregatorOrderPoller::stop() {
    timer_.reset();
    co_return;
}

QCoro::Task<AggregatorPollResult> AggregatorOrderPoller::tick() {
    // A refused tick returns an empty result and leaves last_ alone. Nothing waits between this
    // test and setting the mark, so two ticks on one thread cannot both get through.
    if (halted || inFlight_) co_return AggregatorPollResult{};
    // Must be declared before the guard below: locals die in reverse order, so the mark is cleared
    // while the poller is still alive, even if its last outside owner let go during the poll.
    std::shared_ptr<AggregatorOrderPoller> keep = shared_from_this();
    AggregatorInFlight mark(inFlight_);
    AggregatorPollResult result;
    try {
        QCoro::Task<AggregatorPollResult> polling = poll();
        result = co_await std::move(polling);
    } catch (const CloudClientError& e) {
        // An error without a response counts as skipped and not as failed, so being offline does
        // not log an error at each tick.
        if (!e.response()) {
            // No connection: the cloud is away, as when the check fails.
            result = AggregatorPollResult{.skipped = true};
        } else {
            kAggregatorPollLog.severe(
                std::string("agregator navbatini o'qib bo'lmadi: ") + e.what(), e.what());
            result = AggregatorPollResult{.failed = 1};
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kAggregatorPollLog.severe("agregator poll yiqildi: " + error, error);
        result = AggregatorPollResult{.failed = 1};
    }
    last_ = result;
    co_return result;
}

QCoro::Task<AggregatorPollResult> AggregatorOrderPoller::poll() {
    AggregatorPollResult result;
    bool reachable = false;
    try {
        QCoro::Task<bool> checking = reachable_();
        reachable = co_await std::move(checking);
    } catch (...) {
        // A check that throws says no more than one that answers false: the round is skipped and
        // the queue is not read.
        reachable = false;
    }
    if (!reachable) co_return AggregatorPollResult{.skipped = true};

    // An exception from reading the queue is not caught here; it ends the round and is sorted out
    // in tick.
    QCoro::Task<std::vector<PendingAggregatorOrder>> reading = endpoint_->pending();
    const std::vector<PendingAggregatorOrder> queue = co_await std::move(reading);
    result.pending = static_cast<int>(queue.size());
    for (const PendingAggregatorOrder& entry : queue) {
        // Tested just between orders, so an order already begun still goes through its write and
        // its confirmation.
        if (halted) break;
        // Each order has its own try block, so one failure does not hold up the rest. With three
        // waiting and the second failing to load, the result is pending 3, acked 2, failed 1.
        try {
            QCoro::Task<OrderedJson> fetching = endpoint_->fetchOrder(entry.orderId);
            OrderedJson order = co_await std::move(fetching);
            // The write has to come before markDelivered: if it throws, the cloud is not told that
            // the order arrived. In the reverse order, a failed write could lose an order that the
            // cloud takes for delivered.
            QCoro::Task<AggregatorWriteResult> writing =
                writer_->write(std::move(order), clock_->now(), entry);
            const AggregatorWriteResult written = co_await std::move(writing);
            // Counted before the confirmation, so an order that is written but then fails to be
            // confirmed shows up under both created and failed.
            if (written.outcome == AggregatorWriteOutcome::created) ++result.created;
            if (written.cancelled) ++result.cancelled;
            if (written.itemsChanged) ++result.itemsChanged;
            QCoro::Task<void> acking = endpoint_->markDelivered(entry.orderId, entry.revision);
            co_await std::move(acking);
            // Recorded with the same revision the cloud was told about, and just after that call
            // succeeded, so the local mark does not run ahead of the cloud.
            QCoro::Task<void> recording = recordAck_(entry.orderId, entry.revision, clock_->now());
            co_await std::move(recording);
            ++result.acked;
        } catch (...) {
            const std::string error = currentExceptionText();
            kAggregatorPollLog.severe("agregator buyurtmasini yozib bo'lmadi order|" +
                                          entry.orderId + " (" + entry.source + " " +
                                          entry.externalId + "): " + error,
                                      error);
            ++result.failed;
        }
    }
    co_return result;
}

}  // namespace kelmor
