/*
 * Reads a room field by field, insisting on the id and name and giving the other members a default
 * or none when their keys are absent.
 */
#include "api_client/src/models/room_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

RoomDto RoomDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "RoomDto");
    RoomDto r;
    r.id = f.text("id");
    r.name = f.text("name");
    r.description = f.optionalText("description");
    r.capacity = f.integerOr("capacity", 0);
    r.displayOrder = f.integerOr("displayOrder", 0);
    // A room sent without this key counts as active.
    r.active = f.flagOr("active", true);
    r.serviceFeePercent = f.realOr("serviceFeePercent", 0.0);
    r.fixedPrice = f.realOr("fixedPrice", 0.0);
    r.hourlyPrice = f.realOr("hourlyPrice", 0.0);
    r.parentRoomId = f.optionalText("parentRoomId");
    r.createdAt = f.lenientTime("createdAt");
    return r;
}

}  // namespace kelmor
