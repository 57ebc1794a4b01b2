// What only the cloud's queue of delivery-aggregator orders knows about an order (the
// aggregator, its own order id, the courier), and the queue's revisions: the one the branch
// last wrote and the one it last reported to the cloud as delivered. The order itself is a row
// of orders under the same id.
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/tables/table.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor::db {

// source: the queue's aggregator word, stored as given and not interpreted. acked_at and
// acked_revision: the acknowledgement pair, written only by the delivered report.
#define KELMOR_AGGREGATOR_ORDERS_COLUMNS(COL)                                                      \
    COL(orderId, Text, Key)                                                                        \
    COL(source, Text, Required)                                                                    \
    COL(externalId, Text, Required)                                                                \
    COL(courierPhone, Text, Nullable)                                                              \
    COL(courierArrivalAt, DateTime, Nullable)                                                      \
    COL(queuedAt, DateTime, Required)                                                              \
    COL(receivedAt, DateTime, Required)                                                            \
    COL(ackedAt, DateTime, Nullable)                                                               \
    COL(revision, Integer, Default, 1)                                                             \
    COL(ackedRevision, Integer, Nullable)

KELMOR_TABLE(AggregatorOrdersTable, "aggregator_orders", AggregatorOrderRow,
             AggregatorOrdersCompanion, KELMOR_AGGREGATOR_ORDERS_COLUMNS)

// One entry of the cloud's aggregator queue, as the branch writes it.
struct AggregatorQueueEntry {
    std::string orderId;
    std::string source;
    std::string externalId;
    std::optional<std::string> courierPhone;
    std::optional<DateTime> courierArrivalAt;
    DateTime queuedAt;    // the entry's creation in the queue
    DateTime receivedAt;  // the branch's write
    std::int64_t revision = 1;
};

// The write of an entry, for an upsert on order_id: every member present except the
// acknowledgement pair, so that an entry without courier details clears the stored ones while
// the acknowledgement of an earlier revision survives.
AggregatorOrdersCompanion aggregatorEntryWrite(const AggregatorQueueEntry& entry);

// The delivered report of a revision: the acknowledgement pair alone.
AggregatorOrdersCompanion aggregatorAckWrite(const DateTime& ackedAt, std::int64_t revision);

}  // namespace kelmor::db
