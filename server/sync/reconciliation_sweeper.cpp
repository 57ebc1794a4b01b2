/*
 * Compares the branch's orders, payments, debt repayments and cash movements with what the cloud
 * holds and repairs the gaps, mostly by queuing or reviving outbox rows. The incremental pass
 * reads the cloud manifest from a stored watermark, the deep pass reads it from zero and adds the
 * debt ledger, and the inbound pass brings cloud status changes down using a cursor of its own.
 * Cloud calls are awaited between visits to the database worker, and checkLive() after such waits
 * ends the pass of a disposed sweeper. Watermark and cursor are written last, so a pass that
 * throws earlier starts again from the old position.
 */
#include "server/sync/reconciliation_sweeper.h"

#include "core/enums/enum_traits.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/cash_movements_dao.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/reconciliation_state_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/features/orders/order_write_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelmor {

namespace {

const Logger kReconciliationSweeperLog{"reconciliation_sweeper"};

// Thrown after a wait when the sweeper was disposed meanwhile; ends the pass quietly.
struct SweeperDisposed {};

// Up to 15 significant digits without trailing zeros: 12500.0 gives "12500" and 0.1 gives "0.1",
// where std::to_string would give "12500.000000". From 1e15 on, the text switches to exponent
// form.
std::string amountText(double amount) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", amount);
    return buffer;
}

const char* flagText(bool value) {
    return value ? "true" : "false";
}

// Serves both as the outcome of one order and as the running sum over many, so a default value
// means that nothing was done.
struct OrderRepair {
    std::int64_t confirmed = 0;
    std::int64_t enqueued = 0;
    // Counts outbox rows, not orders: one order whose chain revives three rows adds 3, while the
    // two counts above grow by 1 per order.
    std::int64_t resurrected = 0;
};

// Used for debts and cash movements alike. It has no confirmed count because those repairs start
// from local rows listed as unpushed and never look at the manifest.
struct MoneyRepair {
    std::int64_t enqueued = 0;
    std::int64_t resurrected = 0;
};

// Takes the three key sets in one go, so that the repair loops test membership in memory instead
// of querying per record. The sets are not updated while a loop queues or revives rows.
ReconciliationRepairContext readRepairContext(db::Db& c) {
    const db::OutboxDao outbox;
    ReconciliationRepairContext context;
    context.liveKeys = outbox.liveEntityKeys(c);
    context.deadKeys = outbox.deadEntityKeys(c);
    context.deadDependencyKeys = outbox.deadDependencyKeys(c);
    return context;
}

// The pointer leads into the map and is valid only while the map lives unchanged. A null result
// means that the pages read lack the key; after an incremental read that says nothing about
// entries at or below the watermark.
const ManifestEntry* entryOf(const ManifestMap& manifest, const std::string& key) {
    const auto it = manifest.find(key);
    return it == manifest.end() ? nullptr : &it->second;
}

// One order against the manifest and the outbox: revive its dead chain, send it again, mark it
// as held by the cloud, or leave it.
OrderRepair repairOrder(db::Db& c, const Clock& clock, const Order& order,
                        const ManifestEntry* entry, const ReconciliationRepairContext& context,
                        bool canProveAbsence) {
    // The manifest map is filled under ManifestEntry::key() and searched with entityKey(), so both
    // must produce the same text for a lookup to hit.
    const std::string key = db::outbox::entityKey(db::outbox::kOrder, order.id);
    // A live row is already on its way to the cloud; queuing another would send the order twice.
    if (context.liveKeys.contains(key)) return {};
    const db::OutboxDao outbox(clock);
    // True only when the caller read the full manifest and the order is not in it. The deep pass
    // with a missing entry gives true; the same pass with an entry present, or the incremental
    // pass in either case, gives false.
    const bool poisonRetry = canProveAbsence && entry == nullptr;
    if (context.hasDeadChain(key)) {
        const int revived = outbox.resurrectDeadChain(c, db::outbox::kOrder, order.id, poisonRetry);
        // When no row comes back to life the code falls through on purpose: an order the cloud
        // holds can still be marked below, despite its dead chain.
        if (revived > 0) {
            kReconciliationSweeperLog.warning("reconcile: resurrected " + std::to_string(revived) +
                                              " dead-lettered outbox row(s) for order " + order.id +
                                              " (status=" + std::string(enumName(order.status)) +
                                              ", onCloud=" + flagText(entry != nullptr) +
                                              ", poisonRetry=" + flagText(poisonRetry) +
                                              ") \u2014 an outage must not cost a sale");
            return OrderRepair{.resurrected = revived};
        }
    }
    if (entry == nullptr) {
        // The order's own row is dead and was not revived, so it stays as it is instead of getting
        // a second create row beside the dead one.
        if (context.deadKeys.contains(key)) return {};
        // A cancelled order whose status events show that it never reached a cloud status is not
        // sent, since the cloud has nothing to cancel. It is not marked either, so a later pass
        // may look at it again.
        const db::OrderStatusEventsDao events(clock);
        if (order.status == OrderStatus::cancelled && !events.everReachedCloudStatus(c, order.id))
            return {};
        OrderedJson payload = order.toJson();
        // The employee found through the order's status events replaces whatever toJson() wrote.
        // If none is found, the payload stays as it is, and the push may then fill in the employee
        // of its own moment, who need not be the one who took the order.
        const std::optional<std::string> employee = events.attributingEmployeeId(c, order.id);
        if (employee && !employee->empty()) payload["employeeId"] = *employee;
        // The idempotency key is built from the order id alone, so a repeated repair of the same
        // order carries the same key and can be recognised as a repeat.
        outbox.enqueue(c, db::outbox::kOrder, order.id, db::outbox::kCreate, payload.dump(),
                       {.idempotencyKey = db::outbox::reconcileOrderKey(order.id)});
        kReconciliationSweeperLog.warning("reconcile: order " + order.id +
                                          " missing on cloud \u2014 re-enqueued");
        return OrderRepair{.enqueued = 1};
    }
    // The entry's lsn is stored with the mark; the inbound pass later compares it with newer
    // manifest entries to see whether the cloud copy has moved on.
    if (!entry->deletedAt) {
        db::OrdersDao(clock).markReconciled(c, order.id, entry->lsn, clock.now());
        return OrderRepair{.confirmed = 1};
    }
    // The cloud holds the order as deleted: it is marked, so that it is neither sent again nor
    // taken for missing once the entry lies below the watermark; it is not deleted here.
    db::OrdersDao(clock).markReconciled(c, order.id, entry->lsn, clock.now());
    // Marked but not counted: confirmed covers only orders that the cloud holds undeleted.
    return {};
}

