/*
 * Pins the text of the stock exception: whole amounts keep one decimal, so 3.0 prints as 3.0, not
 * 3.
 */
#include "server/features/orders/order_write_exceptions.h"

#include <gtest/gtest.h>

namespace kelmor {
namespace {

TEST(OrderWriteExceptions, StockTextKeepsOneDecimalOnWholeAmounts) {
    const StockExceededException e("plov", 3.0, 2.5);
    EXPECT_STREQ(e.what(), "StockExceededException(productId=plov, requested=3.0, available=2.5)");
}

}  // namespace
}  // namespace kelmor
