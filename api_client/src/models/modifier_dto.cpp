/*
 * Reads one modifier option from its JSON object; ModifierGroupDto::fromJson calls it for the
 * elements of its "modifiers" array.
 */
#include "api_client/src/models/modifier_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

ModifierDto ModifierDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "ModifierDto");
    ModifierDto m;
    m.id = f.text("id");
    f.check("modifierGroupId", dto::Kind::text);
    m.name = f.text("name");
    // A missing adjustment reads as 0.0, which leaves the price unchanged.
    m.priceAdjustment = f.realOr("priceAdjustment", 0.0);
    m.isDefault = f.flagOr("isDefault", false);
    f.check("sortOrder", dto::Kind::number);
    m.active = f.flagOr("active", true);
    return m;
}

}  // namespace kelmor
