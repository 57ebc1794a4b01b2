// Stores one delivery-aggregator order taken from the cloud's queue as a new or an updated local
// order: its number, the aggregator bookkeeping row and a status event in one transaction, then
// the events the terminals follow and, when the aggregator cancelled the order or took lines
// away, kitchen cancellation tickets for what the kitchen already had.
#pragma once

#include "api_client/src/models/pending_aggregator_order.h"
#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "server/features/orders/order_status_event_service.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}
class EventBus;
class KitchenFire;
struct Order;
struct OrderItem;

enum class AggregatorWriteOutcome { created, alreadyPresent };

struct AggregatorWriteResult {
    AggregatorWriteOutcome outcome = AggregatorWriteOutcome::created;
    bool cancelled = false;
    bool itemsChanged = false;
    bool operator==(const AggregatorWriteResult&) const = default;
};

struct AggregatorOrderWriterDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<KitchenFire> kitchen;
    std::string deviceId;
    const Clock* clock = &systemClock();
};

class AggregatorOrderWriter {
public:
    explicit AggregatorOrderWriter(AggregatorOrderWriterDeps deps);

    // Throws what the mapper or the database throws (nothing is then stored); a failure of the
    // tickets is only logged.
    QCoro::Task<AggregatorWriteResult> write(OrderedJson cloudOrder, DateTime receivedAt,
                                             PendingAggregatorOrder entry);

    // id|quantity|weight|unitPrice of each line, sorted and joined by ";": what a change of the
    // lines means here (notes, modifiers and kitchen state do not count).
    static std::string itemSignature(const std::vector<OrderItem>& items);
    // The reason printed on the cancellation tickets of an order of that source.
    static std::string cancellationReason(const std::string& source, bool wholeOrder);

private:
    QCoro::Task<void> printKitchenCancellations(std::string orderId, std::string source,
                                                bool cancelled, bool itemsChanged,
                                                std::shared_ptr<const Order> fresh,
                                                std::shared_ptr<const Order> before);

    AggregatorOrderWriterDeps deps_;
    OrderStatusEventService statusEvents_;
};

}  // namespace kelmor
