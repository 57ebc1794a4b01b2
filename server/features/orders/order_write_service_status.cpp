// OrderWriteService::changeStatus: the status machine, the completion lock, stock taken off on
// completion, the cloud's outbox entry and the announcements of a status change.
#include "server/features/orders/order_write_service.h"

#include "core/utils/json_text.h"

#include "core/models/product.h"
#include "core/rules/order_status_rules.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/order_locks_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/features/orders/order_write_ownership.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace kelmor {

namespace {

const Logger kOrderWriteServiceStatusLog{"order_write_service"};

// A forced close is logged only when it actually overrides something: another device's lock or
// another employee's order.
std::optional<std::string> forcedCloseWarning(db::Db& c, const Clock& clock, const Order& order,
                                              const std::string& deviceId,
                                              const std::optional<std::string>& employeeId) {
    const std::optional<db::OrderLockRow> lock =
        db::OrderLocksDao{clock}.currentHolder(c, order.id);
    const bool foreignLock = lock && lock->deviceId != deviceId;
    const bool foreignOwner = orders::hasText(order.waiterId) && order.waiterId != employeeId;
    if (!foreignLock && !foreignOwner) return std::nullopt;
    std::string lockText = "-";
    if (foreignLock) lockText = lock->employeeId.value_or("?") + "@" + lock->deviceId;
    return "MAJBURIY YOPISH: order=" + order.id + " yopdi=" + employeeId.value_or("?") +
           " qurilma=" + deviceId +
           " egasi=" + (orders::hasText(order.waiterId) ? *order.waiterId : "-") +
           " qulf=" + lockText + " (forceCloseOrders yoqilgan)";
}

void requireNotLockedByOther(db::Db& c, const Clock& clock, const std::string& deviceId,
                             const std::string& orderId) {
    const std::optional<db::OrderLockRow> lock = db::OrderLocksDao{clock}.currentHolder(c, orderId);
    if (lock && lock->deviceId != deviceId)
        throw OrderLockHeldByOther(orderId, lock->deviceId, lock->employeeId,
                                   lockHolderName(c, lock->employeeId), lock->expiresAt);
}

// Whether an earlier status change already completed the order, and so took its stock off. The
// order's first event (its creation) took none, whatever its status.
bool completedBefore(db::Db& c, const std::string& orderId) {
    const std::string completed(enumName(OrderStatus::completed));
    const std::vector<db::OrderStatusEventRow> history =
        db::OrderStatusEventsDao{}.historyOf(c, orderId);
    return std::any_of(history.begin(), history.end(), [&](const db::OrderStatusEventRow& e) {
        return e.toStatus == completed && e.fromStatus && *e.fromStatus != completed;
    });
}

// Takes each item's amount (its weight when it has one, else its quantity) off its stock-tracked
// product; returns the products changed, once each, in first-seen order.
std::vector<std::string> takeStockOff(db::Db& c, const Order& order) {
    const db::ProductsDao products;
    std::vector<std::string> ids;
    ids.reserve(order.items.size());
    for (const OrderItem& item : order.items)
        ids.push_back(item.productId);
    // Which products count stock, without decoding each product's record.
    const auto tracked = products.trackedStock(c, ids);
    std::vector<std::string> changed;
    for (const OrderItem& item : order.items) {
        if (!tracked.contains(item.productId)) continue;
        const double amount = item.weight ? *item.weight : static_cast<double>(item.quantity);
        products.decrementStock(c, item.productId, amount);
        if (std::find(changed.begin(), changed.end(), item.productId) == changed.end())
            changed.push_back(item.productId);
    }
    return changed;
}

// Runs one follow-up of a committed status change. The change stands whatever happens here, so
// a failure is logged and left to the reconcilers, never raised to the caller.
QCoro::Task<void> followUp(std::string orderId, const char* what, QCoro::Task<void> step) {
    try {
        co_await std::move(step);
    } catch (const std::exception& e) {
        kOrderWriteServiceStatusLog.warning("status change of order " + orderId + " stands, but " +
                                                what + " failed: " + e.what(),
                                            e.what());
    }
}

// The cloud's news of a status change of an order it knows: "order_status"/"patch".
OrderedJson statusPatchPayload(const std::string& orderId, OrderStatus from, OrderStatus to,
                               const std::string& eventId, const DateTime& occurredAt,
                               const StatusChangeOptions& options) {
    OrderedJson payload = OrderedJson::object();
    payload["orderId"] = orderId;
    payload["fromStatus"] = std::string(enumName(from));
    payload["toStatus"] = std::string(enumName(to));
    payload["employeeId"] = orders::textOrNull(options.employeeId);
    payload["occurredAt"] = occurredAt.toIsoString();
    payload["eventId"] = eventId;
    if (options.recall || isUnfreeze(from, to)) payload["recall"] = true;
    if (options.cancellationReason) payload["cancellationReason"] = *options.cancellationReason;
    return payload;
}

// What terminals hear of a committed status change: "order.statusChanged".
OrderedJson statusChangedPayload(const std::string& orderId, OrderStatus from, OrderStatus to,
                                 std::int64_t version, const std::string& deviceId,
                                 const std::optional<std::string>& employeeId) {
    OrderedJson payload = OrderedJson::object();
    payload["orderId"] = orderId;
    payload["fromStatus"] = std::string(enumName(from));
    payload["toStatus"] = std::string(enumName(to));
    payload["version"] = version;
    payload["deviceId"] = deviceId;
    payload["employeeId"] = orders::textOrNull(employeeId);
    return payload;
}

}  // namespace

