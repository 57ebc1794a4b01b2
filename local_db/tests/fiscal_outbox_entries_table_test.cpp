#include "local_db/src/tables/fiscal_outbox_entries_table.h"

#include <gtest/gtest.h>

namespace kelmor::db {
namespace {

// A pending job with a shift operation is failed, never sent; sales and refunds are sent.
TEST(FiscalOutboxEntriesTable, ShiftOperationsAreOneTwoAndSeven) {
    struct Case {
        std::int64_t code;
        bool shift;
    };
    for (const Case& tc :
         {Case{1, true}, Case{2, true}, Case{7, true}, Case{fiscal_outbox::kSaleOperation, false},
          Case{fiscal_outbox::kRefundOperation, false}, Case{0, false}, Case{5, false},
          Case{6, false}, Case{8, false}}) {
        SCOPED_TRACE(tc.code);
        EXPECT_EQ(fiscal_outbox::isShiftOperation(tc.code), tc.shift);
    }
    EXPECT_EQ(fiscal_outbox::kSaleOperation, 3);
    EXPECT_EQ(fiscal_outbox::kRefundOperation, 4);
}

}  // namespace
}  // namespace kelmor::db
