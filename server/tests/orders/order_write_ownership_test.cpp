/*
 * Checks who may write to an order that has a waiter. Each case seeds three employees into a fresh
 * database and runs the check on an order that exists just in memory. The check either returns or
 * throws a Refusal, which is turned into its HTTP answer so that status, title and detail can be
 * compared.
 */
#include "server/core/refusals.h"
#include "server/features/orders/order_write_ownership.h"
#include "server/rest/refusal_answers.h"
#include "server/tests/orders/order_write_harness.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

TEST(OrderWriteOwnership, AnOrderWithAWaiterIsThatWaitersUnlessAllowed) {
    struct Case {
        const char* name;
        std::optional<std::string> waiter;
        std::optional<std::string> employee;
        bool allowForeign;
        const char* refusal;  // the 403 detail, or nullptr when allowed
    };
    // An empty id counts as no id, for the waiter as well as the employee. An unknown and a
    // deactivated employee get the same detail.
    const std::vector<Case> cases = {
        {"the waiter", "w-1", "w-1", false, nullptr},
        {"no employee named", "w-1", std::nullopt, false, nullptr},
        {"an empty employee id", "w-1", "", false, nullptr},
        {"a forced close", "w-1", "plain", true, nullptr},
        {"an order without waiter", std::nullopt, "plain", false, nullptr},
        {"an empty waiter id", "", "plain", false, nullptr},
        {"an employee who may edit others", "w-1", "boss", false, nullptr},
        {"an employee who may not", "w-1", "plain", false,
         "Missing permission: orders.orders.edit_others (order o1 belongs to w-1)"},
        {"an unknown employee", "w-1", "ghost", false, "Authorizing employee not found: ghost"},
        {"a deactivated employee", "w-1", "retired", false,
         "Authorizing employee not found: retired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        h.seedUser("plain", {"orders.orders.edit", "orders.orders.delete"});
        h.seedUser("boss", {"orders.orders.edit_others"});
        // This employee holds the permission to edit others' orders, so the refusal shows that
        // being inactive outweighs it.
        h.seedUser("retired", {"orders.orders.edit_others"}, /*active=*/false);
        const Order order =
            makeOrder("o1", OrderStatus::confirmed, {}, [&](Order& o) { o.waiterId = c.waiter; });
        try {
            runTask(assertMayWriteToOrder(h.temp.db(), c.employee, order, c.allowForeign));
            // Reached when the check returned without throwing, so a case that expects a refusal
            // fails here.
            EXPECT_EQ(c.refusal, nullptr);
        } catch (const Refusal&) {
            // The exception must still be in flight for current_exception to find it, so the
            // conversion happens inside the handler.
            const ApiException e = *refusalAnswer(std::current_exception());
            ASSERT_NE(c.refusal, nullptr) << e.detail();
            EXPECT_EQ(e.status(), 403);
            EXPECT_EQ(e.title(), "Forbidden");
            EXPECT_EQ(e.detail(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace kelmor::test
