/*
 * Decides whether an order's payments entitle the server to complete it and, if so, asks the order
 * write service for that status change. Each public entry fills in an Attempt; attempt() then
 * hands the write service a function that reads the order and its payments, judges them and
 * returns either a request or nothing. The reason for the answer leaves that function through a
 * shared Decision, which the coroutine reads once the write has returned. The service mode is
 * fetched before an attempt starts, so the judgement itself reads only the database.
 */
#include "server/features/orders/paid_order_closer.h"

#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/rules/money.h"
#include "core/rules/order_status_rules.h"
#include "core/rules/payment_close_policy.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_service.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace kelmor {

namespace {

const Logger kPaidOrderCloserLog{"paid_order_closer"};

// One order as the closer judges it, read inside the completion's transaction.
struct PaidState {
    std::optional<Order> order;
    std::int64_t version = 0;  // the stored version, 0 when none
    std::vector<double> payments;
    double paid = 0.0;                          // their plain sum, for the log lines
    std::optional<std::string> paymentSession;  // the last session named by a payment

    // The order's own session, else the one its payments were taken in.
    std::optional<std::string> session() const {
        return orders::hasText(order->cashierSessionId) ? order->cashierSessionId : paymentSession;
    }
};

// An unknown order comes back with `order` empty and no payments, which attempt() answers with
// alreadyTerminal. The order, its version and its payments are read through the same `c`, so they
// describe one state.
PaidState readPaidState(db::Db& c, const std::string& orderId) {
    const db::OrdersDao orders;
    PaidState state;
    state.order = orders.findById(c, orderId);
    if (!state.order) return state;
    state.version = orders.currentVersion(c, orderId).value_or(0);
    for (const Payment& p : db::PaymentsDao{}.listByOrder(c, orderId)) {
        state.payments.push_back(p.amount);
        state.paid += p.amount;
        // A later payment that names a session replaces the earlier one, and a payment without a
        // session leaves the value alone: A, none, B gives B, while A, none keeps A.
        if (orders::hasText(p.cashierSessionId)) state.paymentSession = p.cashierSessionId;
    }
    return state;
}

// What the transaction decided, read on the event loop once it has committed.
struct Decision {
    // Stands until the decision or a finished write replaces it, so a path that set nothing would
    // be reported as failed, not as closed.
    PaidCloseOutcome outcome = PaidCloseOutcome::failed;
    OrderStatus statusBefore = OrderStatus::draft;
    double total = 0.0;
    double paid = 0.0;
};

// Rethrowing is how the type and text of a stored exception are recovered; anything not derived
// from std::exception has no text to offer.
std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

PaidOrderCloser::PaidOrderCloser(db::AppDatabase& database, OrderWriteService& orders,
                                 SettingsReader readSettings)
    : db_(database), orders_(orders), readSettings_(std::move(readSettings)) {}

QCoro::Task<PaidCloseOutcome>
PaidOrderCloser::closeIfFullyPaid(std::string orderId, std::string deviceId,
                                  std::optional<std::string> employeeId, bool forceClose) {
    std::optional<ServiceMode> mode;
    try {
        // Awaited inside the try so that a failing settings read is answered `failed` instead of
        // reaching the caller. The handler logs orderId, which is why it is moved away only after
        // this block.
        QCoro::Task<ServiceMode> modeReading = serviceMode();
        mode = co_await std::move(modeReading);
    } catch (const std::exception& e) {
        kPaidOrderCloserLog.severe("paid-close failed for order " + orderId + ": " + e.what(),
                                   e.what());
        co_return PaidCloseOutcome::failed;
    }
    QCoro::Task<PaidCloseOutcome> attempting =
        attempt(Attempt{.orderId = std::move(orderId),
                        .deviceId = std::move(deviceId),
                        .employeeId = std::move(employeeId),
                        .forceClose = forceClose,
                        .policyMode = mode,
                        .failureLog = "paid-close changeStatus failed for "});
    co_return co_await std::move(attempting);
}

QCoro::Task<PaidCloseOutcome> PaidOrderCloser::completeStaleOnSessionClose(std::string deviceId,
                                                                           std::string orderId) {
    // Leaves policyMode empty, so attempt() skips the close policy but still demands full payment.
    // This is a plain function that passes on attempt()'s task; the strings are moved into an
    // Attempt taken by value, so the task does not refer to these parameters.
    return attempt(Attempt{.orderId = std::move(orderId),
                           .deviceId = std::move(deviceId),
                           .failureLog = "session-close stale-order complete failed for "});
}

QCoro::Task<PaidCloseOutcome> PaidOrderCloser::attempt(Attempt ask) {
    // Held by both the coroutine and the lambda, so the result outlives whichever of them is
    // destroyed first.
    auto decision = std::make_shared<Decision>();
    // Captures a copy of `ask`, because the log lines below still need the original. Each path
    // that returns nullopt records its reason first.
    auto decide = [ask, decision](db::Db& c) -> std::optional<StatusChangeRequest> {
        const PaidState state = readPaidState(c, ask.orderId);
        if (!state.order || isOrderFinished(state.order->status)) {
            decision->outcome = PaidCloseOutcome::alreadyTerminal;
            return std::nullopt;
        }
        const Order& order = *state.order;
        if (ask.policyMode &&
            !serverClosesOrderOnFullPayment(*ask.policyMode, order.orderType, order.source)) {
            decision->outcome = PaidCloseOutcome::keptOpenByPolicy;
            return std::nullopt;
        }
        // Payments of 30 and 10 against a total of 50 stop here. The separate amounts are judged,
        // not state.paid, which serves only the log.
        if (!coversTotal(order.total, state.payments)) {
            decision->outcome = PaidCloseOutcome::notFullyPaid;
            return std::nullopt;
        }
        decision->statusBefore = order.status;
        decision->total = order.total;
        decision->paid = state.paid;
        // The expected version comes from the same read as the payments, which ties the request to
        // the state that was judged. The sweep passes no device, so its completions carry the
        // order's own.
        return StatusChangeRequest{.orderId = ask.orderId,
                                   .target = OrderStatus::completed,
                                   .expectedVersion = state.version,
                                   .deviceId = ask.deviceId.empty() ? order.deviceId : ask.deviceId,
                                   .options =
                                       StatusChangeOptions{.employeeId = ask.employeeId,
                                                           .cashierSessionId = state.session(),
                                                           .enforceCompletionLock = false,
                                                           .forceClose = ask.forceClose}};
    };

    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<OrderWriteResult>> completing =
            orders_.writeWithStatusChange(std::move(decide));
        const std::optional<OrderWriteResult> written = co_await std::move(completing);
        // Without a result the outcome keeps the reason the lambda recorded.
        if (written) decision->outcome = PaidCloseOutcome::closed;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string error = failureText(failure);
        kPaidOrderCloserLog.severe(ask.failureLog + ask.orderId + ": " + error, error);
        co_return PaidCloseOutcome::failed;
    }
    if (decision->outcome != PaidCloseOutcome::closed)
        co_return PaidCloseOutcome(decision->outcome);

