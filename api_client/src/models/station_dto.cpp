/*
 * Reads a station in which the id alone must be present.
 */
#include "api_client/src/models/station_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

StationDto StationDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "StationDto");
    StationDto s;
    s.id = f.text("id");
    // A missing name becomes "" here, whereas RoomDto throws for one.
    s.name = f.textOr("name", "");
    s.displayOrder = f.integerOr("displayOrder", 0);
    s.color = f.optionalText("color");
    s.active = f.flagOr("active", true);
    s.createdAt = f.textTime("createdAt");
    return s;
}

}  // namespace kelmor
