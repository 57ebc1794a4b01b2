// Table reservations for terminals under "/api/v1/pos/reservations" (ReservationService): the
// list of a day or a period, a new booking, and changes of a booking's status or tables.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class ReservationService;

// Paths relative to the mount point "/api/v1/pos/reservations".
Router buildReservationsRouter(std::shared_ptr<ReservationService> reservations);

}  // namespace kelmor
