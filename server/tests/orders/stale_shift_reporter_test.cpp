/*
 * Checks which open cashier sessions count as idle and how the warning about them is worded. The
 * first test stores session s-1 with the orders and payment a case asks for, runs the reporter on
 * the fixture's clock and expects either that one session back or an empty list. The second passes
 * hand-made sessions straight to the static text function, so it needs neither database nor clock.
 */
#include "server/features/orders/stale_shift_reporter.h"
#include "server/tests/orders/order_lifecycle_fixture.h"

#include "local_db/src/dao/shifts_dao.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::OrderLifecycleFixture;

TEST(StaleShiftReporter, ReportsOpenSessionsIdleForSixHours) {
    struct Case {
        const char* label;
        std::chrono::seconds openedAgo;
        ShiftStatus status;
        // An empty optional means that no such row is seeded; a value says how long ago the event
        // took place.
        std::optional<std::chrono::seconds> paymentAgo;
        std::optional<std::chrono::seconds> openOrderChangedAgo;
        std::optional<std::chrono::seconds> completedOrderChangedAgo;
        bool idle;
    };
    // The limit is inclusive: opened exactly 6 h ago is idle, 5 h 59 min ago is not. Later
    // activity restarts the count, so of two sessions opened 8 h ago, the one paid into 5 h ago is
    // still active and the one paid into 7 h ago is idle.
    const Case cases[] = {
        {"opened 6 h ago, nothing since", 6h, ShiftStatus::open, {}, {}, {}, true},
        {"opened 5 h 59 min ago", 5h + 59min, ShiftStatus::open, {}, {}, {}, false},
        {"payment 5 h ago", 8h, ShiftStatus::open, 5h, {}, {}, false},
        {"payment 7 h ago", 8h, ShiftStatus::open, 7h, {}, {}, true},
        {"open order changed an hour ago", 8h, ShiftStatus::open, {}, 1h, {}, false},
        {"completed order changed an hour ago", 8h, ShiftStatus::open, {}, {}, 1h, false},
        {"closed session", 9h, ShiftStatus::closed, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        Shift session;
        session.id = "s-1";
        session.shiftNumber = "S-1";
        session.userId = "u-1";
        session.userName = "Kassir";
        session.startTime = f.ago(c.openedAgo);
        session.status = c.status;
        session.createdAt = session.startTime;
        session.updatedAt = session.startTime;
        f.run([session](db::Db& db) { db::ShiftsDao{}.upsert(db, session); });
        const auto seedOrder = [&](const char* id, OrderStatus status, std::chrono::seconds ago) {
            Order o = test::makeOrder(id, status);
            o.cashierSessionId = "s-1";
            // Orders are created at the moment the session opened, which leaves updatedAt as the
            // one sign of later activity.
            o.createdAt = f.ago(c.openedAgo);
            o.updatedAt = f.ago(ago);
            f.seedOrder(o);
        };
        if (c.openOrderChangedAgo) seedOrder("open", OrderStatus::draft, *c.openOrderChangedAgo);
        if (c.completedOrderChangedAgo)
            seedOrder("done", OrderStatus::completed, *c.completedOrderChangedAgo);
        // A cancelled order is no activity of the session.
        seedOrder("dropped", OrderStatus::cancelled, 1min);
        if (c.paymentAgo) {
            Payment p;
            p.id = "p-1";
            p.deviceId = "dev-1";
            // The cases with a payment seed no order named "done", so the payment counts through
            // its own cashierSessionId.
            p.orderId = "done";
            p.cashierSessionId = "s-1";
            p.amount = 10;
            p.createdAt = f.ago(*c.paymentAgo);
            f.run([p](db::Db& db) { db::PaymentsDao{}.upsert(db, p); });
        }

        StaleShiftReporter reporter(f.temp.db(), f.clock);
        const std::vector<Shift> idle = test::runTask(reporter.run());
        if (c.idle) {
            ASSERT_EQ(idle.size(), 1u);
            EXPECT_EQ(idle[0].id, "s-1");
        } else {
            EXPECT_TRUE(idle.empty());
        }
    }
}

TEST(StaleShiftReporter, TheWarningNamesTheIdleSessionsInTheirOrderAndIsNoneWithoutThem) {
    const auto numbered = [](std::vector<std::string> numbers) {
        std::vector<Shift> sessions;
        for (std::string& n : numbers)
            sessions.push_back(Shift{.id = "id-" + n, .shiftNumber = n});
        return sessions;
    };
    struct Case {
        std::vector<std::string> numbers;
        std::optional<std::string> warning;
    };
    // The last list is deliberately unsorted: S-2, S-1, S-3 must come out in that same order. An
    // empty list gives no warning at all, not a text with a count of 0.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"S-20240301-1A"}, "1 shift(s) idle >6h \u2014 awaiting a counted close: S-20240301-1A"},
        {{"S-2", "S-1", "S-3"},
         "3 shift(s) idle >6h \u2014 awaiting a counted close: S-2, S-1, S-3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.numbers.size()) + " idle");
        EXPECT_EQ(StaleShiftReporter::warningFor(numbered(c.numbers)), c.warning);
    }
}

}  // namespace
}  // namespace kelmor
