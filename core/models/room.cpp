/*
 * Describes a room's JSON form once, as a list of keys and members, and has the record functions
 * for reading, writing, comparing and hashing generated from it.
 */
#include "core/models/room.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<Room> {
    using R = Room;
    static constexpr std::string_view name = "Room";
    // Fees and prices left out of the JSON read as 0, so an absent charge and a zero one are the
    // same afterwards; a table keeps them apart.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("name", &R::name),
        record::optional("description", &R::description),
        record::defaulted("capacity", &R::capacity),
        record::defaulted("displayOrder", &R::displayOrder),
        record::defaulted("active", &R::active),
        record::defaulted("serviceFeePercent", &R::serviceFeePercent),
        record::defaulted("fixedPrice", &R::fixedPrice),
        record::defaulted("hourlyPrice", &R::hourlyPrice),
        record::optional("parentRoomId", &R::parentRoomId),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

KELMOR_RECORD_FUNCTIONS(Room)

}  // namespace kelmor
