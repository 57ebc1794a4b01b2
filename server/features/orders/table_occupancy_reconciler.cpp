/*
 * Brings table occupancy back in line with the live orders on each table. The work runs in two
 * database calls: the first only plans, pairing each corrected table with the version it was
 * judged on, and the second writes the plan, with that version guarding against changes made in
 * between. Logging, counting and events follow the second call and cover only tables that were
 * really written. An error during writing is carried back as a value and rethrown last, so that
 * earlier repairs are still announced.
 */
#include "server/features/orders/table_occupancy_reconciler.h"

#include "core/models/order.h"
#include "core/models/restaurant_table.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/version_conflict.h"
#include "local_db/src/database/app_database.h"
#include "server/core/services/event_bus.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

namespace {

const Logger kTableOccupancyReconcilerLog{"table_occupancy_reconciler"};

// free clears an occupied table without live orders, relink points an occupied table at a live
// order, and occupy marks a table that has a live order but is not shown as occupied.
enum class Repair { free, relink, occupy };

struct PlannedWrite {
    Repair repair = Repair::free;
    RestaurantTable table;             // as it is to be written
    std::int64_t expectedVersion = 0;  // the version the decision was made on
};

struct Plan {
    std::vector<PlannedWrite> writes;
    std::vector<std::string> graceLines;
};

struct Written {
    PlannedWrite write;
    std::int64_t version = 0;
};

// The error travels beside the results because throwing it from the database call would lose the
// list of tables already written.
struct WriteOutcome {
    std::vector<Written> written;
    std::vector<std::string> skippedIds;
    std::exception_ptr error;
};

// Orders on a table that are neither completed nor cancelled, newest created first.
std::vector<Order> liveOrdersOf(db::Db& c, const std::string& tableId) {
    std::vector<Order> live = db::OrdersDao{}.listByTable(c, tableId);
    // The repairs take live.front() as the table's order, so this sort decides which one wins: of
    // orders created at 12:00 and 12:10, the table gets the later. Equal times keep the database's
    // order.
    std::stable_sort(live.begin(), live.end(), [](const Order& a, const Order& b) {
        return a.createdAt.isAfter(b.createdAt);
    });
    return live;
}

// False for a missing or empty id as well as for an id that is not among the live orders; an
// occupied table then needs a repair in either case.
bool holdsCurrentOrder(const RestaurantTable& table, const std::vector<Order>& live) {
    if (!table.currentOrderId || table.currentOrderId->empty()) return false;
    return std::any_of(live.begin(), live.end(),
                       [&](const Order& o) { return o.id == *table.currentOrderId; });
}

// Decides every repair from one consistent read of the tables and their orders. The version of
// each table is read with it, so that a terminal's change after this read makes the write fail
// instead of being overwritten by a decision taken on older data.
Plan planRepairs(db::Db& c, const DateTime& now) {
    const db::RestaurantTablesDao tables;
    Plan plan;
    for (const RestaurantTable& table : tables.listAll(c)) {
        // A reservation is left as it is, even when the table has live orders.
        if (table.status == TableStatus::reserved) continue;
        const std::vector<Order> live = liveOrdersOf(c, table.id);
        std::optional<PlannedWrite> write;
        if (table.status == TableStatus::occupied) {
            if (holdsCurrentOrder(table, live)) continue;
            if (live.empty()) {
                // Age counts from the table's last update, so a table that was just marked
                // occupied gets time for its order to appear. An age of exactly kGrace is no
                // longer young.
                const std::int64_t ageMicros = now.micros - table.updatedAt.micros;
                if (ageMicros <
                    std::chrono::microseconds(TableOccupancyReconciler::kGrace).count()) {
                    plan.graceLines.push_back("table " + table.id + " orphan but young (" +
                                              std::to_string(ageMicros / 1'000'000) + "s) — grace");
                    continue;
                }
                // Guests, order and start time go together with the status, so that a free table
                // keeps no traces of its last party.
                write = PlannedWrite{Repair::free, table.copyWith([&](RestaurantTable& t) {
                                         t.status = TableStatus::free;
                                         t.currentGuests.reset();
                                         t.currentOrderId.reset();
                                         t.occupiedAt.reset();
                                         t.updatedAt = now;
                                     })};
            } else {
                // Only the link and the update time change; guests and occupiedAt stay, as the
                // table was already in use.
                write = PlannedWrite{Repair::relink, table.copyWith([&](RestaurantTable& t) {
                                         t.currentOrderId = live.front().id;
                                         t.updatedAt = now;
                                     })};
            }
        } else if (!live.empty()) {
            write = PlannedWrite{Repair::occupy, table.copyWith([&](RestaurantTable& t) {
                                     t.status = TableStatus::occupied;
                                     t.currentOrderId = live.front().id;
                                     // An existing start time is kept; otherwise the order's
                                     // creation is the best known moment, closer to the truth than
                                     // the time of this repair.
                                     if (!t.occupiedAt) t.occupiedAt = live.front().createdAt;
                                     t.updatedAt = now;
                                 })};
        }
        if (!write) continue;
        // Read in the same database call as the table and its orders; writeRepairs() hands it to
        // updateWithVersion() as the expected version.
        write->expectedVersion = tables.currentVersion(c, table.id).value_or(0);
        plan.writes.push_back(std::move(*write));
    }
    return plan;
}

// Writes the planned tables one by one; a table changed since the plan is skipped, any other
// error stops the writing and is handed back with what was written before it.
WriteOutcome writeRepairs(db::Db& c, const std::vector<PlannedWrite>& writes) {
    const db::RestaurantTablesDao tables;
    WriteOutcome out;
    for (const PlannedWrite& w : writes) {
        try {
            // Keeps the version returned by the update, which the event reports, beside the
            // planned write that the log and the counts need.
            out.written.push_back({w, tables.updateWithVersion(c, w.expectedVersion, w.table)});
        } catch (const db::VersionConflict&) {
            // A conflict concerns this table alone, so the loop continues; a later run can judge
            // the table afresh.
            out.skippedIds.push_back(w.table.id);
        } catch (...) {
            out.error = std::current_exception();
            break;
        }
    }
    return out;
}

std::string repairLine(const PlannedWrite& w) {
    const RestaurantTable& t = w.table;
    switch (w.repair) {
        case Repair::free: return "freed orphan occupied table " + t.id + " (no live order)";
        case Repair::relink:
            return "re-linked occupied table " + t.id + " → order " + t.currentOrderId.value_or("");
        case Repair::occupy:
            return "occupied free table " + t.id + " — live order " +
                   t.currentOrderId.value_or("") + " was invisible";
    }
    // Reached only for a value outside the enum, as each repair returns above.
    return {};
}

}  // namespace

