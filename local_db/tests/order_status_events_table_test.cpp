/*
 * Checks the rank that orderStatusPriority gives to seven order statuses, from 0 for draft up to 5
 * for cancelled, with ready and paymentWaiting sharing rank 3, so that neither of these two
 * outranks the other.
 */
#include "local_db/src/tables/order_status_events_table.h"

#include <gtest/gtest.h>

namespace kelmor::db {
namespace {

TEST(OrderStatusEventsTable, PriorityRanksEveryStatus) {
    struct Case {
        OrderStatus status;
        std::int64_t priority;
    };
    for (const Case& tc : {
             Case{OrderStatus::draft, 0},
             Case{OrderStatus::confirmed, 1},
             Case{OrderStatus::preparing, 2},
             Case{OrderStatus::ready, 3},
             Case{OrderStatus::paymentWaiting, 3},
             Case{OrderStatus::completed, 4},
             Case{OrderStatus::cancelled, 5},
         }) {
        SCOPED_TRACE(enumName(tc.status));
        EXPECT_EQ(orderStatusPriority(tc.status), tc.priority);
    }
}

}  // namespace
}  // namespace kelmor::db
