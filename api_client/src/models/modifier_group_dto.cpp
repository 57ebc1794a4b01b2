/*
 * Reads one modifier group and passes its nested options to ModifierDto::fromJson, whose
 * exceptions also end the read of the group.
 */
#include "api_client/src/models/modifier_group_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

ModifierGroupDto ModifierGroupDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "ModifierGroupDto");
    ModifierGroupDto g;
    g.id = f.text("id");
    g.name = f.text("name");
    g.required = f.flagOr("required", false);
    f.check("minSelection", dto::Kind::number);
    g.maxSelection = f.integerOr("maxSelection", 1);
    f.check("displayOrder", dto::Kind::number);
    f.check("active", dto::Kind::flag);
    // The pointer is null when the key is absent, so it is tested before is_array; either miss
    // leaves the vector empty.
    if (const OrderedJson* modifiers = f.find("modifiers"); modifiers && modifiers->is_array())
        g.modifiers =
            dto::readObjects<ModifierDto>(*modifiers, "modifiers", &ModifierDto::fromJson);
    return g;
}

}  // namespace kelmor
