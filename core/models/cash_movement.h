// Money put into or taken out of the cash drawer during a cashier session. Its JSON is the
// money-record form (money_json.h): absent keys left out, times in UTC, wire words.
#pragma once

#include "core/enums/cash_movement_operation.h"
#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct CashMovement {
    std::string id;
    std::string cashierSessionId;
    std::string movementTypeId;
    // The type's display name, when the sender includes it.
    std::optional<std::string> movementTypeName;
    // Copied from the movement type when the movement is recorded.
    CashMovementOperation operation = CashMovementOperation::withdrawal;
    // Positive; the operation gives the direction.
    double amount = 0.0;
    std::optional<std::string> note;
    std::optional<std::string> performedBy;
    DateTime occurredAt;
    std::optional<DateTime> createdAt;

    // Throws DecodingError for a value of the wrong JSON type and for an operation word that
    // names no operation (a missing one is `withdrawal`). An unreadable or missing occurredAt
    // takes the clock's present time.
    static CashMovement fromJson(const OrderedJson& json, const Clock& clock);
    // Keys in declaration order, absent ones left out; throws EncodingError for an amount
    // that is NaN or infinite.
    OrderedJson toJson() const;
};

}  // namespace kelmor
