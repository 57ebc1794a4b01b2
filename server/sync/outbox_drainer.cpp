/*
 * Drains the outbox to the cloud in batches and turns each answer into a change of the entry and
 * its record. A timer, a local kick or flush() leads to tick(), which builds one Tick; that reads
 * a batch with its parents' keys, holds back entries whose parent has not gone through, pushes the
 * others, and removes, defers, records a failure on or dead-letters them. The flags on the drainer
 * outlive a pass: inFlight_ keeps passes from overlapping, sessionMissing_ remembers a signed-out
 * spell, and stopped_ is read again after waits because stop() can run during one. Database
 * closures work on copies, and tick() ends by publishing the counts and totals.
 */
#include "server/sync/outbox_drainer.h"

#include "core/models/shift.h"
#include "core/utils/guarded_call.h"
#include "core/utils/json_parse.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "local_db/src/dao/cash_movements_dao.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/order_returns_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/reservations_dao.h"
#include "local_db/src/dao/session_adoptions_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/async_latch.h"
#include "server/sync/outbox_pusher.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace kelmor {

namespace {

const Logger kOutboxDrainerLog{"outbox_drainer"};

namespace outbox = db::outbox;
using db::OutboxEntryRow;

// Conflicts the delta pull repairs: the entry is dropped.
bool isConflictDroppable(std::string_view entityType) {
    // A conflict on another type goes on to the permanent or the retry path of onRefused.
    return entityType == outbox::kTableStatus || entityType == outbox::kCustomer;
}

// The cast to unsigned char is needed: std::toupper is undefined for a negative value other than
// EOF, which a byte of non-ASCII text is where char is signed. The text is taken by value, so the
// caller's string keeps its letters.
std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool isTerminalCloudStatus(const std::optional<std::string>& status) {
    // An absent status is not terminal. onRefused relies on this: when its terminal flag is set,
    // currentStatus holds a value and may be dereferenced.
    if (!status) return false;
    const std::string word = upper(*status);
    // The letter case does not matter: "Completed" becomes "COMPLETED" and matches, while "ready"
    // becomes "READY" and does not.
    return word == "COMPLETED" || word == "CANCELLED";
}

// Used for log lines and for reasons stored with an entry, where an absent value must still read
// as something and differ from an empty text.
std::string orNull(const std::optional<std::string>& text) {
    return text ? *text : std::string("null");
}

std::string orNull(const std::optional<int>& status) {
    return status ? std::to_string(*status) : std::string("null");
}

std::string orNull(const std::optional<std::int64_t>& number) {
    return number ? std::to_string(*number) : std::string("null");
}

// A failure that may pass by itself: the cloud could not serve the write now, or the session's
// token was refused. A session opening is never given up for one of these.
bool isTransient(const PushResult& result) {
    // Without a status the unreachable flag alone decides, so a failure that came with neither is
    // not transient.
    if (!result.statusCode) return result.unreachable;
    const int status = *result.statusCode;
    // So 503, 401, 408 and 429 may pass by themselves, while 400, 404 or 409 count against an
    // opening as against other entries.
    return status >= 500 || status == 401 || status == 408 || status == 429;
}

// The text of a payload's key, when the payload is a JSON object holding one.
std::optional<std::string> payloadText(const std::string& payload, const char* key) {
    // Malformed text, an array, a missing key and a value that is not a string all give none
    // instead of an exception: {"eventId":7} answers none for "eventId". The callers run inside a
    // transaction, which an exception here would undo.
    if (payload.empty()) return std::nullopt;
    const OrderedJson json = parseJsonOrDiscarded(payload);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Waits on the drainer's timers, so that tests can move the time.
QCoro::Task<void> sleepOn(const TimerSource& timers, std::chrono::milliseconds delay) {
    // The timer's callback and this coroutine share the latch, so it exists whichever of them ends
    // last. The timer handle stays in the coroutine's frame until the wait is over.
    auto latch = std::make_shared<AsyncLatch>();
    const std::unique_ptr<TimerHandle> timer = timers.singleShot(delay, [latch] { latch->open(); });
    QCoro::Task<void> waiting = latch->wait();
    co_await std::move(waiting);
}

// ---- database steps; each runs on the worker as one closure ----

// Marks the cloud gave for a delivered entry; answered on the event loop for the log lines.
struct DeliveryMarks {
    std::optional<std::string> maskedStatus;  // a status conflict: the higher-priority status
};

// What a delivered entry changes besides leaving the outbox: its record's cloud sequence
// number and sync marks.
DeliveryMarks markDelivery(db::Db& c, const OutboxEntryRow& entry, std::optional<std::int64_t> lsn,
                           const Clock& clock) {
    // One time for all the marks of this delivery, so that the rows it touches agree.
    const DateTime now = clock.now();
    DeliveryMarks marks;
    const std::string& type = entry.entityType;
    // Sequence numbers are stored in this block alone. The sync marks below are set with or
    // without a number, which markHeldByCloud uses by passing none.
    if (lsn) {
        if (type == outbox::kOrder) {
            db::OrdersDao(clock).markCloudLsn(c, entry.entityId, *lsn);
        } else if (type == outbox::kPayment) {
            db::PaymentsDao{}.markCloudLsn(c, entry.entityId, *lsn);
        } else if (type == outbox::kOrderStatus) {
            // A status entry's entity id is the order's id; the event itself is named inside the
            // payload. Without a readable eventId the order's number is still bumped, but no event
            // is marked and no conflict is looked up.
            db::OrdersDao(clock).bumpCloudLsn(c, entry.entityId, *lsn);
            if (const std::optional<std::string> eventId = payloadText(entry.payload, "eventId")) {
                const db::OrderStatusEventsDao events(clock);
                events.markSynced(c, *eventId, now, *lsn);
                // Asked after markSynced and in the same transaction, so that the lookup sees the
                // number just stored for this event.
                if (const auto conflict = events.conflictOf(c, entry.entityId))
                    marks.maskedStatus = conflict->toStatus;
            }
        }
    }
    // A type named in neither chain, such as a customer, changes nothing here: its entry just
    // leaves the outbox.
    if (type == outbox::kDebtRepayment) {
        db::DebtTransactionsDao(clock).markSynced(c, entry.entityId, now);
    } else if (type == outbox::kReservation) {
        db::ReservationsDao{}.markSynced(c, entry.entityId, now);
    } else if (type == outbox::kCashMovement) {
        db::CashMovementsDao{}.markSynced(c, entry.entityId, now);
    } else if (type == outbox::kOrderReturn) {
        // The return's own id is taken from the payload, not from the entry's entity id. If it
        // cannot be read, no return is marked, yet the entry still leaves.
        if (const std::optional<std::string> id = payloadText(entry.payload, "id"))
            db::OrderReturnsDao{}.markSynced(c, *id, now);
    } else if (type == outbox::kSessionOpen || type == outbox::kSessionClose) {
        // The opening and the closing carry the same session id, so both mark the same shift row.
        db::ShiftsDao{}.markSynced(c, entry.entityId, now);
    }
    return marks;
}

// The cloud already holds the record (it refused a second create of its id): the record is
// marked so that no sweep sends it again under another key. Orders and payments have no
// sequence number to store, so they get a mark of their own.
void markHeldByCloud(db::Db& c, const OutboxEntryRow& entry, const Clock& clock) {
    const std::string& type = entry.entityType;
    // Called in the transaction that also removes the entry, so the mark and the removal stand or
    // fall together.
    if (type == outbox::kOrder) {
        db::OrdersDao(clock).markHeldByCloud(c, entry.entityId, clock.now());
    } else if (type == outbox::kPayment) {
        db::PaymentsDao{}.markSynced(c, entry.entityId, clock.now());
    } else {
        // With no sequence number passed, just the sync-mark half of markDelivery runs. The masked
        // status it answers is then empty and can be ignored.
        markDelivery(c, entry, std::nullopt, clock);
    }
}

// The local order takes the cloud's terminal status; answers the status name it was set to,
// none when it already had it or is unknown. No version change, event or outbox entry.
std::optional<std::string> reconcileOrderToTerminal(db::Db& c, const std::string& orderId,
                                                    const std::string& cloudStatus,
                                                    const Clock& clock) {
    // Called inside the transaction that removes the refused entry; an order no longer held
    // locally is no error, and the entry is removed all the same.
    const db::OrdersDao orders(clock);
    std::optional<Order> order = orders.findById(c, orderId);
    if (!order) return std::nullopt;
    // Every text but "CANCELLED" in some letter case ends as completed. The caller must therefore
    // have checked the status with isTerminalCloudStatus first: "READY" would complete the order
    // here.
    const OrderStatus target =
        upper(cloudStatus) == "CANCELLED" ? OrderStatus::cancelled : OrderStatus::completed;
    // An order that already has the status is not written, so its updatedAt stays as it was and no
    // reconciliation is logged.
    if (order->status == target) return std::nullopt;
    order->status = target;
    order->updatedAt = clock.now();
    orders.upsert(c, *order);
    return target == OrderStatus::cancelled ? "OrderStatus.cancelled" : "OrderStatus.completed";
}

// The local session takes over the cloud's open one: its orders, payments, cash movements and
// live outbox entries move to the cloud session's id, the refused opening leaves the outbox and
// the local session is deleted. All of it or nothing.
void adoptCloudSession(db::Db& c, const Shift& decoded, const std::string& cloudId,
                       const OutboxEntryRow& refused, const Clock& clock) {
    // Must run inside one transaction, which adoptOrphanCloudSession opens. A failure in a later
    // step then also undoes the moves already made, and no record is left split between the two
    // sessions.
    const DateTime now = clock.now();
    const std::string& localId = refused.entityId;
    // The cloud session's local row is built from the refused opening's payload: the opening's
    // values are kept, and the id, the status and the time of change are replaced.
    Shift adopted = decoded;
    adopted.id = cloudId;
    adopted.status = ShiftStatus::open;
    adopted.updatedAt = now;
    const db::ShiftsDao shifts;
    // Written before the moves below, so that the records re-pointed to the cloud's id find a
    // session there.
    shifts.upsert(c, adopted);
    shifts.markSynced(c, cloudId, now);

    const db::OrdersDao orders(clock);
    // The ids keep the order in which they are found, and the set drops one that both lists
    // return: open [a, b] and completed [b, c] give [a, b, c].
    std::vector<std::string> orderIds;
    std::set<std::string> seen;
    for (const Order& order : orders.listOpenBySession(c, localId)) {
        if (seen.insert(order.id).second) orderIds.push_back(order.id);
    }
    for (const Order& order : orders.listCompletedBySession(c, localId)) {
        if (seen.insert(order.id).second) orderIds.push_back(order.id);
    }
    orders.setSessionForOrders(c, orderIds, cloudId);

    // Payments are looked up by their own session id and not through the orders above, so one
    // whose order was not moved still follows the session.
    const db::PaymentsDao payments;
    std::vector<std::string> paymentIds;
    for (const Payment& payment : payments.listBySession(c, localId))
        paymentIds.push_back(payment.id);
    payments.setSessionForPayments(c, paymentIds, cloudId);

    const db::CashMovementsDao movements;
    std::vector<std::string> movementIds;
    for (const db::CashMovementRow& movement : movements.listBySession(c, localId))
        movementIds.push_back(movement.id);
    movements.setSessionForMovements(c, movementIds, cloudId);

    const db::OutboxDao outboxDao(clock);
    // Live entries, such as a payment not sent yet, must name the cloud's session from here on;
    // the cloud refused to open the local one.
    outboxDao.rekeySession(c, localId, cloudId);
    // Removed by its row id, so it does not matter which session id the rekeying left in the
    // entry.
    outboxDao.remove(c, refused.id);
    shifts.markDeleted(c, localId);
    // The pair of ids is recorded in the same transaction, so an adoption is on record exactly
    // when its moves were made.
    db::SessionAdoptionsDao{}.record(c, cloudId, now, decoded.deviceId, localId);
}

}  // namespace

// One drain pass: the batch, the key sets kept current as entries leave or die, the counts.
class OutboxDrainer::Tick {
public:
    // The database and clock pointers must not be null. The Tick keeps plain references into the
    // drainer, so it may not outlive it; tick() holds it in its own frame.
    explicit Tick(OutboxDrainer& drainer)
        : d_(drainer), db_(*drainer.deps_.database), clock_(*drainer.deps_.clock) {}

