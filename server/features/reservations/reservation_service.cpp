/*
 * Stores bookings and their changes, each in one transaction together with an outbox entry, and
 * announces the result once that transaction is done. A new booking first has its guests compared
 * with the seats of its tables and its time compared with the day's other bookings. A later change
 * is queued as dependent on its reservation, so that it does not overtake the booking itself. Each
 * kind of write builds its idempotency key differently, because the key decides which changes
 * count as repeats. Clock texts are turned into minutes of the day, which is what the overlap
 * check compares.
 */
#include "server/features/reservations/reservation_service.h"

#include "core/models/restaurant_table.h"
#include "core/rules/reservation_rules.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/reservations_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/features/write_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace kelmor {

namespace {

// The separator goes in only once some text is there, so "a" and "b" with ", " give "a, b", an
// empty list gives an empty text, and empty parts at the start add nothing.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// Refuses a party larger than the booked tables seat, when every table is known and they seat
// anyone at all.
void checkCapacity(db::Db& c, const Reservation& r) {
    if (r.tableIds.empty()) return;
    const db::RestaurantTablesDao tables;
    std::int64_t seats = 0;
    for (const std::string& id : r.tableIds) {
        const std::optional<RestaurantTable> table = tables.findById(c, id);
        // One unknown table ends the check without a refusal: the sum would lack its seats and
        // could turn away a party that fits.
        if (!table) return;
        seats += table->capacity;
    }
    // Tables for 4 and 2 seat 6, so 6 guests pass and 7 are refused. A sum of 0 says nothing about
    // the room there is, so it refuses nobody.
    if (seats > 0 && seats < r.guestCount) {
        throw RequestInvalid("Mehmonlar soni (" + std::to_string(r.guestCount) +
                             ") tanlangan stollar sig'imidan (" + std::to_string(seats) +
                             " kishi) oshib ketdi");
    }
}

// Only these four statuses hold a table. A booking in any other status does not stand in the way
// of a new one at the same time.
bool isActiveStatus(std::string_view status) {
    return status == "pending" || status == "confirmed" || status == "arrived" ||
           status == "seated";
}

// Refuses the booking when an active booking of the same day holds one of its tables at an
// overlapping time.
void checkTablesFree(db::Db& c, const NewReservation& wanted) {
    const Reservation& r = wanted.reservation;
    if (!wanted.startMinute || r.tableIds.empty()) return;
    // Widened to 64 bits so that the sums with the lengths below are made in that width.
    const std::int64_t start = *wanted.startMinute;
    for (const Reservation& other : db::ReservationsDao{}.listByDate(c, r.date)) {
        if (!isActiveStatus(other.status)) continue;
        // Gathers all the tables the two bookings share instead of stopping at the first, because
        // the refusal lists them for the terminal.
        std::vector<std::string> shared;
        for (const std::string& id : r.tableIds)
            if (std::find(other.tableIds.begin(), other.tableIds.end(), id) != other.tableIds.end())
                shared.push_back(id);
        if (shared.empty()) continue;
        // A booking whose time cannot be read has no place on the clock to compare, so it blocks
        // nothing.
        const std::optional<int> otherStart = minutesOfDay(other.time);
        if (!otherStart) continue;
        // A stored length of 0 or less would make the other booking hold its tables for no time at
        // all, so it counts as 120 minutes.
        const std::int64_t otherLength = other.durationMinutes > 0 ? other.durationMinutes : 120;
        // The end of a booking is not part of it, so bookings may touch. One at 18:00 for 120
        // minutes covers 1080 up to 1200: a new one starting at 20:00 (1200) passes and one at
        // 19:59 (1199) clashes. Before it, a booking at 17:00 for 60 minutes ends at 1080 and
        // passes, while 61 minutes would clash.
        if (start >= *otherStart + otherLength || *otherStart >= start + wanted.lengthMinutes)
            continue;
        // The first clash ends the search, so the refusal describes one booking even when several
        // stand in the way.
        throw TablesAlreadyBooked(other.customerName + " — " + other.time + " (≈" +
                                      std::to_string(other.durationMinutes) +
                                      " daqiqa) bandlikda. Boshqa stol yoki boshqa vaqt tanlang.",
                                  OrderedJson{{"conflictingTableIds", shared},
                                              {"existingReservationId", other.id},
                                              {"existingTime", other.time},
                                              {"existingCustomer", other.customerName}});
    }
}

// Options for an entry that changes an existing reservation: the key marks repeats of the change,
// and the dependency holds it behind the reservation's own entry.
db::OutboxEnqueueOptions dependentOnReservation(const std::string& id, std::string key) {
    db::OutboxEnqueueOptions options;
    options.idempotencyKey = std::move(key);
    options.dependencyType = std::string(db::outbox::kReservation);
    options.dependencyId = id;
    return options;
}

void announceReservation(EventBus* bus, WsEventType type, const Reservation& r,
                         const std::string& deviceId) {
    announce(bus, type, OrderedJson{{"reservation", r.toJson()}, {"deviceId", deviceId}});
}

}  // namespace

std::optional<int> minutesOfDay(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Exactly one colon is accepted. Without the second search, "9:5:0" would be split at its
    // first colon only.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    const auto number = [](std::string_view digits) -> std::optional<int> {
        // With at most four characters the value always fits an int.
        if (digits.empty() || digits.size() > 4) return std::nullopt;
        int value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first character it cannot use, so without the test of end a part
        // like "3a" would count as 3.
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    };
    const std::optional<int> hour = number(text.substr(0, colon));
    const std::optional<int> minute = number(text.substr(colon + 1));
    // from_chars accepts a minus sign, so negative parts do get this far and are turned away here
    // with those that are too large.
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59)
        return std::nullopt;
    // "19:30" gives 19 * 60 + 30 = 1170. The results run from 0 to 1439, and a single digit is
    // accepted: "9:5" gives 545.
    return *hour * 60 + *minute;
}

