// The append-only log of the statuses an order was given (its creation included): who set each,
// when, and its rank, for the cloud's status settlement, staff attribution and order history.
#pragma once

#include "core/enums/order_status.h"
#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

namespace db {
class AppDatabase;
class Db;
}  // namespace db

// One status an order was given. The rank of a status is orderStatusRank.
struct OrderStatusEventRecord {
    std::string id;
    std::string orderId;
    std::optional<std::string> fromStatus;  // OrderStatus member name; absent for a new order
    std::string toStatus;                   // OrderStatus member name
    std::int64_t priority = 0;              // the rank of toStatus
    std::string deviceId;                   // "cloud" for changes the cloud reported
    std::optional<std::string> employeeId;
    std::optional<std::int64_t> cloudLsn;
    DateTime occurredAt;  // local time of the append

    // Throws DecodingError; keys the schema does not name are ignored.
    static OrderStatusEventRecord fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null, occurredAt as ISO-8601 local time.
    OrderedJson toJson() const;
    // "OrderStatusEventRecord(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const OrderStatusEventRecord& other) const;
};

// The optional parts of an event to append.
struct StatusEventOptions {
    std::optional<OrderStatus> fromStatus;
    std::optional<std::string> employeeId;
    std::optional<std::int64_t> cloudLsn;
};

class OrderStatusEventService {
public:
    using UuidGenerator = std::function<std::string()>;

    // The database and the clock must outlive the service. Without a generator, ids are random
    // UUIDs (version 4).
    explicit OrderStatusEventService(db::AppDatabase& database, const Clock& clock = systemClock(),
                                     UuidGenerator uuid = {});

    // Stores one event and returns it; an error of the insert reaches the caller.
    QCoro::Task<OrderStatusEventRecord> append(std::string deviceId, std::string orderId,
                                               OrderStatus toStatus,
                                               StatusEventOptions options = {});
    // The same on the database worker, inside the caller's closure (and its transaction, when
    // there is one): a status change writes its event with the order.
    OrderStatusEventRecord append(db::Db& connection, const std::string& deviceId,
                                  const std::string& orderId, OrderStatus toStatus,
                                  const StatusEventOptions& options = {}) const;

private:
    db::AppDatabase* database_;
    const Clock* clock_;
    UuidGenerator uuid_;
};

}  // namespace kelmor
