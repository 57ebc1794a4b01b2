/*
 * Writes an adoption record only after a look-up finds no unresolved one for the same adopted
 * session, and lists the unresolved ones. A resolved record does not count in the look-up, so the
 * same session can be recorded again later.
 */
#include "local_db/src/dao/session_adoptions_dao.h"

#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

void SessionAdoptionsDao::record(Db& db, std::string_view adoptedSessionId,
                                 const DateTime& adoptedAt, std::string_view deviceId,
                                 std::string_view supersededSessionId) const {
    db.transaction([&](Db& c) {
        if (c.query("SELECT 1 FROM session_adoptions WHERE adopted_session_id = ? AND "
                    "resolved = 0 LIMIT 1",
                    adoptedSessionId)
                .step()) {
            // Leaves only the lambda, with nothing written: the earlier record keeps its time,
            // device and superseded session.
            return;
        }
        SessionAdoptionsTable::insert(c, SessionAdoptionsCompanion::insert({
                                             .deviceId = deviceId,
                                             .adoptedSessionId = adoptedSessionId,
                                             .supersededSessionId = supersededSessionId,
                                             .adoptedAt = adoptedAt,
                                         }));
    });
}

std::vector<SessionAdoptionRow> SessionAdoptionsDao::unresolved(Db& db) const {
    // The insert names no id, so the table assigns it.
    return SessionAdoptionsTable::select(db, "WHERE resolved = 0 ORDER BY id");
}

}  // namespace kelmor::db
