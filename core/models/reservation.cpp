/*
 * Ties each JSON key of a booking to a struct member in one schema, which the record functions
 * read and write by, and leaves joining the day and the time text to the reservation rules.
 */
#include "core/models/reservation.h"

#include "core/models/record.h"
#include "core/rules/reservation_rules.h"

namespace kelmor {

template <> struct RecordSchema<Reservation> {
    using R = Reservation;
    static constexpr std::string_view name = "Reservation";
    // The order here is the key order of toJson. A missing durationMinutes stays at the struct's
    // 120, whereas a missing guestCount is a decoding error although the struct starts it at 0.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("deviceId", &R::deviceId),
        record::required("customerName", &R::customerName),
        record::required("customerPhone", &R::customerPhone),
        record::optional("customerEmail", &R::customerEmail),
        record::required("date", &R::date),
        record::required("time", &R::time),
        record::required("guestCount", &R::guestCount),
        record::defaulted("tableIds", &R::tableIds),
        record::defaulted("durationMinutes", &R::durationMinutes),
        record::optional("note", &R::note),
        record::defaulted("depositAmount", &R::depositAmount),
        record::defaulted("status", &R::status),
        record::defaulted("preOrderItems", &R::preOrderItems),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

KELMOR_RECORD_FUNCTIONS(Reservation)

DateTime Reservation::reservedAt() const {
    // A date stamped 15:00 with time "19:30" gives 19:30 of that day: the clock part of date is
    // dropped.
    return reservationMoment(date, time);
}

}  // namespace kelmor
