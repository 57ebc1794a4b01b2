// A modifier group of a menu product, with its options, as the cloud sends it.
#pragma once

#include "api_client/src/models/modifier_dto.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelmor {

struct ModifierGroupDto {
    std::string id;
    std::string name;
    bool required = false;
    std::int64_t maxSelection = 1;
    std::vector<ModifierDto> modifiers;

    // Throws DecodingError for a missing "id" or "name", for a key of another JSON kind and for
    // an unreadable option; "modifiers" that is not an array gives no options.
    static ModifierGroupDto fromJson(const OrderedJson& json);
    bool operator==(const ModifierGroupDto&) const = default;
};

}  // namespace kelmor
