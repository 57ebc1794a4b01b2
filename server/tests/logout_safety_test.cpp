// The logout safety check: what it counts in a real database, which drafts it lets go, and the
// operator's text of a refusal.
#include "server/core/services/logout_safety.h"

#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/tests/orders/order_write_harness.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelmor;
using test::makeOrder;
using test::orderLine;

// Tests the check that decides whether a logout, which wipes local data, may go ahead. It works at
// three levels: the report and the blocker texts built from its counts, the rule for which orders
// may be dropped, and the check itself run on a temporary database. The first two need no
// database. The last compares whole reports, so a count that moves by mistake fails the test even
// when the others are right.
TEST(LogoutSafety, TellsTheBlockersInOrderAndJoinsThemInItsText) {
    const LogoutSafetyReport report{
        .pendingOutbox = 2, .deadLetters = 0, .activeOrders = 1, .openShifts = 0};
    EXPECT_TRUE(report.blocks());
    EXPECT_EQ(report.blockers(),
              (std::vector<std::string>{"sync kutayotgan yozuv: 2", "ochiq hisob: 1"}));
    EXPECT_STREQ(LogoutBlockedException(report).what(),
                 "Chiqish mumkin emas — avval bular hal bo'lsin: sync kutayotgan yozuv: 2, "
                 "ochiq hisob: 1");

    // Filled by position in field order: pending 1, dead letters 3, active orders 0, open shifts
    // 4. The zero in the middle must leave no entry, while the rest keep their order.
    const LogoutSafetyReport all{1, 3, 0, 4};
    EXPECT_EQ(all.blockers(),
              (std::vector<std::string>{"sync kutayotgan yozuv: 1",
                                        "yetkazilmagan (dead-letter): 3", "ochiq smena: 4"}));
    EXPECT_FALSE(LogoutSafetyReport{}.blocks());
    EXPECT_TRUE(LogoutSafetyReport{}.blockers().empty());
}

// An order is let go when it is a draft, has no items and its total is not above zero; the cases
// break one condition at a time.
TEST(LogoutSafety, LetsGoOnlyDraftsWithNothingInThem) {
    struct Case {
        const char* name;
        Order order;
        bool abandonable;
    };
    // NaN compares false with everything, so a rule written as "not above zero" would let this
    // draft go, and the test demands that it is kept.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"empty draft", makeOrder("o", OrderStatus::draft), true},
        {"draft with a negative total",
         makeOrder("o", OrderStatus::draft, {}, [](Order& o) { o.total = -5; }), true},
        {"draft with an item", makeOrder("o", OrderStatus::draft, {orderLine("i1", 1)}), false},
        {"draft with a total",
         makeOrder("o", OrderStatus::draft, {}, [](Order& o) { o.total = 1; }), false},
        {"draft whose total is not a number",
         makeOrder("o", OrderStatus::draft, {}, [&](Order& o) { o.total = nan; }), false},
        {"confirmed without items", makeOrder("o", OrderStatus::confirmed), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isAbandonableEmptyDraft(c.order), c.abandonable);
    }
}

TEST(LogoutSafety, CountsWhatAWipeWouldLose) {
    test::TempDatabase temp(db::appSchemaHooks());
    EXPECT_EQ(test::runTask(checkLogoutSafety(temp.db())), LogoutSafetyReport{});

    temp.run([](db::Db& c) {
        const db::OrdersDao orders;
        orders.insertNew(c, makeOrder("empty-draft", OrderStatus::draft));
        orders.insertNew(c, makeOrder("draft-with-item", OrderStatus::draft, {orderLine("i1", 1)}));
        // Written under another device's id and still expected in the count, so the check must not
        // narrow orders to one device.
        orders.insertNew(c, makeOrder("other-device", OrderStatus::confirmed, {},
                                      [](Order& o) { o.deviceId = "dev-2"; }));
        orders.insertNew(c, makeOrder("done", OrderStatus::completed, {orderLine("i2", 1)}));
        orders.insertNew(c, makeOrder("dropped", OrderStatus::cancelled));

        const db::OutboxDao outbox;
        outbox.enqueue(c, "order", "draft-with-item", "create", "{}");
        outbox.enqueue(c, "order", "other-device", "create", "{}");
        // Three entries are queued and one is then marked dead, which gives 2 pending and 1 dead
        // letter: an entry counts in one of the two, never both.
        const std::int64_t dead = outbox.enqueue(c, "payment", "p1", "create", "{}");
        outbox.markDeadLetter(c, dead, "refused");

        db::ShiftsDao().upsert(c, Shift{.id = "s1", .status = ShiftStatus::open});
        db::ShiftsDao().upsert(c, Shift{.id = "s2", .status = ShiftStatus::closed});
    });
    // The 2 active orders are `draft-with-item` and `other-device`; the empty draft, the completed
    // and the cancelled order do not count. Only `s1` is an open shift.
    EXPECT_EQ(test::runTask(checkLogoutSafety(temp.db())),
              (LogoutSafetyReport{
                  .pendingOutbox = 2, .deadLetters = 1, .activeOrders = 2, .openShifts = 1}));
}
