/*
 * Turns two signals, bus messages about local writes and changes of connectivity, into outbox
 * updates followed by a kick of the drainer. Each signal handler starts a coroutine that holds a
 * shared pointer to the service, does its database work, and then looks at stopped_ before waking
 * anything. Local writes share the clearing_ and clearAgain_ flags, which fold a burst into few
 * database calls. A return to online runs revival and reset in one transaction and also starts a
 * sweep if there is a sweeper.
 */
#include "server/sync/outbox_reconnect_service.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/ports/reconciliation_sweeper.h"
#include "server/core/services/event_bus.h"
#include "server/sync/outbox_drainer.h"

#include <string>

namespace kelmor {

namespace {

const Logger kOutboxReconnectLog{"outbox_reconnect"};

// The local writes the cloud must learn: orders, payments and tables.
bool reconnectWakesDrainer(const std::string& type) {
    // The dot is part of each prefix: "order.x" matches, "orders.x" does not.
    return type.starts_with("order.") || type.starts_with("payment.") || type.starts_with("table.");
}

struct ReconnectRevival {
    int resurrected = 0;
    int reset = 0;
};

}  // namespace

OutboxReconnectService::OutboxReconnectService(OutboxReconnectDeps deps) : deps_(std::move(deps)) {}

OutboxReconnectService::~OutboxReconnectService() = default;

void OutboxReconnectService::start() {
    // A stopped service cannot be started again, as stopped_ is never set back.
    if (started_ || stopped_) return;
    started_ = true;
    // Taken before subscribing, so that a first report of online counts as a return only if the
    // status known so far was something else.
    lastStatus_ = deps_.connectivity->lastState().status;
    stateSubscription_ = connect(deps_.connectivity.get(), &ConnectivityService::states, this,
                                 [this](const ConnectivityState& state) { onState(state); });
    if (deps_.bus) {
        eventSubscription_ =
            deps_.bus->listen(this, [this](const WsMessage& message) { onWriteSignal(message); });
    }
    kOutboxReconnectLog.info("outbox reconnect listener started");
}

QCoro::Task<void> OutboxReconnectService::stop() {
    // Set before anything else: a coroutine waiting for the database reads it when it resumes.
    // Disconnecting alone would not hold back a handler that has already begun.
    stopped_ = true;
    disconnect(stateSubscription_);
    disconnect(eventSubscription_);
    co_return;
}

void OutboxReconnectService::onWriteSignal(const WsMessage& message) {
    if (stopped_ || !reconnectWakesDrainer(message.type)) return;
    // One clear on its way at a time: the writes that land meanwhile are served by one more
    // clear after it, so a busy branch does not queue a database hop behind every write.
    if (clearing_) {
        clearAgain_ = true;
        return;
    }
    // The task is not awaited: a QCoro task starts at once and runs on after its handle is gone.
    // The shared pointer in its frame keeps the service alive meanwhile.
    kickFromWrite(shared_from_this());
}

void OutboxReconnectService::onState(const ConnectivityState& state) {
    // The old status must be read before it is overwritten, since only the step from another
    // status to online revives. Online reported twice in a row does the work once.
    const ConnectivityStatus previous = lastStatus_;
    lastStatus_ = state.status;
    if (stopped_ || state.status != ConnectivityStatus::online ||
        previous == ConnectivityStatus::online)
        return;
    reviveOnReturn(shared_from_this());
}

void OutboxReconnectService::kickDrainer() {
    if (!stopped_) deps_.drainer->kick();
}

QCoro::Task<void>
OutboxReconnectService::kickFromWrite(std::shared_ptr<OutboxReconnectService> self) {
    self->clearing_ = true;
    do {
        // Lowered before the clear, not after it: a write that lands during the clear raises it
        // again and gets another pass. With writes A, B and C, where B and C arrive during A's
        // clear, two passes serve all three.
        self->clearAgain_ = false;
        try {
            const Clock* clock = self->deps_.clock;
            auto clear = [clock](db::Db& c) { return db::OutboxDao(*clock).clearBackoffDelays(c); };
            QCoro::Task<int> clearing = self->deps_.database->run(std::move(clear));
            const int cleared = co_await std::move(clearing);
            if (cleared > 0) {
                kOutboxReconnectLog.fine("local write \u2014 cleared backoff on " +
                                         std::to_string(cleared) + " outbox entries");
            }
            // Kicked even when no delay was cleared, since the write may have added an entry that
            // is already due.
            self->kickDrainer();
        } catch (...) {
            const std::string error = currentExceptionText();
            kOutboxReconnectLog.warning("local write kick failed: " + error, error);
        }
    } while (self->clearAgain_ && !self->stopped_);
    // Failures are caught inside the loop so that this line is reached; if clearing_ stayed true,
    // later writes would only raise clearAgain_ and never start a clear.
    self->clearing_ = false;
}

QCoro::Task<void>
OutboxReconnectService::reviveOnReturn(std::shared_ptr<OutboxReconnectService> self) {
    try {
        const Clock* clock = self->deps_.clock;
        auto revive = [clock](db::Db& c) {
            const db::OutboxDao outbox(*clock);
            ReconnectRevival revival;
            // Revival comes before the reset and in the same transaction, so the reset runs over
            // the revived entries too.
            revival.resurrected = outbox.resurrectRetryableDeadLetters(c);
            revival.reset = outbox.resetAllBackoffs(c);
            return revival;
        };
        QCoro::Task<ReconnectRevival> reviving =
            self->deps_.database->transaction(std::move(revive));
        const ReconnectRevival revival = co_await std::move(reviving);
        if (revival.resurrected > 0) {
            kOutboxReconnectLog.warning(
                "connectivity restored \u2014 resurrected " + std::to_string(revival.resurrected) +
                " dead-lettered outbox entries (retryable: max-attempts / cascaded)");
        }
        if (revival.reset < 1) {
            kOutboxReconnectLog.fine("connectivity restored \u2014 no entries needed reset");
        } else {
            kOutboxReconnectLog.info("connectivity restored \u2014 reset backoff on " +
                                     std::to_string(revival.reset) + " outbox entries");
        }
        // stop() may have run during the transaction. The database changes stay, but neither the
        // drainer nor the sweep is started; kickDrainer checks the flag itself, the sweep does
        // not.
        if (self->stopped_) co_return;
        self->kickDrainer();
        if (self->deps_.sweeper) {
            // Not awaited, so this handler ends without waiting for the sweep, which holds its own
            // pointer to the sweeper and may outlast the service.
            sweepDetached(self->deps_.sweeper);
            kOutboxReconnectLog.fine("connectivity restored \u2014 triggered reconciliation sweep");
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kOutboxReconnectLog.warning("connectivity restore handling failed: " + error, error);
    }
}

QCoro::Task<void>
OutboxReconnectService::sweepDetached(std::shared_ptr<ReconciliationPasses> sweeper) {
    // Nobody awaits this task, so an exception that left it would go unnoticed; it is logged here
    // instead.
    try {
        QCoro::Task<ReconciliationResult> sweeping = sweeper->sweepOnce();
        co_await std::move(sweeping);
    } catch (...) {
        const std::string error = currentExceptionText();
        kOutboxReconnectLog.warning("reconnect sweep failed: " + error, error);
    }
}

}  // namespace kelmor
