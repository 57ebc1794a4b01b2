// One option of a product's modifier group as the cloud sends it.
#pragma once

#include "core/utils/json_fwd.h"

#include <string>

namespace kelmor {

struct ModifierDto {
    std::string id;
    std::string name;
    double priceAdjustment = 0.0;
    bool isDefault = false;  // chosen in advance
    bool active = true;

    // Throws DecodingError for a missing "id" or "name" and for a key of another JSON kind
    // ("modifierGroupId" and "sortOrder" are held to their kind, not kept).
    static ModifierDto fromJson(const OrderedJson& json);
    bool operator==(const ModifierDto&) const = default;
};

}  // namespace kelmor