// Walks the movements still listed as unpushed, whatever their age, as no start time is passed. A
// live row is skipped, a dead chain is revived, and a movement with neither gets a new outbox row.
MoneyRepair repairCashMovements(db::Db& c, const Clock& clock,
                                const ReconciliationRepairContext& context) {
    const db::OutboxDao outbox(clock);
    MoneyRepair tally;
    for (const db::CashMovementRow& row : db::CashMovementsDao{}.listUnpushed(c)) {
        const std::string key = db::outbox::entityKey(db::outbox::kCashMovement, row.id);
        if (context.liveKeys.contains(key)) continue;
        if (context.hasDeadChain(key)) {
            const int revived = outbox.resurrectDeadChain(c, db::outbox::kCashMovement, row.id);
            // Unlike an order, a movement whose dead chain yields nothing is left at once; no new
            // row is queued beside the dead ones.
            if (revived == 0) continue;
            tally.resurrected += revived;
            kReconciliationSweeperLog.warning(
                "reconcile: kassa harakati " + row.id + " tiriltirildi (" +
                std::to_string(revived) + " qator, yo'nalish=" + row.operation + ", summa=" +
                amountText(row.amount) + ", poisonRetry=false) \u2014 yashikdagi pul yo'qolmasin");
            continue;
        }
        const CashMovement movement = db::cashMovementRowToModel(row);
        // The entry reuses the key stored with the movement rather than making a new one, so an
        // earlier send and this one count as the same request. It also names the opening of its
        // session as a dependency, because the movement belongs to that session.
        outbox.enqueue(c, db::outbox::kCashMovement, row.id, db::outbox::kCreate,
                       movement.toJson().dump(),
                       {.idempotencyKey = row.idempotencyKey,
                        .dependencyType = std::string(db::outbox::kSessionOpen),
                        .dependencyId = row.cashierSessionId});
        ++tally.enqueued;
        kReconciliationSweeperLog.warning(
            "reconcile: kassa harakati " + row.id + " (summa=" + amountText(row.amount) +
            ") bulutga chiqish yo'lisiz qolgan edi \u2014 qayta navbatga qo'yildi");
    }
    return tally;
}

// No manifest is consulted per repayment, so canProveAbsence goes straight to resurrectDeadChain.
// The caller may pass true only after importing a complete cloud ledger, since that import is what
// takes repayments the cloud already holds off the unpushed list.
MoneyRepair repairDebts(db::Db& c, const Clock& clock, const ReconciliationRepairContext& context,
                        bool canProveAbsence) {
    const db::OutboxDao outbox(clock);
    MoneyRepair tally;
    for (const db::DebtTransactionRow& row :
         db::DebtTransactionsDao(clock).listUnpushedRepayments(c)) {
        const std::string key = db::outbox::entityKey(db::outbox::kDebtRepayment, row.id);
        if (context.liveKeys.contains(key)) continue;
        if (context.hasDeadChain(key)) {
            const int revived =
                outbox.resurrectDeadChain(c, db::outbox::kDebtRepayment, row.id, canProveAbsence);
            // As with cash movements, a dead chain that cannot be revived ends the work on this
            // row without a new one being queued.
            if (revived == 0) continue;
            tally.resurrected += revived;
            kReconciliationSweeperLog.warning("reconcile: qarz qaytarishi " + row.id +
                                              " tiriltirildi (" + std::to_string(revived) +
                                              " qator, summa=" + amountText(row.amount) +
                                              ", qarzdor=" + row.debtorId.value_or("") +
                                              ", poisonRetry=" + flagText(canProveAbsence) +
                                              ") \u2014 kassaga kirgan pul yo'qolmasin");
            continue;
        }
        // The repayment's id doubles as the idempotency key, so a second enqueue of the same
        // repayment repeats the key. No dependency is named.
        outbox.enqueue(c, db::outbox::kDebtRepayment, row.id, db::outbox::kCreate,
                       db::debtRowToModel(row).toJson().dump(), {.idempotencyKey = row.id});
        ++tally.enqueued;
        kReconciliationSweeperLog.warning(
            "reconcile: qarz qaytarishi " + row.id + " (summa=" + amountText(row.amount) +
            ") bulutga chiqish yo'lisiz qolgan edi \u2014 qayta navbatga qo'yildi");
    }
    return tally;
}

// The payments of the incremental window against the manifest and the outbox.
struct PaymentRepair {
    // Payments newly queued, one each; resurrected below counts outbox rows, so one payment can
    // add more than 1 there.
    std::int64_t enqueued = 0;
    std::int64_t confirmed = 0;
    std::int64_t resurrected = 0;
};

