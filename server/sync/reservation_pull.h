// The cloud's reservations of one time window taken into the local table: a page is written
// without overwriting a local change still waiting in the outbox, and the synchronised local
// reservations the cloud no longer lists are closed. Terminals learn of both on the event bus.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/date_time.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}
class EventBus;
struct Reservation;
struct ReservationDto;

// The pull's branch is no longer the selected one (or its service was disposed): nothing more
// may be written, since the branch's data was wiped or belongs to another branch now.
class PullCancelled : public std::runtime_error {
public:
    PullCancelled() : std::runtime_error("pull cancelled: the branch changed") {}
};

// Asked on the database worker right before each write of a pull: false means the pull is
// stale, and the write is dropped with PullCancelled. Empty: always allowed.
using PullWriteGuard = std::function<bool()>;

// Writes the page (deleted rows come back) and returns how many were written. A reservation
// with a live "reservation" or "reservation_status" outbox entry is skipped; one that fails to
// map or write is logged and skipped. New or changed ones emit "reservation.created". Reading
// the outbox keys raises its failure; PullCancelled when the guard refuses.
QCoro::Task<int> applyPulledReservations(std::shared_ptr<db::AppDatabase> database,
                                         std::string deviceId, std::vector<ReservationDto> page,
                                         std::shared_ptr<EventBus> bus,
                                         const Clock& clock = systemClock(),
                                         PullWriteGuard guard = {});

// Soft-deletes the synchronised, live reservations dated in [start, end) that the pull did not
// see and that no live outbox entry protects; emits "reservation.deleted" with their ids and
// returns how many rows changed. Every failure reaches the caller.
QCoro::Task<int> mirrorDeletedReservations(std::shared_ptr<db::AppDatabase> database,
                                           std::shared_ptr<EventBus> bus, DateTime start,
                                           std::set<std::string> seenIds, DateTime end,
                                           const Clock& clock = systemClock(),
                                           PullWriteGuard guard = {});

// Whether the two differ in anything but their change and sync times.
bool reservationContentChanged(const Reservation& stored, const Reservation& incoming);

}  // namespace kelmor
