// The branch's cashier sessions: Shift records kept in the shifts table (the record's JSON in
// raw_json beside the columns that queries need). A session superseded by the cloud's own is
// soft-deleted and stays so. Stateless: methods run on the database worker with the connection
// the closure received.
#pragma once

#include "core/models/shift.h"
#include "core/utils/date_time.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class ShiftsDao {
public:
    // Writes the whole session (insert or replace); version and cloud_lsn return to their
    // defaults. A session soft-deleted here (superseded by an adopted cloud session) stays
    // deleted, so that a late rewrite of it never brings its totals back beside the adopted one.
    void upsert(Db& db, const Shift& session) const;

    // The session whatever its deleted flag, with syncedAt as the synced_at column holds it.
    std::optional<Shift> findById(Db& db, std::string_view id) const;

    // ---- live sessions (deleted = 0) ----
    // The device's or the user's open session that started last, or nothing.
    std::optional<Shift> activeForDevice(Db& db, std::string_view deviceId) const;
    std::optional<Shift> activeForUser(Db& db, std::string_view userId) const;
    // The id of activeForDevice's session, without reading the record.
    std::optional<std::string> activeIdForDevice(Db& db, std::string_view deviceId) const;
    // The device's session that closed last; a tie on the second goes to the greater id.
    std::optional<Shift> lastClosedForDevice(Db& db, std::string_view deviceId) const;
    std::vector<Shift> listOpen(Db& db) const;
    // Every session that began before `to` and had not ended before `from` (open ones
    // included), latest start first.
    std::vector<Shift> listOverlappingRange(Db& db, const DateTime& from, const DateTime& to) const;
    std::vector<Shift> listUnsynced(Db& db) const;

    // deleted = 1; nothing else changes.
    void markDeleted(Db& db, std::string_view id) const;
    void markSynced(Db& db, std::string_view id, const DateTime& at) const;
};

}  // namespace kelmor::db
