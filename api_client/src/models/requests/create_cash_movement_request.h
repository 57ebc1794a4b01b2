// The body that records cash put into or taken out of a cashier session in the cloud. The
// direction is not sent: the movement type the cloud knows by its id gives it.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct CreateCashMovementRequest {
    std::string id;
    std::string cashierSessionId;
    std::string movementTypeId;
    double amount = 0.0;
    std::optional<std::string> note;
    DateTime occurredAt;
    std::optional<std::string> performedBy;

    OrderedJson toJson() const;
};

}  // namespace kelmor