ReservationService::ReservationService(std::shared_ptr<db::AppDatabase> database,
                                       std::shared_ptr<EventBus> bus)
    : database_(std::move(database)), bus_(std::move(bus)) {}

QCoro::Task<std::vector<Reservation>> ReservationService::listBetween(DateTime from, DateTime to) {
    auto read = [from, to](db::Db& c) { return db::ReservationsDao{}.listBetween(c, from, to); };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<std::vector<Reservation>> ReservationService::listOfDay(DateTime day) {
    auto read = [day](db::Db& c) { return db::ReservationsDao{}.listByDate(c, day); };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<Reservation> ReservationService::create(NewReservation wanted) {
    // The lambda takes a copy, because the booking is still needed for the announcement and the
    // answer after the transaction.
    auto write = [wanted](db::Db& c) {
        // Runs before the overlap check, so a party that is too large hears of that even when the
        // tables are also taken.
        checkCapacity(c, wanted.reservation);
        checkTablesFree(c, wanted);
        const Reservation& r = wanted.reservation;
        db::ReservationsDao{}.upsert(c, r);
        db::OutboxEnqueueOptions options;
        // Without a key from the request the booking's own id serves, so a second creation under
        // that id carries the same key.
        options.idempotencyKey = wanted.idempotencyKey.value_or(r.id);
        db::OutboxDao{}.enqueue(c, db::outbox::kReservation, r.id, db::outbox::kCreate,
                                r.toJson().dump(), options);
    };
    auto writing = database_->transaction(std::move(write));
    co_await std::move(writing);
    const Reservation& created = wanted.reservation;
    announceReservation(bus_.get(), WsEventType::reservationCreated, created, created.deviceId);
    co_return created;
}

QCoro::Task<Reservation> ReservationService::changeStatus(std::string id, std::string status,
                                                          std::string deviceId) {
    // Needs no database, so an unknown status is refused before a transaction is opened, with the
    // accepted ones listed in the message.
    if (std::find(reservationStatuses.begin(), reservationStatuses.end(), status) ==
        reservationStatuses.end()) {
        std::vector<std::string> names(reservationStatuses.begin(), reservationStatuses.end());
        throw RequestInvalid("status must be one of: " + joined(names, ", "));
    }
    const DateTime now = DateTime::now();
    auto write = [id, status, now](db::Db& c) {
        const db::ReservationsDao reservations;
        const std::optional<Reservation> stored = reservations.findById(c, id);
        if (!stored) throw RecordNotFound("Reservation " + id + " not found");
        // Judged on the status read in this same transaction, so the move that is checked is the
        // move that gets written.
        if (!reservationCanTransitionTo(stored->status, status)) {
            throw StateConflict("Bron holatini '" + stored->status + "' dan '" + status +
                                "' ga o'zgartirib bo'lmaydi");
        }
        // Gives the booking as it stands after the change, which is what gets announced and
        // returned. An empty result is refused below before anything is queued.
        std::optional<Reservation> updated = reservations.updateStatus(c, id, status, now);
        if (!updated) throw RecordNotFound("Reservation " + id + " not found");
        // A repeat of the same status is the same change to the cloud: same key.
        db::OutboxDao{}.enqueue(c, db::outbox::kReservationStatus, id, db::outbox::kUpdate,
                                OrderedJson{{"status", status}}.dump(),
                                dependentOnReservation(id, id + "|" + status));
        return *updated;
    };
    auto writing = database_->transaction(std::move(write));
    Reservation updated = co_await std::move(writing);
    announceReservation(bus_.get(), WsEventType::reservationStatusChanged, updated, deviceId);
    co_return updated;
}

// For booking r1, tables t1 and t2 and change key k, the outbox key is "r1|tables|t1,t2|k". The
// tables are joined in the order given, so the same tables in another order make another key.
QCoro::Task<Reservation> ReservationService::changeTables(std::string id,
                                                          std::vector<std::string> tableIds,
                                                          std::string changeKey,
                                                          std::string deviceId) {
    // A table list can come back to an earlier one (A, then B, then A again); a key made of the
    // list alone would repeat the first change's key and the cloud would drop the last change as
    // a duplicate.
    const std::string key = id + "|tables|" + joined(tableIds, ",") + "|" + changeKey;
    const DateTime now = DateTime::now();
    auto write = [id, tableIds, key, now](db::Db& c) {
        // An empty result means there was no booking to change. The throw that follows comes
        // before the enqueue, so no entry is queued for it.
        std::optional<Reservation> updated =
            db::ReservationsDao{}.updateTableIds(c, id, tableIds, now);
        if (!updated) throw RecordNotFound("Reservation " + id + " not found");
        db::OutboxDao{}.enqueue(c, db::outbox::kReservationTables, id, db::outbox::kUpdate,
                                OrderedJson{{"tableIds", tableIds}}.dump(),
                                dependentOnReservation(id, key));
        return *updated;
    };
    auto writing = database_->transaction(std::move(write));
    Reservation updated = co_await std::move(writing);
    announceReservation(bus_.get(), WsEventType::reservationTablesChanged, updated, deviceId);
    co_return updated;
}

}  // namespace kelmor
