/*
 * Checks when the server completes an order by itself because its payments cover the total. Each
 * test seeds orders and payments straight into the fixture's database, runs a PaidOrderCloser over
 * the fixture's order service, and compares the returned outcome with what was stored, logged or
 * announced. Closing a single order obeys a policy that depends on service mode, order type and
 * source; closing at the end of a session skips that policy, and the sweep applies it to many
 * orders at once. Table cases get a fixture of their own, while the sweep test deliberately puts
 * all its orders in one database.
 */
#include "server/features/orders/paid_order_closer.h"
#include "server/tests/orders/order_lifecycle_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::LogCapture;
using test::OrderLifecycleFixture;

// A closer over the fixture's service whose branch settings name the mode (none: no settings).
PaidOrderCloser closerFor(OrderLifecycleFixture& f, std::optional<std::string> mode) {
    // Left empty when no mode is given, so the provider reports missing settings rather than
    // settings without a serviceMode.
    std::optional<OrderedJson> settings;
    if (mode) settings = OrderedJson{{"serviceMode", *mode}};
    // The captured settings live in the lambda object and not in the coroutine frame, so the
    // callable has to outlive the task it returns.
    return PaidOrderCloser(
        f.temp.db(), f.service,
        [settings]() -> QCoro::Task<std::optional<OrderedJson>> { co_return settings; });
}

// Pins the rounding tolerance, the policy per mode and the order of the checks. Payments of 50 and
// 49.995 leave 0.005 of 100 open and still close; 99.98 leaves 0.02 and does not. A zero total
// never counts as paid, yet a takeaway with total 0 in a restaurant reports keptOpenByPolicy,
// which shows that the policy is consulted before the amounts. The mode is accepted in lower case
// and with surrounding spaces.
TEST(PaidOrderCloser, CloseIfFullyPaid) {
    struct Case {
        const char* label;
        std::optional<std::string> mode;
        OrderType type;
        OrderSource source;
        OrderStatus status;
        double total;
        // Each amount becomes a payment of its own, so an empty list means that nothing was paid,
        // which differs from one payment of 0.
        std::vector<double> payments;
        PaidCloseOutcome expected;
    };
    using T = OrderType;
    using S = OrderSource;
    using O = PaidCloseOutcome;
    const OrderStatus ready = OrderStatus::ready;
    // clang-format off
    const Case cases[] = {
        {"99.995 of 100", "RESTAURANT", T::dineIn, S::own, ready, 100, {50, 49.995}, O::closed},
        {"99.98 of 100", "RESTAURANT", T::dineIn, S::own, ready, 100, {99.98}, O::notFullyPaid},
        {"no payment", "RESTAURANT", T::dineIn, S::own, ready, 100, {}, O::notFullyPaid},
        {"own takeaway in a restaurant", "RESTAURANT", T::takeaway, S::own, ready, 100, {100},
         O::keptOpenByPolicy},
        {"telegram kiosk in a restaurant", "restaurant", T::kiosk, S::telegram, ready, 100, {100},
         O::keptOpenByPolicy},
        {"own delivery in a restaurant", "RESTAURANT", T::delivery, S::own, ready, 100, {100},
         O::closed},
        {"no settings means restaurant", std::nullopt, T::takeaway, S::own, ready, 100, {100},
         O::keptOpenByPolicy},
        {"bistro closes own takeaway", " bistro ", T::takeaway, S::own, ready, 100, {100},
         O::closed},
        {"bistro closes telegram kiosk", "BISTRO", T::kiosk, S::telegram, ready, 100, {100},
         O::closed},
        {"fast food keeps own dine-in", "FASTFOOD", T::dineIn, S::own, ready, 100, {100},
         O::keptOpenByPolicy},
        {"aggregator in fast food", "FASTFOOD", T::takeaway, S::uzumTezkor, ready, 100, {100},
         O::closed},
        {"aggregator in a restaurant", "RESTAURANT", T::kiosk, S::yandexEats, ready, 100, {100},
         O::closed},
        {"aggregator in a bistro", "BISTRO", T::delivery, S::uzumTezkor, ready, 100, {100},
         O::closed},
        {"total 0 never closes", "RESTAURANT", T::dineIn, S::own, ready, 0, {}, O::notFullyPaid},
        {"total 0 paid 0 in a bistro", "BISTRO", T::dineIn, S::own, ready, 0, {0}, O::notFullyPaid},
        {"total 0, policy first", "RESTAURANT", T::takeaway, S::own, ready, 0, {},
         O::keptOpenByPolicy},
        {"completed", "RESTAURANT", T::dineIn, S::own, OrderStatus::completed, 100, {100},
         O::alreadyTerminal},
        {"cancelled", "RESTAURANT", T::dineIn, S::own, OrderStatus::cancelled, 100, {100},
         O::alreadyTerminal},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new database per case: every row reuses the ids o1 and p0, and the history check below
        // counts events.
        OrderLifecycleFixture f;
        Order o = test::makeOrder("o1", c.status);
        o.orderType = c.type;
        o.source = c.source;
        o.total = c.total;
        o.cashierSessionId = "s-1";
        f.seedOrder(o);
        for (std::size_t i = 0; i < c.payments.size(); ++i)
            f.pay("p" + std::to_string(i), "o1", c.payments[i], "s-1");
        PaidOrderCloser closer = closerFor(f, c.mode);

        // The arguments after the order id are the device, the employee, here none, and the flag
        // that lets the till close anyone's order.
        EXPECT_EQ(test::runTask(closer.closeIfFullyPaid("o1", "dev-2", std::nullopt, false)),
                  c.expected);
        const Order after = f.stored("o1");
        // Exactly one event is expected, so seeding must not write any and the closer must
        // complete the order in a single step. The device on it has to be the one passed in the
        // call.
        if (c.expected == O::closed) {
            EXPECT_EQ(after.status, OrderStatus::completed);
            const std::vector<db::OrderStatusEventRow> history = f.statusEvents("o1");
            ASSERT_EQ(history.size(), 1u);
            EXPECT_EQ(history[0].deviceId, "dev-2");
        } else {
            // Comparing the whole order catches a change to any compared field, not just to the
            // status.
            EXPECT_EQ(after, o);
        }
    }
}

