// The reconciliation sweeper's watermarks: per key, the cloud manifest sequence number up to
// which a pass has handled the manifest, and when the row was stored.
#pragma once

#include "local_db/src/tables/table.h"

#include <string>
#include <string_view>

namespace kelmor::db {

// branch_id holds the branch id (the incremental pass) or inboundCursorKey(branch id) (the
// inbound status pass): despite its name, the second form is not a branch id.
#define KELMOR_RECONCILIATION_STATE_COLUMNS(COL)                                                   \
    COL(branchId, Text, Key)                                                                       \
    COL(lastManifestLsn, Integer, Default, 0)                                                      \
    COL(lastRunAt, DateTime, Nullable)

KELMOR_TABLE(ReconciliationStateTable, "reconciliation_state", ReconciliationStateRow,
             ReconciliationStateCompanion, KELMOR_RECONCILIATION_STATE_COLUMNS)

// The key of the inbound status pass's cursor: the branch id followed by "#inbound".
inline std::string inboundCursorKey(std::string_view branchId) {
    return std::string(branchId) + "#inbound";
}

}  // namespace kelmor::db
