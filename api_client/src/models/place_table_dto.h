// A dining table of the cloud's floor plan.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct PlaceTableDto {
    std::string id;
    std::optional<std::string> roomId;
    std::int64_t number = 0;  // a fraction is cut off
    std::optional<std::string> label;
    std::int64_t seats = 0;
    std::string status = "AVAILABLE";  // the cloud's wire word
    std::optional<double> serviceFeePercent;
    std::optional<double> fixedPrice;
    std::optional<DateTime> createdAt;  // none when absent or not a time

    // Throws DecodingError for a missing "id" or "number" and for a key of another JSON kind
    // ("shape", "displayOrder" and "active" are held to their kind, not kept).
    static PlaceTableDto fromJson(const OrderedJson& json);
    bool operator==(const PlaceTableDto&) const = default;
};

}  // namespace kelmor
