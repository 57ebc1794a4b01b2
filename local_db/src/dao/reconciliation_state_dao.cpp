/*
 * Keeps one watermark row per key, stored in the branch_id column, together with the time of the
 * run that set it.
 */
#include "local_db/src/dao/reconciliation_state_dao.h"

#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

std::optional<std::int64_t> ReconciliationStateDao::watermark(Db& db, std::string_view key) const {
    Statement st =
        db.query("SELECT last_manifest_lsn FROM reconciliation_state WHERE branch_id = ?", key);
    // A key never saved gives nullopt, which differs from a stored watermark of 0.
    if (!st.step()) return std::nullopt;
    return st.int64At(0);
}

void ReconciliationStateDao::setWatermark(Db& db, std::string_view key, std::int64_t lsn,
                                          const DateTime& ranAt) const {
    // Replaces the key's row without comparing values, so a lower lsn also overwrites a higher
    // one.
    ReconciliationStateTable::insertOrReplace(db, ReconciliationStateCompanion::insert({
                                                      .branchId = key,
                                                      .lastManifestLsn = lsn,
                                                      .lastRunAt = ranAt,
                                                  }));
}

}  // namespace kelmor::db
