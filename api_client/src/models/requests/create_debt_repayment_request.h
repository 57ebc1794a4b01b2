// The body that records money paid back against a debt in the cloud.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct CreateDebtRepaymentRequest {
    std::string id;  // the debt ledger entry
    std::string debtorId;
    std::string debtorType;  // "EMPLOYEE" or "CUSTOMER"
    double amount = 0.0;
    std::string method = "CASH";  // upper case
    std::optional<std::string> cashierSessionId;
    std::optional<std::string> employeeId;
    std::optional<std::string> note;
    DateTime occurredAt;

    OrderedJson toJson() const;
};

}  // namespace kelmor
