/*
 * Repairs the outbox in a single database transaction and reports what changed. Inside it dead
 * letters are revived first, those still dead are checked for empty item lists and dropped, and
 * unsynchronised shifts without a live opening entry get a new one. Each step reads what the step
 * before it left behind, so their order matters. The ids gathered on the way are logged only once
 * the transaction has ended, and their counts form the result.
 */
#include "server/sync/outbox_reconciler.h"

#include "core/models/shift.h"
#include "core/utils/json_parse.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor {

namespace {

const Logger kOutboxReconcilerLog{"outbox_reconciler"};

// An "order_items" payload whose order has an empty items list: the cloud refuses it every time.
// Anything that does not read as that exact shape is not.
bool reconcilerPayloadHasEmptyItems(const std::string& payload) {
    if (payload.empty()) return false;
    // A payload that is not JSON comes back as a discarded value, so it is answered with false and
    // its entry stays.
    const OrderedJson json = parseJsonOrDiscarded(payload);
    if (json.is_discarded() || !json.is_object()) return false;
    const auto order = json.find("order");
    if (order == json.end() || !order->is_object()) return false;
    const auto items = order->find("items");
    // {"order":{"items":[]}} is true; {"items":[]}, an order without items and an order whose
    // items is null are all false.
    return items != order->end() && items->is_array() && items->empty();
}

// Carries the outcome out of the transaction closure; the ids are kept, not just counted, because
// each one gets its own log line.
struct ReconcilerWork {
    int resurrected = 0;
    std::vector<std::string> droppedIds;
    std::vector<std::string> reenqueuedShifts;
};

}  // namespace

OutboxReconciler::OutboxReconciler(std::shared_ptr<db::AppDatabase> database, const Clock& clock)
    : database_(std::move(database)), clock_(&clock) {}

QCoro::Task<OutboxReconcileResult> OutboxReconciler::run() {
    // The closure takes the clock pointer and not the reconciler itself, and no member is read
    // after the co_await.
    const Clock* clock = clock_;
    // One closure: the revival comes first, so an empty-items entry that died of its attempts is
    // live again and only poisoned ones are dropped.
    auto repair = [clock](db::Db& c) {
        const db::OutboxDao outboxDao(*clock);
        ReconcilerWork work;
        work.resurrected = outboxDao.resurrectRetryableDeadLetters(c);
        // Only what the revival left dead is looked at, at most kDeadLetterScan entries a run.
        for (const db::OutboxEntryRow& dead : outboxDao.deadLettered(c, kDeadLetterScan)) {
            if (dead.entityType != "order_items" || !reconcilerPayloadHasEmptyItems(dead.payload))
                continue;
            outboxDao.remove(c, dead.id);
            work.droppedIds.push_back(dead.entityId);
        }
        // Read after the revival, so an opening that has just come back to life counts as live and
        // is not enqueued a second time.
        const std::set<std::string> live = outboxDao.liveEntityKeys(c);
        for (const Shift& shift : db::ShiftsDao{}.listUnsynced(c)) {
            // Live keys have the form entity type, "|", entity id; this text must match that form
            // exactly, or every unsynchronised shift would look lost.
            if (live.contains(std::string(db::outbox::kSessionOpen) + "|" + shift.id)) continue;
            // The key is made from the shift id alone, so it does not depend on the run that
            // enqueues the entry.
            db::OutboxEnqueueOptions options{.idempotencyKey =
                                                 db::outbox::sessionOpenRecoveryKey(shift.id)};
            outboxDao.enqueue(c, db::outbox::kSessionOpen, shift.id, db::outbox::kCreate,
                              shift.toJson().dump(), options);
            work.reenqueuedShifts.push_back(shift.id);
        }
        return work;
    };
    QCoro::Task<ReconcilerWork> running = database_->transaction(std::move(repair));
    const ReconcilerWork work = co_await std::move(running);

    // Reached only when the transaction succeeded; if it raises, nothing is logged as dropped or
    // enqueued.
    for (const std::string& id : work.droppedIds)
        kOutboxReconcilerLog.warning("dropped un-pushable empty-items order_items dead-letter " +
                                     id);
    for (const std::string& id : work.reenqueuedShifts)
        kOutboxReconcilerLog.info("re-enqueued lost session_open for shift " + id);

    OutboxReconcileResult result{
        .resurrected = work.resurrected,
        .sessionOpensReenqueued = static_cast<std::int64_t>(work.reenqueuedShifts.size()),
        .emptyItemsDropped = static_cast<std::int64_t>(work.droppedIds.size())};
    // A run that changed nothing stays silent; one revived entry is enough for the summary.
    if (result.resurrected > 0 || result.sessionOpensReenqueued > 0 ||
        result.emptyItemsDropped > 0) {
        kOutboxReconcilerLog.warning(
            "outbox reconcile: " + std::to_string(result.resurrected) +
            " dead-letter resurrected, " + std::to_string(result.sessionOpensReenqueued) +
            " session_open re-enqueued, " + std::to_string(result.emptyItemsDropped) +
            " empty-items poison dropped");
    }
    co_return result;
}

}  // namespace kelmor
