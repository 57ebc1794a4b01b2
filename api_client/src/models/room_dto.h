// A room or hall of the cloud's floor plan.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct RoomDto {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::int64_t capacity = 0;
    std::int64_t displayOrder = 0;
    bool active = true;
    double serviceFeePercent = 0.0;
    double fixedPrice = 0.0;
    double hourlyPrice = 0.0;
    std::optional<std::string> parentRoomId;
    std::optional<DateTime> createdAt;  // none when absent or not a time

    // Throws DecodingError for a missing "id" or "name" and for a key of another JSON kind.
    static RoomDto fromJson(const OrderedJson& json);
    bool operator==(const RoomDto&) const = default;
};

}  // namespace kelmor
