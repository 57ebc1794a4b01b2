/*
 * Runs the draft sweep over freshly seeded orders and checks what it cancels, what it returns and
 * what it logs. The table-driven test builds a new fixture for each case, seeds order o1, runs one
 * sweep to its end and reads the stored order back, so no state passes between cases. The lock
 * test instead keeps one sweeper for two passes and moves the fixture's clock between them. Log
 * capture starts before the sweep, because the messages are part of the expected result.
 */
#include "server/features/orders/stale_draft_sweeper.h"
#include "server/tests/orders/order_lifecycle_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::OrderLifecycleFixture;

TEST(StaleDraftSweeper, CancelsOnlyEmptyUnpaidDraftsIdleForSixHours) {
    struct Case {
        const char* label;
        OrderStatus status;
        std::chrono::seconds idle;
        bool withItem;
        double total;
        bool paid;
        bool cancelled;
        const char* warning;  // beginning of the one WARNING expected, if any
    };
    // The two ages lie one minute either side of the six-hour limit.
    const auto sixHoursAndAMinute = 6h + 1min;
    const auto justUnderSixHours = 5h + 59min;
    const Case cases[] = {
        {"idle 6 h 01 min", OrderStatus::draft, sixHoursAndAMinute, false, 0, false, true,
         "tashlab ketilgan bo'sh draft bekor qilindi: order=o1 tur=dineIn yaratilgan="},
        {"idle 5 h 59 min", OrderStatus::draft, justUnderSixHours, false, 0, false, false, nullptr},
        {"has an item", OrderStatus::draft, sixHoursAndAMinute, true, 0, false, false, nullptr},
        {"has a payment", OrderStatus::draft, sixHoursAndAMinute, false, 0, true, false,
         "bo'sh draftda to'lov bor — TEGILMADI: order=o1 to'lovlar=1"},
        {"has a total", OrderStatus::draft, sixHoursAndAMinute, false, 5, false, false, nullptr},
        {"not a draft", OrderStatus::confirmed, sixHoursAndAMinute, false, 0, false, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        LogCapture logs("stale_draft_sweeper");
        Order o = test::makeOrder("o1", c.status);
        // Creation lies an hour before the last change, so the 5 h 59 min draft is already 6 h 59
        // min old. A sweep that measured from createdAt would cancel it and fail that case.
        o.createdAt = f.ago(c.idle + 1h);
        o.updatedAt = f.ago(c.idle);
        o.total = c.total;
        o.cashierSessionId = "s-1";
        if (c.withItem) o.items = {test::orderLine("i1", 1)};
        f.seedOrder(o);
        // The paid case has no item and a total of 0, so the payment alone sets it apart from the
        // case that is cancelled.
        if (c.paid) f.pay("p1", "o1", 0);

        StaleDraftSweeper sweeper(f.temp.db(), f.service, f.clock);
        EXPECT_EQ(test::runTask(sweeper.sweep()), c.cancelled ? 1 : 0);
        const Order after = f.stored("o1");
        EXPECT_EQ(after.status, c.cancelled ? OrderStatus::cancelled : c.status);
        if (c.cancelled) {
            // Cancelling keeps the link to the cashier session.
            EXPECT_EQ(after.cashierSessionId, "s-1");
            EXPECT_TRUE(f.outbox().empty());  // a draft never reached the cloud
        }
        const std::vector<std::string> warnings = logs.messages(LogLevel::Warning);
        if (c.warning) {
            // The size check must stop the test here, since warnings[0] is read next. Only the
            // beginning is compared: the expected text of a cancelled draft ends at "yaratilgan=",
            // before the value that follows.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST(StaleDraftSweeper, LockedDraftWaitsForItsLockToExpire) {
    OrderLifecycleFixture f;
    LogCapture logs("stale_draft_sweeper");
    Order o = test::makeOrder("o1", OrderStatus::draft);
    o.updatedAt = f.ago(7h);
    f.seedOrder(o);
    Order other = test::makeOrder("o2", OrderStatus::draft);
    other.updatedAt = f.ago(7h);
    f.seedOrder(other);
    f.seedLock("o1", "dev-other", "emp-other");
    StaleDraftSweeper sweeper(f.temp.db(), f.service, f.clock);

    // The locked one is passed over; the pass goes on with the next.
    EXPECT_EQ(test::runTask(sweeper.sweep()), 1);
    EXPECT_EQ(f.stored("o1").status, OrderStatus::draft);
    EXPECT_EQ(f.stored("o2").status, OrderStatus::cancelled);
    const std::vector<std::string> skipped =
        logs.messages(LogLevel::Info, "bo'sh draft qulflangan, o'tkazib yuborildi: ");
    // The skip is logged at Info level and names the device that holds the lock.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("dev-other"), std::string::npos) << skipped[0];

    // The lock is not removed. Only the clock moves, by 11 * 60 = 660 seconds, which is enough for
    // it to lapse. With o2 already cancelled, the count of 1 below can only be o1.
    f.clock.set(f.now().addSeconds(11 * 60));
    EXPECT_EQ(test::runTask(sweeper.sweep()), 1);
    EXPECT_EQ(f.stored("o1").status, OrderStatus::cancelled);
}

}  // namespace
}  // namespace kelmor
