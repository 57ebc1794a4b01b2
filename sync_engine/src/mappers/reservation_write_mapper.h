// Reservations both ways: a reservation and its status changes on their way to the cloud, and
// a cloud reservation taken into the branch's record, keeping what only the branch knows.
#pragma once

#include "api_client/src/models/requests/create_reservation_request.h"
#include "api_client/src/models/requests/status_update_requests.h"
#include "api_client/src/models/reservation_dto.h"
#include "core/models/reservation.h"
#include "core/utils/clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

class ReservationWriteMapper {
public:
    // The start goes as the local day and "HH:mm" of the reservation, in UTC; the deposit as
    // whole sum, halves away from zero. MapperRefusal for a deposit no integer can hold.
    static CreateReservationRequest toCreateRequest(const Reservation& reservation);
    // MapperRefusal "noma'lum bron statusi: <status>" unless the status is one of the seven
    // lower-case words.
    static UpdateReservationStatusRequest toStatusRequest(std::string_view status);

    // The cloud's reservation as the branch's record. The stored reservation of the same id,
    // when there is one, gives the pre-ordered lines (the cloud has none) and the device and
    // creation time the cloud leaves out. The clock gives the change time the cloud leaves out
    // and the sync time. MapperRefusal "noma'lum bulut bron statusi: <status>" for a status
    // word outside the seven.
    static Reservation fromDto(const ReservationDto& dto, const std::string& deviceId,
                               const std::optional<Reservation>& stored,
                               const Clock& clock = systemClock());
};

}  // namespace kelmor
