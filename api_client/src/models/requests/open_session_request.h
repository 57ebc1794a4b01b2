// The body that tells the cloud a cashier session was opened at the branch.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct OpenSessionRequest {
    std::string id;
    std::string employeeId;
    double openingCash = 0.0;
    std::string deviceId;
    DateTime openedAt;
    // Only its calendar day counts, as the value holds it: a local midnight stays that day
    // whatever the zone's offset from UTC.
    std::optional<DateTime> accountingDate;
    std::string shiftNumber;  // left out when empty

    OrderedJson toJson() const;
};

}  // namespace kelmor
