#include "server/features/orders/paid_order_closer.h"

#include "core/models/order.h"
#include "core/models/payment.h"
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

#include <utility>
#include <vector>

namespace kelmor {

namespace {

const Logger kLog{"paid_order_closer"};

// Payments within this much of the total settle it: rounding of split payments.
constexpr double kPaidTolerance = 0.01;

bool fullyPaid(double total, double paid) {
    return total > 0 && paid >= total - kPaidTolerance;
}

// One order as the closer judges it, read in one hop.
struct PaidState {
    std::optional<Order> order;
    std::int64_t version = 0;  // the stored version, 0 when none
    double paid = 0.0;
    std::optional<std::string> paymentSession;  // the last session named by a payment

    // The order's own session, else the one its payments were taken in.
    std::optional<std::string> session() const {
        return orders::hasText(order->cashierSessionId) ? order->cashierSessionId : paymentSession;
    }
};

PaidState readPaidState(db::Db& c, const std::string& orderId) {
    const db::OrdersDao orders;
    PaidState state;
    state.order = orders.findById(c, orderId);
    if (!state.order) return state;
    state.version = orders.currentVersion(c, orderId).value_or(0);
    for (const Payment& p : db::PaymentsDao{}.listByOrder(c, orderId)) {
        state.paid += p.amount;
        if (orders::hasText(p.cashierSessionId)) state.paymentSession = p.cashierSessionId;
    }
    return state;
}

}  // namespace

struct PaidOrderCloser::Completion {
    std::string orderId;
    std::string deviceId;
    std::optional<std::string> employeeId;
    bool forceClose = false;
    std::int64_t version = 0;
    std::optional<std::string> sessionId;
    double total = 0.0;  // for the log line
    double paid = 0.0;
};

PaidOrderCloser::PaidOrderCloser(db::AppDatabase& database, OrderWriteService& orders,
                                 SettingsReader readSettings)
    : db_(database), orders_(orders), readSettings_(std::move(readSettings)) {}

QCoro::Task<PaidCloseOutcome>
PaidOrderCloser::closeIfFullyPaid(std::string orderId, std::string deviceId,
                                  std::optional<std::string> employeeId, bool forceClose) {
    return closeOne(std::move(orderId), std::move(deviceId), std::move(employeeId), forceClose,
                    /*checkPolicy=*/true, "paid-close failed for order ");
}

QCoro::Task<PaidCloseOutcome> PaidOrderCloser::completeStaleOnSessionClose(std::string deviceId,
                                                                           std::string orderId) {
    return closeOne(std::move(orderId), std::move(deviceId), std::nullopt, /*forceClose=*/false,
                    /*checkPolicy=*/false, "session-close stale-order complete failed for ");
}

QCoro::Task<PaidCloseOutcome> PaidOrderCloser::closeOne(std::string orderId, std::string deviceId,
                                                        std::optional<std::string> employeeId,
                                                        bool forceClose, bool checkPolicy,
                                                        const char* failureLog) {
    std::optional<Completion> completion;
    try {
        // Tasks and closures are named: GCC 12 may destroy a temporary of a co_await
        // expression twice.
        auto read = [orderId](db::Db& c) { return readPaidState(c, orderId); };
        QCoro::Task<PaidState> reading = db_.run(std::move(read));
        const PaidState state = co_await std::move(reading);
        if (!state.order || isOrderFinished(state.order->status))
            co_return PaidCloseOutcome::alreadyTerminal;
        if (checkPolicy) {
            QCoro::Task<ServiceMode> modeReading = serviceMode();
            const ServiceMode mode = co_await std::move(modeReading);
            if (!serverClosesOrderOnFullPayment(mode, state.order->orderType, state.order->source))
                co_return PaidCloseOutcome::keptOpenByPolicy;
        }
        if (!fullyPaid(state.order->total, state.paid)) co_return PaidCloseOutcome::notFullyPaid;
        completion = Completion{orderId,       deviceId,        std::move(employeeId), forceClose,
                                state.version, state.session(), state.order->total,    state.paid};
    } catch (const std::exception& e) {
        kLog.severe(failureLog + orderId + ": " + e.what(), e.what());
        co_return PaidCloseOutcome::failed;
    } catch (...) {
        kLog.severe(failureLog + orderId + ": unknown error");
        co_return PaidCloseOutcome::failed;
    }
    QCoro::Task<PaidCloseOutcome> completing = complete(std::move(*completion));
    co_return co_await std::move(completing);
}

QCoro::Task<PaidCloseOutcome> PaidOrderCloser::complete(Completion completion) {
    const std::string failure = "paid-close changeStatus failed for " + completion.orderId + ": ";
    try {
        QCoro::Task<OrderWriteResult> completing = orders_.changeStatus(
            completion.orderId, OrderStatus::completed, completion.version, completion.deviceId,
            StatusChangeOptions{
                .employeeId = completion.employeeId,
                .cashierSessionId = completion.sessionId,
                .enforceCompletionLock = false,
                .forceClose = completion.forceClose,
            });
        co_await std::move(completing);
    } catch (const std::exception& e) {
        kLog.severe(failure + e.what(), e.what());
        co_return PaidCloseOutcome::failed;
    } catch (...) {
        kLog.severe(failure + "unknown error");
        co_return PaidCloseOutcome::failed;
    }
    kLog.info(
        "buyurtma to'liq to'langani uchun server tomonidan yopildi: order=" + completion.orderId +
        " jami=" + formatAmount(completion.total) + " to'langan=" + formatAmount(completion.paid));
    co_return PaidCloseOutcome::closed;
}

QCoro::Task<ServiceMode> PaidOrderCloser::serviceMode() {
    std::optional<OrderedJson> settings;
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
    const ServiceMode mode = co_await std::move(modeReading);
    std::vector<db::FullyPaidOrder> due;
    for (const db::FullyPaidOrder& candidate : candidates) {
        if (!paymentKeepsOrderOpen(mode, candidate.orderType, candidate.source))
            due.push_back(candidate);
    }
    if (due.empty()) co_return 0;

    auto readAll = [due](db::Db& c) {
        std::vector<PaidState> out;
        out.reserve(due.size());
        for (const db::FullyPaidOrder& candidate : due)
            out.push_back(readPaidState(c, candidate.id));
        return out;
    };
    QCoro::Task<std::vector<PaidState>> reading = db_.run(std::move(readAll));
    const std::vector<PaidState> states = co_await std::move(reading);

    int closed = 0;
    for (std::size_t i = 0; i < due.size(); ++i) {
        const db::FullyPaidOrder& candidate = due[i];
        const PaidState& state = states[i];
        if (!state.order || isOrderFinished(state.order->status)) continue;
        kLog.warning("to'langan, lekin yopilmagan buyurtma topildi — yopilmoqda: order=" +
                     candidate.id + " status=" + std::string(enumName(state.order->status)) +
                     " jami=" + formatAmount(candidate.total) +
                     " to'langan=" + formatAmount(candidate.paid));
        QCoro::Task<PaidCloseOutcome> completing =
            complete(Completion{candidate.id, state.order->deviceId, std::nullopt, false,
                                state.version, state.session(), candidate.total, candidate.paid});
        const PaidCloseOutcome outcome = co_await std::move(completing);
        if (outcome == PaidCloseOutcome::closed) ++closed;
    }
    co_return closed;
}

}  // namespace kelmor