// Checks in a fixed order: live row, dead chain, manifest entry, own dead row, new row. Only the
// incremental pass calls it; the deep pass repairs orders, debts and cash movements but no
// payments.
PaymentRepair repairPayments(db::Db& c, const Clock& clock, const DateTime& since,
                             const ManifestMap& manifest,
                             const ReconciliationRepairContext& context) {
    const db::OutboxDao outbox(clock);
    const db::PaymentsDao payments;
    PaymentRepair tally;
    for (const Payment& payment : payments.listCreatedSince(c, since)) {
        const std::string key = db::outbox::entityKey(db::outbox::kPayment, payment.id);
        if (context.liveKeys.contains(key)) continue;
        if (context.hasDeadChain(key)) {
            const int revived = outbox.resurrectDeadChain(c, db::outbox::kPayment, payment.id);
            // With nothing revived the loop goes on to the manifest, since the cloud may hold the
            // payment although its outbox row died.
            if (revived > 0) {
                tally.resurrected += revived;
                kReconciliationSweeperLog.warning("reconcile: resurrected " +
                                                  std::to_string(revived) +
                                                  " dead-lettered outbox row(s) for payment " +
                                                  payment.id + " (order=" + payment.orderId + ")");
                continue;
            }
        }
        if (const ManifestEntry* entry = entryOf(manifest, key)) {
            // A payment the cloud holds as deleted is marked too: once its entry lies below
            // the watermark it would otherwise look missing and be sent again, possibly
            // bringing a voided payment back on the cloud.
            payments.markCloudLsn(c, payment.id, entry->lsn);
            ++tally.confirmed;
            continue;
        }
        // Tested after the manifest lookup, so that a payment the cloud holds is marked even with
        // a dead row. Here the payment is in neither place, and a second row beside the dead one
        // is avoided.
        if (context.deadKeys.contains(key)) continue;
        // The order is named as a dependency because the payment refers to it, and that order may
        // itself have been queued moments earlier in the same visit.
        outbox.enqueue(c, db::outbox::kPayment, payment.id, db::outbox::kCreate,
                       payment.toJson().dump(),
                       {.idempotencyKey = db::outbox::reconcilePaymentKey(payment.id),
                        .dependencyType = std::string(db::outbox::kOrder),
                        .dependencyId = payment.orderId});
        ++tally.enqueued;
        kReconciliationSweeperLog.warning("reconcile: payment " + payment.id +
                                          " missing on cloud \u2014 re-enqueued");
    }
    return tally;
}

// An order the manifest lists and the branch lacks. The lsn travels along so that the order can be
// marked at that position once it has been pulled.
struct CloudOnlyCandidate {
    std::string id;
    std::int64_t lsn = 0;
};

// What the incremental pass does in one visit to the worker, before the cloud-only pulls.
struct LocalRepairs {
    OrderRepair orders;
    PaymentRepair payments;
    MoneyRepair debts;
    MoneyRepair cash;
    std::vector<CloudOnlyCandidate> cloudOnly;
};

// Runs as one visit to the worker. The outbox keys are read before the first repair, so orders,
// payments, debts and cash movements are all judged against the outbox as it stood at the start.
LocalRepairs repairLocally(db::Db& c, const Clock& clock, const DateTime& since,
                           const ManifestMap& manifest) {
    LocalRepairs out;
    const ReconciliationRepairContext context = readRepairContext(c);
    const db::OrdersDao orders(clock);
    for (const Order& order : orders.listNonDraftCreatedSince(c, since)) {
        // The last argument is false because this manifest covers only entries above the
        // watermark: a missing key may simply be an older entry, which proves no absence.
        const OrderRepair r = repairOrder(
            c, clock, order, entryOf(manifest, db::outbox::entityKey(db::outbox::kOrder, order.id)),
            context, false);
        out.orders.confirmed += r.confirmed;
        out.orders.enqueued += r.enqueued;
        out.orders.resurrected += r.resurrected;
    }
    out.payments = repairPayments(c, clock, since, manifest, context);
    for (const auto& [key, entry] : manifest) {
        if (entry.entityType != db::outbox::kOrder || entry.deletedAt) continue;
        // An order with an outbox row, live or dead, is left to the outbox even if its own record
        // is not found; pulling it could get in the way of a change still to be sent.
        if (context.liveKeys.contains(key) || context.deadKeys.contains(key)) continue;
        if (orders.findById(c, entry.entityId)) continue;
        // Only noted here. The pull is a cloud call, and incrementalPass makes it after this visit
        // to the worker has ended.
        out.cloudOnly.push_back({entry.entityId, entry.lsn});
    }
    out.debts = repairDebts(c, clock, context, false);
    out.cash = repairCashMovements(c, clock, context);
    return out;
}

// Stores a pulled order and the payments of it the branch does not hold; returns how many
// payments it stored.
std::int64_t storePulled(db::Db& c, const Clock& clock, const Order& order, std::int64_t lsn,
                         const std::optional<std::vector<Payment>>& payments,
                         const ManifestMap& manifest) {
    const db::OrdersDao orders(clock);
    // The order is stored before it is marked, since the mark needs its row. The caller runs this
    // function in a transaction, so order, mark and payments are kept together or not at all.
    orders.upsert(c, order);
    orders.markReconciled(c, order.id, lsn, clock.now());
    // Null means that the payment pull failed, an empty list that the order has no payments. Both
    // give 0 here; the caller logs the first case.
    if (!payments) return 0;
    const db::PaymentsDao paymentsDao;
    // Payments the branch already holds are not overwritten by the cloud copy. If the cloud
    // returns p1, p2 and p3 and the branch holds p1, two are stored and 2 is returned.
    std::set<std::string> held;
    for (const Payment& p : paymentsDao.listByOrder(c, order.id))
        held.insert(p.id);
    std::int64_t stored = 0;
    for (const Payment& payment : *payments) {
        if (held.contains(payment.id)) continue;
        paymentsDao.upsert(c, payment);
        const std::string key = db::outbox::entityKey(db::outbox::kPayment, payment.id);
        // A pulled payment gets a cloud lsn only if this manifest lists it; otherwise no position
        // is known and it is stored without this mark.
        if (const ManifestEntry* entry = entryOf(manifest, key))
            paymentsDao.markCloudLsn(c, payment.id, entry->lsn);
        ++stored;
    }
    return stored;
}

