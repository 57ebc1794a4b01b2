/*
 * Keeps the log of status changes of orders and answers questions from it. Events enter through
 * append, with or without a cloud number, and markSynced sets that number later; conflictOf then
 * compares the numbered events with the whole history. The employee lookups use the same order as
 * historyOf, occurred_at and then rowid, so the single and the list form agree on who comes first.
 */
#include "local_db/src/dao/order_status_events_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

void OrderStatusEventsDao::append(Db& db, const NewOrderStatusEvent& e) const {
    OrderStatusEventsTable::insertOrIgnore(db, OrderStatusEventsCompanion::insert({
                                                   .id = e.id,
                                                   .orderId = e.orderId,
                                                   .fromStatus = e.fromStatus,
                                                   .toStatus = e.toStatus,
                                                   .deviceId = e.deviceId,
                                                   .employeeId = e.employeeId,
                                                   .priority = e.priority,
                                                   .cloudLsn = e.cloudLsn,
                                                   .occurredAt = e.occurredAt,
                                                   .appliedAt = clock_->now(),
                                                   .rawJson = e.rawJson,
                                               }));
}

std::vector<OrderStatusEventRow> OrderStatusEventsDao::historyOf(Db& db,
                                                                 std::string_view orderId) const {
    return OrderStatusEventsTable::select(
        db, "WHERE order_id = ? ORDER BY occurred_at ASC, rowid ASC", orderId);
}

std::optional<OrderStatusEventRow>
OrderStatusEventsDao::conflictOf(Db& db, std::string_view orderId) const {
    const std::vector<OrderStatusEventRow> history = historyOf(db, orderId);
    const OrderStatusEventRow* lastAcknowledged = nullptr;
    const OrderStatusEventRow* top = nullptr;
    // One pass finds both events. With priorities 1 (lsn 10), 3 (no lsn) and 2 (lsn 11), the last
    // acknowledged is the one of priority 2 and the top is 3, so the event of priority 3 is
    // returned. Both comparisons are strict, so among equals the earlier event stays.
    for (const OrderStatusEventRow& event : history) {
        if (event.cloudLsn && (!lastAcknowledged || *event.cloudLsn > *lastAcknowledged->cloudLsn))
            lastAcknowledged = &event;
        if (!top || event.priority > top->priority) top = &event;
    }
    // The order of the tests matters: with an empty history top is null too, and the first test
    // returns before it is read. Equal priorities are no conflict.
    if (!lastAcknowledged || top->priority <= lastAcknowledged->priority) return std::nullopt;
    return *top;
}

void OrderStatusEventsDao::markSynced(Db& db, std::string_view id, const DateTime& at,
                                      std::int64_t lsn) const {
    OrderStatusEventsCompanion values;
    values.syncedAt = at;
    values.cloudLsn = lsn;
    OrderStatusEventsTable::updateByKey(db, values, id);
}

std::optional<std::string>
OrderStatusEventsDao::attributingEmployeeId(Db& db, std::string_view orderId) const {
    Statement st = db.query("SELECT employee_id FROM order_status_events WHERE order_id = ?1 AND "
                            "employee_id IS NOT NULL AND employee_id <> '' ORDER BY occurred_at "
                            "ASC, rowid ASC LIMIT 1",
                            orderId);
    if (!st.step()) return std::nullopt;
    return st.textAt(0);
}

std::map<std::string, std::optional<std::string>>
OrderStatusEventsDao::attributingEmployeeIdsFor(Db& db,
                                                const std::vector<std::string>& orderIds) const {
    std::map<std::string, std::optional<std::string>> employees;
    if (orderIds.empty()) return employees;
    // The inner SELECT gives NULL when no event names an employee, so such an order still yields a
    // row and gets an entry in the map. The ids travel as one JSON parameter, which keeps the
    // statement text the same for a list of any length.
    Statement st = db.query(
        "SELECT ids.value, (SELECT e.employee_id FROM order_status_events e WHERE e.order_id = "
        "ids.value AND e.employee_id IS NOT NULL AND e.employee_id <> '' ORDER BY e.occurred_at "
        "ASC, e.rowid ASC LIMIT 1) FROM json_each(?1) ids",
        idListJson(orderIds));
    while (st.step()) {
        std::optional<std::string> employee;
        if (!st.isNull(1)) employee = st.textAt(1);
        // A repeated id yields a row each time; emplace keeps the first.
        employees.emplace(st.textAt(0), std::move(employee));
    }
    return employees;
}

bool OrderStatusEventsDao::everReachedCloudStatus(Db& db, std::string_view orderId) const {
    // The whole history counts, not the latest status: draft, confirmed, cancelled gives true,
    // while draft, cancelled gives false.
    Statement st = db.query("SELECT EXISTS (SELECT 1 FROM order_status_events WHERE order_id = ?1 "
                            "AND to_status NOT IN ('draft', 'cancelled'))",
                            orderId);
    st.step();
    return st.boolAt(0);
}

}  // namespace kelmor::db
