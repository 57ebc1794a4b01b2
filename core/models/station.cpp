/*
 * Lists the JSON keys of a kitchen station with the members they fill, as the single source for
 * its generated record functions.
 */
#include "core/models/station.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<Station> {
    using R = Station;
    static constexpr std::string_view name = "Station";
    // A station without "active" reads as active, and one without displayOrder gets 0, so several
    // stations may share a position.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("name", &R::name),
        record::defaulted("displayOrder", &R::displayOrder),
        record::optional("color", &R::color),
        record::defaulted("active", &R::active),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

KELMOR_RECORD_FUNCTIONS(Station)

}  // namespace kelmor
