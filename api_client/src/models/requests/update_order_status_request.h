// The body of an order's status change in the cloud. A recall (an order taken back from a
// later status) is flagged; any other change carries no flag at all.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct UpdateOrderStatusRequest {
    std::string status;  // cloud wire word
    std::optional<std::string> cancellationReason;
    std::optional<DateTime> occurredAt;  // when the change happened at the branch
    bool recall = false;

    // "status", then "cancellationReason" and "occurredAt" when set, and "recall": true last
    // only for a recall.
    OrderedJson toJson() const;
};

}  // namespace kelmor