    QCoro::Task<void> run();
    // The loop over the batch; false once the drainer was stopped under it.
    QCoro::Task<void> drainBatch();

    OutboxDrainerTickResult counts;
    // The text of the last failure kept in this pass, or kNoSessionError. tick() compares it with
    // that constant to recognise a pass that ended for want of a session.
    std::optional<std::string> lastError;
    bool fullBatch = false;  // 50 entries handled and none put off as unreachable

private:
    // endBatch leaves the loop with the later entries untouched. It is used when the snapshot no
    // longer fits, after an adoption, or when the rest could not go out either, after the sign-in
    // ended.
    enum class Next { goOn, endBatch };

    // Entries travel by reference through these coroutines. They live in the snapshot inside
    // drainBatch's frame, which stays until the handling of each has been awaited.
    QCoro::Task<Next> handle(const OutboxEntryRow& entry);
    // True means the entry has been dealt with, put off or dead-lettered, and already counted; it
    // must not be pushed in this pass.
    QCoro::Task<bool> waitsForItsParent(const OutboxEntryRow& entry);
    QCoro::Task<void> onDelivered(const OutboxEntryRow& entry, const PushResult& result);
    QCoro::Task<Next> onRefused(const OutboxEntryRow& entry, const PushResult& result);
    QCoro::Task<Next> onRetryable(const OutboxEntryRow& entry, const PushResult& result,
                                  bool conflict);
    QCoro::Task<void> onPoison(const OutboxEntryRow& entry, const PushResult& result);
    // True when the local session was replaced by the cloud's, so the entry is gone. False leaves
    // the entry in the outbox, with its refusal still to be handled.
    QCoro::Task<bool> recoverStaleCloudSession(const std::string& cloudId,
                                               const OutboxEntryRow& entry);
    QCoro::Task<bool> adoptOrphanCloudSession(const std::string& cloudId,
                                              const OutboxEntryRow& entry);
    // Taken by value, so that the coroutine owns the list across its waits.
    QCoro::Task<void> deferRest(std::vector<OutboxEntryRow> rest);

