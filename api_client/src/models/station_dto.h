// A kitchen station as the cloud sends it; products name the stations that cook them.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct StationDto {
    std::string id;
    std::string name;
    std::int64_t displayOrder = 0;
    std::optional<std::string> color;
    bool active = true;
    std::optional<DateTime> createdAt;  // none when the text is not a time

    // Throws DecodingError for a missing "id" and for a key of another JSON kind, "createdAt"
    // included (a number there fails, unlike the lenient times of other records).
    static StationDto fromJson(const OrderedJson& json);
    bool operator==(const StationDto&) const = default;
};

}  // namespace kelmor
