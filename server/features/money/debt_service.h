// The debt ledger as the till uses it: the debtors with their balances, one debtor's balance
// and history, and repayments, each stored once per id with its outbox entry in the same
// transaction. The steps every write follows: server/features/write_path.h.
#pragma once

#include "core/enums/debtor_status.h"
#include "core/models/debt_transaction.h"
#include "core/models/debtor_summary.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

struct DebtorsQuery {
    DebtorStatus status = DebtorStatus::open;
    std::optional<DateTime> from;
    std::optional<DateTime> to;  // exclusive
};

// A repayment as the request asks for it. The method and the device are checked after the
// balance, so that a terminal learns of its mistakes in one order.
struct RepaymentAsk {
    std::string id;  // the repayment's idempotency key
    std::optional<std::string> idempotencyKey;
    std::string debtorId;
    double amount = 0.0;
    OrderedJson method;                   // as sent; absent or null: cash
    std::optional<std::string> deviceId;  // trimmed; none when absent or blank
    DebtorType debtorType = DebtorType::customer;
    std::optional<std::string> sessionId;  // none: the device's open session
    std::optional<std::string> employeeId;
    std::optional<DateTime> occurredAt;  // none: now
    std::optional<std::string> note;
};

struct RecordedRepayment {
    DebtTransaction entry;
    bool replay = false;  // stored before this request
};

class DebtService {
public:
    explicit DebtService(std::shared_ptr<db::AppDatabase> database);

    // Each with its name (the employee's or the customer's) and, when settled, who settled it.
    QCoro::Task<std::vector<DebtorSummary>> debtors(DebtorsQuery query);
    QCoro::Task<double> balanceOf(std::string debtorId);
    // Newest first, at most maxCount.
    QCoro::Task<std::vector<DebtTransaction>> historyOf(std::string debtorId, int maxCount);

    // The stored repayment of that id, its outbox entry queued again when it is missing (a
    // retry whose entry was pushed and removed); none when there is no such repayment.
    QCoro::Task<std::optional<DebtTransaction>>
    findRepayment(std::string id, std::optional<std::string> idempotencyKey);
    // The balance check, the write and the outbox entry in one transaction, so that repayments
    // racing each other can never together repay more than the debt. Refusals: RequestInvalid
    // (no debt, more than the debt, a method other than cash or card, no device).
    QCoro::Task<RecordedRepayment> recordRepayment(RepaymentAsk ask);

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
