// Payments taken at the till: each checked against its order, stored with its debt charge (a
// sale on credit) and its outbox entry in one transaction, announced after the commit and then
// handed to the paid-order closer. The steps every write follows: server/features/write_path.h.
#pragma once

#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class EventBus;
class PaidOrderCloser;
namespace db {
class AppDatabase;
}

// What a request asks for, as sent; every check runs inside the write, in the order a terminal
// learns of its mistakes.
struct PaymentAsk {
    std::optional<std::string> orderId;
    std::optional<std::string> employeeId;  // trimmed
    std::optional<double> amount;
    OrderedJson method;                   // as sent; null when absent
    std::optional<std::string> deviceId;  // trimmed; none when absent or blank
    std::optional<std::string> id;        // as sent, when not blank
    std::optional<double> receivedAmount;
    std::optional<double> changeAmount;
    std::optional<std::string> cardType;
    std::optional<std::string> referenceNumber;
    std::optional<std::string> personName;
    std::optional<std::string> debtorId;  // trimmed
    std::optional<std::string> debtorType;
    std::optional<std::string> debtDueDate;
    std::optional<std::string> debtNote;
    std::optional<DateTime> createdAt;
    std::optional<std::string> idempotencyKey;  // as received
    bool forceClose = false;                    // the till may close anyone's order
};

struct RecordedPayment {
    Payment payment;
    bool replay = false;       // the same payment was stored before: nothing written now
    bool orderClosed = false;  // completed by this payment (for a replay: completed by now)
    // When orderClosed: the order as it is now, none when it vanished, with its version.
    std::optional<Order> order;
    std::optional<std::int64_t> version;
};

class PaymentService {
public:
    // The bus may be null (nothing is announced), the closer too (no order is closed).
    PaymentService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<EventBus> bus,
                   std::shared_ptr<PaidOrderCloser> closer);

    // Refusals: RequestInvalid, RecordNotFound (the order), StateConflict (a cancelled order,
    // an aggregator order without a shift, another payment under the id), NotPermitted.
    QCoro::Task<RecordedPayment> record(PaymentAsk ask);
    QCoro::Task<std::vector<Payment>> listByOrder(std::string orderId);

private:
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<EventBus> bus_;
    std::shared_ptr<PaidOrderCloser> closer_;
};

}  // namespace kelmor