// What one status change did inside its transaction.
struct OrderWriteService::StatusWrite {
    OrderStatus fromStatus = OrderStatus::draft;
    bool ignored = false;
    Order order;  // as stored after the change (the stored one when ignored)
    std::int64_t version = 0;
    std::vector<std::string> stockProductIds;
    std::string orderText;              // the order's stored text; "" when ignored
    bool cloudLearnsOrder = false;      // the order left draft: its create entry was due
    std::optional<TableRelease> table;  // the order's table as its end left it
    std::string tableFailure;           // why freeing the table was undone
};

QCoro::Task<OrderWriteResult> OrderWriteService::changeStatus(std::string orderId,
                                                              OrderStatus target,
                                                              std::int64_t expectedVersion,
                                                              std::string deviceId,
                                                              StatusChangeOptions options) {
    const DateTime occurredAt = options.occurredAt.value_or(clock_->now());
    auto change = [this, orderId, target, expectedVersion, deviceId, options,
                   occurredAt](db::Db& c) {
        StatusWrite w =
            writeStatusChange(c, orderId, target, expectedVersion, deviceId, options, occurredAt);
        releaseTableWithStatusChange(c, w, target);
        recordAnswer(c, options.answer, w.order, w.orderText, w.version);
        return w;
    };
    QCoro::Task<StatusWrite> writing = database_->transaction(std::move(change));
    const StatusWrite write = co_await std::move(writing);
    if (write.ignored) co_return OrderWriteResult{write.order, write.version};

    // The change stands from here on: what follows is announced or repaired, never refused.
    announceStatusChange(write, target, deviceId, options);
    reportTableRelease(write);
    QCoro::Task<void> releasing = releaseAfterStatusChange(orderId, target, deviceId, write.order);
    co_await std::move(releasing);
    co_return OrderWriteResult{write.order, write.version};
}

QCoro::Task<std::optional<OrderWriteResult>> OrderWriteService::writeWithStatusChange(
    std::function<std::optional<StatusChangeRequest>(db::Db&)> write) {
    struct Joined {
        std::optional<StatusChangeRequest> request;
        std::optional<StatusWrite> change;
    };
    auto both = [this, write = std::move(write)](db::Db& c) {
        Joined joined;
        joined.request = write(c);
        if (const std::optional<StatusChangeRequest>& r = joined.request) {
            joined.change =
                writeStatusChange(c, r->orderId, r->target, r->expectedVersion, r->deviceId,
                                  r->options, r->options.occurredAt.value_or(clock_->now()));
            releaseTableWithStatusChange(c, *joined.change, r->target);
            recordAnswer(c, r->options.answer, joined.change->order, joined.change->orderText,
                         joined.change->version);
        }
        return joined;
    };
    QCoro::Task<Joined> writing = database_->transaction(std::move(both));
    const Joined joined = co_await std::move(writing);
    if (!joined.request) co_return std::nullopt;
    const StatusChangeRequest& request = *joined.request;
    const StatusWrite& change = *joined.change;
    if (change.ignored) co_return OrderWriteResult{change.order, change.version};

    announceStatusChange(change, request.target, request.deviceId, request.options);
    reportTableRelease(change);
    QCoro::Task<void> releasing =
        releaseAfterStatusChange(request.orderId, request.target, request.deviceId, change.order);
    co_await std::move(releasing);
    co_return OrderWriteResult{change.order, change.version};
}

