// The cashier sessions the server took over from the cloud in place of the branch's own session
// on the same device: one row per take-over, listed by the sync-health report while unresolved.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// Nothing sets resolved to true; the writer records no second row while an unresolved row with
// the same adopted_session_id exists.
#define KELMOR_SESSION_ADOPTIONS_COLUMNS(COL)                                                      \
    COL(id, Integer, AutoKey)                                                                      \
    COL(deviceId, Text, Required)                                                                  \
    COL(adoptedSessionId, Text, Required)                                                          \
    COL(supersededSessionId, Text, Required)                                                       \
    COL(adoptedAt, DateTime, Required)                                                             \
    COL(resolved, Bool, Default, false)

KELMOR_TABLE(SessionAdoptionsTable, "session_adoptions", SessionAdoptionRow,
             SessionAdoptionsCompanion, KELMOR_SESSION_ADOPTIONS_COLUMNS)

}  // namespace kelmor::db
