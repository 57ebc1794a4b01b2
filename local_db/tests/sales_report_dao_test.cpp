// What the sales reports read of the orders: every sold order of the scope once, however the
// chunks fall (orders of one second included), and a walk whose work follows the scope, not the
// history stored around it, whatever order that history lies in.
#include "local_db/src/dao/sales_report_dao.h"

#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/tests/dao_test_support.h"
#include "tests/support/local_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;
using test::workOf;

const DateTime kReportFrom = test::localAt(2024, 5, 10, 0);
const DateTime kReportTo = test::localAt(2024, 5, 11, 0);
constexpr std::int64_t kDay = 86'400;

Order reportOrder(const std::string& id, const DateTime& createdAt, const std::string& session,
                  OrderStatus status = OrderStatus::completed) {
    return Order{.id = id,
                 .deviceId = "dev-1",
                 .status = status,
                 .items = {OrderItem{.id = id + "-l",
                                     .productId = "p-" + id,
                                     .productName = "Dish",
                                     .unitPrice = 10.0,
                                     .quantity = 1,
                                     .totalPrice = 10.0}},
                 .createdAt = createdAt,
                 .updatedAt = createdAt,
                 .total = 10.0,
                 .cashierSessionId = session};
}

// The report's day: `sold` completed orders of the session "s-day", half of them in one second,
// the first at the range's very start; beside them, orders the reports must pass over: one
// cancelled, one deleted, one at the range's end. Around the day, when asked, `history` orders of
// other days and sessions: the later days stored first, the earlier ones last, as after a
// restore.
std::vector<std::string> seedReportDay(TempDatabase& db, int sold, int history) {
    std::vector<std::string> expected;
    for (int i = 0; i < sold; ++i)
        expected.push_back("d-" + std::to_string(i));
    db.run([sold, history](Db& c) {
        const OrdersDao orders;
        for (int i = 0; i < history / 2; ++i) {
            orders.insertNew(c, reportOrder("after-" + std::to_string(i),
                                            kReportTo.addSeconds(kDay * (i % 30)),
                                            "s-after-" + std::to_string(i % 30)));
        }
        for (int i = 0; i < sold; ++i) {
            const std::int64_t second = i % 2 == 0 ? 3600 : i;
            orders.insertNew(c, reportOrder("d-" + std::to_string(i),
                                            kReportFrom.addSeconds(i == 0 ? 0 : second), "s-day"));
        }
        orders.insertNew(c, reportOrder("d-cancelled", kReportFrom.addSeconds(60), "s-day",
                                        OrderStatus::cancelled));
        orders.insertNew(c, reportOrder("d-deleted", kReportFrom.addSeconds(60), "s-day"));
        c.execute("UPDATE orders SET deleted = 1 WHERE id = 'd-deleted'");
        orders.insertNew(c, reportOrder("d-at-the-end", kReportTo, "s-day-after"));
        for (int i = 0; i < history / 2; ++i) {
            orders.insertNew(c, reportOrder("before-" + std::to_string(i),
                                            kReportFrom.addSeconds(-kDay * (1 + i % 30)),
                                            "s-before-" + std::to_string(i % 30)));
        }
    });
    std::sort(expected.begin(), expected.end());
    return expected;
}

const SalesScope kRange{.from = kReportFrom, .to = kReportTo};
const SalesScope kSession{.sessionId = "s-day"};

// The ids a report reads of the scope, chunk by chunk.
std::vector<std::string> readOrders(Db& c, const SalesScope& scope, int chunk) {
    std::vector<std::string> ids;
    SalesCursor cursor;
    while (!cursor.done) {
        for (const SoldOrderFigures& order : SalesReportDao{}.soldOrders(c, scope, cursor, chunk))
            ids.push_back(order.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> readItemProducts(Db& c, const SalesScope& scope, int chunk) {
    std::vector<std::string> products;
    SalesCursor cursor;
    while (!cursor.done) {
        for (const SoldItemFigures& item : SalesReportDao{}.soldItems(c, scope, cursor, chunk))
            products.push_back(item.productId);
    }
    std::sort(products.begin(), products.end());
    return products;
}

TEST(SalesReportDao, EveryOrderOfTheScopeOnceWhateverTheChunks) {
    TempDatabase db(appSchemaHooks());
    const std::vector<std::string> expected = seedReportDay(db, 23, 40);
    std::vector<std::string> expectedProducts;
    for (const std::string& id : expected)
        expectedProducts.push_back("p-" + id);
    std::sort(expectedProducts.begin(), expectedProducts.end());
    for (int chunk : {1, 2, 7, 23, 1000}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        db.run([&](Db& c) {
            EXPECT_EQ(readOrders(c, kRange, chunk), expected);
            EXPECT_EQ(readOrders(c, kSession, chunk), expected);
            EXPECT_EQ(readItemProducts(c, kRange, chunk), expectedProducts);
            EXPECT_EQ(readItemProducts(c, kSession, chunk), expectedProducts);
        });
    }
    db.run([](Db& c) {
        EXPECT_EQ(SalesReportDao{}.soldTotalsOfSession(c, "s-day").size(), 23u);
        EXPECT_EQ(SalesReportDao{}.cancelledCount(c, kRange), 1);
        EXPECT_EQ(SalesReportDao{}.cancelledCount(c, kSession), 1);
    });
}

// A report over one day among thirty days of other orders does about the work it does on a file
// holding that day alone: the walk is bounded by the scope's index, not by storage positions
// or by every order of the status.
TEST(SalesReportDao, TheWorkFollowsTheScopeNotTheHistory) {
    TempDatabase alone(appSchemaHooks());
    seedReportDay(alone, 60, 0);
    TempDatabase amid(appSchemaHooks());
    seedReportDay(amid, 60, 3000);
    struct Case {
        const char* name;
        std::function<void(Db&)> read;
    };
    const SalesReportDao dao;
    const std::vector<Case> cases = {
        {"orders of a range", [](Db& c) { readOrders(c, kRange, 25); }},
        {"items of a range", [](Db& c) { readItemProducts(c, kRange, 25); }},
        {"orders of a session", [](Db& c) { readOrders(c, kSession, 25); }},
        {"items of a session", [](Db& c) { readItemProducts(c, kSession, 25); }},
        {"totals of a session", [&dao](Db& c) { dao.soldTotalsOfSession(c, "s-day"); }},
        {"cancelled of a range", [&dao](Db& c) { dao.cancelledCount(c, kRange); }},
        {"cancelled of a session", [&dao](Db& c) { dao.cancelledCount(c, kSession); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t onItsOwn =
            alone.run([&](Db& d) { return workOf(d, [&] { c.read(d); }); });
        const std::int64_t amidHistory =
            amid.run([&](Db& d) { return workOf(d, [&] { c.read(d); }); });
        EXPECT_LT(amidHistory, 2 * onItsOwn + 20) << "alone " << onItsOwn;
    }
}

}  // namespace
}  // namespace kelmor::db
