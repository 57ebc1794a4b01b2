// The rooms and halls of the branch as the cloud lists them: Room records kept in rooms (the
// record's JSON in raw_json beside the columns the room list filters and sorts on). Only the
// cloud pull writes them. Stateless: methods run on the database worker with the connection
// the closure received.
#pragma once

#include "core/models/room.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class RoomsDao {
public:
    // Whatever its deleted and active flags.
    std::optional<Room> findById(Db& db, std::string_view id) const;
    // Active rooms not deleted, by display order, then name.
    std::vector<Room> listActive(Db& db) const;
    // Writes every room whole (deleted = 0), in the list's order, all or none.
    void upsertAll(Db& db, const std::vector<Room>& rooms) const;
    // Soft-deletes every room not yet deleted whose id is not kept; returns the rows changed.
    // An empty list writes nothing: an empty answer from the cloud must not take the whole
    // floor plan away.
    int markDeletedExcept(Db& db, const std::vector<std::string>& keepIds) const;
};

}  // namespace kelmor::db
