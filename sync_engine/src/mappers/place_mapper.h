// The cloud's floor plan as the branch's records: dining tables and rooms.
#pragma once

#include "api_client/src/models/place_table_dto.h"
#include "api_client/src/models/room_dto.h"
#include "core/models/restaurant_table.h"
#include "core/models/room.h"

#include <string>

namespace kelmor {

class PlaceMapper {
public:
    // The section is the room id ("" without a room). Who sits at the table is the branch's
    // own knowledge and stays absent here.
    static RestaurantTable tableFromDto(const PlaceTableDto& dto, const std::string& deviceId,
                                        const DateTime& now);
    static Room roomFromDto(const RoomDto& dto, const DateTime& now);
};

}  // namespace kelmor
