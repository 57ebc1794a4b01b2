// The status history of orders: one appended row per status an order was given, later marked
// with the cloud's acknowledgement. It answers who served an order and whether the status the
// cloud acknowledged last hides a higher one the order already reached. History order is
// occurred_at, then insertion order, so events of the same second keep the order they came in.
#pragma once

#include "core/utils/clock.h"
#include "local_db/src/tables/order_status_events_table.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// An event to append: every column but applied_at (stamped on append) and synced_at.
struct NewOrderStatusEvent {
    std::string id;
    std::string orderId;
    std::optional<std::string> fromStatus;
    std::string toStatus;  // an OrderStatus member name
    std::string deviceId;
    std::optional<std::string> employeeId;
    std::int64_t priority = 0;  // the rank of toStatus (orderStatusRank)
    std::optional<std::int64_t> cloudLsn;
    DateTime occurredAt;
    std::string rawJson;  // written as given
};

class OrderStatusEventsDao {
public:
    // The clock must outlive the object (systemClock() does).
    explicit OrderStatusEventsDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // Stores the event with applied_at = now; an id already stored is dropped without error.
    void append(Db& db, const NewOrderStatusEvent& event) const;
    // The order's events in history order.
    std::vector<OrderStatusEventRow> historyOf(Db& db, std::string_view orderId) const;
    // The event whose status outranks the one the cloud acknowledged last (the highest
    // cloud_lsn), or nothing: the highest-priority event (the first of equals) when its priority
    // is above that acknowledged event's. Nothing when no event is acknowledged.
    std::optional<OrderStatusEventRow> conflictOf(Db& db, std::string_view orderId) const;
    // The cloud accepted the event: synced_at and cloud_lsn together. An unknown id changes
    // nothing.
    void markSynced(Db& db, std::string_view id, const DateTime& at, std::int64_t lsn) const;
    // The employee of the order's first event in history order that names one (not null, not
    // empty), or nothing.
    std::optional<std::string> attributingEmployeeId(Db& db, std::string_view orderId) const;
    // attributingEmployeeId of each listed order (a repeated id gives one entry, an order
    // without one maps to nothing), in one statement; an empty list runs none.
    std::map<std::string, std::optional<std::string>>
    attributingEmployeeIdsFor(Db& db, const std::vector<std::string>& orderIds) const;
    // Whether any event of the order went to a status other than draft and cancelled, i.e. to
    // one the cloud keeps. False for an order without events.
    bool everReachedCloudStatus(Db& db, std::string_view orderId) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