// The inbound status pass's look at one manifest page, before any cloud read.
struct InboundCandidate {
    std::string orderId;
    std::int64_t lsn = 0;
    // The position known when the page was scanned; it is used only in the log text when the order
    // cannot be fetched.
    std::optional<std::int64_t> localLsn;
    // The status at scan time. The cloud's status is compared with this value, not with a fresh
    // read.
    OrderStatus localStatus = OrderStatus::draft;
};

struct InboundScan {
    // Highest lsn seen, starting from the cursor, so an empty page leaves it equal to the cursor.
    std::int64_t highest = 0;
    // Lowest lsn that must be read again; empty when nothing was put off. Both the scan and the
    // later cloud reads lower it.
    std::optional<std::int64_t> deferLsn;
    std::vector<InboundCandidate> candidates;
};

// Keeps the minimum: deferring 120, then 95, then 130 leaves 95. The cursor must stop before the
// earliest open entry, or that entry would not be read again.
void deferTo(std::optional<std::int64_t>& deferLsn, std::int64_t lsn) {
    deferLsn = deferLsn ? std::min(*deferLsn, lsn) : lsn;
}

// Sorts one manifest page without calling the cloud: entries with nothing to do, orders that just
// get their first lsn, orders to put off, and candidates whose body must be fetched.
InboundScan scanInbound(db::Db& c, const Clock& clock, std::int64_t cursor,
                        const std::vector<ManifestEntry>& entries) {
    const ReconciliationRepairContext context = readRepairContext(c);
    const db::OrdersDao orders(clock);
    InboundScan scan{.highest = cursor};
    for (const ManifestEntry& entry : entries) {
        // Raised before the filters, so entries that need no work, such as payments or deleted
        // orders, still let the cursor move past them.
        scan.highest = std::max(scan.highest, entry.lsn);
        if (entry.entityType != db::outbox::kOrder || entry.deletedAt) continue;
        const std::optional<Order> local = orders.findById(c, entry.entityId);
        // Orders the branch does not hold are not pulled here; the incremental sweep finds them
        // through its own watermark.
        if (!local) continue;
        // Without a known position there is nothing to compare with, so this lsn becomes the
        // baseline. Only an entry with a higher lsn leads to a fetch later.
        if (!local->cloudLsn) {
            orders.bumpCloudLsn(c, entry.entityId, entry.lsn);
            continue;
        }
        // Already accounted for: with 40 stored, an entry at 40 or below is skipped and one at 41
        // goes on. This also makes it harmless to read a stretch of the manifest twice.
        if (*local->cloudLsn >= entry.lsn) continue;
        // A local change to the order or its status is still waiting to be sent. Taking the
        // cloud's status now could undo it, so the entry waits until the outbox is through.
        if (context.liveKeys.contains(db::outbox::entityKey(db::outbox::kOrder, entry.entityId)) ||
            context.liveKeys.contains(
                db::outbox::entityKey(db::outbox::kOrderStatus, entry.entityId))) {
            deferTo(scan.deferLsn, entry.lsn);
            continue;
        }
        scan.candidates.push_back({entry.entityId, entry.lsn, local->cloudLsn, local->status});
    }
    return scan;
}

}  // namespace

// Fills in what the caller left out. The clock must be settled before the window provider and the
// write service are made, because both use it.
ReconciliationSweeper::ReconciliationSweeper(ReconciliationSweeperDeps deps)
    : deps_(std::move(deps)) {
    if (!deps_.timers) deps_.timers = &qtTimers();
    if (!deps_.clock) deps_.clock = &systemClock();
    if (!deps_.windowProvider) {
        // The provider captures the clock pointer, not this, so it stays usable if copied
        // elsewhere, as long as the clock lives. Its default window starts 86400 seconds, or 24
        // hours, before the moment of the call.
        const Clock* clock = deps_.clock;
        deps_.windowProvider = [clock] { return clock->now().addSeconds(-86400); };
    }
    writeService_ =
        std::make_unique<OrderWriteService>(*deps_.database, deps_.bus.get(), *deps_.clock);
}

ReconciliationSweeper::~ReconciliationSweeper() = default;

DateTime ReconciliationSweeper::now() const {
    return deps_.clock->now();
}

// Needed after a wait, because dispose() can be called while a pass is suspended. The exception is
// caught in the three public pass methods, so helpers that call this must run beneath one of them.
void ReconciliationSweeper::checkLive() const {
    if (disposed_) throw SweeperDisposed{};
}

// A second call while the timers run does nothing, and a disposed sweeper cannot be started again,
// but start() after stop() works. The sweeper must be owned by a std::shared_ptr; otherwise the
// weak pointer is empty and each tick returns at once.
void ReconciliationSweeper::start() {
    if (incrementalTimer_ || disposed_) return;
    // The timers keep the sweeper alive for the pass they start, and never start one on a
    // sweeper that is gone.
    std::weak_ptr<ReconciliationSweeper> weak = weak_from_this();
    auto runDetached = [weak](bool deep) {
        const std::shared_ptr<ReconciliationSweeper> self = weak.lock();
        if (!self || self->disposed_) return;
        // The coroutine lambda has no captures on purpose. Its parameters are copied into the
        // coroutine frame and keep the sweeper alive to the end of the pass, whereas captures
        // would die with this temporary lambda at the first suspension.
        [](std::shared_ptr<ReconciliationSweeper> sweeper, bool deepPass) -> QCoro::Task<void> {
            QCoro::Task<ReconciliationResult> pass =
                deepPass ? sweeper->deepSweepOnce() : sweeper->sweepOnce();
            co_await std::move(pass);
        }(self, deep);
    };
    incrementalTimer_ = deps_.timers->every(deps_.interval, [runDetached] { runDetached(false); });
    deepTimer_ = deps_.timers->every(deps_.deepInterval, [runDetached] { runDetached(true); });
    // The intervals are counts of seconds, cut to whole units for the log: 90 seconds reads as
    // "1m", and a window of 259200 seconds as "72h".
    kReconciliationSweeperLog.info(
        "reconciliation sweeper started (interval=" + std::to_string(deps_.interval.count() / 60) +
        "m, deep=" + std::to_string(deps_.deepInterval.count() / 60) + "m over " +
        std::to_string(deps_.deepWindow.count() / 3600) + "h)");
}

