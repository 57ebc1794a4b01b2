/*
 * Maps a table's JSON keys to its members for the record functions, and takes the displayed name
 * from the shared rule, so callers of placeName need not choose between label and number.
 */
#include "core/models/restaurant_table.h"

#include "core/models/record.h"
#include "core/rules/reservation_rules.h"

namespace kelmor {

template <> struct RecordSchema<RestaurantTable> {
    using R = RestaurantTable;
    static constexpr std::string_view name = "RestaurantTable";
    // The guest, order, waiter and occupiedAt entries are each optional on their own; the list
    // does not tie them to status, so code that frees a table has to reset them too.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("deviceId", &R::deviceId),
        record::optional("roomId", &R::roomId),
        record::required("number", &R::number),
        record::optional("label", &R::label),
        record::required("section", &R::section),
        record::required("capacity", &R::capacity),
        record::defaulted("status", &R::status),
        record::optional("currentGuests", &R::currentGuests),
        record::optional("currentOrderId", &R::currentOrderId),
        record::optional("waiterName", &R::waiterName),
        record::optional("occupiedAt", &R::occupiedAt),
        record::optional("serviceFeePercent", &R::serviceFeePercent),
        record::optional("fixedPrice", &R::fixedPrice),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

KELMOR_RECORD_FUNCTIONS(RestaurantTable)

std::string RestaurantTable::placeName() const {
    // Label " Terrace " gives "Terrace"; a label of blanks with number 7 gives "Stol 7".
    return tablePlaceName(label, number);
}

}  // namespace kelmor
