// The branch's table reservations: Reservation records kept in reservations (the record's JSON
// in raw_json beside the columns that day queries and sync bookkeeping need). The status and
// table changes read and then write without a transaction of their own: their callers run
// them in one transaction with the outbox entry that reports the change. Stateless: methods
// run on the database worker with the connection the closure received.
#pragma once

#include "core/models/reservation.h"
#include "core/utils/date_time.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class ReservationsDao {
public:
    // Writes the whole reservation (insert or replace), deleted = 0.
    void upsert(Db& db, const Reservation& reservation) const;
    // Whatever its deleted flag; syncedAt as the synced_at column holds it.
    std::optional<Reservation> findById(Db& db, std::string_view id) const;
    // Reservations not deleted whose date lies on the local calendar day of `day` (a UTC time
    // is taken as the local time of the same instant first).
    std::vector<Reservation> listByDate(Db& db, const DateTime& day) const;
    // Reservations not deleted with from <= date < to, whole seconds.
    std::vector<Reservation> listBetween(Db& db, const DateTime& from, const DateTime& to) const;
    // Ids of the reservations not deleted with from <= date < to that the cloud has confirmed
    // (synced_at set): the only ones that may be dropped because the cloud no longer has them.
    std::vector<std::string> deletableIdsBetween(Db& db, const DateTime& from,
                                                 const DateTime& to) const;
    // The stored reservation with the status and updatedAt = at, written and returned; nothing
    // for an unknown id. The status is not checked here.
    std::optional<Reservation> updateStatus(Db& db, std::string_view id, const std::string& status,
                                            const DateTime& at) const;
    // The stored reservation with the table ids and updatedAt = at, written and returned;
    // nothing for an unknown id. An empty list throws std::invalid_argument before any read:
    // a reservation without tables is cancelled, not emptied.
    std::optional<Reservation> updateTableIds(Db& db, std::string_view id,
                                              const std::vector<std::string>& tableIds,
                                              const DateTime& at) const;
    // synced_at = at; raw_json keeps its former syncedAt.
    void markSynced(Db& db, std::string_view id, const DateTime& at) const;
    // deleted = 1 and updated_at = at for the listed reservations not deleted yet; returns the
    // rows changed (a repeated id counts once). raw_json is not touched.
    int softDeleteAll(Db& db, const std::vector<std::string>& ids, const DateTime& at) const;

private:
    // The stored reservation with the change made, written whole and returned; nothing for an
    // unknown id.
    std::optional<Reservation> rewrite(Db& db, std::string_view id,
                                       const std::function<void(Reservation&)>& change) const;
};

}  // namespace kelmor::db
