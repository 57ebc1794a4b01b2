/*
 * Builds two partial writes of one queue row, so that storing an entry and acknowledging it never
 * touch each other's columns.
 */
#include "local_db/src/tables/aggregator_orders_table.h"

namespace kelmor::db {

AggregatorOrdersCompanion aggregatorEntryWrite(const AggregatorQueueEntry& entry) {
    // An empty optional becomes a present null: the column is cleared, not left as it was.
    return AggregatorOrdersCompanion::insert({.orderId = entry.orderId,
                                              .source = entry.source,
                                              .externalId = entry.externalId,
                                              .courierPhone = entry.courierPhone,
                                              .courierArrivalAt = entry.courierArrivalAt,
                                              .queuedAt = entry.queuedAt,
                                              .receivedAt = entry.receivedAt,
                                              .revision = entry.revision});
}

// Every other member stays absent, the key included, so this suits an update of an existing row
// and not an insert. Acknowledging revision 3 leaves a stored revision of 4 alone.
AggregatorOrdersCompanion aggregatorAckWrite(const DateTime& ackedAt, std::int64_t revision) {
    AggregatorOrdersCompanion ack;
    ack.ackedAt = ackedAt;
    ack.ackedRevision = revision;
    return ack;
}

}  // namespace kelmor::db
