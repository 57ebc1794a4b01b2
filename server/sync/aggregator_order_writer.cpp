/*
 * Turns one queued aggregator order into local state in two phases. The first is a single
 * transaction that looks the order up, settles its number, maps and merges the cloud JSON, and
 * writes the order with its bookkeeping row and any status event; it hands back the states before
 * and after. The second runs once that transaction has ended: `write` compares the two states,
 * emits the matching bus events and asks the kitchen for tickets. A transaction that throws
 * therefore announces nothing.
 */
#include "server/sync/aggregator_order_writer.h"

#include "core/enums/enum_traits.h"
#include "core/enums/order_source.h"
#include "core/enums/order_status.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/aggregator_orders_dao.h"
#include "local_db/src/dao/order_number_sequences_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/services/event_bus.h"
#include "server/features/kitchen/kitchen_fire.h"
#include "sync_engine/src/mappers/aggregator_order_mapper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace kelmor {

namespace {

const Logger kAggregatorWriterLog{"aggregator_writer"};

// Pads to at least three digits: 7 becomes "007", 42 becomes "042", 1234 stays as it is. The size
// test must come first, because `3 - digits.size()` is unsigned and would wrap for longer numbers.
std::string aggregatorOrderNumber(std::int64_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return digits;
}

// Accepts a JSON integer and nothing else; a missing field, a text such as "12" or a fraction
// gives none, and the caller then leaves the cloud LSN alone and logs a warning.
std::optional<std::int64_t> aggregatorCloudLsn(const OrderedJson& order) {
    const auto it = order.find("lsn");
    if (it == order.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// What the transaction found and wrote.
struct AggregatorStored {
    // The order as it stood before this write. Empty means the order is new, and every decision
    // after the transaction branches on that.
    std::optional<Order> existing;
    Order order;
    bool statusChanged = false;
    bool lsnMissing = false;
    // Read back after the writes; 0 when the table gives no version.
    std::int64_t version = 0;
};

}  // namespace

// `statusEvents_` is built from the member `deps_`, since the parameter has been moved from by
// then. This needs `deps_` declared before `statusEvents_`, and a database and clock that are not
// null.
AggregatorOrderWriter::AggregatorOrderWriter(AggregatorOrderWriterDeps deps)
    : deps_(std::move(deps)), statusEvents_(*deps_.database, *deps_.clock) {}

// Sorting makes the order of the lines irrelevant, while repeated lines still count. A missing
// weight reads as 0.0, so none and zero compare equal. Weights and prices go through the JSON dump
// because `std::to_string` would cut a fraction to six decimals.
std::string AggregatorOrderWriter::itemSignature(const std::vector<OrderItem>& items) {
    std::vector<std::string> lines;
    lines.reserve(items.size());
    for (const OrderItem& item : items) {
        lines.push_back(item.id + "|" + std::to_string(item.quantity) + "|" +
                        OrderedJson(item.weight.value_or(0.0)).dump() + "|" +
                        OrderedJson(item.unitPrice).dump());
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) joined += ";";
        joined += line;
    }
    return joined;
}

// One source has a display name; any other is printed as it came. For "uzumTezkor" a whole order
// gives "Uzum Tezkor bekor qildi" and changed lines give "Uzum Tezkor o'zgartirdi".
std::string AggregatorOrderWriter::cancellationReason(const std::string& source, bool wholeOrder) {
    const std::string who = source == "uzumTezkor" ? "Uzum Tezkor" : source;
    return who + (wholeOrder ? " bekor qildi" : " o'zgartirdi");
}

QCoro::Task<AggregatorWriteResult> AggregatorOrderWriter::write(OrderedJson cloudOrder,
                                                                DateTime receivedAt,
                                                                PendingAggregatorOrder entry) {
    // The transaction body gets copies instead of `this`, but `events` still points into this
    // writer, so the writer has to live until the transaction has ended.
    const std::string deviceId = deps_.deviceId;
    const Clock* clock = deps_.clock;
    const OrderStatusEventService* events = &statusEvents_;
    auto store = [cloudOrder, receivedAt, entry, deviceId, clock, events](db::Db& c) {
        const db::OrdersDao orders(*clock);
        AggregatorStored stored;
        // Must be read before the upsert: afterwards the old status and lines are gone, and the
        // change checks need them.
        stored.existing = orders.findById(c, entry.orderId);
        std::string number;
        // An order that comes again keeps the number it already has; a missing or empty one is
        // treated as not numbered yet.
        if (stored.existing && stored.existing->orderNumber &&
            !stored.existing->orderNumber->empty()) {
            number = *stored.existing->orderNumber;
        } else {
            // Inside this transaction: a write that fails takes no number.
            number = aggregatorOrderNumber(db::OrderNumberSequencesDao{}.nextForDay(
                c, receivedAt, [&orders, receivedAt](db::Db& d) {
                    // The sequence and this lookup both use the day of `receivedAt`, so they speak
                    // of the same day's numbers.
                    return orders.maxOrderNumberOn(d, receivedAt);
                }));
        }
        Order order = AggregatorOrderMapper::fromCloudJson(cloudOrder, deviceId, number);
        // From here on `order` is the merged order, and both the stored row and the later
        // comparisons use it rather than the plain cloud version.
        if (stored.existing)
            order = AggregatorOrderMapper::mergeIntoExisting(order, *stored.existing);
        orders.upsert(c, order);
        // Comes after the upsert, so a new order already has its row. A missing LSN does not stop
        // the write; it is only noted for the warning below.
        if (std::optional<std::int64_t> lsn = aggregatorCloudLsn(cloudOrder)) {
            orders.bumpCloudLsn(c, order.id, *lsn);
        } else {
            stored.lsnMissing = true;
        }
        // Shares the transaction with the order, so the two rows are stored together or not at
        // all. `queuedAt` is the entry's creation time, `receivedAt` the time passed in by the
        // caller.
        db::AggregatorOrdersDao{}.upsert(c, db::AggregatorQueueEntry{
                                                .orderId = entry.orderId,
                                                .source = entry.source,
                                                .externalId = entry.externalId,
                                                .courierPhone = entry.courierPhone,
                                                .courierArrivalAt = entry.courierArrivalAt,
                                                .queuedAt = entry.createdAt,
                                                .receivedAt = receivedAt,
                                                .revision = entry.revision,
                                            });
        // A new order counts as a status change, so its first status is recorded as an event as
        // well.
        stored.statusChanged = !stored.existing || stored.existing->status != order.status;
        if (stored.statusChanged) events->append(c, deviceId, order.id, order.status);
        stored.version = orders.currentVersion(c, order.id).value_or(0);
        stored.order = std::move(order);
        return stored;
    };
    QCoro::Task<AggregatorStored> storing = deps_.database->transaction(std::move(store));
    AggregatorStored stored = co_await std::move(storing);
    const Order& order = stored.order;

    if (stored.lsnMissing) {
        kAggregatorWriterLog.warning(
            "agregator buyurtmasida `lsn` yo'q — sweep uni bulutga qayta yuborishi mumkin "
            "(bulut `create` ni o'sha id bilan replay-return qiladi): order|" +
            order.id);
    }
    AggregatorWriteResult result;
    result.outcome =
        stored.existing ? AggregatorWriteOutcome::alreadyPresent : AggregatorWriteOutcome::created;
    // True only for the write that moves a known order to cancelled. An order first seen already
    // cancelled, or one that was cancelled before, gives false and prints no tickets.
    result.cancelled = stored.existing && stored.existing->status != OrderStatus::cancelled &&
                       order.status == OrderStatus::cancelled;
    result.itemsChanged =
        stored.existing && itemSignature(stored.existing->items) != itemSignature(order.items);

    const std::string statusName(enumName(order.status));
    // A new order is announced by this one event; although `statusChanged` is true for it, the
    // status event below also asks for an existing order.
    if (!stored.existing) {
        deps_.bus->emitEvent(WsEventType::orderCreated,
                             OrderedJson{{"order", order.toJson()}, {"deviceId", deps_.deviceId}});
        kAggregatorWriterLog.info("agregator buyurtmasi yozildi order|" + order.id + " (#" +
                                  order.orderNumber.value_or("") + ", " + entry.source + " " +
                                  entry.externalId + ")");
    } else if (stored.statusChanged || result.itemsChanged) {
        // The stored version rides along: a terminal that writes with the one it held before
        // this change gets a conflict instead of overwriting it.
        deps_.bus->emitEvent(WsEventType::orderUpdated, OrderedJson{{"orderId", order.id},
                                                                    {"order", order.toJson()},
                                                                    {"deviceId", deps_.deviceId},
                                                                    {"change", "aggregator"},
                                                                    {"version", stored.version}});
        kAggregatorWriterLog.info("agregator buyurtmasi o'zgardi order|" + order.id + " (rev " +
                                  std::to_string(entry.revision) + ", status=" + statusName +
                                  ", qatorlar=" + (result.itemsChanged ? "almashdi" : "o'sha") +
                                  ")");
    }
    // Sent in addition to `orderUpdated`: a changed status gives both events, changed lines alone
    // give only the update, and a repeat without changes gives none.
    if (stored.existing && stored.statusChanged) {
        deps_.bus->emitEvent(
            WsEventType::orderStatusChanged,
            OrderedJson{{"orderId", order.id},
                        {"fromStatus", std::string(enumName(stored.existing->status))},
                        {"toStatus", statusName},
                        {"version", stored.version},
                        {"deviceId", deps_.deviceId}});
    }
    // Awaited after the events, so a slow or failing printer cannot hold back what the terminals
    // see.
    if (stored.existing && (result.cancelled || result.itemsChanged)) {
        QCoro::Task<void> printing = printKitchenCancellations(
            order.id, std::string(enumName(order.source)), result.cancelled, result.itemsChanged,
            std::make_shared<const Order>(order), std::make_shared<const Order>(*stored.existing));
        co_await std::move(printing);
    }
    co_return result;
}

// Cancellation wins over changed lines, since it covers the whole order. Without a kitchen service
// there is nothing to do.
QCoro::Task<void> AggregatorOrderWriter::printKitchenCancellations(
    std::string orderId, std::string source, bool cancelled, bool itemsChanged,
    std::shared_ptr<const Order> fresh, std::shared_ptr<const Order> before) {
    try {
        if (!deps_.kitchen) co_return;
        if (cancelled) {
            QCoro::Task<KitchenFireResult> firing = deps_.kitchen->fireOrderCancellation(
                orderId, std::nullopt, cancellationReason(source, true));
            co_await std::move(firing);
        } else if (itemsChanged) {
            QCoro::Task<int> recording = deps_.kitchen->recordRemovedItems(
                *fresh, *before, cancellationReason(source, false));
            const int removed = co_await std::move(recording);
            // Removed lines are recorded first and fired second; when nothing was recorded, no
            // ticket is asked for.
            if (removed > 0) {
                QCoro::Task<KitchenFireResult> firing =
                    deps_.kitchen->fireQueuedCancellations(orderId, std::nullopt);
                co_await std::move(firing);
            }
        }
    } catch (...) {
        // The order is already stored at this point, so the error ends here; passing it on would
        // make a finished write look failed.
        const std::string error = currentExceptionText();
        kAggregatorWriterLog.severe(
            "agregator bekor chekini chiqarib bo'lmadi order|" + orderId + ": " + error, error);
    }
}

}  // namespace kelmor
