/*
 * Builds a category by reading its object key by key through the shared field reader; the first
 * key that fails throws, so no half-filled category is returned.
 */
#include "api_client/src/models/category_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

CategoryDto CategoryDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "CategoryDto");
    CategoryDto c;
    c.id = f.text("id");
    c.name = f.text("name");
    c.parentId = f.optionalText("parentId");
    c.icon = f.optionalText("icon");
    f.check("color", dto::Kind::text);
    c.displayOrder = f.integerOr("displayOrder", 0);
    c.active = f.flagOr("active", true);
    c.createdAt = f.lenientTime("createdAt");
    return c;
}

}  // namespace kelmor