OrderWriteService::StatusWrite
OrderWriteService::writeStatusChange(db::Db& c, const std::string& orderId, OrderStatus target,
                                     std::int64_t expectedVersion, const std::string& deviceId,
                                     const StatusChangeOptions& options,
                                     const DateTime& occurredAt) const {
    const Order stored = requireOrder(c, orderId);
    const bool forced = options.forceClose && target == OrderStatus::completed;
    if (forced) {
        if (auto warning = forcedCloseWarning(c, *clock_, stored, deviceId, options.employeeId))
            kOrderWriteServiceStatusLog.warning(std::move(*warning));
    } else if (options.enforceCompletionLock && isTillTransition(stored.status, target)) {
        requireNotLockedByOther(c, *clock_, deviceId, orderId);
    }
    assertMayWriteToOrder(c, options.employeeId, stored, forced);

    StatusWrite w;
    w.fromStatus = stored.status;
    if (statusMachineIgnores(stored.status, target,
                             {.recall = options.recall, .fullRefund = options.fullRefund})) {
        // The caller gets what is stored, so that it never holds a version the order is not at.
        w.ignored = true;
        w.order = stored;
        w.version = db::OrdersDao(*clock_).currentVersion(c, orderId).value_or(expectedVersion);
        return w;
    }

    w.order = stored.copyWith([&](Order& o) {
        o.status = target;
        o.updatedAt = occurredAt;
        if (!orders::hasText(o.cashierSessionId) && options.cashierSessionId)
            o.cashierSessionId = options.cashierSessionId;
        // A draft the cloud learns of now is booked to the drawer open now.
        if (!orders::hasText(o.cashierSessionId) && stored.status == OrderStatus::draft &&
            target != OrderStatus::draft && target != OrderStatus::cancelled)
            o.cashierSessionId = openSessions_->bookingSessionIdOf(c, deviceId);
    });
    // Read before this change's own event joins the history.
    const bool takesStock = target == OrderStatus::completed && !completedBefore(c, orderId);
    w.orderText = encodeJson(w.order.toJson());
    w.version = db::OrdersDao(*clock_).updateWithVersion(c, expectedVersion, w.order, w.orderText);
    const OrderStatusEventRecord event = statusEvents_.append(
        c, deviceId, orderId, target,
        StatusEventOptions{.fromStatus = stored.status, .employeeId = options.employeeId});
    if (takesStock) w.stockProductIds = takeStockOff(c, w.order);

    if (stored.status == OrderStatus::draft) {
        // A draft is unknown to the cloud: it learns the order once it leaves draft alive.
        if (target == OrderStatus::draft || target == OrderStatus::cancelled) return w;
        w.cloudLearnsOrder = true;
        if (options.enqueueToCloud)
            enqueueOrderCreate(c, w.order, w.orderText, options.employeeId, options.idempotencyKey);
    } else if (options.enqueueToCloud) {
        enqueueOutbox(
            c, db::outbox::kOrderStatus, orderId, db::outbox::kPatch,
            statusPatchPayload(orderId, stored.status, target, event.id, occurredAt, options),
            options.idempotencyKey,
            std::pair<std::string, std::string>(db::outbox::kOrder, orderId));
    }
    return w;
}

void OrderWriteService::announceStatusChange(const StatusWrite& write, OrderStatus target,
                                             const std::string& deviceId,
                                             const StatusChangeOptions& options) const {
    const std::string& orderId = write.order.id;
    try {
        if (write.cloudLearnsOrder) {
            kOrderWriteServiceStatusLog.info(
                "order create enqueued (draft→confirmed) order|" + orderId +
                " (employee=" + (options.employeeId ? *options.employeeId : "<none>") +
                ", session=" + write.order.cashierSessionId.value_or("<none>") + ")");
        }
        announce(WsEventType::orderStatusChanged,
                 statusChangedPayload(orderId, write.fromStatus, target, write.version, deviceId,
                                      options.employeeId));
        if (bus_ && !write.stockProductIds.empty()) {
            // No event type of its own: terminals listen for the plain name.
            OrderedJson stock = OrderedJson::object();
            stock["productIds"] = write.stockProductIds;
            bus_->emitMessage(WsMessage{.type = "stock.updated", .payload = std::move(stock)});
        }
    } catch (const std::exception& e) {
        kOrderWriteServiceStatusLog.warning("status change of order " + orderId +
                                                " stands, but announcing it failed: " + e.what(),
                                            e.what());
    }
}

void OrderWriteService::releaseTableWithStatusChange(db::Db& c, StatusWrite& write,
                                                     OrderStatus target) const {
    if (write.ignored || !isOrderFinished(target) || !orders::hasText(write.order.tableId)) return;
    try {
        auto freeing = [&](db::Db& savepoint) {
            return releaseTable(savepoint, write.order.id, *write.order.tableId, clock_->now());
        };
        write.table = c.transaction(freeing);
    } catch (const db::RollbackError&) {
        throw;  // the savepoint's writes may still be in the transaction
    } catch (const std::exception& e) {
        if (c.transactionLost()) throw;  // nothing of the status change can commit either
        write.tableFailure = e.what();
    }
}

void OrderWriteService::reportTableRelease(const StatusWrite& write) const {
    const Order& order = write.order;
    if (write.table) {
        announceTableRelease(*order.tableId, *write.table);
    } else if (!write.tableFailure.empty()) {
        // The order's change stands; the reconciler repairs the table later.
        kOrderWriteServiceStatusLog.warning("table release failed: table " +
                                                order.tableId.value_or("") + " (order " + order.id +
                                                ")",
                                            write.tableFailure);
    }
}

QCoro::Task<void> OrderWriteService::releaseAfterStatusChange(std::string orderId,
                                                              OrderStatus target,
                                                              std::string deviceId, Order order) {
    if (target == OrderStatus::completed) {
        QCoro::Task<void> releasing = followUp(
            orderId, "releasing its reservation",
            releaseReservationForTerminalOrder(deviceId, order.reservationId, order.tableId));
        co_await std::move(releasing);
    }
}

}  // namespace kelmor
