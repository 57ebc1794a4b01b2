// The kitchen cancellations queue: one row per fired amount of an order line that a change
// removed. A row waits for its cancellation ticket (printed_at) and, separately, for the first
// KDS acknowledgement (kds_acked_at).
#pragma once

#include "local_db/src/tables/table.h"

#include <string_view>

namespace kelmor::db {

// quantity: the fired pieces removed (1 for a weighed line); weight: the fired weight removed,
// NULL for a line sold by count.
#define KELMOR_KITCHEN_CANCELLATIONS_COLUMNS(COL)                                                  \
    COL(id, Text, Key)                                                                             \
    COL(orderId, Text, Required)                                                                   \
    COL(itemId, Text, Required)                                                                    \
    COL(productId, Text, Required)                                                                 \
    COL(productName, Text, Required)                                                               \
    COL(quantity, Integer, Required)                                                               \
    COL(weight, Real, Nullable)                                                                    \
    COL(variantName, Text, Nullable)                                                               \
    COL(note, Text, Nullable)                                                                      \
    COL(reason, Text, Nullable)                                                                    \
    COL(createdAt, DateTime, Required)                                                             \
    COL(printedAt, DateTime, Nullable)                                                             \
    COL(kdsAckedAt, DateTime, Nullable)

KELMOR_TABLE(KitchenCancellationsTable, "kitchen_cancellations", KitchenCancellationRow,
             KitchenCancellationsCompanion, KELMOR_KITCHEN_CANCELLATIONS_COLUMNS)

// The reason stored when the change came with an order written from the delivery-aggregator
// queue, whichever aggregator placed it.
inline constexpr std::string_view kAggregatorChangeCancellationReason = "Uzum Tezkor o'zgartirdi";

}  // namespace kelmor::db
