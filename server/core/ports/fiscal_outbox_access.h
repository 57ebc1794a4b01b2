// What the faces may do with the fiscal queue (the jobs that carry every sale and refund to the
// fiscal module): count its jobs, find the fiscalised sale a refund reverses, purge jobs, and
// send again the jobs held in doubt once the operator has checked the module's journal. The
// fiscal wing's outbox actions do the work.
#pragma once

#include "core/utils/date_time.h"

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct FiscalOutboxStats {
    std::int64_t pending = 0;
    std::int64_t failed = 0;  // held in doubt included
    std::int64_t success = 0;
    std::int64_t inDoubt = 0;  // failed jobs held in doubt: handed to the module, no answer seen

    bool operator==(const FiscalOutboxStats&) const = default;
};

// The sale job of a payment, as a refund of it needs it.
struct FiscalSaleRecord {
    std::optional<std::string> fiscalSign;
    std::optional<std::string> receiptSeq;  // the module's text
    // The fiscal terminal the receipt was registered under, when it was kept.
    std::optional<std::string> terminalId;
    DateTime createdAt;  // local time
};

class FiscalOutboxAccess {
public:
    virtual ~FiscalOutboxAccess() = default;

    virtual QCoro::Task<FiscalOutboxStats> stats() = 0;
    // The payment's sale job (never its refund), whatever its status.
    virtual QCoro::Task<std::optional<FiscalSaleRecord>> findSale(std::string paymentId) = 0;
    // Deletes the jobs of the status ("PENDING", "FAILED", "SUCCESS"), or of every status for
    // "ALL", that the module cannot hold (never a SUCCESS job, one held in doubt or one whose
    // commit was started); answers how many went.
    virtual QCoro::Task<std::int64_t> deleteByStatus(std::string status) = 0;
    // The payments whose jobs are held in doubt.
    virtual QCoro::Task<std::vector<std::string>> inDoubtPayments() = 0;
    // Queues again the jobs of these payments that are held in doubt (the operator was asked
    // about exactly them and found them missing from the module's journal); answers how many.
    virtual QCoro::Task<std::int64_t> requeueInDoubt(std::vector<std::string> paymentIds) = 0;
};

}  // namespace kelmor
