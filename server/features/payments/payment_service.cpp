/*
 * Stores a payment in one transaction that judges the request against its order, picks the cash
 * session the money belongs to, and writes the payment, its debt charge if there is one, and its
 * outbox entry. The checks made here come before the first write. After the commit, record()
 * announces a new payment and only then asks the closer to complete the order, so listeners hear
 * of the money before the closing starts. A retry of a stored payment takes neither step and only
 * looks up how the order stands now.
 */
#include "server/features/payments/payment_service.h"

#include "core/enums/enum_traits.h"
#include "core/rules/booking_session.h"
#include "core/rules/money.h"
#include "core/utils/json_text.h"
#include "core/utils/uuid.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/refusals.h"
#include "server/features/money/debt_ledger.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_ownership.h"
#include "server/features/orders/paid_order_closer.h"
#include "server/features/staff/authorizing_employee.h"
#include "server/features/write_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace kelmor {

namespace {

// Asked of the employee only when the method is debt; the other methods need no permission of
// their own here.
constexpr std::string_view kDebtPermission = "finance.debts.create";

// An absent method arrives as JSON null, which is no string, so it gets the same refusal as a
// number or an object. A string that names no method is refused with its own text in the message.
PaymentType methodOf(const OrderedJson& method) {
    if (!method.is_string()) throw RequestInvalid("method field required");
    const std::string& name = method.get_ref<const std::string&>();
    const std::optional<PaymentType> type = enumFromName<PaymentType>(name);
    if (!type) throw RequestInvalid("Unknown payment method " + name);
    return *type;
}

// Two absent amounts are equal, but an absent one differs from 0. Present amounts are compared in
// hundredths, so floating-point noise in a double cannot make a retry look like another payment.
bool sameMoney(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || toTiyin(*a) == toTiyin(*b);
}

// What the terminal chose: the session and the device are the server's, and the time only
// counts when the terminal sent one.
bool sameContent(const Payment& stored, const Payment& asked, bool timeGiven) {
    // The id is left out because the caller found the stored payment by it. Without a sent time,
    // asked.createdAt is the clock of this attempt and would differ on every retry, hence
    // timeGiven. A new field that the terminal can choose must be added here, or a request that
    // changes it would pass as a retry.
    return stored.orderId == asked.orderId && toTiyin(stored.amount) == toTiyin(asked.amount) &&
           stored.method == asked.method &&
           sameMoney(stored.receivedAmount, asked.receivedAmount) &&
           sameMoney(stored.changeAmount, asked.changeAmount) &&
           stored.cardType == asked.cardType && stored.referenceNumber == asked.referenceNumber &&
           stored.personName == asked.personName && stored.debtorId == asked.debtorId &&
           stored.debtorType == asked.debtorType && stored.debtDueDate == asked.debtDueDate &&
           stored.debtNote == asked.debtNote &&
           (!timeGiven || stored.createdAt.micros == asked.createdAt.micros);
}

// Cash handed over beyond the bill comes back as change; any other method takes exactly what
// it is told to, so it may not take more than the order still owes.
void checkWithinRemaining(db::Db& c, const Order& order, const Payment& payment) {
    if (payment.method == PaymentType::cash) return;
    // The payment being judged is not among these, because storePayment runs this check before its
    // upsert.
    std::vector<double> paid;
    for (const Payment& earlier : db::PaymentsDao{}.listByOrder(c, order.id))
        paid.push_back(earlier.amount);
    // A total of 100.00 with 60.00 paid leaves 10000 - 6000 = 4000. If cash has already brought
    // the sum to 110.00, the result of -1000 is raised to 0, so the refusal reports nothing left
    // to pay instead of a negative sum.
    const std::int64_t remaining = std::max<std::int64_t>(toTiyin(order.total) - sumTiyin(paid), 0);
    // Paying exactly the rest is allowed: with 4000 remaining, 40.00 passes and 40.01 is refused.
    if (toTiyin(payment.amount) > remaining) {
        throw RequestInvalid("A " + std::string(enumName(payment.method)) + " payment of " +
                                 formatAmount(payment.amount) + " is more than the " +
                                 formatAmount(static_cast<double>(remaining) / 100.0) +
                                 " that remains to pay on order " + order.id,
                             OrderedJson{{"code", "amount_above_remaining"},
                                         {"remaining", static_cast<double>(remaining) / 100.0}});
    }
}

// What the transaction hands back. For a replay, payment is the stored row and not the one just
// asked for, so the answer repeats what was really recorded.
struct PaymentWrite {
    Payment payment;
    bool replay = false;
};

// Every check and the write in one transaction, so that what was checked still holds when the
// payment is stored.
PaymentWrite storePayment(db::Db& c, const PaymentAsk& ask, const DateTime& now) {
    if (!ask.orderId || ask.orderId->empty()) throw RequestInvalid("orderId required");
    const std::string& orderId = *ask.orderId;
    const std::optional<Order> order = db::OrdersDao{}.findById(c, orderId);
    if (!order) throw RecordNotFound("Order " + orderId + " not found");
    if (order->status == OrderStatus::cancelled) {
        throw StateConflict("Buyurtma bekor qilingan — to'lovni qabul qilib bo'lmaydi.",
                            OrderedJson{{"code", "order-cancelled"}});
    }
    assertMayWriteToOrder(c, ask.employeeId, *order, ask.forceClose);
    // Compared in hundredths, so an amount that comes to no whole tiyin is refused just like 0.
    if (!ask.amount || toTiyin(*ask.amount) <= 0) throw RequestInvalid("amount must be > 0");
    if (!isMoneyAmount(*ask.amount)) throw RequestInvalid("amount is out of range");
    const PaymentType method = methodOf(ask.method);
    if (method == PaymentType::debt) {
        requireAuthorizingEmployee(c, ask.employeeId, kDebtPermission);
        // A charge that names nobody could never be collected.
        if (!ask.debtorId) throw RequestInvalid("debtorId required");
    }
    // The device must be known before the session is chosen, since the search starts from the
    // device's own open session.
    if (!ask.deviceId) throw RequestInvalid("X-Device-Id header required");

    // The drawer the money goes into: the device's own, else the order's, else the drawer open
    // when it was taken. Booking it later, when the cloud learns of it, could put it in a
    // drawer that opened after this one closed.
    std::optional<std::string> sessionId;
    if (std::optional<std::string> open = db::ShiftsDao{}.activeIdForDevice(c, *ask.deviceId)) {
        sessionId = std::move(open);
    } else if (orders::hasText(order->cashierSessionId)) {
        sessionId = order->cashierSessionId;
    } else if (const std::vector<Shift> open = db::ShiftsDao{}.listOpen(c); !open.empty()) {
        // Reached only with at least one open session, which the dereference of the result relies
        // on.
        sessionId = bookingSession(open, ask.deviceId)->id;
    }
    // When none of the three places gave a session, an aggregator order is refused, while a
    // payment on any other order is stored without one.
    if (isAggregatorSource(order->source) && !orders::hasText(sessionId)) {
        throw StateConflict(
            "Smena ochilmagan — to'lovni qabul qilib bo'lmaydi. Avval smenani oching.",
            OrderedJson{{"code", "shift_required"}});
    }

    // The id and the time are filled in when the request has none. This one object is then
    // compared with a stored payment, written to the table and sent to the outbox, so the three
    // cannot drift apart.
    const Payment payment{.id = ask.id.value_or(newUuid()),
                          .deviceId = *ask.deviceId,
                          .orderId = orderId,
                          .cashierSessionId = sessionId,
                          .amount = *ask.amount,
                          .method = method,
                          .receivedAmount = ask.receivedAmount,
                          .changeAmount = ask.changeAmount,
                          .cardType = ask.cardType,
                          .referenceNumber = ask.referenceNumber,
                          .personName = ask.personName,
                          .debtorId = ask.debtorId,
                          .debtorType = ask.debtorType,
                          .debtDueDate = ask.debtDueDate,
                          .debtNote = ask.debtNote,
                          .createdAt = ask.createdAt.value_or(now)};

    // A payment id names one payment: the same one again is a retry, other content a clash.
    if (ask.id) {
        // Must come before the check of what remains to pay, because a stored payment counts
        // against its own retry: after a card payment of 100.00 on an order of 100.00, the
        // remainder is 0 and the retry would be refused instead of answered.
        if (std::optional<Payment> stored = db::PaymentsDao{}.findById(c, payment.id)) {
            if (!sameContent(*stored, payment, ask.createdAt.has_value()))
                throw StateConflict("Payment " + payment.id + " already exists");
            return PaymentWrite{.payment = std::move(*stored), .replay = true};
        }
    }

    checkWithinRemaining(c, *order, payment);
    // No payment has this id by now, whether it was sent or newly made, so the upsert adds a row.
    db::PaymentsDao{}.upsert(c, payment);
    if (method == PaymentType::debt) recordDebtCharge(c, payment, now);
    // The dependency ties the entry to its order, so that the payment is not sent ahead of the
    // order it belongs to.
    db::OutboxDao{}.enqueue(c, db::outbox::kPayment, payment.id, db::outbox::kCreate,
                            payment.toJson().dump(),
                            {.idempotencyKey = ask.idempotencyKey,
                             .dependencyType = std::string(db::outbox::kOrder),
                             .dependencyId = orderId});
    return PaymentWrite{.payment = payment};
}

// The order and its version, read together in one database call. Both come from separate lookups
// and either may be empty.
struct OrderNow {
    std::optional<Order> order;
    std::optional<std::int64_t> version;
};

// Takes the pointer and the id by value: the coroutine's frame then keeps them alive while it is
// suspended, whatever happens to the caller's copies.
QCoro::Task<OrderNow> readOrderNow(std::shared_ptr<db::AppDatabase> database, std::string orderId) {
    auto read = [orderId](db::Db& c) {
        return OrderNow{db::OrdersDao{}.findById(c, orderId),
                        db::OrdersDao{}.currentVersion(c, orderId)};
    };
    auto reading = database->run(std::move(read));
    co_return co_await std::move(reading);
}

}  // namespace

