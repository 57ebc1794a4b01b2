// One debtor's balance row as terminals receive it. Only ever written.
#pragma once

#include "core/enums/debtor_type.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct DebtorSummary {
    std::string debtorId;
    DebtorType debtorType = DebtorType::customer;
    // Charges minus every other entry.
    double balance = 0.0;
    std::optional<DateTime> lastActivityAt;
    std::optional<std::string> name;
    std::optional<DateTime> oldestDueDate;
    double totalCharged = 0.0;
    double totalRepaid = 0.0;
    // When a settled debtor's last lowering entry occurred, and who recorded it.
    std::optional<DateTime> settledAt;
    std::optional<std::string> settledByEmployeeId;
    std::optional<std::string> settledByName;

    // Keys in declaration order; "lastActivityAt" is always written (null when absent), the
    // other optional keys only when present; oldestDueDate as a day. Throws EncodingError for
    // an amount that is NaN or infinite.
    OrderedJson toJson() const;
};

}  // namespace kelmor
