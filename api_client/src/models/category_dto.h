// A menu category as the cloud sends it.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct CategoryDto {
    std::string id;
    std::string name;
    std::optional<std::string> parentId;
    std::optional<std::string> icon;
    std::int64_t displayOrder = 0;
    bool active = true;
    std::optional<DateTime> createdAt;  // none when absent or not a time

    // Throws DecodingError for a missing "id" or "name" and for a key of another JSON kind
    // ("color" is held to its kind, not kept).
    static CategoryDto fromJson(const OrderedJson& json);
    bool operator==(const CategoryDto&) const = default;
};

}  // namespace kelmor
