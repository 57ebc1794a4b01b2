// Table reservations for terminals under "/api/v1/pos/reservations": the list of a day or a
// period, a new booking checked against the past, the tables' capacity and the bookings that
// already hold its tables, and changes of a booking's status or tables. Every write is queued
// for the cloud in its own transaction and announced to the terminals after the commit.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

struct ReservationsRoutesDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;  // none: writes are stored and queued, not announced
};

// Paths relative to the mount point "/api/v1/pos/reservations".
Router buildReservationsRouter(ReservationsRoutesDeps deps);

}  // namespace kelmor
