/*
 * Keeps one number per order, raised by recordApplied and read back by applied.
 */
#include "local_db/src/dao/cloud_order_versions_dao.h"

#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

std::optional<std::int64_t> CloudOrderVersionsDao::applied(Db& db, std::string_view orderId) const {
    Statement st =
        db.query("SELECT cloud_version FROM cloud_order_versions WHERE order_id = ?1", orderId);
    if (!st.step()) return std::nullopt;
    return st.int64At(0);
}

void CloudOrderVersionsDao::recordApplied(Db& db, std::string_view orderId,
                                          std::int64_t version) const {
    // The larger version wins: with 7 stored, recording 5 leaves 7 and recording 9 gives 9, so the
    // order of the calls does not matter.
    db.execute("INSERT INTO cloud_order_versions (order_id, cloud_version) VALUES (?1, ?2) "
               "ON CONFLICT(order_id) DO UPDATE SET cloud_version = "
               "MAX(cloud_version, excluded.cloud_version)",
               orderId, version);
}

}  // namespace kelmor::db
