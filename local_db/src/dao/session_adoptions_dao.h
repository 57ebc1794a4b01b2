// The cashier sessions the server took over from the cloud in place of its own, recorded once
// per adopted session for the sync-health report.
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/tables/session_adoptions_table.h"

#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class SessionAdoptionsDao {
public:
    // Records the take-over unless the adopted session already has an unresolved record.
    // Runs last inside the adoption's transaction; the look-up and the insert are one
    // transaction of their own (a savepoint there).
    void record(Db& db, std::string_view adoptedSessionId, const DateTime& adoptedAt,
                std::string_view deviceId, std::string_view supersededSessionId) const;
    // Every unresolved record, in the order recorded.
    std::vector<SessionAdoptionRow> unresolved(Db& db) const;
};

}  // namespace kelmor::db
