// Table reservations: the list of a day or a period, a new booking checked against the tables'
// capacity and the bookings that already hold its tables, and changes of a booking's status or
// tables. Every write is queued for the cloud in its own transaction and announced after the
// commit. The steps every write follows: server/features/write_path.h.
#pragma once

#include "core/models/reservation.h"
#include "core/utils/date_time.h"
#include "server/core/refusals.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

// An active booking of the same day holds one of the new booking's tables at an overlapping
// time; the details name the tables and that booking.
class TablesAlreadyBooked : public StateConflict {
public:
    using StateConflict::StateConflict;
};

// A booking as a terminal asks for it, its body already checked.
struct NewReservation {
    Reservation reservation;
    std::optional<int> startMinute;  // none: the time is no "HH:MM", so no conflict check
    std::int64_t lengthMinutes = 0;
    std::optional<std::string> idempotencyKey;
};

class ReservationService {
public:
    // The bus may be null: writes are stored and queued, not announced.
    ReservationService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<EventBus> bus);

    QCoro::Task<std::vector<Reservation>> listBetween(DateTime from, DateTime to);
    QCoro::Task<std::vector<Reservation>> listOfDay(DateTime day);
    // The capacity and table checks share the transaction of the write, so two terminals
    // booking one table at once cannot both pass them. Refusals: RequestInvalid (more guests
    // than the tables seat), TablesAlreadyBooked.
    QCoro::Task<Reservation> create(NewReservation wanted);
    // Refusals: RequestInvalid (no status of a booking), RecordNotFound, StateConflict (a move
    // the booking's status does not allow).
    QCoro::Task<Reservation> changeStatus(std::string id, std::string status, std::string deviceId);
    // `changeKey` tells this change from an earlier one to the same tables (the request's own
    // key, for a retry). Refusals: RecordNotFound.
    QCoro::Task<Reservation> changeTables(std::string id, std::vector<std::string> tableIds,
                                          std::string changeKey, std::string deviceId);

private:
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<EventBus> bus_;
};

// Minutes of the day of an "HH:MM" text; none for anything else ("24:00", "1930", "9:5:0").
std::optional<int> minutesOfDay(std::string_view text);

}  // namespace kelmor
