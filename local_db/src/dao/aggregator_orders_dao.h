// What the cloud's delivery-aggregator queue knows about the orders it brought (aggregator,
// external id, courier, revision), and which revision was last reported back as delivered.
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/tables/aggregator_orders_table.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class AggregatorOrdersDao {
public:
    // Writes the entry's columns, new or existing (courier details absent from the entry are
    // cleared); the acknowledgement of an earlier revision is kept.
    void upsert(Db& db, const AggregatorQueueEntry& entry) const;
    // Records the report of the revision as delivered; an unknown order changes nothing.
    void markAcked(Db& db, std::string_view orderId, std::int64_t revision,
                   const DateTime& ackedAt) const;
    // The rows of the listed orders that have one; an empty list runs no query.
    std::map<std::string, AggregatorOrderRow>
    byOrderIds(Db& db, const std::vector<std::string>& orderIds) const;
};

}  // namespace kelmor::db