// Ends the schedule only; a pass that is already running goes on to its end.
void ReconciliationSweeper::stop() {
    incrementalTimer_.reset();
    deepTimer_.reset();
}

// Final, as disposed_ is not cleared again here. A running pass is not interrupted at once but
// ends at its next checkLive().
void ReconciliationSweeper::dispose() {
    stop();
    disposed_ = true;
}

// Collects the manifest after sinceLsn into one map, page by page. From 100, pages with high water
// 250 and 400 followed by an empty page make three calls and one map. An error in any call leaves
// through the exception, so a caller never gets a partial map.
QCoro::Task<ManifestMap> ReconciliationSweeper::pageManifest(std::int64_t sinceLsn) {
    ManifestMap map;
    std::int64_t cursor = sinceLsn;
    for (;;) {
        QCoro::Task<ManifestPage> fetching = deps_.manifestClient->fetch(deps_.branchId, cursor);
        const ManifestPage page = co_await std::move(fetching);
        checkLive();
        // When a key appears again on a later page, the later entry replaces the earlier one.
        for (const ManifestEntry& entry : page.entries)
            map.insert_or_assign(entry.key(), entry);
        // Tested after the merge, so the entries of the last page are kept. The high-water test
        // also stops the loop when a page brings entries but no progress, which would otherwise
        // repeat the same request forever.
        if (page.entries.empty() || page.highWaterLsn <= cursor) co_return map;
        cursor = page.highWaterLsn;
    }
}

// ---- the incremental sweep ----

QCoro::Task<ReconciliationResult> ReconciliationSweeper::sweepOnce() {
    // The deep sweep shares running_, so the two never overlap; a call that comes too early is
    // dropped, not queued. Its empty result looks the same as that of a pass that found nothing to
    // do.
    if (running_ || disposed_) co_return ReconciliationResult{};
    // Set before the first wait, so that a call arriving while this one is suspended already sees
    // it.
    running_ = true;
    // Held through the pass when the container owns the sweeper: a reload may drop it meanwhile.
    const std::shared_ptr<ReconciliationSweeper> keep = weak_from_this().lock();
    QCoro::Task<bool> askingSession = cloudSessionHeld(deps_.sessionHeld);
    const bool sessionHeld = co_await std::move(askingSession);
    // Without a cloud session no pass is made, and lastResult_ and lastRunAt_ keep their earlier
    // values.
    if (!sessionHeld) {
        running_ = false;
        co_return ReconciliationResult{};
    }
    ReconciliationResult result;
    try {
        QCoro::Task<ReconciliationResult> pass = incrementalPass();
        result = co_await std::move(pass);
        // Recorded only for a pass that finished; after a failure both still describe the last
        // complete run.
        lastResult_ = result;
        lastRunAt_ = now();
    } catch (const SweeperDisposed&) {
        result = {};
        kReconciliationSweeperLog.info("reconciliation sweep stopped: the sweeper was disposed");
    } catch (...) {
        // The error is logged and not passed on, so the caller gets an empty result and the
        // timers' detached coroutine has nothing to handle.
        result = {};
        const std::string error = currentExceptionText();
        kReconciliationSweeperLog.warning("reconciliation sweep failed: " + error, error);
    }
    running_ = false;
    co_return result;
}

