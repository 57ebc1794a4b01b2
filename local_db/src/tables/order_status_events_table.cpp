/*
 * Ranks order statuses so that two can be compared by number: cancelled (5) outranks completed
 * (4).
 */
#include "local_db/src/tables/order_status_events_table.h"

namespace kelmor::db {

std::int64_t orderStatusPriority(OrderStatus status) {
    switch (status) {
        case OrderStatus::draft: return 0;
        case OrderStatus::confirmed: return 1;
        case OrderStatus::preparing: return 2;
        case OrderStatus::ready:
        // Shares rank 3 with ready, so ranks alone cannot order these two.
        case OrderStatus::paymentWaiting: return 3;
        case OrderStatus::completed: return 4;
        case OrderStatus::cancelled: return 5;
    }
    return 0;
}

}  // namespace kelmor::db