// A missing order gets the same outcome as a finished one instead of an exception, so callers need
// no separate branch for it.
TEST(PaidOrderCloser, UnknownOrderIsAlreadyTerminal) {
    OrderLifecycleFixture f;
    PaidOrderCloser closer = closerFor(f, "BISTRO");
    EXPECT_EQ(test::runTask(closer.closeIfFullyPaid("nope", "dev-1", std::nullopt, false)),
              PaidCloseOutcome::alreadyTerminal);
}

// The order's own session wins over the payments; only when it has none is one looked for there,
// and payments without a session are passed over. With nothing to find, the order still closes and
// its session stays empty.
TEST(PaidOrderCloser, SessionComesFromThePaymentsWhenTheOrderHasNone) {
    struct Case {
        const char* label;
        std::optional<std::string> orderSession;
        std::vector<std::optional<std::string>> paymentSessions;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the payment that names one", std::nullopt, {std::nullopt, "s-9"}, "s-9"},
        {"the order's own", "s-1", {"s-9"}, "s-1"},
        {"none anywhere", std::nullopt, {std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        Order o = test::makeOrder("o1", OrderStatus::ready);
        o.total = 90;
        o.cashierSessionId = c.orderSession;
        f.seedOrder(o);
        // Splits the total evenly so that the payments always cover it: two payments give 45 each,
        // one gives 90. Every row needs at least one payment.
        const double share = 90.0 / static_cast<double>(c.paymentSessions.size());
        for (std::size_t i = 0; i < c.paymentSessions.size(); ++i)
            f.pay("p" + std::to_string(i), "o1", share, c.paymentSessions[i]);
        PaidOrderCloser closer = closerFor(f, "RESTAURANT");
        // Fatal, because the session on an order that did not close would prove nothing.
        ASSERT_EQ(test::runTask(closer.closeIfFullyPaid("o1", "dev-1", "e-1", false)),
                  PaidCloseOutcome::closed);
        EXPECT_EQ(f.stored("o1").cashierSessionId, c.expected);
    }
}

// Pays slightly under the total, so the log line must show the real sum, 99.995, and not the total
// it was accepted for.
TEST(PaidOrderCloser, CompletionIsLoggedAndAnnounced) {
    OrderLifecycleFixture f;
    LogCapture logs("paid_order_closer");
    Order o = test::makeOrder("o1", OrderStatus::ready);
    o.total = 100;
    f.seedOrder(o);
    f.pay("p1", "o1", 99.995);
    PaidOrderCloser closer = closerFor(f, "RESTAURANT");
    ASSERT_EQ(test::runTask(closer.closeIfFullyPaid("o1", "dev-1", "e-1", false)),
              PaidCloseOutcome::closed);
    // Compares the full list, so a second Info message would fail the test as well. Whole amounts
    // are printed with one decimal, 100.0.
    EXPECT_EQ(logs.messages(LogLevel::Info),
              std::vector<std::string>{"buyurtma to'liq to'langani uchun server tomonidan "
                                       "yopildi: order=o1 jami=100.0 to'langan=99.995"});
    const std::vector<db::OutboxEntryRow> outbox = f.outbox();
    // A single entry means the seeding leaves nothing in the outbox, so the one found comes from
    // the completion.
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].entityType, "order_status");
    // The employee passed to the closer must reach the payload, not only the local status change.
    EXPECT_EQ(OrderedJson::parse(outbox[0].payload)["employeeId"], "e-1");
    EXPECT_EQ(f.messagesOf("order.statusChanged").size(), 1u);
}

