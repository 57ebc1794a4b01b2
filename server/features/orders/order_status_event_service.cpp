/*
 * Builds one status event from the caller's values, the clock and the id generator, and stores it
 * as a row that also carries the whole event as JSON text. The synchronous append does this on a
 * connection the caller already holds, so the event can share the transaction of the order change
 * behind it. The coroutine append wraps that same method in a closure, hands it to the database
 * and awaits the stored record.
 */
#include "server/features/orders/order_status_event_service.h"

#include "core/models/record.h"
#include "core/rules/order_status_rules.h"
#include "core/utils/json_text.h"
#include "core/utils/uuid.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/database/app_database.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

// The order of this tuple is the key order of the JSON, so a new field belongs at its place in the
// struct. Optional entries are the ones the struct holds as std::optional.
template <> struct RecordSchema<OrderStatusEventRecord> {
    using R = OrderStatusEventRecord;
    static constexpr std::string_view name = "OrderStatusEventRecord";
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("orderId", &R::orderId),
        record::optional("fromStatus", &R::fromStatus),
        record::required("toStatus", &R::toStatus),
        record::required("priority", &R::priority),
        record::required("deviceId", &R::deviceId),
        record::optional("employeeId", &R::employeeId),
        record::optional("cloudLsn", &R::cloudLsn),
        record::required("occurredAt", &R::occurredAt),
    };
};
// Stands after the specialization because the member functions the header declares are made from
// that schema.
KELMOR_RECORD_MEMBER_FUNCTIONS(OrderStatusEventRecord)

namespace {}  // namespace

// An empty generator is replaced here, once, because calling an empty std::function throws. The
// database and clock are kept as addresses, so copies of the service share them.
OrderStatusEventService::OrderStatusEventService(db::AppDatabase& database, const Clock& clock,
                                                 UuidGenerator uuid)
    : database_(&database), clock_(&clock),
      uuid_(uuid ? std::move(uuid) : UuidGenerator(&newUuid)) {}

OrderStatusEventRecord OrderStatusEventService::append(db::Db& connection,
                                                       const std::string& deviceId,
                                                       const std::string& orderId,
                                                       OrderStatus toStatus,
                                                       const StatusEventOptions& options) const {
    // Name and rank are both taken from toStatus, so they cannot disagree. The clock is read once,
    // which gives the row, its JSON and the returned record the same time.
    OrderStatusEventRecord record{
        .id = uuid_(),
        .orderId = orderId,
        .toStatus = std::string(enumName(toStatus)),
        .priority = orderStatusRank(toStatus),
        .deviceId = deviceId,
        .employeeId = options.employeeId,
        .cloudLsn = options.cloudLsn,
        .occurredAt = clock_->now(),
    };
    // Set apart from the rest because the enum must first become its member name; without it the
    // field stays absent, as for a new order.
    if (options.fromStatus) record.fromStatus = std::string(enumName(*options.fromStatus));
    // The columns and rawJson both come from the finished record, so this call must follow the
    // last change to it.
    db::OrderStatusEventsDao(*clock_).append(connection, {
                                                             .id = record.id,
                                                             .orderId = record.orderId,
                                                             .fromStatus = record.fromStatus,
                                                             .toStatus = record.toStatus,
                                                             .deviceId = record.deviceId,
                                                             .employeeId = record.employeeId,
                                                             .priority = record.priority,
                                                             .cloudLsn = record.cloudLsn,
                                                             .occurredAt = record.occurredAt,
                                                             .rawJson = encodeJson(record.toJson()),
                                                         });
    return record;
}

QCoro::Task<OrderStatusEventRecord> OrderStatusEventService::append(std::string deviceId,
                                                                    std::string orderId,
                                                                    OrderStatus toStatus,
                                                                    StatusEventOptions options) {
    // The closure holds copies only; the service itself stays on the event loop.
    const OrderStatusEventService writer = *this;
    // The arguments are moved into the closure, so it depends on nothing in the coroutine's frame
    // while the worker runs it.
    auto action = [writer, deviceId = std::move(deviceId), orderId = std::move(orderId), toStatus,
                   options = std::move(options)](db::Db& c) {
        return writer.append(c, deviceId, orderId, toStatus, options);
    };
    auto task = database_->run(std::move(action));
    co_return co_await std::move(task);
}

}  // namespace kelmor