QCoro::Task<ReconciliationResult> ReconciliationSweeper::incrementalPass() {
    const std::string branch = deps_.branchId;
    // A branch without a stored watermark starts at 0, so its first pass reads the whole manifest.
    auto readWatermark = [branch](db::Db& c) {
        return db::ReconciliationStateDao{}.watermark(c, branch).value_or(0);
    };
    QCoro::Task<std::int64_t> reading = deps_.database->run(std::move(readWatermark));
    const std::int64_t watermark = co_await std::move(reading);
    checkLive();

    QCoro::Task<ManifestMap> paging = pageManifest(watermark);
    // Shared rather than copied: the worker lambdas and the watermark step below read the same
    // map, and const keeps it unchanged between them.
    const auto manifest = std::make_shared<const ManifestMap>(co_await std::move(paging));
    const DateTime since = deps_.windowProvider();

    // The lambdas below take this pointer and plain values instead of this, so the worker does not
    // touch the sweeper's members.
    const Clock* clock = deps_.clock;
    auto repair = [clock, since, manifest](db::Db& c) {
        return repairLocally(c, *clock, since, *manifest);
    };
    QCoro::Task<LocalRepairs> repairing = deps_.database->run(std::move(repair));
    const LocalRepairs local = co_await std::move(repairing);
    checkLive();

    ReconciliationResult r;
    r.ordersEnqueued = local.orders.enqueued;
    r.confirmed = local.orders.confirmed + local.payments.confirmed;
    r.resurrected = local.orders.resurrected + local.payments.resurrected;
    r.paymentsEnqueued = local.payments.enqueued;
    r.debtsEnqueued = local.debts.enqueued;
    r.debtsResurrected = local.debts.resurrected;
    r.cashMovementsEnqueued = local.cash.enqueued;
    r.cashMovementsResurrected = local.cash.resurrected;

    for (const CloudOnlyCandidate& candidate : local.cloudOnly) {
        QCoro::Task<std::optional<Order>> fetching = deps_.orderPuller->fetchOrder(candidate.id);
        const std::optional<Order> order = co_await std::move(fetching);
        checkLive();
        // One failed pull is counted and logged, and the pass goes on with the next candidate.
        if (!order) {
            ++r.cloudOnlyDetected;
            kReconciliationSweeperLog.warning(
                "reconcile: cloud-only order " + candidate.id +
                " absent locally, pull failed \u2014 surfaced, not lost");
            continue;
        }
        // The payment call needs the device id of the order, so the order has to be fetched first.
        QCoro::Task<std::optional<std::vector<Payment>>> paying =
            deps_.paymentPuller->fetchByOrder(candidate.id, order->deviceId);
        const std::optional<std::vector<Payment>> payments = co_await std::move(paying);
        checkLive();
        // Everything is captured by value because the lambda runs on the database worker. As one
        // transaction, it cannot leave an order marked as reconciled with only half of its
        // payments stored.
        auto storeOrder = [clock, order = *order, lsn = candidate.lsn, payments,
                           manifest](db::Db& c) {
            return storePulled(c, *clock, order, lsn, payments, *manifest);
        };
        QCoro::Task<std::int64_t> storingOrder = deps_.database->transaction(std::move(storeOrder));
        r.paymentsPulled += co_await std::move(storingOrder);
        checkLive();
        kReconciliationSweeperLog.info("reconcile: pulled cloud-only order " + candidate.id);
        // The order stays stored and counts as pulled even without its payments.
        if (!payments) {
            kReconciliationSweeperLog.warning("reconcile: payment pull for order " + candidate.id +
                                              " failed \u2014 surfaced, not lost");
        }
        ++r.ordersPulled;
    }

    // Starts from the old watermark, so it cannot move back and an empty manifest leaves it
    // unchanged. With 500 stored and entries at 510, 730 and 620, it becomes 730.
    std::int64_t high = watermark;
    for (const auto& [key, entry] : *manifest)
        high = std::max(high, entry.lsn);
    auto storeWatermark = [branch, high, at = now()](db::Db& c) {
        db::ReconciliationStateDao{}.setWatermark(c, branch, high, at);
    };
    QCoro::Task<void> storingWatermark = deps_.database->run(std::move(storeWatermark));
    co_await std::move(storingWatermark);
    checkLive();
    co_return r;
}

// ---- the deep sweep ----

QCoro::Task<ReconciliationResult> ReconciliationSweeper::deepSweepOnce() {
    // A tick that falls into a running incremental sweep is dropped, and the deep sweep waits for
    // its next turn.
    if (running_ || disposed_) co_return ReconciliationResult{};
    running_ = true;
    const std::shared_ptr<ReconciliationSweeper> keep = weak_from_this().lock();
    QCoro::Task<bool> askingSession = cloudSessionHeld(deps_.sessionHeld);
    const bool sessionHeld = co_await std::move(askingSession);
    if (!sessionHeld) {
        running_ = false;
        co_return ReconciliationResult{};
    }
    ReconciliationResult result;
    try {
        QCoro::Task<ReconciliationResult> pass = deepPass();
        result = co_await std::move(pass);
        // Kept apart from the incremental result, while lastRunAt_ is shared by both kinds of
        // sweep.
        lastDeepResult_ = result;
        lastRunAt_ = now();
    } catch (const SweeperDisposed&) {
        result = {};
        kReconciliationSweeperLog.info(
            "deep reconciliation sweep stopped: the sweeper was disposed");
    } catch (...) {
        result = {};
        const std::string error = currentExceptionText();
        kReconciliationSweeperLog.warning("deep reconciliation sweep failed: " + error, error);
    }
    running_ = false;
    co_return result;
}