// A refusal by the order service comes back as an outcome and a Severe log line, not as an
// exception. The second call repeats the same request with only the last flag changed, which shows
// both that the flag lifts the refusal and that the failed attempt does not block a later one.
TEST(PaidOrderCloser, RefusedCompletionIsLoggedAsFailed) {
    OrderLifecycleFixture f;
    LogCapture logs("paid_order_closer");
    Order o = test::makeOrder("o1", OrderStatus::ready);
    o.total = 100;
    // The order belongs to w-1 while the call names e-unknown; that mismatch is what gets the
    // completion refused.
    o.waiterId = "w-1";
    f.seedOrder(o);
    f.pay("p1", "o1", 100);
    PaidOrderCloser closer = closerFor(f, "RESTAURANT");

    // Another employee without the right to write to the waiter's order.
    EXPECT_EQ(test::runTask(closer.closeIfFullyPaid("o1", "dev-1", "e-unknown", false)),
              PaidCloseOutcome::failed);
    EXPECT_EQ(f.stored("o1").status, OrderStatus::ready);
    // Only the fixed text and the order id are given here; the reason that follows them is left
    // open.
    const std::vector<std::string> severe =
        logs.messages(LogLevel::Severe, "paid-close changeStatus failed for o1: ");
    EXPECT_EQ(severe.size(), 1u);

    // The server setting that lets the till close anyone's order.
    EXPECT_EQ(test::runTask(closer.closeIfFullyPaid("o1", "dev-1", "e-unknown", true)),
              PaidCloseOutcome::closed);
}

