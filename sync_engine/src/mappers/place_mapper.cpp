/*
 * Maps cloud tables and rooms to fresh branch records, each from its DTO alone, without looking at
 * a record stored earlier. Both take `now` from the caller for updatedAt and syncedAt, so records
 * mapped with the same value share one sync time.
 */
#include "sync_engine/src/mappers/place_mapper.h"

#include "sync_engine/src/mappers/cloud_wire_words.h"

namespace kelmor {

RestaurantTable PlaceMapper::tableFromDto(const PlaceTableDto& dto, const std::string& deviceId,
                                          const DateTime& now) {
    // Without a creation time from the cloud createdAt becomes `now`, so mapping the same table
    // again later gives another createdAt. The room is kept twice: roomId stays absent when there
    // is none, while section becomes "".
    return RestaurantTable{
        .id = dto.id,
        .deviceId = deviceId,
        .roomId = dto.roomId,
        .number = dto.number,
        .label = dto.label,
        .section = dto.roomId.value_or(""),
        .capacity = dto.seats,
        .status = tableStatusFromWire(dto.status),
        .serviceFeePercent = dto.serviceFeePercent,
        .fixedPrice = dto.fixedPrice,
        .createdAt = dto.createdAt.value_or(now),
        .updatedAt = now,
        .syncedAt = now,
    };
}

Room PlaceMapper::roomFromDto(const RoomDto& dto, const DateTime& now) {
    return Room{
        .id = dto.id,
        .name = dto.name,
        .description = dto.description,
        .capacity = dto.capacity,
        .displayOrder = dto.displayOrder,
        .active = dto.active,
        .serviceFeePercent = dto.serviceFeePercent,
        .fixedPrice = dto.fixedPrice,
        .hourlyPrice = dto.hourlyPrice,
        .parentRoomId = dto.parentRoomId,
        .createdAt = dto.createdAt.value_or(now),
        .updatedAt = now,
        .syncedAt = now,
    };
}

}  // namespace kelmor