PaymentService::PaymentService(std::shared_ptr<db::AppDatabase> database,
                               std::shared_ptr<EventBus> bus,
                               std::shared_ptr<PaidOrderCloser> closer)
    : database_(std::move(database)), bus_(std::move(bus)), closer_(std::move(closer)) {}

QCoro::Task<RecordedPayment> PaymentService::record(PaymentAsk ask) {
    const DateTime now = DateTime::now();
    // Copied before the ask is moved into the lambda below; the closer needs both values after the
    // transaction.
    const std::optional<std::string> employeeId = ask.employeeId;
    const bool forceClose = ask.forceClose;
    auto store = [ask = std::move(ask), now](db::Db& c) { return storePayment(c, ask, now); };
    auto storing = database_->transaction(std::move(store));
    // A refusal thrown inside storePayment surfaces at this await, so nothing below runs for a
    // payment that was not stored.
    const PaymentWrite written = co_await std::move(storing);
    RecordedPayment recorded{.payment = written.payment, .replay = written.replay};
    const Payment& payment = recorded.payment;

    if (written.replay) {
        // The stored payment as the first answer gave it; whether the order is completed by now.
        auto rereading = readOrderNow(database_, payment.orderId);
        OrderNow current = co_await std::move(rereading);
        recorded.orderClosed = current.order && current.order->status == OrderStatus::completed;
        // The order and its version are filled only when it is completed; otherwise the answer
        // says just that the order was not closed.
        if (recorded.orderClosed) {
            recorded.order = std::move(current.order);
            recorded.version = current.version;
        }
        co_return recorded;
    }

    OrderedJson event = OrderedJson::object();
    event["payment"] = payment.toJson();
    event["orderId"] = payment.orderId;
    event["deviceId"] = payment.deviceId;
    announce(bus_.get(), WsEventType::paymentCompleted, std::move(event));

    if (closer_) {
        auto closing =
            closer_->closeIfFullyPaid(payment.orderId, payment.deviceId, employeeId, forceClose);
        const PaidCloseOutcome outcome = co_await std::move(closing);
        // Any other outcome leaves orderClosed false. The payment stays recorded either way,
        // because its transaction was committed before the closer was asked.
        recorded.orderClosed = outcome == PaidCloseOutcome::closed;
    }
    if (recorded.orderClosed) {
        // The closing happened after the payment's transaction, so the order is read again to
        // answer with the status and version it has now.
        auto reading = readOrderNow(database_, payment.orderId);
        OrderNow current = co_await std::move(reading);
        recorded.order = std::move(current.order);
        recorded.version = current.version;
    }
    co_return recorded;
}

// The order itself is not looked up, so an unknown id is not refused here.
QCoro::Task<std::vector<Payment>> PaymentService::listByOrder(std::string orderId) {
    auto list = [orderId](db::Db& c) { return db::PaymentsDao{}.listByOrder(c, orderId); };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

}  // namespace kelmor
