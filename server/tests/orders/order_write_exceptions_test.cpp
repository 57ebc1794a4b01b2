#include "server/core/api_exception.h"
#include "server/features/orders/order_write_exceptions.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace kelmor {
namespace {

struct Answer {
    int status;
    std::string detail;
    OrderedJson extensions;
};

Answer answerOf(const ApiException& e) {
    return {e.status(), e.detail(), e.extensions() ? *e.extensions() : OrderedJson()};
}

TEST(OrderWriteExceptions, StockTextKeepsOneDecimalOnWholeAmounts) {
    const StockExceededException e("plov", 3.0, 2.5);
    EXPECT_STREQ(e.what(), "StockExceededException(productId=plov, requested=3.0, available=2.5)");
}

TEST(OrderWriteExceptions, HttpAnswers) {
    const DateTime expiry = DateTime::fromEpochSeconds(1714550400, /*utc=*/true);
    struct Case {
        const char* name;
        ApiException answer;
        int status;
        const char* detail;
        OrderedJson extensions;
    };
    const std::vector<Case> cases = {
        {"stock",
         StockExceededException("plov", 3.0, 0.5).toApiException(),
         409,
         "Insufficient stock for product plov: requested 3.0, available 0.5",
         {{"code", "stock_exceeded"}, {"productId", "plov"}, {"available", 0.5}}},
        {"no lock", OrderLockRequired::toApiException("o1"), 423,
         "Order o1 requires an active lock for items edit", nullptr},
        {"another device's lock",
         OrderLockHeldByOther("dev-2", "emp-7", expiry).toApiException("o1", "Aziz"),
         423,
         "Order o1 is locked by another device",
         {{"heldBy", "dev-2"},
          {"heldByEmployeeId", "emp-7"},
          {"heldByEmployeeName", "Aziz"},
          {"expiresAt", "2024-05-01T08:00:00.000Z"}}},
        {"a lock without employee",
         OrderLockHeldByOther("dev-2", std::nullopt, expiry).toApiException("o1", std::nullopt),
         423,
         "Order o1 is locked by another device",
         {{"heldBy", "dev-2"},
          {"heldByEmployeeId", nullptr},
          {"heldByEmployeeName", nullptr},
          {"expiresAt", "2024-05-01T08:00:00.000Z"}}},
        {"terminal",
         OrderTerminalStateException::toApiException("o1"),
         409,
         "Order o1 is in a terminal state",
         {{"code", "order_terminal"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = answerOf(c.answer);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.detail, c.detail);
        EXPECT_EQ(a.extensions, c.extensions);
    }
}

}  // namespace
}  // namespace kelmor
