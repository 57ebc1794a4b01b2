/*
 * Reads a reservation out of the cloud's JSON through a field reader that knows the record's name.
 * Each key is read by a call that fixes what its absence means: an error, a default or none. Table
 * ids take a path of their own, as their elements vary in kind.
 */
#include "api_client/src/models/reservation_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

namespace {

// Table ids arrive as texts or numbers: each is kept in its text form.
std::vector<std::string> tableIdsOf(const dto::Fields& f) {
    std::vector<std::string> out;
    f.check("tableIds", dto::Kind::array);
    const OrderedJson* list = f.find("tableIds");
    if (list == nullptr) return out;
    // Both "7" and 7 end up as 7; dumping a string instead would keep its quotes inside the id.
    for (const OrderedJson& element : *list)
        out.push_back(element.is_string() ? element.get<std::string>() : element.dump());
    return out;
}

}  // namespace

ReservationDto ReservationDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "ReservationDto");
    ReservationDto r;
    r.id = f.text("id");
    r.tableIds = tableIdsOf(f);
    r.guestName = f.textOr("guestName", "");
    r.guestPhone = f.optionalText("guestPhone");
    r.guestEmail = f.optionalText("guestEmail");
    r.partySize = f.integerOr("partySize", 1);
    // Strict because a reservation needs a start, whereas a bad createdAt or updatedAt merely
    // becomes none.
    r.reservedAt = f.strictTime("reservedAt");
    r.duration = f.integerOr("duration", 120);
    r.status = f.textOr("status", "PENDING");
    r.notes = f.optionalText("notes");
    r.deposit = f.integerOr("deposit", 0);
    r.deviceId = f.optionalText("deviceId");
    r.createdAt = f.lenientTime("createdAt");
    r.updatedAt = f.lenientTime("updatedAt");
    return r;
}

}  // namespace kelmor