    // The entry stays in the outbox with one more effect: that effect and, when the push
    // filled in values, the payload that holds them, in one transaction.
    template <class Effect>
    QCoro::Task<void> keep(const OutboxEntryRow& entry, const PushResult& result, Effect effect);
    QCoro::Task<void> removeEntry(const OutboxEntryRow& entry);
    // Waits for the delivered entry's marks, when they are still being written.
    QCoro::Task<void> settleMarks();
    // Tried again after kUnreachableWait with no attempt counted.
    QCoro::Task<void> deferUncounted(const OutboxEntryRow& entry, const PushResult& result);
    // After this, children of the entry that come later in the batch no longer wait for it.
    void forgetLive(const OutboxEntryRow& entry) { live_.erase(keyOf(entry)); }
    // The key must leave live_ as well: waitsForItsParent asks live_ first, and a key left there
    // would make the children wait instead of following their parent.
    void markDead(const OutboxEntryRow& entry) {
        dead_.insert(keyOf(entry));
        live_.erase(keyOf(entry));
    }
    // Parent keys are built by the same entityKey, which is what makes an entry's key comparable
    // with its children's parent key.
    static std::string keyOf(const OutboxEntryRow& entry) {
        return outbox::entityKey(entry.entityType, entry.entityId);
    }
    bool stopped() const { return d_.stopped_; }