QCoro::Task<ReconciliationResult> ReconciliationSweeper::deepPass() {
    // Starting at 0 makes a missing key mean that the cloud lacks the order, which is why
    // repairOrder gets true below. This pass neither reads nor moves the watermark.
    QCoro::Task<ManifestMap> paging = pageManifest(0);
    const auto manifest = std::make_shared<const ManifestMap>(co_await std::move(paging));
    const DateTime window = deps_.windowProvider();
    const DateTime floor = now().addSeconds(-deps_.deepWindow.count());
    // The earlier of the two starts wins. With a window of 24 hours and a deep window of 72, the
    // pass looks back 72 hours; a provider that reaches five days back would win instead.
    const DateTime from = window.isBefore(floor) ? window : floor;

    // Carries the outbox keys read on the worker along with the counts, because the money repairs
    // need the same context in a later visit.
    struct OrdersPart {
        ReconciliationRepairContext context;
        OrderRepair orders;
    };
    const Clock* clock = deps_.clock;
    auto repairOrders = [clock, from, manifest](db::Db& c) {
        OrdersPart part{.context = readRepairContext(c)};
        for (const Order& order : db::OrdersDao(*clock).listNonDraftUnreconciledSince(c, from)) {
            const OrderRepair r =
                repairOrder(c, *clock, order,
                            entryOf(*manifest, db::outbox::entityKey(db::outbox::kOrder, order.id)),
                            part.context, true);
            part.orders.confirmed += r.confirmed;
            part.orders.enqueued += r.enqueued;
            part.orders.resurrected += r.resurrected;
        }
        return part;
    };
    QCoro::Task<OrdersPart> repairing = deps_.database->run(std::move(repairOrders));
    const auto orders = std::make_shared<const OrdersPart>(co_await std::move(repairing));
    checkLive();

    // The debt ledger: imported first, so that a repayment the cloud holds is marked synced and
    // no longer a candidate below.
    std::int64_t debtsPulled = 0;
    // Stays false unless a complete ledger was imported; it then decides whether dead repayments
    // are revived with poisonRetry.
    bool proven = false;
    QCoro::Task<std::optional<DebtLedgerSnapshot>> ledgerCall =
        deps_.debtLedgerPuller->fetchLedger();
    const std::optional<DebtLedgerSnapshot> ledger = co_await std::move(ledgerCall);
    checkLive();
    if (!ledger) {
        kReconciliationSweeperLog.warning(
            "reconcile: bulut qarz daftarini tortib bo'lmadi \u2014 qarz oyog'i yo'qlik "
            "isbotisiz ishlaydi (poison qayta urinilmaydi)");
    } else {
        if (!ledger->complete) {
            kReconciliationSweeperLog.warning(
                "reconcile: bulut qarz manifesti TO'LIQ EMAS (" +
                std::to_string(ledger->transactions.size()) +
                " qator) \u2014 lokal tozalash va poison qayta urinishi o'tkazib "
                "yuborildi");
        }
        // An incomplete ledger is still imported, but without pruning: a row missing from a
        // partial list may well exist on the cloud, so its absence must not lead to a local
        // deletion.
        auto import = [clock, transactions = ledger->transactions, device = deps_.deviceId,
                       prune = ledger->complete](db::Db& c) {
            return db::DebtTransactionsDao(*clock).importFromCloud(c, transactions, device, prune);
        };
        QCoro::Task<int> importing = deps_.database->run(std::move(import));
        debtsPulled = co_await std::move(importing);
        checkLive();
        proven = ledger->complete;
    }

    struct MoneyPart {
        MoneyRepair debts;
        MoneyRepair cash;
        int returnsRevived = 0;
    };
    // Runs after the import, so the unpushed repayments are listed with the cloud's knowledge
    // already applied.
    auto repairMoney = [clock, orders, proven](db::Db& c) {
        MoneyPart part;
        part.debts = repairDebts(c, *clock, orders->context, proven);
        part.cash = repairCashMovements(c, *clock, orders->context);
        // Dead order returns are revived by type in one call, without a look at single returns and
        // without queuing new rows. The number is logged but is not part of the result.
        part.returnsRevived =
            db::OutboxDao(*clock).resurrectDeadLettersOfType(c, db::outbox::kOrderReturn);
        return part;
    };
    QCoro::Task<MoneyPart> money = deps_.database->run(std::move(repairMoney));
    const MoneyPart moneyPart = co_await std::move(money);
    checkLive();
    if (moneyPart.returnsRevived > 0) {
        kReconciliationSweeperLog.warning(
            "deep reconcile: " + std::to_string(moneyPart.returnsRevived) +
            " o'lik QAYTARISH qatori qayta navbatga qo'yildi (pul yo'li)");
    }

    ReconciliationResult r;
    r.ordersEnqueued = orders->orders.enqueued;
    r.confirmed = orders->orders.confirmed;
    r.resurrected = orders->orders.resurrected;
    r.debtsEnqueued = moneyPart.debts.enqueued;
    r.debtsResurrected = moneyPart.debts.resurrected;
    r.debtsPulled = debtsPulled;
    r.cashMovementsEnqueued = moneyPart.cash.enqueued;
    r.cashMovementsResurrected = moneyPart.cash.resurrected;

    if (r.ordersEnqueued > 0 || r.resurrected > 0) {
        kReconciliationSweeperLog.warning(
            "deep reconcile repaired divergence the incremental sweep could not see: " +
            std::to_string(r.ordersEnqueued) + " re-enqueued, " + std::to_string(r.resurrected) +
            " resurrected (window=72h)");
    }
    if (r.debtsEnqueued > 0 || r.debtsResurrected > 0) {
        kReconciliationSweeperLog.warning(
            "deep reconcile: qarz daftari ta'mirlandi \u2014 " + std::to_string(r.debtsEnqueued) +
            " qayta navbatga, " + std::to_string(r.debtsResurrected) +
            " tiriltirildi (yo'qlik isboti: " + flagText(proven) + ")");
    }
    if (r.cashMovementsEnqueued > 0 || r.cashMovementsResurrected > 0) {
        kReconciliationSweeperLog.warning(
            "deep reconcile: kassa harakatlari ta'mirlandi \u2014 " +
            std::to_string(r.cashMovementsEnqueued) + " qayta navbatga, " +
            std::to_string(r.cashMovementsResurrected) + " tiriltirildi");
    }
    co_return r;
}

// ---- the inbound status pass ----

