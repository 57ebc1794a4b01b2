// The one local write path of orders: creation, item replacement, single-field patches and
// status changes, each checked the same way, written with its version, status event and outbox
// entry in one transaction, and announced on the event bus after the commit. Also frees the
// table and closes the reservation of an order that ended. The steps every write follows:
// server/features/write_path.h.
#pragma once

#include "core/enums/order_status.h"
#include "core/enums/table_status.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "core/ws/ws_message.h"
#include "server/features/orders/order_status_event_service.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor {

class AsyncLatch;
class EventBus;
struct AnswerInWrite;
struct Reservation;

namespace db {
class AppDatabase;
class Db;
class OpenSessionCache;
}  // namespace db

// An order as stored after a write, with its version after the write.
struct OrderWriteResult {
    Order order;
    std::int64_t version = 0;
};

// The named arguments of a creation.
struct OrderCreateOptions {
    // A waiter opens takeaway and delivery orders only with the matching permission.
    std::optional<std::string> employeeId;
    std::optional<std::string> cashierSessionId;  // used when the device has no open drawer
    std::optional<std::string> idempotencyKey;
    // The request's answer, made by its composer and stored by the write in its transaction.
    std::shared_ptr<AnswerInWrite> answer;
};

// The optional parts of an item replacement (patchItems). Money values replace the stored ones
// only when given; discountPercent only travels to the cloud.
struct ItemsPatchOptions {
    std::optional<std::string> employeeId;
    std::optional<std::string> authorizedByEmployeeId;  // the only one who can allow a reduction
    std::optional<std::string> cancellationReason;      // used when the list is empty
    std::optional<std::string> notes;
    std::optional<double> subtotal;
    std::optional<double> tax;
    std::optional<double> discountAmount;
    std::optional<double> discountPercent;
    std::optional<double> total;
    std::optional<double> serviceCharge;
    std::optional<double> roomCharge;
    std::optional<double> deliveryFee;
    std::optional<std::string> idempotencyKey;
    std::shared_ptr<AnswerInWrite> answer;  // as OrderCreateOptions::answer
};

// The named arguments of a status change; the defaults are what a terminal's request gets.
struct StatusChangeOptions {
    std::optional<std::string> employeeId;
    std::optional<std::string> cashierSessionId;  // put on an order that has none
    std::optional<std::string> idempotencyKey;
    std::shared_ptr<AnswerInWrite> answer;  // as OrderCreateOptions::answer
    std::optional<DateTime> occurredAt;     // now when absent
    std::optional<std::string> cancellationReason;
    bool enforceCompletionLock = true;  // refuse a till transition under another device's lock
    bool enqueueToCloud = true;
    bool forceClose = false;  // a completion that overrides the lock and the owner
    bool fullRefund = false;  // lets a completed order become cancelled
    bool recall = false;      // lets an order move back, and a completed one back to preparing
};

// One status change as changeStatus takes it.
struct StatusChangeRequest {
    std::string orderId;
    OrderStatus target = OrderStatus::draft;
    std::int64_t expectedVersion = 0;
    std::string deviceId;
    StatusChangeOptions options;
};

// Which order a field patch writes, by whom, from which version.
struct FieldPatchTarget {
    std::string orderId;
    std::string deviceId;
    std::int64_t expectedVersion = 0;
    std::optional<std::string> employeeId;
    std::optional<std::string> idempotencyKey;
    std::shared_ptr<AnswerInWrite> answer;  // as OrderCreateOptions::answer
};

// The customer of patchCustomer: without an id, the name, phone and address are cleared too.
struct CustomerPatch {
    std::optional<std::string> customerId;
    std::optional<std::string> customerName;
    std::optional<std::string> customerPhone;
    std::optional<std::string> customerAddress;
};

// The table of patchTable (a non-empty id); the sums replace the stored ones when given.
struct TablePatch {
    std::string tableId;
    std::optional<double> serviceCharge;
    std::optional<double> roomCharge;
    std::optional<double> total;
};

class OrderWriteService {
public:
    // The database, the bus (may be null: nothing is announced) and the clock must outlive the
    // service. Each service has its own status event log writer and in-flight creations.
    explicit OrderWriteService(db::AppDatabase& database, EventBus* bus = nullptr,
                               const Clock& clock = systemClock());
    ~OrderWriteService();
    OrderWriteService(const OrderWriteService&) = delete;
    OrderWriteService& operator=(const OrderWriteService&) = delete;

