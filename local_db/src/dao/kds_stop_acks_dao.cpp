/*
 * Records which device acknowledged which order's stop notice, and answers for a list of orders
 * which ones a device has acknowledged.
 */
#include "local_db/src/dao/kds_stop_acks_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/kds_stop_acks_table.h"

namespace kelmor::db {

void KdsStopAcksDao::ack(Db& db, std::string_view orderId, std::string_view deviceId,
                         const DateTime& at) const {
    KdsStopAcksTable::upsert(db, KdsStopAcksCompanion::insert(
                                     {.orderId = orderId, .deviceId = deviceId, .ackedAt = at}));
}

std::set<std::string>
KdsStopAcksDao::ackedOrderIds(Db& db, std::string_view deviceId,
                              const std::vector<std::string>& orderIds) const {
    std::set<std::string> acked;
    if (orderIds.empty()) return acked;
    // The device's placeholder comes before the list's, so the arguments below must keep that
    // order. Filtering by device keeps one board's acknowledgement from counting for another.
    static const std::string clause = "WHERE device_id = ? AND order_id" + std::string(kInIdList);
    for (const KdsStopAckRow& row :
         KdsStopAcksTable::select(db, clause, deviceId, idListJson(orderIds)))
        acked.insert(row.orderId);
    return acked;
}

}  // namespace kelmor::db
