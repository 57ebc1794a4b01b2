// One entry of the cloud's delivery-aggregator queue: an order placed outside the branch that
// the branch must take and acknowledge at its revision.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct PendingAggregatorOrder {
    std::string orderId;     // the cloud order
    std::string source;      // the aggregator's wire word, as received
    std::string externalId;  // the aggregator's own order id
    std::optional<std::string> courierPhone;
    std::optional<DateTime> courierArrivalAt;  // local time
    DateTime createdAt;                        // queued at, local time
    std::int64_t revision = 0;                 // acknowledged back to the cloud

    // Throws DecodingError for a missing required key, a time text that does not read, a key
    // of another JSON kind, and a "revision" that is not a JSON integer (3.0 included).
    static PendingAggregatorOrder fromJson(const OrderedJson& json);
    bool operator==(const PendingAggregatorOrder&) const = default;
};

}  // namespace kelmor