    // An order found by the sweep yields two lines, this warning with its earlier status and then
    // the common info line. Both wait for the write, so a failed completion is not announced as
    // closed.
    if (ask.sweeping) {
        kPaidOrderCloserLog.warning(
            "to'langan, lekin yopilmagan buyurtma topildi — yopilmoqda: order=" + ask.orderId +
            " status=" + std::string(enumName(decision->statusBefore)) + " jami=" +
            formatAmount(decision->total) + " to'langan=" + formatAmount(decision->paid));
    }
    kPaidOrderCloserLog.info(
        "buyurtma to'liq to'langani uchun server tomonidan yopildi: order=" + ask.orderId +
        " jami=" + formatAmount(decision->total) + " to'langan=" + formatAmount(decision->paid));
    co_return PaidCloseOutcome::closed;
}

QCoro::Task<ServiceMode> PaidOrderCloser::serviceMode() {
    std::optional<OrderedJson> settings;
    // Calling an empty std::function would throw, so a closer built without a reader skips it.
    // Then, and when the reader yields nothing, branchServiceMode() has to choose a mode from an
    // empty JSON value.
    if (readSettings_) {
        QCoro::Task<std::optional<OrderedJson>> reading = readSettings_();
        settings = co_await std::move(reading);
    }
    co_return branchServiceMode(settings ? *settings : OrderedJson());
}

QCoro::Task<int> PaidOrderCloser::sweep() {
    auto list = [](db::Db& c) { return db::OrdersDao{}.listFullyPaidOpen(c); };
    QCoro::Task<std::vector<db::FullyPaidOrder>> listing = db_.run(std::move(list));
    const std::vector<db::FullyPaidOrder> candidates = co_await std::move(listing);
    if (candidates.empty()) co_return 0;

    QCoro::Task<ServiceMode> modeReading = serviceMode();
    // One mode serves the whole pass; a settings change during the loop takes effect in the next
    // sweep.
    const ServiceMode mode = co_await std::move(modeReading);
    int closed = 0;
    for (const db::FullyPaidOrder& candidate : candidates) {
        // Saves a write attempt for orders the policy keeps open. attempt() asks the policy again,
        // using the type and source stored by then.
        if (paymentKeepsOrderOpen(mode, candidate.orderType, candidate.source)) continue;
        // Judged again inside the completion: a terminal may have closed it meanwhile.
        QCoro::Task<PaidCloseOutcome> attempting =
            attempt(Attempt{.orderId = candidate.id,
                            .policyMode = mode,
                            .sweeping = true,
                            .failureLog = "paid-close changeStatus failed for "});
        const PaidCloseOutcome outcome = co_await std::move(attempting);
        // Other outcomes, `failed` included, do not stop the loop: closed, alreadyTerminal and
        // failed for three candidates return 1.
        if (outcome == PaidCloseOutcome::closed) ++closed;
    }
    co_return closed;
}

}  // namespace kelmor