    // Stores a new order at version 1 with its number (when it has none) and the device's open
    // cashier session (else the options' one). Overlapping creations of item-less orders for
    // one device and table store one order, which every caller gets.
    QCoro::Task<OrderWriteResult> create(Order order, std::string deviceId,
                                         OrderCreateOptions options = {});

    // Replaces the items (the kitchen state of each line is kept by the server) and the given
    // note and money values; needs the caller's live edit lock. An empty list cancels the
    // order through changeStatus.
    QCoro::Task<OrderWriteResult> patchItems(std::string orderId, std::string deviceId,
                                             std::int64_t expectedVersion,
                                             std::vector<OrderItem> items,
                                             ItemsPatchOptions options = {});

    // Throws StockExceededException for the first stock-tracked product the items ask more of
    // than its stock.
    QCoro::Task<void> assertStockAvailable(std::vector<OrderItem> items);

    // Refuses (NotPermitted) an employee who may not write to the order: not its waiter and
    // without "orders.orders.edit_others".
    QCoro::Task<void> checkMayWrite(Order order, std::optional<std::string> employeeId);

    // Moves the order to `target` under the status machine; an ignored move writes nothing and
    // returns the stored order with its stored version. Frees the table and closes the reservation
    // of an order that ends.
    QCoro::Task<OrderWriteResult> changeStatus(std::string orderId, OrderStatus target,
                                               std::int64_t expectedVersion, std::string deviceId,
                                               StatusChangeOptions options = {});

    // A write of the caller that may end in a status change, both in one transaction: `write`
    // runs on the database worker and returns the change it needs (none: no change), which is
    // then written as changeStatus writes it, so both stand or neither does. The change is
    // announced and followed up after the commit as changeStatus does. Returns the change's
    // result, none when `write` asked for none.
    QCoro::Task<std::optional<OrderWriteResult>>
    writeWithStatusChange(std::function<std::optional<StatusChangeRequest>(db::Db&)> write);

    // ---- single fields; guests and label refuse a completed or cancelled order ----
    QCoro::Task<OrderWriteResult> patchGuests(FieldPatchTarget target, std::int64_t guestCount);
    QCoro::Task<OrderWriteResult> patchLabel(FieldPatchTarget target,
                                             std::optional<std::string> label);
    QCoro::Task<OrderWriteResult> patchNotes(FieldPatchTarget target,
                                             std::optional<std::string> notes);
    QCoro::Task<OrderWriteResult> patchCustomer(FieldPatchTarget target, CustomerPatch customer);
    QCoro::Task<OrderWriteResult> patchWaiter(FieldPatchTarget target,
                                              std::optional<std::string> waiterId);
    // Also makes the order dine-in.
    QCoro::Task<OrderWriteResult> patchTable(FieldPatchTarget target, TablePatch table);

    // ---- releases of a completion or cancellation ----
    // Side effects of a change that stands: they never throw; a failure is logged as a WARNING
    // and left to the table-occupancy reconciler. The order's table is freed, or handed to the
    // newest other open order of the table, inside the status change's own transaction
    // (releaseTableWithStatusChange); the reservation after its commit:
    // Completes the order's reservation, or takes the order's table out of a reservation that
    // has several.
    QCoro::Task<void> releaseReservationForTerminalOrder(std::string deviceId,
                                                         std::optional<std::string> reservationId,
                                                         std::optional<std::string> tableId);

private:
    // ---- guards, run on the database worker inside a write's closure ----
    void assertMayWriteTo(db::Db& connection, const Order& order,
                          const std::optional<std::string>& employeeId,
                          bool allowForeignOwner = false) const;
    static void assertNotAggregator(const Order& order);
    // Without incoming items (a field patch) a frozen order never passes.
    static void assertNotFrozen(const Order& order,
                                const std::vector<OrderItem>* incomingItems = nullptr);
    void assertNotBelowPaid(db::Db& connection, const Order& order, double newTotal) const;
    // The amounts of the order's live payments: the money rules weigh each one on its own.
    std::vector<double> paidAmountsOf(db::Db& connection, const std::string& orderId) const;
    // OrderLockRequired without a live lock, OrderLockHeldByOther for another device's.
    void requireLockHolder(db::Db& connection, const std::string& deviceId,
                           const std::string& orderId) const;
    void checkStock(db::Db& connection, const std::vector<OrderItem>& items) const;

