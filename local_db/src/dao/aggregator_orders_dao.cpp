/*
 * Runs at most one statement per call on the aggregator orders table, where queue entries and
 * acknowledgements meet in the row of one order id.
 */
#include "local_db/src/dao/aggregator_orders_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

void AggregatorOrdersDao::upsert(Db& db, const AggregatorQueueEntry& entry) const {
    AggregatorOrdersTable::upsert(db, aggregatorEntryWrite(entry));
}

void AggregatorOrdersDao::markAcked(Db& db, std::string_view orderId, std::int64_t revision,
                                    const DateTime& ackedAt) const {
    AggregatorOrdersTable::updateByKey(db, aggregatorAckWrite(ackedAt, revision), orderId);
}

std::map<std::string, AggregatorOrderRow>
AggregatorOrdersDao::byOrderIds(Db& db, const std::vector<std::string>& orderIds) const {
    std::map<std::string, AggregatorOrderRow> rows;
    if (orderIds.empty()) return rows;
    // The ids travel as one bound JSON array, so the text is the same for a list of any length and
    // is built once.
    static const std::string clause = "WHERE order_id" + std::string(kInIdList);
    for (AggregatorOrderRow& row : AggregatorOrdersTable::select(db, clause, idListJson(orderIds)))
        rows.emplace(row.orderId, std::move(row));
    return rows;
}

}  // namespace kelmor::db