TableOccupancyReconciler::TableOccupancyReconciler(db::AppDatabase& database, EventBus* bus,
                                                   const Clock& clock)
    : db_(database), bus_(bus), clock_(clock) {}

QCoro::Task<TableOccupancyReconcileResult> TableOccupancyReconciler::run() {
    const DateTime now = clock_.now();
    auto read = [now](db::Db& c) { return planRepairs(c, now); };
    QCoro::Task<Plan> planning = db_.run(std::move(read));
    Plan plan = co_await std::move(planning);
    // Logged before the early return below, so tables still in grace show up even when nothing is
    // to be written.
    for (const std::string& line : plan.graceLines)
        kTableOccupancyReconcilerLog.fine(line);

    TableOccupancyReconcileResult result;
    if (plan.writes.empty()) co_return result;

    // The writes are moved into the lambda, so plan.writes must not be read after this line.
    auto write = [writes = std::move(plan.writes)](db::Db& c) { return writeRepairs(c, writes); };
    QCoro::Task<WriteOutcome> writing = db_.run(std::move(write));
    WriteOutcome outcome = co_await std::move(writing);
    for (const std::string& id : outcome.skippedIds)
        kTableOccupancyReconcilerLog.fine("table " + id + " changed under the sweep — skip");
    for (const Written& w : outcome.written) {
        kTableOccupancyReconcilerLog.info(repairLine(w.write));
        switch (w.write.repair) {
            case Repair::free: ++result.freedCount; break;
            case Repair::relink: ++result.relinkedCount; break;
            case Repair::occupy: ++result.occupiedCount; break;
        }
        // The bus is optional: without one the repairs are still written, logged and counted.
        if (bus_) {
            const RestaurantTable& t = w.write.table;
            OrderedJson payload = OrderedJson::object();
            payload["tableId"] = t.id;
            payload["status"] = std::string(enumName(t.status));
            // A freed table has no order, and the key is then sent as an explicit null instead of
            // being left out.
            payload["currentOrderId"] =
                t.currentOrderId ? OrderedJson(*t.currentOrderId) : OrderedJson(nullptr);
            payload["version"] = w.version;
            bus_->emitEvent(WsEventType::tableStatusChanged, std::move(payload));
        }
    }
    // Placed after the loop so that tables written before the error have had their events. The
    // caller gets the exception in place of the counts, and the summary is not logged.
    if (outcome.error) std::rethrow_exception(outcome.error);
    // If each planned table was skipped, the counts are all zero and no warning is logged.
    if (result.freedCount > 0 || result.relinkedCount > 0 || result.occupiedCount > 0) {
        kTableOccupancyReconcilerLog.warning(
            "table occupancy reconcile: " + std::to_string(result.freedCount) + " freed, " +
            std::to_string(result.relinkedCount) + " re-linked, " +
            std::to_string(result.occupiedCount) + " occupied");
    }
    co_return result;
}

}  // namespace kelmor