    // ---- shared steps of every write ----
    // The stored order; db::StateError "Order <id> not found" when there is none.
    Order requireOrder(db::Db& connection, const std::string& orderId) const;
    // One outbox entry in the caller's transaction; the parent, when given, is (type, id).
    void enqueueOutbox(db::Db& connection, std::string_view entityType, const std::string& entityId,
                       std::string_view operation, const OrderedJson& payload,
                       const std::optional<std::string>& idempotencyKey,
                       const std::optional<std::pair<std::string, std::string>>& parent) const;
    // The same with the payload already encoded.
    void enqueueOutbox(db::Db& connection, std::string_view entityType, const std::string& entityId,
                       std::string_view operation, std::string payloadText,
                       const std::optional<std::string>& idempotencyKey,
                       const std::optional<std::pair<std::string, std::string>>& parent) const;
    // The cloud's first news of a live order: "order"/"create" with the order, the employee
    // when known, under the order's cashier session's "session_open" entry.
    // `orderText` is the order's stored JSON text, which the entry's payload extends.
    void enqueueOrderCreate(db::Db& connection, const Order& order, const std::string& orderText,
                            const std::optional<std::string>& employeeId,
                            const std::optional<std::string>& idempotencyKey) const;
    // Inside the write's transaction, last: stores the answer of the write's request, made by
    // the request's composer from the order's stored JSON text (`orderText`; "": encoded here)
    // and its version.
    static void recordAnswer(db::Db& connection, const std::shared_ptr<AnswerInWrite>& answer,
                             const Order& order, const std::string& orderText,
                             std::int64_t version);
    // Publishes on the bus after the commit; nothing without a bus.
    void announce(WsEventType type, OrderedJson payload) const;

    struct CreateFlight;
    QCoro::Task<OrderWriteResult> createNow(Order order, std::string deviceId,
                                            OrderCreateOptions options);
    struct FieldChange;
    QCoro::Task<OrderWriteResult> patchField(FieldPatchTarget target, FieldChange change);

    // ---- the steps of changeStatus ----
    struct StatusWrite;
    // Inside the transaction: the checks, then the move (nothing when the machine ignores it)
    // with its event, the stock taken off and the cloud's outbox entry.
    StatusWrite writeStatusChange(db::Db& connection, const std::string& orderId,
                                  OrderStatus target, std::int64_t expectedVersion,
                                  const std::string& deviceId, const StatusChangeOptions& options,
                                  const DateTime& occurredAt) const;
    // After the commit: the log line and the bus events; a failure is logged, never thrown.
    void announceStatusChange(const StatusWrite& write, OrderStatus target,
                              const std::string& deviceId,
                              const StatusChangeOptions& options) const;
    // Inside the status change's transaction, after it: frees the table of an order that
    // ended, in a savepoint of its own, so that a release that fails is undone alone and the
    // change still commits. Only an error that ended the whole transaction is thrown.
    void releaseTableWithStatusChange(db::Db& connection, StatusWrite& write,
                                      OrderStatus target) const;
    // After the commit: announces the table's release, or logs why it was undone.
    void reportTableRelease(const StatusWrite& write) const;
    // After the commit: closes the reservation of an order that was completed.
    QCoro::Task<void> releaseAfterStatusChange(std::string orderId, OrderStatus target,
                                               std::string deviceId, Order order);
    struct TableRelease {
        TableStatus status = TableStatus::free;
        std::optional<std::string> currentOrderId;
        std::int64_t version = 0;
    };
    // The table as the order's end leaves it; none when it stays as it is. Its outbox entry is
    // part of the caller's transaction.
    std::optional<TableRelease> releaseTable(db::Db& connection, const std::string& orderId,
                                             const std::string& tableId, const DateTime& now) const;
    void announceTableRelease(const std::string& tableId, const TableRelease& release) const;
    // The reservation as written, or nothing when it was left as it is. Their outbox entry is
    // part of the caller's transaction.
    std::optional<Reservation> completeReservation(db::Db& connection,
                                                   const Reservation& reservation) const;
    std::optional<Reservation> shrinkReservationTables(db::Db& connection,
                                                       const Reservation& reservation,
                                                       const std::string& tableId) const;

    db::AppDatabase* database_;
    EventBus* bus_;
    const Clock* clock_;
    OrderStatusEventService statusEvents_;
    // Item-less creations in flight, by deviceId + "|" + tableId; touched on the event loop only.
    std::map<std::string, std::shared_ptr<CreateFlight>> creating_;
    // Touched on the database worker only, inside creation closures.
    std::unique_ptr<db::OpenSessionCache> openSessions_;
};

}  // namespace kelmor
