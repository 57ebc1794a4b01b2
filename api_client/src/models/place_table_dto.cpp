/*
 * Reads one table of the floor plan; only "id" and "number" are required, and the other keys fall
 * back to a default or stay empty.
 */
#include "api_client/src/models/place_table_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

PlaceTableDto PlaceTableDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "PlaceTableDto");
    PlaceTableDto t;
    t.id = f.text("id");
    t.roomId = f.optionalText("roomId");
    t.number = f.integer("number");
    t.label = f.optionalText("label");
    t.seats = f.integerOr("seats", 0);
    f.check("shape", dto::Kind::text);
    t.status = f.textOr("status", "AVAILABLE");
    f.check("displayOrder", dto::Kind::number);
    f.check("active", dto::Kind::flag);
    // The fee and the fixed price stay empty when absent, which keeps "not set" distinct from 0.
    t.serviceFeePercent = f.optionalReal("serviceFeePercent");
    t.fixedPrice = f.optionalReal("fixedPrice");
    t.createdAt = f.lenientTime("createdAt");
    return t;
}

}  // namespace kelmor
