// Completes an order on the server's own initiative once its payments cover its total, when the
// branch's service mode and the order's type and source say a paid order closes at once. Writes
// nothing itself: the completion is an ordinary status change of the order write service.
#pragma once

#include "core/enums/service_mode.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>

namespace kelmor {

class OrderWriteService;
namespace db {
class AppDatabase;
}

enum class PaidCloseOutcome {
    closed,            // completed now
    alreadyTerminal,   // unknown, completed or cancelled
    keptOpenByPolicy,  // the close policy keeps the paid order open
    notFullyPaid,      // the payments do not cover the total, or the total is not above 0
    failed,            // an error occurred; it is logged and the order is left as it was
};

class PaidOrderCloser {
public:
    // Yields the cached branch settings object, or nothing.
    using SettingsReader = std::function<QCoro::Task<std::optional<OrderedJson>>()>;

    // The database and the write service must outlive the closer.
    PaidOrderCloser(db::AppDatabase& database, OrderWriteService& orders,
                    SettingsReader readSettings);

    // After a payment: completes the order when it is fully paid and the policy closes it.
    // Never throws: an error is logged and answered `failed`.
    QCoro::Task<PaidCloseOutcome> closeIfFullyPaid(std::string orderId, std::string deviceId,
                                                   std::optional<std::string> employeeId,
                                                   bool forceClose);
    // At cashier-session close: completes a fully paid order that the policy kept open.
    // Never throws.
    QCoro::Task<PaidCloseOutcome> completeStaleOnSessionClose(std::string deviceId,
                                                              std::string orderId);
    // Completes every fully paid open order that the policy does not keep open; returns how
    // many were closed. Errors outside one order's completion reach the caller.
    QCoro::Task<int> sweep();

private:
    // What one closing attempt asks for; the device is the order's own when empty.
    struct Attempt {
        std::string orderId;
        std::string deviceId;
        std::optional<std::string> employeeId;
        bool forceClose = false;
        std::optional<ServiceMode> policyMode;  // none: the close policy is not asked
        bool sweeping = false;                  // log the find as the sweep does
        const char* failureLog = "";
    };
    // Reads the order and its payments, decides and completes it in one transaction, so that
    // two payments completing the total at once close the order once.
    QCoro::Task<PaidCloseOutcome> attempt(Attempt ask);
    QCoro::Task<ServiceMode> serviceMode();

    db::AppDatabase& db_;
    OrderWriteService& orders_;
    SettingsReader readSettings_;
};

}  // namespace kelmor