    OutboxDrainer& d_;
    db::AppDatabase& db_;
    const Clock& clock_;
    // Parents of this batch's entries that are still in the outbox, and a session close enqueued
    // during the pass. It is not a list of the whole outbox, so a missing key says nothing about
    // entries outside the batch.
    std::set<std::string> live_;
    // The dead-lettered keys as read at the start of the pass, and those added by markDead since.
    std::set<std::string> dead_;
    // A delivered entry leaves the outbox in a transaction of its own while the next entry
    // goes out: the database's time is not added to the cloud's for every entry. The worker
    // runs the closures in order, so every later change of the outbox comes after it.
    struct MarksInFlight {
        // A copy, because run() may settle the marks after drainBatch has returned and its batch
        // is gone.
        OutboxEntryRow entry;
        std::string status;
        std::optional<std::int64_t> lsn;
        QCoro::Task<DeliveryMarks> writing;
    };
    std::optional<MarksInFlight> marking_;
};

template <class Effect>
QCoro::Task<void> OutboxDrainer::Tick::keep(const OutboxEntryRow& entry, const PushResult& result,
                                            Effect effect) {
    // The id, the payload and the clock's address are taken out first: the closure runs on the
    // worker and should hold nothing of this coroutine's references.
    const std::int64_t id = entry.id;
    const std::optional<std::string> filled = result.filledPayload;
    const Clock* clock = &clock_;
    auto write = [id, filled, clock, effect](db::Db& c) {
        const db::OutboxDao outboxDao(*clock);
        // Saved ahead of the effect, so that the next attempt sends the same filled-in values, and
        // a dead-lettered entry shows what was really sent. When nothing was filled in, the stored
        // payload is left alone.
        if (filled) outboxDao.rewritePayload(c, id, *filled);
        effect(c, outboxDao);
    };
    QCoro::Task<void> writing = db_.transaction(write);
    co_await std::move(writing);
}

QCoro::Task<void> OutboxDrainer::Tick::deferUncounted(const OutboxEntryRow& entry,
                                                      const PushResult& result) {
    const std::int64_t id = entry.id;
    QCoro::Task<void> deferring = keep(entry, result, [id](db::Db& c, const db::OutboxDao& o) {
        o.defer(c, id, kUnreachableWait);
    });
    co_await std::move(deferring);
    // Set once the write has succeeded, and also when the detail is absent: the last entry kept
    // decides what the pass reports.
    lastError = result.detail;
}

// Takes the entry out without marking its record. It serves answers that leave nothing to store: a
// conflict the delta pull repairs and a record the cloud holds as deleted.
QCoro::Task<void> OutboxDrainer::Tick::removeEntry(const OutboxEntryRow& entry) {
    const std::int64_t id = entry.id;
    const Clock* clock = &clock_;
    auto write = [id, clock](db::Db& c) { db::OutboxDao(*clock).remove(c, id); };
    QCoro::Task<void> removing = db_.run(write);
    co_await std::move(removing);
    // Done after the removal, so that a failed write leaves the key live and the children still
    // waiting.
    forgetLive(entry);
}

QCoro::Task<void> OutboxDrainer::Tick::run() {
    // Without this callback the session is taken as held, and the pass goes straight to the batch.
    if (d_.deps_.cloudSessionHeld) {
        QCoro::Task<bool> asking = d_.deps_.cloudSessionHeld();
        const bool held = co_await std::move(asking);
        if (stopped()) co_return;
        if (!held) {
            // sessionMissing_ lives on the drainer, not on the pass, so a signed-out spell gives
            // one warning at its start and one line when the session is back, however many passes
            // run in between.
            if (!d_.sessionMissing_)
                kOutboxDrainerLog.warning(
                    "no cloud session — the outbox waits until the server is signed in "
                    "again; nothing is pushed, no attempt is counted");
            d_.sessionMissing_ = true;
            // Besides being shown, this text is how tick() knows that it may skip counting the
            // outbox.
            lastError = kNoSessionError;
            co_return;
        }
        if (d_.sessionMissing_)
            kOutboxDrainerLog.info("cloud session back — the outbox drain resumes");
        d_.sessionMissing_ = false;
    }
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and the marks still have to be awaited.
    std::exception_ptr failure;
    try {
        QCoro::Task<void> draining = drainBatch();
        co_await std::move(draining);
    } catch (...) {
        failure = std::current_exception();
    }
    // Also after a failure: the pass ends only once its last marks are written (or failed).
    try {
        QCoro::Task<void> settling = settleMarks();
        co_await std::move(settling);
    } catch (...) {
        // The first failure is the one reported; one from the last marks counts when the batch
        // itself went through.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> OutboxDrainer::Tick::settleMarks() {
    if (!marking_) co_return;
    // Taken out and cleared before the wait. If the write fails, the exception leaves marking_
    // empty, and the closing call in run() does not await the same task again.
    MarksInFlight marks = std::move(*marking_);
    marking_.reset();
    const DeliveryMarks written = co_await std::move(marks.writing);
    const OutboxEntryRow& entry = marks.entry;
    // Counted after the transaction has succeeded. If it fails, the cloud has the record but the
    // entry is still in the outbox and is not counted as pushed.
    ++counts.pushed;
    kOutboxDrainerLog.info("pushed " + keyOf(entry) + " → cloud (op=" + entry.operation +
                           ", status=" + marks.status + ", lsn=" + orNull(marks.lsn) + ")");
    if (written.maskedStatus) {
        ++counts.statusConflicts;
        kOutboxDrainerLog.warning("status conflict on order " + entry.entityId +
                                  ": LSN ordering masks higher-priority \"" +
                                  *written.maskedStatus + "\" — flagged for audit");
    }
}

QCoro::Task<void> OutboxDrainer::Tick::drainBatch() {
    struct Snapshot {
        std::vector<OutboxEntryRow> batch;
        std::set<std::string> live;
        std::set<std::string> dead;
    };
    const Clock* clock = &clock_;
    auto read = [clock](db::Db& c) {
        const db::OutboxDao outboxDao(*clock);
        // The batch and the dead keys come from one closure. Dead keys are read for the whole
        // outbox, since a parent may have died in a much earlier pass.
        Snapshot snapshot{.batch = outboxDao.pending(c, kBatchSize),
                          .dead = outboxDao.deadEntityKeys(c)};
        // The live keys the batch asks about are its entries' parents: looked up one by one,
        // not read for the whole backlog at every pass.
        for (const OutboxEntryRow& entry : snapshot.batch) {
            // A parent needs both halves; an entry with just a type or just an id is treated as
            // having none.
            if (!entry.dependencyType || !entry.dependencyId) continue;
            const std::string parent =
                outbox::entityKey(*entry.dependencyType, *entry.dependencyId);
            // The set is asked before the database: ten payments of one order that is still live
            // cost one lookup, not ten.
            if (!snapshot.live.contains(parent) &&
                outboxDao.hasLiveEntryFor(c, *entry.dependencyType, *entry.dependencyId))
                snapshot.live.insert(parent);
        }
        return snapshot;
    };
    // On the reader: the scans of a large backlog never hold up the terminals' writes.
    QCoro::Task<Snapshot> reading = db_.read(read);
    Snapshot snapshot = co_await std::move(reading);
    if (stopped()) co_return;
    // The two sets move into the pass, where they change as entries leave or die. The batch stays
    // as it was read.
    live_ = std::move(snapshot.live);
    dead_ = std::move(snapshot.dead);
    const std::vector<OutboxEntryRow>& batch = snapshot.batch;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // One entry at a time, in the batch's order: a parent's fate must be known before a child
        // further down is judged.
        QCoro::Task<Next> handling = handle(batch[i]);
        const Next next = co_await std::move(handling);
        // The early returns in this loop leave fullBatch false, so a pass that was cut short does
        // not chain another one at once.
        if (stopped()) co_return;
        if (next == Next::endBatch) co_return;
        if (counts.unreachableDeferred > 0) {
            // No answer at all: the cloud (or the way to it) is down, and every other entry
            // would wait out the client's time-outs and retries in turn.
            std::vector<OutboxEntryRow> rest(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                             batch.end());
            QCoro::Task<void> deferring = deferRest(std::move(rest));
            co_await std::move(deferring);
            co_return;
        }
    }
    // A batch filled to the limit suggests that more is due, and tick() then chains a pass at
    // once. With 49 entries out of 50 the rest can wait for the timer. Entries that failed or were
    // put off for a parent count as handled too.
    fullBatch = batch.size() == static_cast<std::size_t>(kBatchSize);
}

QCoro::Task<void> OutboxDrainer::Tick::deferRest(std::vector<OutboxEntryRow> rest) {
    // The unreachable entry was the last one; there is nothing to write.
    if (rest.empty()) co_return;
    std::vector<std::int64_t> ids;
    for (const OutboxEntryRow& entry : rest)
        ids.push_back(entry.id);
    const Clock* clock = &clock_;
    // One transaction for the whole rest: either all of it is put off or none, and a single write
    // serves up to 49 entries.
    auto write = [ids, clock](db::Db& c) {
        const db::OutboxDao outboxDao(*clock);
        for (const std::int64_t id : ids)
            outboxDao.defer(c, id, kUnreachableWait);
    };
    QCoro::Task<void> deferring = db_.transaction(write);
    co_await std::move(deferring);
    // Added to the one entry that met the failure. If the fourth of 50 entries is unreachable, 46
    // remain and the pass reports 47.
    counts.unreachableDeferred += static_cast<std::int64_t>(ids.size());
}

QCoro::Task<bool> OutboxDrainer::Tick::waitsForItsParent(const OutboxEntryRow& entry) {
    const std::string key = keyOf(entry);
    // Decides below whether a dead parent takes this entry with it or leaves it waiting.
    const bool neverDrop = db::OutboxDao::isNeverDrop(entry.entityType);
    std::optional<std::string> parent;
    if (entry.dependencyType && entry.dependencyId)
        parent = outbox::entityKey(*entry.dependencyType, *entry.dependencyId);

    // A live parent comes first: one re-enqueued while an old copy of it lies dead is on its
    // way, so its children wait for it instead of dying with the old copy.
    bool wait = parent && live_.contains(*parent);
    // A close waits for the money booked to its session.
    if (!wait && entry.entityType == outbox::kSessionClose) {
        // The reader sees only what is written: a payment just delivered must have left.
        QCoro::Task<void> settling = settleMarks();
        co_await std::move(settling);
        const std::string sessionId = entry.entityId;
        auto asking = [sessionId](db::Db& c) {
            return db::OutboxDao{}.hasLiveMoneyOfSession(c, sessionId);
        };
        QCoro::Task<bool> checking = db_.read(asking);
        wait = co_await std::move(checking);
    }
    const std::int64_t id = entry.id;
    const Clock* clock = &clock_;
    // Waiting is no failure: the entry is put off by kParentWait without a failure recorded, so a
    // slow parent cannot use up its child's attempts.
    if (wait) {
        auto write = [id, clock](db::Db& c) { db::OutboxDao(*clock).defer(c, id, kParentWait); };
        QCoro::Task<void> deferring = db_.run(write);
        co_await std::move(deferring);
        ++counts.skipped;
        co_return true;
    }
    // A parent in neither set is not in the way: it has left the outbox or had no entry there, and
    // the child may go out.
    if (!parent || !dead_.contains(*parent)) co_return false;
    // Put off just as for a live parent and asked about again later, so it can still go out once
    // the parent is re-enqueued and delivered.
    if (neverDrop) {
        auto write = [id, clock](db::Db& c) { db::OutboxDao(*clock).defer(c, id, kParentWait); };
        QCoro::Task<void> deferringMoney = db_.run(write);
        co_await std::move(deferringMoney);
        ++counts.skipped;
        kOutboxDrainerLog.warning(
            "never-drop " + key + " deferred: parent " + *parent +
            " dead-lettered (will not cascade — financial entry); escalation surfaces "
            "it via sync/health escalatedNeverDrop");
        co_return true;
    }
    // Both fields may be dereferenced here: parent was built from them and is known to be set.
    const std::string reason =
        outbox::parentDeadLetteredReason(*entry.dependencyType, *entry.dependencyId);
    auto write = [id, clock, reason](db::Db& c) {
        db::OutboxDao(*clock).markDeadLetter(c, id, reason);
    };
    QCoro::Task<void> burying = db_.run(write);
    co_await std::move(burying);
    // Carries the cascade on within the pass: an entry further down that depends on this one finds
    // it in dead_ when its turn comes.
    markDead(entry);
    ++counts.deadLettered;
    kOutboxDrainerLog.warning("cascade dead-letter " + key + ": parent " + *parent +
                              " dead-lettered");
    co_return true;
}

QCoro::Task<OutboxDrainer::Tick::Next> OutboxDrainer::Tick::handle(const OutboxEntryRow& entry) {
    QCoro::Task<bool> checkingParent = waitsForItsParent(entry);
    const bool waited = co_await std::move(checkingParent);
    // A stop also answers goOn, which is harmless to the flow: drainBatch looks at stopped_ before
    // it reads the answer.
    if (waited || stopped()) co_return Next::goOn;

    QCoro::Task<PushResult> pushing = d_.deps_.pusher->push(entry);
    const PushResult result = co_await std::move(pushing);
    // A stop during the push leaves the entry in the outbox as it was, with neither marks nor a
    // failure recorded.
    if (stopped()) co_return Next::goOn;

    // Looked at before the general outcomes, because this refusal names the session that blocks
    // the opening, and something can be done about that one.
    if (result.code == "session-already-open" && result.currentSessionId) {
        QCoro::Task<bool> recovering = recoverStaleCloudSession(*result.currentSessionId, entry);
        const bool adopted = co_await std::move(recovering);
        // After an adoption the rest of the batch still holds the old session id in its copies, so
        // the pass ends and the next one reads the rekeyed entries. Without an adoption the
        // refusal goes on to onRefused like any other.
        if (adopted || stopped()) co_return Next::endBatch;
    }
    if (result.ok) {
        QCoro::Task<void> delivering = onDelivered(entry, result);
        co_await std::move(delivering);
        co_return Next::goOn;
    }
    QCoro::Task<Next> refusing = onRefused(entry, result);
    const Next next = co_await std::move(refusing);
    co_return next;
}

QCoro::Task<void> OutboxDrainer::Tick::onDelivered(const OutboxEntryRow& entry,
                                                   const PushResult& result) {
    const std::string key = keyOf(entry);
    const std::string status = orNull(result.statusCode);
    // The delivery counts as settled, but the local record gets no sequence number or sync mark,
    // and the entry is counted under deletedOnCloud instead of pushed.
    if (result.deletedOnCloud) {
        QCoro::Task<void> removing = removeEntry(entry);
        co_await std::move(removing);
        ++counts.deletedOnCloud;
        kOutboxDrainerLog.warning("delivered-but-deleted " + key +
                                  ": cloud has it voided (status=" + status +
                                  ") — reconciled, flagged");
        co_return;
    }
    // One entry's marks in flight at a time.
    QCoro::Task<void> settling = settleMarks();
    co_await std::move(settling);
    const Clock* clock = &clock_;
    const std::optional<std::int64_t> lsn = result.lsn;
    // Removal and marks share a transaction: an entry gone without its marks would leave a record
    // that looks unsent, and marks without the removal would send it again.
    auto write = [entry, lsn, clock](db::Db& c) {
        db::OutboxDao(*clock).remove(c, entry.id);
        return markDelivery(c, entry, lsn, *clock);
    };
    // QCoro tasks start at once, so the write is under way while the pass goes on. It is awaited
    // by the next delivery, by a session close that asks about its money, or at the end of run(),
    // where it is also counted and logged.
    marking_.emplace(MarksInFlight{entry, status, lsn, db_.transaction(write)});
    // Its children in this batch go out behind it.
    forgetLive(entry);
}

// The outcomes are tried from the most final to the most patient: dropped, settled, session
// absent, unreachable, waiting for a drawer, retried, and poison for what remains. The order
// matters because one answer can fit several: a duplicate-pk conflict would be retried for nothing
// if the retry branch came before the permanent one.
QCoro::Task<OutboxDrainer::Tick::Next> OutboxDrainer::Tick::onRefused(const OutboxEntryRow& entry,
                                                                      const PushResult& result) {
    const std::string key = keyOf(entry);
    const std::string status = orNull(result.statusCode);
    const bool droppable = result.conflict && isConflictDroppable(entry.entityType);
    const bool terminal =
        result.code == "order-not-editable" && isTerminalCloudStatus(result.currentStatus);
    const bool duplicate = result.code == "duplicate-pk";
    // A table conflict is settled whatever its code. An order-not-editable whose status is not
    // final, say "READY", stays an ordinary conflict and is retried.
    const bool permanent =
        result.conflict && (entry.entityType == outbox::kOrderTable || terminal || duplicate);
    const Clock* clock = &clock_;

    if (droppable) {
        QCoro::Task<void> dropping = removeEntry(entry);
        co_await std::move(dropping);
        ++counts.dropped;
        kOutboxDrainerLog.warning("conflict (409) on " + key +
                                  " — dropped, delta pull will reconcile");
        co_return Next::goOn;
    }
    if (permanent) {
        const std::optional<std::string> cloudStatus = result.currentStatus;
        // The record's mark or new status is written together with the removal. At most one of
        // duplicate and terminal holds, since each asks for a different code, and cloudStatus is
        // set whenever terminal is.
        auto write = [entry, duplicate, terminal, cloudStatus, clock](db::Db& c) {
            std::optional<std::string> reconciled;
            if (duplicate) markHeldByCloud(c, entry, *clock);
            if (terminal)
                reconciled = reconcileOrderToTerminal(c, entry.entityId, *cloudStatus, *clock);
            db::OutboxDao(*clock).remove(c, entry.id);
            return reconciled;
        };
        QCoro::Task<std::optional<std::string>> resolving = db_.transaction(write);
        const std::optional<std::string> reconciled = co_await std::move(resolving);
        forgetLive(entry);
        ++counts.resolved;
        if (reconciled) {
            kOutboxDrainerLog.warning("reconciled local order " + entry.entityId + " to terminal " +
                                      *reconciled + " (cloud rejected a stale-open edit)");
        }
        kOutboxDrainerLog.warning(
            "permanent conflict resolved " + key + " (code=" + orNull(result.code) +
            ", status=" + orNull(result.currentStatus) + ") — removed, not retried");
        co_return Next::goOn;
    }
    if (result.sessionAbsent) {
        // The shift is marked synced although the cloud stored nothing: no session is left there
        // for the close to reach, and without the mark it would still look unsent.
        auto write = [entry, clock](db::Db& c) {
            db::OutboxDao(*clock).remove(c, entry.id);
            db::ShiftsDao{}.markSynced(c, entry.entityId, clock->now());
        };
        QCoro::Task<void> closing = db_.transaction(write);
        co_await std::move(closing);
        forgetLive(entry);
        ++counts.resolved;
        kOutboxDrainerLog.warning("session_close " + key +
                                  " resolved: cloud reports the session absent (status=" + status +
                                  ") — cannot close a deleted session, not retried");
        co_return Next::goOn;
    }
    if (result.unreachable) {
        QCoro::Task<void> deferring = deferUncounted(entry, result);
        co_await std::move(deferring);
        // This count, not the goOn below, is what makes drainBatch put off the rest of the batch
        // and stop.
        ++counts.unreachableDeferred;
        kOutboxDrainerLog.fine("cloud unreachable — deferred " + key +
                               " without counting an attempt (attempts stay at " +
                               std::to_string(entry.attempts) + "): " + orNull(result.detail));
        co_return Next::goOn;
    }
    if (result.awaitingDrawer) {
        // Written while no drawer was open anywhere: the session that opens books it. Counting
        // the wait as failures would bury money the cloud has not learnt of yet.
        QCoro::Task<void> waiting = deferUncounted(entry, result);
        co_await std::move(waiting);
        ++counts.skipped;
        co_return Next::goOn;
    }
    // Conflicts that no branch above settled are retried even if the push did not call them
    // retryable.
    if (result.retryable || result.conflict) {
        QCoro::Task<Next> retrying = onRetryable(entry, result, result.conflict);
        const Next next = co_await std::move(retrying);
        co_return next;
    }
    // What is left is a refusal that another attempt would not change.
    QCoro::Task<void> poisoning = onPoison(entry, result);
    co_await std::move(poisoning);
    co_return Next::goOn;
}

QCoro::Task<OutboxDrainer::Tick::Next> OutboxDrainer::Tick::onRetryable(const OutboxEntryRow& entry,
                                                                        const PushResult& result,
                                                                        bool conflict) {
    const std::string key = keyOf(entry);
    const std::string status = orNull(result.statusCode);
    const std::int64_t id = entry.id;
    // A refused token that no refresh could replace ends the session: nothing is counted
    // against the entries until the server is signed in again.
    if (result.statusCode == 401 && d_.deps_.cloudSessionHeld) {
        // Asked again because the session may have ended during this very push; the answer at the
        // start of the pass is out of date by now.
        QCoro::Task<bool> asking = d_.deps_.cloudSessionHeld();
        const bool held = co_await std::move(asking);
        if (!held) {
            // Nothing is held against the entry, but values the push filled in are still saved,
            // through an effect that does nothing.
            if (result.filledPayload) {
                QCoro::Task<void> keeping =
                    keep(entry, result, [](db::Db&, const db::OutboxDao&) {});
                co_await std::move(keeping);
            }
            // Set together with the warning, so that the next pass, finding no session, does not
            // log the same news again.
            d_.sessionMissing_ = true;
            lastError = kNoSessionError;
            kOutboxDrainerLog.warning(
                "no cloud session — the cloud refused " + key +
                " and the sign-in ended; the outbox waits until the server is signed in "
                "again");
            // The remaining entries would be refused in the same way, so they stay untouched for
            // the next sign-in.
            co_return Next::endBatch;
        }
    }
    // The stored number holds the earlier failures, so this one is one higher: with 4 recorded
    // this is attempt 5, and a limit of 5 would be reached now.
    const std::int64_t attempt = entry.attempts + 1;
    const bool neverDrop = db::OutboxDao::isNeverDrop(entry.entityType);
    // A 503 keeps a session opening alive however often it comes, since what belongs to the
    // session depends on it. A 409 gives no such protection, and the limit applies.
    const bool keptOpening = entry.entityType == outbox::kSessionOpen && isTransient(result);
    if (attempt >= kMaxAttempts && !neverDrop && !keptOpening) {
        const std::string reason = outbox::maxAttemptsReason(kMaxAttempts, orNull(result.detail));
        QCoro::Task<void> burying =
            keep(entry, result, [id, reason](db::Db& c, const db::OutboxDao& o) {
                o.markDeadLetter(c, id, reason);
            });
        co_await std::move(burying);
        // Marked after the write, so that children further down the batch follow a parent that is
        // really dead-lettered.
        markDead(entry);
        lastError = result.detail;
        ++counts.deadLettered;
        kOutboxDrainerLog.warning("dead-letter after " + std::to_string(kMaxAttempts) +
                                  " attempts " + key + " (status=" + status +
                                  "): " + orNull(result.detail));
        co_return Next::goOn;
    }
    const bool refused = result.statusCode == 401 || result.statusCode == 403;
    // The first source that has something to say wins. Without a detail, a conflict gives "409
    // conflict", a 422 gives "HTTP 422", and a 503 or a missing status gives "5xx".
    std::string text;
    if (refused) {
        text = "auth refused (" + status + "): " + orNull(result.detail);
    } else if (result.detail) {
        text = *result.detail;
    } else if (conflict) {
        text = "409 conflict";
    } else if (result.statusCode && *result.statusCode < 500) {
        text = "HTTP " + status;
    } else {
        text = "5xx";
    }
    QCoro::Task<void> recording =
        keep(entry, result,
             [id, text](db::Db& c, const db::OutboxDao& o) { o.recordFailure(c, id, text); });
    co_await std::move(recording);
    lastError = result.detail;
    ++counts.failed;
    // Repeating the push does not give the account the right it lacks, and a never-drop entry is
    // not given up either. It would wait unnoticed, hence a severe line instead of the usual
    // warning.
    if (refused && neverDrop) {
        kOutboxDrainerLog.severe(
            "RAD ETISH: bulut " + key + " (PUL) ni " + status +
            " bilan qaytardi — `server` ilovasi kirgan hisobda bu yozuvga huquq yo'q. "
            "Qator TIRIK qoladi va o'z-o'zidan tuzalmaydi; u faqat sync/health "
            "`escalatedNeverDrop` da ko'rinadi (attempt=" +
            std::to_string(attempt) + "): " + orNull(result.detail));
    } else {
        kOutboxDrainerLog.warning("transient push fail " + key +
                                  " (attempt=" + std::to_string(attempt) + ", status=" + status +
                                  "): " + orNull(result.detail));
    }
    co_return Next::goOn;
}

QCoro::Task<void> OutboxDrainer::Tick::onPoison(const OutboxEntryRow& entry,
                                                const PushResult& result) {
    const std::string key = keyOf(entry);
    const std::string status = orNull(result.statusCode);
    const std::int64_t id = entry.id;
    // A refusal without a status is written into the reason as 0.
    const int code = result.statusCode.value_or(0);
    // Dead-lettered at the first such answer, whatever the attempts so far: sending the same entry
    // again would bring the same refusal.
    if (!db::OutboxDao::isNeverDrop(entry.entityType)) {
        const std::string reason = outbox::poisonReason(code, orNull(result.detail));
        QCoro::Task<void> burying =
            keep(entry, result, [id, reason](db::Db& c, const db::OutboxDao& o) {
                o.markDeadLetter(c, id, reason);
            });
        co_await std::move(burying);
        markDead(entry);
        ++counts.deadLettered;
        kOutboxDrainerLog.warning("poison dead-letter " + key + ": " + status + " " +
                                  orNull(result.detail));
        co_return;
    }
    // A never-drop entry stays in the outbox with the same reason text recorded as a failure, and
    // counts as failed, not as dead-lettered.
    const std::string text = outbox::poisonReason(code, orNull(result.detail));
    QCoro::Task<void> recording =
        keep(entry, result,
             [id, text](db::Db& c, const db::OutboxDao& o) { o.recordFailure(c, id, text); });
    co_await std::move(recording);
    lastError = result.detail;
    ++counts.failed;
    kOutboxDrainerLog.warning("never-drop poison " + key + " kept live (status=" + status +
                              "): " + orNull(result.detail));
}

QCoro::Task<bool> OutboxDrainer::Tick::recoverStaleCloudSession(const std::string& cloudId,
                                                                const OutboxEntryRow& entry) {
    struct Found {
        bool closeOnItsWay = false;
        std::optional<Shift> shift;
    };
    // Both questions are answered in one closure, so no other write can come between them. The
    // shift is read just when no close is waiting.
    auto look = [cloudId](db::Db& c) {
        // Any live close of that session, also one backing off: it is on its way.
        if (db::OutboxDao{}.hasLiveEntryFor(c, outbox::kSessionClose, cloudId))
            return Found{.closeOnItsWay = true};
        return Found{.shift = db::ShiftsDao{}.findById(c, cloudId)};
    };
    // Asked on the worker, not the reader, so it runs behind the marks still being written and
    // sees their result.
    QCoro::Task<Found> looking = db_.run(look);
    const Found found = co_await std::move(looking);
    // The close has to reach the cloud first; until then the opening is treated as an ordinary
    // refusal and tried again later.
    if (found.closeOnItsWay || stopped()) co_return false;
    // Unknown here, or known but not closed: there is no close to send, so the local session takes
    // over the cloud's instead.
    if (!found.shift || found.shift->status != ShiftStatus::closed) {
        QCoro::Task<bool> adopting = adoptOrphanCloudSession(cloudId, entry);
        const bool adopted = co_await std::move(adopting);
        co_return adopted;
    }
    // Closed here, but the close never reached the cloud.
    const std::string payload = found.shift->toJson().dump();
    const Clock* clock = &clock_;
    // The payload is the shift as it was closed here, serialised before the closure runs, so the
    // cloud receives the real closing values.
    auto write = [cloudId, payload, clock](db::Db& c) {
        db::OutboxDao(*clock).enqueue(c, outbox::kSessionClose, cloudId, outbox::kPatch, payload);
    };
    QCoro::Task<void> enqueueing = db_.run(write);
    co_await std::move(enqueueing);
    // Entries further down this batch that depend on the close now wait for it.
    live_.insert(outbox::entityKey(outbox::kSessionClose, cloudId));
    kOutboxDrainerLog.warning("enqueued real close for stale cloud session " + cloudId +
                              " to break the session-already-open deadlock");
    // The batch was read before this close existed, so the close goes out in a later pass. The
    // opening stays refused for now and can succeed once the cloud has closed its session.
    co_return false;
}

QCoro::Task<bool> OutboxDrainer::Tick::adoptOrphanCloudSession(const std::string& cloudId,
                                                               const OutboxEntryRow& entry) {
    const std::string& localId = entry.entityId;
    // The session the cloud reports as open is this very one: there is nothing to take over, and
    // the steps of an adoption would end by deleting it.
    if (localId == cloudId) co_return false;
    Shift decoded;
    try {
        // Decoded before the transaction, so that a payload that does not read changes nothing. An
        // empty payload is handed on as an empty object, which leaves the verdict to
        // Shift::fromJson instead of the parser.
        decoded = Shift::fromJson(entry.payload.empty() ? OrderedJson::object()
                                                        : parseJson(entry.payload));
    } catch (const std::exception& e) {
        kOutboxDrainerLog.warning("cannot adopt orphan cloud session " + cloudId + " for local " +
                                  localId + " — session_open payload unparseable: " + e.what());
        // Without a readable opening there is no row to build; the entry goes on to the ordinary
        // handling of a refusal.
        co_return false;
    }
    const Clock* clock = &clock_;
    auto write = [decoded, cloudId, entry, clock](db::Db& c) {
        adoptCloudSession(c, decoded, cloudId, entry, *clock);
    };
    QCoro::Task<void> adopting = db_.transaction(write);
    co_await std::move(adopting);
    forgetLive(entry);
    kOutboxDrainerLog.warning("adopted orphan cloud session " + cloudId + " on device " +
                              decoded.deviceId + ", superseded local " + localId +
                              " — verify drawer at close");
    co_return true;
}

// ---- the drainer ----

OutboxDrainer::OutboxDrainer(OutboxDrainerDeps deps) : deps_(std::move(deps)) {}

OutboxDrainer::~OutboxDrainer() = default;

void OutboxDrainer::start() {
    // A second start changes nothing, and so does one after stop(): stopping is final for this
    // object.
    if (timer_ || stopped_) return;
    // The timer holds a weak pointer, so it does not keep the drainer alive. The drainer must be
    // owned by a shared_ptr; otherwise the lock fails and no tick is started.
    std::weak_ptr<OutboxDrainer> weak = weak_from_this();
    timer_ = deps_.timers->every(deps_.interval, [weak] {
        if (auto self = weak.lock()) self->kick();
    });
    kOutboxDrainerLog.info(
        "outbox drainer started (interval=" + std::to_string(deps_.interval.count()) + "s)");
}

// Does not wait for a pass that is running: that pass sees stopped_ after its current wait and
// ends there. Both timers are dropped first, so no new pass is started by them.
QCoro::Task<void> OutboxDrainer::stop() {
    timer_.reset();
    chained_.reset();
    stopped_ = true;
    co_return;
}

void OutboxDrainer::kick() {
    // A kick during a pass is dropped, not queued; what it announced is left to a later kick, a
    // chained pass or the timer.
    if (paused_ || inFlight_ || stopped_) return;
    runDetached(shared_from_this());
}

// The shared pointer is a parameter by value and so lives in the coroutine's frame: the drainer
// exists until the tick has ended, even if its owner lets go of it meanwhile.
QCoro::Task<void> OutboxDrainer::runDetached(std::shared_ptr<OutboxDrainer> self) {
    try {
        QCoro::Task<OutboxDrainerTickResult> ticking = self->tick();
        co_await std::move(ticking);
    } catch (...) {
        // Nobody awaits this task, so an exception that got past this point would reach no one.
        kOutboxDrainerLog.severe("outbox drain tick failed", currentExceptionText());
    }
}

void OutboxDrainer::chainNextTick() {
    // Chaining needs the running timer: a drainer that was not started makes one pass per tick()
    // or flush() and then rests.
    if (!timer_ || paused_ || stopped_) return;
    std::weak_ptr<OutboxDrainer> weak = weak_from_this();
    // A timer with no delay instead of a direct call: the event loop serves what has piled up
    // before the next batch begins.
    chained_ = deps_.timers->singleShot(std::chrono::milliseconds(0), [weak] {
        if (auto self = weak.lock()) self->kick();
    });
}

QCoro::Task<OutboxDrainerTickResult> OutboxDrainer::tick() {
    assertOnEventLoop();
    // Answers all zeros instead of an error, which a caller cannot tell from a pass that found
    // nothing to do. flush() therefore waits for inFlight_ itself.
    if (paused_ || inFlight_ || stopped_) co_return OutboxDrainerTickResult{};
    // Keeps the drainer alive across the waits below. Unlike shared_from_this in kick(), this
    // gives null for a drainer no shared_ptr owns; its caller must then keep it alive.
    const std::shared_ptr<OutboxDrainer> self = weak_from_this().lock();
    // There is no wait between the check above and this line, so on the one event loop two calls
    // cannot both get past it.
    inFlight_ = true;
    Tick pass(*this);
    try {
        QCoro::Task<void> running = pass.run();
        co_await std::move(running);
    } catch (...) {
        const std::string error = currentExceptionText();
        kOutboxDrainerLog.warning("drain tick failed: " + error, error);
        // A failed pass is reported through lastError and not raised; what it had counted before
        // the failure is still returned and published.
        pass.lastError = error;
    }
    // Cleared before the totals are read, so that a kick arriving during that read starts its pass
    // instead of being dropped.
    inFlight_ = false;
    const OutboxDrainerTickResult counts = pass.counts;
    if (stopped_) co_return counts;
    // One warning for the whole pass; the entry that met the failure is logged at the fine level.
    if (counts.unreachableDeferred > 0) {
        const std::int64_t n = counts.unreachableDeferred;
        kOutboxDrainerLog.warning(
            "cloud unreachable — " + std::to_string(n) + " outbox entr" + (n == 1 ? "y" : "ies") +
            " deferred, no attempts counted, nothing dead-lettered: " + orNull(pass.lastError));
    }
    struct Totals {
        std::int64_t live = 0;
        std::int64_t dead = 0;
    };
    auto read = [](db::Db& c) {
        const db::OutboxDao outboxDao;
        return Totals{outboxDao.count(c), outboxDao.deadLetterCount(c)};
    };
    // While no session is held every local write still kicks a pass, which ends at once; a
    // count of the whole outbox after each of them made a signed-out branch's writes cost more
    // with every entry waiting. Such a pass changed nothing, so it counts at most once per
    // kSignedOutCountEvery and tells the totals last counted otherwise; the drain timer's passes
    // bring them up to date.
    const DateTime now = deps_.clock->now();
    // Both conditions are needed: a sign-in that ends in mid-pass leaves the same text, but
    // entries may have been delivered before it, and the totals then have to be counted.
    const bool changedNothing =
        pass.lastError == kNoSessionError && counts == OutboxDrainerTickResult{};
    std::optional<Totals> totals;
    // A clock set back counts again at once.
    if (changedNothing && lastCountedSignedOut_ && !now.isBefore(*lastCountedSignedOut_) &&
        now.isBefore(lastCountedSignedOut_->addMicros(
            std::chrono::duration_cast<std::chrono::microseconds>(kSignedOutCountEvery).count()))) {
        // The totals last published are told again, so entries written since then are missing from
        // them until the next count.
        totals = Totals{lastState_.pending, lastState_.deadLetterCount};
    } else {
        try {
            QCoro::Task<Totals> counting = deps_.database->read(read);
            totals = co_await std::move(counting);
            // A signed-out pass starts the waiting time; any other pass clears it, so the first
            // signed-out pass after it counts afresh. If the count fails, the mark stays as it
            // was.
            if (changedNothing)
                lastCountedSignedOut_ = now;
            else
                lastCountedSignedOut_.reset();
        } catch (...) {
            kOutboxDrainerLog.warning("drain tick could not read the outbox totals",
                                      currentExceptionText());
        }
    }
    // Without totals no state is published and no pass is chained, but the caller still gets the
    // counts.
    if (!totals || stopped_) co_return counts;
    // The counts describe this pass alone, while pending and deadLetterCount describe the whole
    // outbox after it.
    OutboxDrainerState state{.pushed = counts.pushed,
                             .dropped = counts.dropped,
                             .failed = counts.failed,
                             .deadLettered = counts.deadLettered,
                             .skipped = counts.skipped,
                             .pending = totals->live,
                             .deadLetterCount = totals->dead,
                             .deletedOnCloud = counts.deletedOnCloud,
                             .statusConflicts = counts.statusConflicts,
                             .resolved = counts.resolved,
                             .unreachableDeferred = counts.unreachableDeferred,
                             .lastTickAt = deps_.clock->now(),
                             .lastError = pass.lastError};
    // Stored before the signal, so that a receiver reading the drainer's state finds the new one.
    lastState_ = state;
    emit stateChanged(lastState_);
    if (pass.fullBatch) chainNextTick();
    co_return counts;
}

QCoro::Task<OutboxDrainerTickResult> OutboxDrainer::flush() {
    const std::shared_ptr<OutboxDrainer> self = weak_from_this().lock();
    // Counts the sleeps, not the clock: each round adds kFlushPoll, and once kFlushWait is reached
    // the flush gives up with all zeros and pushes nothing.
    for (std::chrono::milliseconds waited{0}; inFlight_; waited += kFlushPoll) {
        if (waited >= kFlushWait) {
            kOutboxDrainerLog.warning("flush: in-flight tick did not finish in 0:00:05.000000");
            co_return OutboxDrainerTickResult{};
        }
        QCoro::Task<void> sleeping = sleepOn(*deps_.timers, kFlushPoll);
        co_await std::move(sleeping);
    }
    // tick() refuses to run while paused, so the pause is lifted for this one pass. No wait lies
    // between the loop's end and tick(), so no other pass can slip in first.
    const bool wasPaused = paused_;
    paused_ = false;
    OutboxDrainerTickResult result;
    std::exception_ptr failure;
    try {
        QCoro::Task<OutboxDrainerTickResult> ticking = tick();
        result = co_await std::move(ticking);
    } catch (...) {
        failure = std::current_exception();
    }
    // Put back after a failure as well, which is why the exception is held until here.
    paused_ = wasPaused;
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace kelmor