// The paid row is a takeaway in a restaurant, which closeIfFullyPaid keeps open by policy, yet
// here it closes. The other checks still hold: 40 of 100 is not enough, and a cancelled order
// stays as it is.
TEST(PaidOrderCloser, CompleteStaleOnSessionCloseIgnoresThePolicy) {
    struct Case {
        const char* label;
        OrderStatus status;
        double paid;
        PaidCloseOutcome expected;
    };
    const Case cases[] = {
        {"paid", OrderStatus::ready, 100, PaidCloseOutcome::closed},
        {"not paid", OrderStatus::ready, 40, PaidCloseOutcome::notFullyPaid},
        {"cancelled", OrderStatus::cancelled, 100, PaidCloseOutcome::alreadyTerminal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        Order o = test::makeOrder("o1", c.status);
        o.orderType = OrderType::takeaway;
        o.total = 100;
        f.seedOrder(o);
        // The session is named on the payment only, so finding s-3 on the order below shows that
        // it was taken from there.
        f.pay("p1", "o1", c.paid, "s-3");
        PaidOrderCloser closer = closerFor(f, "RESTAURANT");
        // The device comes first and the order second, the reverse of closeIfFullyPaid; both are
        // strings, so swapping them would still compile.
        EXPECT_EQ(test::runTask(closer.completeStaleOnSessionClose("dev-1", "o1")), c.expected);
        if (c.expected == PaidCloseOutcome::closed) {
            EXPECT_EQ(f.stored("o1").status, OrderStatus::completed);
            EXPECT_EQ(f.stored("o1").cashierSessionId, "s-3");
        }
    }
}

// One order for each reason to close or to leave alone, all in the same database, so that a sweep
// which stops early or takes too much shows up in the count or in a status.
TEST(PaidOrderCloser, SweepClosesWhatThePolicyClosesAndNothingElse) {
    OrderLifecycleFixture f;
    LogCapture logs("paid_order_closer");
    struct Seeded {
        const char* id;
        OrderStatus status;
        OrderType type;
        double total;
        double paid;
        OrderStatus after;
    };
    // Delivery is short by 0.005 and closes; short lacks 0.02 and stays. The takeaway is held back
    // by the restaurant policy, the draft by its status although it is paid in full, and zero
    // because a total of 0 does not count as paid.
    const Seeded orders[] = {
        {"dine-in", OrderStatus::ready, OrderType::dineIn, 100, 100, OrderStatus::completed},
        {"delivery", OrderStatus::confirmed, OrderType::delivery, 50, 49.995,
         OrderStatus::completed},
        {"takeaway", OrderStatus::ready, OrderType::takeaway, 100, 100, OrderStatus::ready},
        {"draft", OrderStatus::draft, OrderType::dineIn, 100, 100, OrderStatus::draft},
        {"short", OrderStatus::ready, OrderType::dineIn, 100, 99.98, OrderStatus::ready},
        {"zero", OrderStatus::ready, OrderType::dineIn, 0, 0, OrderStatus::ready},
    };
    for (const Seeded& s : orders) {
        Order o = test::makeOrder(s.id, s.status);
        o.orderType = s.type;
        o.total = s.total;
        f.seedOrder(o);
        // The payment id is derived from the order id to stay unique in the shared database; the
        // zero order does get a payment, of amount 0.
        f.pay(std::string("p-") + s.id, s.id, s.paid);
    }
    PaidOrderCloser closer = closerFor(f, "RESTAURANT");
    // The result counts the orders actually closed, here dine-in and delivery, not the ones
    // examined.
    EXPECT_EQ(test::runTask(closer.sweep()), 2);
    for (const Seeded& s : orders) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(f.stored(s.id).status, s.after);
    }
    std::vector<std::string> warnings = logs.messages(LogLevel::Warning);
    // Sorted so that the test does not depend on the order in which the sweep visits orders;
    // delivery then comes before dine-in.
    std::sort(warnings.begin(), warnings.end());
    // The exact list also shows that the orders left open, the paid takeaway and the paid draft
    // among them, cause no warning.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "to'langan, lekin yopilmagan buyurtma topildi — yopilmoqda: "
                            "order=delivery status=confirmed jami=50.0 to'langan=49.995",
                            "to'langan, lekin yopilmagan buyurtma topildi — yopilmoqda: "
                            "order=dine-in status=ready jami=100.0 to'langan=100.0"}));
    // Nothing left to close.
    EXPECT_EQ(test::runTask(closer.sweep()), 0);
}

}  // namespace
}  // namespace kelmor