QCoro::Task<InboundStatusResult> ReconciliationSweeper::pullInboundStatusOnce() {
    // A timer expiry while a pass runs returns at once: two passes would try the same status
    // change twice.
    if (inboundRunning_ || disposed_) co_return InboundStatusResult{};
    // A flag of its own, so this pass can run while a sweep is under way; only a second inbound
    // pass is held off.
    inboundRunning_ = true;
    const std::shared_ptr<ReconciliationSweeper> keep = weak_from_this().lock();
    QCoro::Task<bool> askingSession = cloudSessionHeld(deps_.sessionHeld);
    const bool sessionHeld = co_await std::move(askingSession);
    if (!sessionHeld) {
        inboundRunning_ = false;
        co_return InboundStatusResult{};
    }
    InboundStatusResult result;
    // Holds the error until the flag is cleared, as a flag left set would block later passes.
    // Unlike the sweeps, this method then passes the error on to its caller.
    std::exception_ptr failure;
    try {
        QCoro::Task<InboundStatusResult> pass = inboundPass();
        result = co_await std::move(pass);
    } catch (const SweeperDisposed&) {
        result = {};
    } catch (...) {
        failure = std::current_exception();
    }
    inboundRunning_ = false;
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<InboundStatusResult> ReconciliationSweeper::inboundPass() {
    // Kept in the same store as the sweep's watermark but under another key, so neither position
    // moves the other.
    const std::string cursorKey = inboundCursorKey();
    auto readCursor = [cursorKey](db::Db& c) {
        return db::ReconciliationStateDao{}.watermark(c, cursorKey).value_or(0);
    };
    QCoro::Task<std::int64_t> reading = deps_.database->run(std::move(readCursor));
    const std::int64_t cursor = co_await std::move(reading);
    checkLive();

    // One page per call; whatever lies beyond it is left for the next call, which starts from the
    // cursor stored at the end.
    ManifestPage page;
    try {
        QCoro::Task<ManifestPage> pageFetch = deps_.manifestClient->fetch(deps_.branchId, cursor);
        page = co_await std::move(pageFetch);
    } catch (...) {
        const std::string fetchError = currentExceptionText();
        kReconciliationSweeperLog.warning("inbound status manifest fetch failed: " + fetchError,
                                          fetchError);
        co_return InboundStatusResult{};
    }
    // Placed outside the try block, because its catch-all would take SweeperDisposed for a failed
    // fetch.
    checkLive();

    const Clock* clock = deps_.clock;
    auto scanning = [clock, cursor, entries = std::move(page.entries)](db::Db& c) {
        return scanInbound(c, *clock, cursor, entries);
    };
    QCoro::Task<InboundScan> scanTask = deps_.database->run(std::move(scanning));
    InboundScan scan = co_await std::move(scanTask);
    checkLive();

    InboundStatusResult result;
    for (const InboundCandidate& candidate : scan.candidates) {
        QCoro::Task<std::optional<Order>> fetching =
            deps_.orderPuller->fetchOrder(candidate.orderId);
        const std::optional<Order> cloud = co_await std::move(fetching);
        checkLive();
        if (!cloud) {
            // The cursor will stop before this entry, so the next pass meets it again and repeats
            // the fetch.
            deferTo(scan.deferLsn, candidate.lsn);
            kReconciliationSweeperLog.warning("inbound status: order " + candidate.orderId +
                                              " lsn " + std::to_string(candidate.lsn) +
                                              " > known " +
                                              std::to_string(candidate.localLsn.value_or(0)) +
                                              ", but body pull failed \u2014 will retry");
            continue;
        }
        // Raises the order's known lsn to that of the entry, so the scan skips the entry from then
        // on. It runs only once the entry is settled, either because the statuses agree or after
        // the write below.
        auto bump = [clock, id = candidate.orderId, lsn = candidate.lsn](db::Db& c) {
            db::OrdersDao(*clock).bumpCloudLsn(c, id, lsn);
        };
        if (cloud->status == candidate.localStatus) {
            QCoro::Task<void> bumpingSame = deps_.database->run(bump);
            co_await std::move(bumpingSame);
            checkLive();
            continue;
        }
        // Counts orders whose status differs, including those whose write then fails or is
        // refused; applied counts only those that took the cloud's status.
        ++result.attempted;
        const std::string cloudName(enumName(cloud->status));
        const std::string localName(enumName(candidate.localStatus));
        try {
            // Read just before the write, not during the scan, since the order may have changed
            // locally while the cloud was being asked.
            auto readVersion = [clock, id = candidate.orderId](db::Db& c) {
                return db::OrdersDao(*clock).currentVersion(c, id).value_or(0);
            };
            QCoro::Task<std::int64_t> versionTask = deps_.database->run(std::move(readVersion));
            const std::int64_t version = co_await std::move(versionTask);
            checkLive();
            // With enqueueToCloud false, a status that came from the cloud is not queued to be
            // sent back to it.
            QCoro::Task<OrderWriteResult> changing = writeService_->changeStatus(
                candidate.orderId, cloud->status, version, "cloud",
                StatusChangeOptions{.enforceCompletionLock = false, .enqueueToCloud = false});
            const OrderWriteResult written = co_await std::move(changing);
            checkLive();
            // The write can return normally and still leave another status in place, so success is
            // judged by the order it returns.
            if (written.order.status == cloud->status) {
                kReconciliationSweeperLog.warning("inbound status: order " + candidate.orderId +
                                                  " " + localName + " \u2192 " + cloudName +
                                                  " (bulutdan)");
                ++result.applied;
            } else {
                kReconciliationSweeperLog.info("inbound status: order " + candidate.orderId +
                                               " bulutdagi " + cloudName + " lokal " + localName +
                                               " ustidan o'tmadi \u2014 lokal holat kuchliroq");
            }
            // Also done when the local status prevailed; otherwise the same refused change would
            // be fetched and tried again in each pass.
            QCoro::Task<void> bumpingChanged = deps_.database->run(bump);
            co_await std::move(bumpingChanged);
            checkLive();
        } catch (const SweeperDisposed&) {
            throw;
        } catch (...) {
            // A failed write does not end the pass: the entry is put off and the remaining
            // candidates still get their turn.
            deferTo(scan.deferLsn, candidate.lsn);
            const std::string applyError = currentExceptionText();
            kReconciliationSweeperLog.warning("inbound status: order " + candidate.orderId +
                                                  " apply failed: " + applyError,
                                              applyError);
        }
    }

    // Stops one below the earliest deferred entry so that it is read again. With 130 as the
    // highest and 95 deferred, the cursor becomes 94; entries from 96 to 130 come back too, but
    // those already settled are skipped by their stored lsn.
    const std::int64_t next = scan.deferLsn ? *scan.deferLsn - 1 : scan.highest;
    // The cursor moves only forward. With the cursor at 94 and 95 still deferred, next is 94 again
    // and nothing is written.
    if (next > cursor) {
        auto store = [cursorKey, next, at = now()](db::Db& c) {
            db::ReconciliationStateDao{}.setWatermark(c, cursorKey, next, at);
        };
        QCoro::Task<void> storing = deps_.database->run(std::move(store));
        co_await std::move(storing);
    }
    co_return result;
}

}  // namespace kelmor
