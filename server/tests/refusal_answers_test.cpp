// The one place the refusals of the units of work become HTTP answers.
#include "server/rest/refusal_answers.h"

#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/version_conflict.h"
#include "server/core/refusals.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/features/reservations/reservation_service.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelmor {
namespace {

// answerOf passes a refusal through refusalAnswer and flattens the resulting ApiException into an
// Answer that the tables can compare. Status 0 stands for no answer, meaning the exception is not
// a refusal. The tables cover the general refusals and those of order writes. The last test goes
// through raiseOrderWriteRefusal, which throws instead of returning and also knows the data
// layer's exceptions.
struct Answer {
    int status;
    std::string title;
    std::string detail;
    OrderedJson extensions;
};

// make_exception_ptr copies the object by its static type, so the template parameter keeps the
// concrete refusal class; a reference to a base would slice it. Absent extensions become a JSON
// null, which the tables write as nullptr.
template <class E> Answer answerOf(const E& refusal) {
    const std::optional<ApiException> e = refusalAnswer(std::make_exception_ptr(refusal));
    if (!e) return {0, "", "", nullptr};
    return {e->status(), e->title(), e->detail(), e->extensions() ? *e->extensions() : nullptr};
}

TEST(RefusalAnswers, EachKindHasItsStatusAndKeepsItsWordsAndDetails) {
    const OrderedJson code{{"code", "order_frozen"}};
    struct Case {
        const char* name;
        Answer answer;
        int status;
        const char* title;
        const char* detail;
        OrderedJson extensions;
    };
    // Extensions given to a refusal come back unchanged, while StaleVersion builds its own from
    // its two numbers: 4 is the expected version and 5 the current one. TablesAlreadyBooked is a
    // 409 like StateConflict but has its own title in place of "Conflict".
    const std::vector<Case> cases = {
        {"invalid", answerOf(RequestInvalid("amount must be > 0")), 400, "Bad Request",
         "amount must be > 0", nullptr},
        {"not permitted", answerOf(NotPermitted("Missing permission: x")), 403, "Forbidden",
         "Missing permission: x", nullptr},
        {"not found", answerOf(RecordNotFound("Order o1 not found")), 404, "Not Found",
         "Order o1 not found", nullptr},
        {"conflict", answerOf(StateConflict("frozen", code)), 409, "Conflict", "frozen", code},
        {"stale",
         answerOf(StaleVersion("Version conflict on table t1", 4, 5)),
         412,
         "Precondition Failed",
         "Version conflict on table t1",
         {{"expectedVersion", 4}, {"currentVersion", 5}}},
        {"unavailable",
         answerOf(ServiceUnavailable("upstream", OrderedJson{{"code", "variants-upstream"}})),
         503,
         "Service Unavailable",
         "upstream",
         {{"code", "variants-upstream"}}},
        {"tables booked",
         answerOf(TablesAlreadyBooked("Aziz — 19:00", OrderedJson{{"a", 1}})),
         409,
         "Tanlangan stol shu vaqtga allaqachon bron qilingan",
         "Aziz — 19:00",
         {{"a", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.status, c.status);
        EXPECT_EQ(c.answer.title, c.title);
        EXPECT_EQ(c.answer.detail, c.detail);
        EXPECT_EQ(c.answer.extensions, c.extensions);
    }
}

TEST(RefusalAnswers, OrderWriteRefusals) {
    // These seconds are 08:00 UTC on 1 May 2024; the answers carry them as ISO text with
    // milliseconds and a Z.
    const DateTime expiry = DateTime::fromEpochSeconds(1714550400, /*utc=*/true);
    struct Case {
        const char* name;
        Answer answer;
        int status;
        const char* detail;
        OrderedJson extensions;
    };
    // The stock text writes quantities with a decimal, so 3 reads 3.0, while the extension holds
    // available as a number. A lock whose employee is unknown keeps both employee keys with null,
    // so a client finds the same four keys either way.
    const std::vector<Case> cases = {
        {"stock",
         answerOf(StockExceededException("plov", 3.0, 0.5)),
         409,
         "Insufficient stock for product plov: requested 3.0, available 0.5",
         {{"code", "stock_exceeded"}, {"productId", "plov"}, {"available", 0.5}}},
        {"no lock", answerOf(OrderLockRequired("o1")), 423,
         "Order o1 requires an active lock for items edit", nullptr},
        {"another device's lock",
         answerOf(OrderLockHeldByOther("o1", "dev-2", "emp-7", "Aziz", expiry)),
         423,
         "Order o1 is locked by another device",
         {{"heldBy", "dev-2"},
          {"heldByEmployeeId", "emp-7"},
          {"heldByEmployeeName", "Aziz"},
          {"expiresAt", "2024-05-01T08:00:00.000Z"}}},
        {"a lock without employee",
         answerOf(OrderLockHeldByOther("o1", "dev-2", std::nullopt, std::nullopt, expiry)),
         423,
         "Order o1 is locked by another device",
         {{"heldBy", "dev-2"},
          {"heldByEmployeeId", nullptr},
          {"heldByEmployeeName", nullptr},
          {"expiresAt", "2024-05-01T08:00:00.000Z"}}},
        {"terminal",
         answerOf(OrderTerminalStateException("o1")),
         409,
         "Order o1 is in a terminal state",
         {{"code", "order_terminal"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.status, c.status);
        EXPECT_EQ(c.answer.detail, c.detail);
        EXPECT_EQ(c.answer.extensions, c.extensions);
    }
}

// The data layer's refusals get the order's words only where a write of that order failed;
// anything else is no refusal and goes on as it is.
TEST(RefusalAnswers, AnOrderWriteNamesItsOrderAndLetsOtherFailuresThrough) {
    EXPECT_EQ(answerOf(std::runtime_error("disk I/O error")).status, 0);
    // The same conflict becomes a 412 further down, where the failed write is known to be of order
    // o1.
    EXPECT_EQ(answerOf(db::VersionConflict("order", "o1", 4, 5)).status, 0);

    // Hands back the ApiException that was thrown so its parts can be checked. A normal return
    // yields the "not raised" error in its place, and an exception of another type leaves the
    // lambda and fails the test.
    const auto raised = [](std::exception_ptr failure) -> ApiException {
        try {
            raiseOrderWriteRefusal("o1", failure);
        } catch (const ApiException& e) {
            return e;
        }
        return ApiException::internal("not raised");
    };
    // The data layer's conflict takes the order's wording and the same two version extensions as
    // StaleVersion.
    const ApiException stale =
        raised(std::make_exception_ptr(db::VersionConflict("order", "o1", 4, 5)));
    EXPECT_EQ(stale.status(), 412);
    EXPECT_EQ(stale.detail(), "Version conflict on order o1");
    EXPECT_EQ(*stale.extensions(), (OrderedJson{{"expectedVersion", 4}, {"currentVersion", 5}}));
    // A StateError from an order write becomes a 404 and keeps its text.
    const ApiException missing =
        raised(std::make_exception_ptr(db::StateError("Order o1 not found")));
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.detail(), "Order o1 not found");
    // A refusal that refusalAnswer already knows keeps its own status on this path too.
    EXPECT_EQ(raised(std::make_exception_ptr(OrderLockRequired("o1"))).status(), 423);
    // An unrelated failure must come out with its own type, not dressed up as an answer to the
    // client.
    EXPECT_THROW(raiseOrderWriteRefusal("o1", std::make_exception_ptr(std::runtime_error("x"))),
                 std::runtime_error);
}

}  // namespace
}  // namespace kelmor
