// The report routes on the real server over a real database file: the scope and its refusals,
// what each report counts (sold orders only, each once), the employee attribution, the
// categories of products that are gone, and the sessions with their own sales.
#include "server/tests/money/money_server_fixture.h"

#include "core/models/category.h"
#include "local_db/src/dao/categories_dao.h"
#include "server/reports/reports_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace kelmor::test {
namespace {

// Seeding helpers write straight to the database through the DAOs or the fixture, while report()
// goes through the HTTP route, so a test compares rows it stored itself with what the server
// answers.
struct ReportsServer : MoneyServer {
    // A sold (or otherwise finished) order of one line.
    void sale(const std::string& id, double total, std::function<void(Order&)> tweak = {},
              const std::string& productId = "p-1", std::int64_t qty = 1) {
        // The order starts as completed, with one line whose id is derived from the order id. Pass
        // an empty tweak to reach the product arguments behind it.
        Order order = makeOrder(id, OrderStatus::completed,
                                {orderLine(id + "-l", qty,
                                           [&](OrderItem& item) {
                                               item.productId = productId;
                                               item.productName = "Sold " + productId;
                                               item.totalPrice = total;
                                           })},
                                [&](Order& o) {
                                    // The order total and the line's totalPrice get the same
                                    // value, so reports built from orders and reports built from
                                    // lines can be checked against one number. The tweak comes
                                    // after it and can override the total, status, session or
                                    // creation time.
                                    o.total = total;
                                    if (tweak) tweak(o);
                                });
        seedOrder(order);
    }
    void statusEvent(const std::string& orderId, std::optional<std::string> employeeId,
                     std::int64_t secondsAfterNoon) {
        run([=](db::Db& c) {
            // The event id joins the order id and the offset, so two events of one order need
            // different offsets to get different ids.
            db::OrderStatusEventsDao{}.append(
                c, {.id = orderId + "-ev-" + std::to_string(secondsAfterNoon),
                    .orderId = orderId,
                    .toStatus = "confirmed",
                    .deviceId = "dev-1",
                    .employeeId = employeeId,
                    .occurredAt = kOrderNoon.addSeconds(secondsAfterNoon),
                    .rawJson = "{}"});
        });
    }
    void session(const std::string& id, const std::string& userId, const DateTime& start,
                 std::optional<DateTime> end, std::optional<double> variance = std::nullopt) {
        // The name kept on the session is "Stored ..." while seeded users are reported as "Name of
        // ...", so an expected name shows which of the two sources the report used. The status
        // follows from the end time: a session without one is open.
        const Shift shift{.id = id,
                          .shiftNumber = "S-" + id,
                          .userId = userId,
                          .userName = "Stored " + userId,
                          .startTime = start,
                          .endTime = end,
                          .status = end ? ShiftStatus::closed : ShiftStatus::open,
                          .variance = variance,
                          .deviceId = "dev-1",
                          .createdAt = start,
                          .updatedAt = start};
        run([shift](db::Db& c) { db::ShiftsDao{}.upsert(c, shift); });
    }
    Answer report(const std::string& path, const std::string& query) {
        return call("GET", "/api/v1/pos/reports" + path + query);
    }
    // The day of the seeded orders, as a range query.
    static std::string day() {
        // Noon minus and plus 43200 seconds, twelve hours each way, gives a range of exactly 24
        // hours around the seeded orders.
        return "?from=" + kOrderNoon.addSeconds(-43200).toUtc().toIsoString() +
               "&to=" + kOrderNoon.addSeconds(43200).toUtc().toIsoString();
    }
};

TEST(ReportsRoutes, ScopeRefusalsAndLimits) {
    ReportsServer s;
    // An accepted query expects an empty detail, so the same two checks serve both refusals and
    // successes.
    struct Case {
        std::string query;
        int status;
        std::string detail;
    };
    // The limit counts whole days: from January 1, April 3 at 23:00 is 92 days and 23 hours and
    // passes, while April 4 at 00:00 is 93 days and is refused. A sessionId of blanks counts as
    // absent, so its bad from is refused, whereas the same from next to a real sessionId is
    // ignored. The plus sign of the zone is written %2B because a bare plus in a query can be read
    // as a space.
    const Case cases[] = {
        {"", 400, "from/to ISO-8601 required (or sessionId)"},
        {"?from=2026-01-01T00:00:00Z", 400, "from/to ISO-8601 required (or sessionId)"},
        {"?from=yesterday&to=2026-01-02T00:00:00Z", 400,
         "from/to ISO-8601 required (or sessionId)"},
        {"?sessionId=%20%20&from=x", 400, "from/to ISO-8601 required (or sessionId)"},
        {"?from=2026-01-01T00:00:00Z&to=2026-01-01T00:00:00Z", 400, "to must be after from"},
        // The same instant written in two zones.
        {"?from=2026-01-01T05:00:00%2B05:00&to=2026-01-01T00:00:00Z", 400, "to must be after from"},
        {"?from=2026-01-01T00:00:00Z&to=2026-04-04T00:00:00Z", 400, "range exceeds 92 days"},
        {"?from=2026-01-01T00:00:00Z&to=2026-04-03T23:00:00Z", 200, ""},
        {"?sessionId=nope&from=x", 200, ""},  // a session: the range is not read
    };
    // Each route runs through all the cases, so the five reports must share one set of scope rules
    // and messages.
    for (const char* path : {"/summary", "/employees", "/categories", "/products", "/shifts"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(path) + c.query);
            const Answer a = s.report(path, c.query);
            EXPECT_EQ(a.status, c.status) << a.raw.body;
            EXPECT_EQ(a.detail(), c.detail);
        }
    }
}

TEST(ReportsRoutes, AnUnknownSessionReportsNothing) {
    ReportsServer s;
    // With an order stored under another session, the empty answers below show that the session
    // filter works and not merely that the database is empty.
    s.sale("o-1", 50.0, [](Order& o) { o.cashierSessionId = "s-1"; });
    // The raw text is compared because parsed JSON treats 0 and 0.0 as equal. This pins the key
    // order and the plain 0 that avgCheck gives when there are no orders to divide by.
    EXPECT_EQ(s.report("/summary", "?sessionId=nope").raw.body,
              R"({"revenue":0.0,"orderCount":0,"avgCheck":0,"guestCount":0,"cancelledCount":0})");
    for (const char* path : {"/employees", "/categories", "/products", "/shifts"})
        EXPECT_EQ(s.report(path, "?sessionId=nope").json, Json::array()) << path;
}

// Only completed live orders of the scope count; cancelled ones only in cancelledCount.
TEST(ReportsRoutes, SummaryCountsSoldOrdersOfTheScope) {
    // Two orders survive: o-1 and o-2 give 30 + 20.5 = 50.5, and 50.5 / 2 = 25.25. Each of the
    // others breaks one condition, and its round total would show up in the revenue if it were
    // counted.
    ReportsServer s;
    s.sale("o-1", 30.0, [](Order& o) {
        o.cashierSessionId = "s-1";
        o.guestCount = 3;
    });
    // An order without a guest count is still sold and adds nothing to guestCount, which stays at
    // the 3 of o-1.
    s.sale("o-2", 20.5, [](Order& o) { o.cashierSessionId = "s-1"; });  // no guest count
    s.sale("o-3", 100.0, [](Order& o) {
        o.cashierSessionId = "s-1";
        o.status = OrderStatus::cancelled;
    });
    s.sale("o-4", 100.0, [](Order& o) {
        o.cashierSessionId = "s-1";
        o.status = OrderStatus::ready;
    });
    // This order is outside both scopes, by its session and by its date, so that one expected
    // result can serve the session query and the day query.
    s.sale("o-5", 7.0, [](Order& o) {
        o.cashierSessionId = "s-2";
        o.createdAt = kOrderNoon.addSeconds(-86400 * 2);  // outside the day
    });
    s.sale("o-6", 9.0, [](Order& o) { o.cashierSessionId = "s-1"; });
    // The order is seeded as a normal sale and then marked deleted by SQL, so the deleted flag is
    // all that keeps it out of the figures.
    s.run([](db::Db& c) { c.executeScript("UPDATE orders SET deleted = 1 WHERE id = 'o-6'"); });

    const Json expected = {{"revenue", 50.5},
                           {"orderCount", 2},
                           {"avgCheck", 25.25},
                           {"guestCount", 3},
                           {"cancelledCount", 1}};
    EXPECT_EQ(s.report("/summary", "?sessionId=s-1").json, expected);
    EXPECT_EQ(s.report("/summary", ReportsServer::day()).json, expected);
}

// Enough orders for several database hops, stored among others of other days: every sold order
// of the range counted once.
TEST(ReportsRoutes, ReportsOverManyHopsCountEveryOrderOnce) {
    ReportsServer s;
    // Tied to the service's own constant, the count stays above several first hops if that size
    // changes. The extra 7 keeps it from being a multiple of the hop size and makes it odd, which
    // the employee check below needs.
    const int orders = ReportsService::kFirstHopOrders * 4 + 7;
    s.run([orders](db::Db& c) {
        // Four times as many orders are stored as are expected: every fourth one keeps its
        // creation time inside the day and the three between are moved three days back, so the
        // wanted orders are never next to each other in insertion order.
        for (int i = 0; i < orders * 4; ++i) {
            Order order = makeOrder("m-" + std::to_string(i), OrderStatus::completed,
                                    {orderLine("l", 1), orderLine("k", 2)});
            order.total = 30.0;
            // Inside the day i is a multiple of 4, so the waiters alternate: 0 and 8 go to w-even,
            // 4 and 12 to w-odd. The orders of other days all belong to w-odd and would put it
            // first if they leaked in.
            order.waiterId = i % 8 == 0 ? "w-even" : "w-odd";
            if (i % 4 != 0) order.createdAt = kOrderNoon.addSeconds(-86400 * 3);
            db::OrdersDao{}.insertNew(c, order);
        }
    });
    const Json summary = s.report("/summary", ReportsServer::day()).json;
    EXPECT_EQ(summary["orderCount"], orders);
    // Sums of whole numbers of this size are exact in a double, so plain equality is enough here.
    EXPECT_EQ(summary["revenue"], 30.0 * orders);
    const Json products = s.report("/products", ReportsServer::day()).json;
    ASSERT_EQ(products.size(), 2u);
    // Each order holds one of line l and two of line k, so p-k must reach twice the number of
    // orders. A hop that skipped or repeated an order would break both quantities.
    EXPECT_EQ(products[0]["productId"], "p-k");
    EXPECT_EQ(products[0]["qty"], 2 * orders);
    EXPECT_EQ(products[1]["qty"], orders);
    const Json employees = s.report("/employees", ReportsServer::day()).json;
    ASSERT_EQ(employees.size(), 2u);
    // The number of orders is odd and the alternation starts with w-even, so it has one order more
    // than w-odd and the ranking has no tie. With 47 orders it would be 24 against 23.
    EXPECT_EQ(employees[0]["employeeId"], "w-even");
    EXPECT_EQ(employees[0]["orderCount"].get<int>() + employees[1]["orderCount"].get<int>(),
              orders);
}

// An order is credited to the first of these that exists: the employee of its earliest event that
// names one, its waiter, the user of its session, and last the _unknown row.
TEST(ReportsRoutes, EmployeeAttribution) {
    ReportsServer s;
    s.seedUser("u-event", {});
    s.seedUser("u-waiter", {});
    s.seedUser("u-cashier", {});
    // Both sessions exist but only u-cashier is a seeded user. The order of s-ghost is still
    // credited to u-gone, with the bare id as the name and not the name stored on the session.
    s.session("s-known", "u-cashier", kOrderNoon.addSeconds(-3600), std::nullopt);
    s.session("s-ghost", "u-gone", kOrderNoon.addSeconds(-3600), std::nullopt);
    struct Case {
        const char* order;
        double total;
        std::optional<std::string> eventEmployee;
        std::optional<std::string> waiter;
        std::optional<std::string> session;
    };
    // Totals are distinct powers of two, so each row's sum names its orders.
    const Case cases[] = {
        {"event over waiter", 1, "u-event", "u-waiter", "s-known"},
        {"waiter over session", 2, std::nullopt, "u-waiter", "s-known"},
        {"session cashier", 4, std::nullopt, std::nullopt, "s-known"},
        {"cashier not a user", 8, std::nullopt, std::nullopt, "s-ghost"},
        {"nobody", 16, std::nullopt, std::nullopt, std::nullopt},
        {"unknown session", 32, std::nullopt, std::nullopt, "s-none"},
    };
    for (const Case& c : cases) {
        s.sale(c.order, c.total, [&](Order& o) {
            o.waiterId = c.waiter;
            o.cashierSessionId = c.session;
        });
        // An event without an employee comes first; the earliest that names one counts.
        s.statusEvent(c.order, std::nullopt, 0);
        // The other cases keep only the event without an employee, which shows that such an event
        // does not stop the search from going on to the waiter or the session.
        if (c.eventEmployee) {
            s.statusEvent(c.order, c.eventEmployee, 20);
            // If the latest event won, the order would move to a u-later row that the expected
            // list does not have.
            s.statusEvent(c.order, "u-later", 40);
        }
    }
    const Answer a = s.report("/employees", ReportsServer::day());
    ASSERT_EQ(a.status, 200) << a.raw.body;
    // Rows run from the highest totalSold to the lowest. The order without any source and the one
    // whose session does not exist share the _unknown row: 16 + 32 = 48 over 2 orders, an average
    // of 24.
    const Json expected = Json::array({
        {{"employeeId", "_unknown"},
         {"name", "Noma'lum"},
         {"orderCount", 2},
         {"totalSold", 48.0},
         {"avgCheck", 24.0}},
        {{"employeeId", "u-gone"},
         {"name", "u-gone"},
         {"orderCount", 1},
         {"totalSold", 8.0},
         {"avgCheck", 8.0}},
        {{"employeeId", "u-cashier"},
         {"name", "Name of u-cashier"},
         {"orderCount", 1},
         {"totalSold", 4.0},
         {"avgCheck", 4.0}},
        {{"employeeId", "u-waiter"},
         {"name", "Name of u-waiter"},
         {"orderCount", 1},
         {"totalSold", 2.0},
         {"avgCheck", 2.0}},
        {{"employeeId", "u-event"},
         {"name", "Name of u-event"},
         {"orderCount", 1},
         {"totalSold", 1.0},
         {"avgCheck", 1.0}},
    });
    EXPECT_EQ(a.json, expected);
}

TEST(ReportsRoutes, ProductsAndCategoriesOfProductsThatAreGone) {
    ReportsServer s;
    s.run([](db::Db& c) {
        // The catalogue name "Tea" differs on purpose from the "Sold p-tea" on the order lines,
        // and the products report must show the name from the sale.
        db::ProductsDao{}.upsert(c, Product{.id = "p-tea", .name = "Tea", .categoryId = "cat-d"});
        // This product exists but its category has no row, unlike p-gone, which has no product at
        // all. The first is reported under its category id used as the name, the second under
        // _none.
        db::ProductsDao{}.upsert(
            c, Product{.id = "p-odd", .name = "Odd", .categoryId = "cat-missing"});
        db::CategoriesDao{}.upsertAll(c, {Category{.id = "cat-d", .name = "Ichimliklar"}});
    });
    // Two orders of the same product must merge into one row: 2 + 1 = 3 pieces and 10 + 5 = 15 in
    // revenue.
    s.sale("o-1", 10.0, {}, "p-tea", 2);
    s.sale("o-2", 5.0, {}, "p-tea", 1);
    s.sale("o-3", 40.0, {}, "p-gone", 4);
    s.sale("o-4", 1.5, {}, "p-odd", 1);
    // A cancelled order of p-tea: counting it would raise the row to 12 pieces and 114 in revenue
    // and move it to the top of the list.
    s.sale(
        "o-5", 99.0, [](Order& o) { o.status = OrderStatus::cancelled; }, "p-tea", 9);

    const Answer products = s.report("/products", ReportsServer::day());
    ASSERT_EQ(products.status, 200) << products.raw.body;
    EXPECT_EQ(products.json,
              Json::array({
                  {{"productId", "p-gone"}, {"name", "Sold p-gone"}, {"qty", 4}, {"revenue", 40.0}},
                  {{"productId", "p-tea"}, {"name", "Sold p-tea"}, {"qty", 3}, {"revenue", 15.0}},
                  {{"productId", "p-odd"}, {"name", "Sold p-odd"}, {"qty", 1}, {"revenue", 1.5}},
              }));
    const Answer categories = s.report("/categories", ReportsServer::day());
    EXPECT_EQ(
        categories.json,
        Json::array({
            {{"categoryId", "_none"}, {"name", "Kategoriyasiz"}, {"qty", 4}, {"revenue", 40.0}},
            {{"categoryId", "cat-d"}, {"name", "Ichimliklar"}, {"qty", 3}, {"revenue", 15.0}},
            {{"categoryId", "cat-missing"}, {"name", "cat-missing"}, {"qty", 1}, {"revenue", 1.5}},
        }));
}

TEST(ReportsRoutes, ShiftsListSessionsWithAllTheirSales) {
    ReportsServer s;
    s.seedUser("u-1", {});
    // Session and order times are offsets from the first instant of the queried range, so negative
    // ones fall on the day before.
    const DateTime dayStart = kOrderNoon.addSeconds(-43200);
    // A long session that began the day before and ended this morning: all its orders count,
    // those of yesterday too.
    s.session("s-long", "u-1", dayStart.addSeconds(-7200), dayStart.addSeconds(3630), -2.5);
    s.session("s-open", "u-gone", kOrderNoon.addSeconds(-60), std::nullopt);
    // It ended a full day before the range starts, so the day query must leave it out. It serves
    // the query by session id at the end.
    s.session("s-before", "u-1", dayStart.addSeconds(-90000), dayStart.addSeconds(-86400));
    // Created an hour before the range, this order counts because its session is listed: 10 + 30 =
    // 40 over 2 orders, an average of 20. The cancelled t-2 is left out.
    s.sale("y-1", 10.0, [&](Order& o) {
        o.cashierSessionId = "s-long";
        o.createdAt = dayStart.addSeconds(-3600);
    });
    s.sale("t-1", 30.0, [](Order& o) { o.cashierSessionId = "s-long"; });
    s.sale("t-2", 5.0, [](Order& o) {
        o.cashierSessionId = "s-long";
        o.status = OrderStatus::cancelled;
    });

    const Answer a = s.report("/shifts", ReportsServer::day());
    ASSERT_EQ(a.status, 200) << a.raw.body;
    // The open session has no duration or variance, so both are null, and it is listed without
    // sales. Its user is not seeded, so the name stored on the session is shown, while s-long
    // takes the name of the user record.
    const Json expected = Json::array({
        {{"shiftId", "s-open"},
         {"shiftNumber", "S-s-open"},
         {"cashierName", "Stored u-gone"},
         {"totalSales", 0.0},
         {"orderCount", 0},
         {"avgCheck", 0},
         {"durationMinutes", nullptr},
         {"variance", nullptr},
         {"open", true}},
        {{"shiftId", "s-long"},
         {"shiftNumber", "S-s-long"},
         {"cashierName", "Name of u-1"},
         {"totalSales", 40.0},
         {"orderCount", 2},
         {"avgCheck", 20.0},
         {"durationMinutes", 180},
         {"variance", -2.5},
         {"open", false}},
    });
    EXPECT_EQ(a.json, expected);
    // A session id picks the session whatever its dates. From 90000 to 86400 seconds before the
    // day is 3600 seconds, or 60 minutes.
    const Answer one = s.report("/shifts", "?sessionId=s-before");
    ASSERT_EQ(one.json.size(), 1u);
    EXPECT_EQ(one.json[0]["durationMinutes"], 60);
}

// Reports read on the database's reader: while the writer is held by a long closure, every
// report answers, with the orders committed before it was asked.
TEST(ReportsRoutes, ReportsAnswerWhileTheWriterIsBusy) {
    ReportsServer s;
    s.seedUser("u-1", {});
    s.session("s-1", "u-1", kOrderNoon.addSeconds(-3600), std::nullopt);
    s.sale("o-1", 30.0, [](Order& o) {
        o.cashierSessionId = "s-1";
        o.waiterId = "u-1";
    });
    // The reader opens behind the writer's opening, on the first read.
    ASSERT_EQ(s.report("/summary", "?sessionId=s-1").status, 200);
    // The closure shares ownership of the flag because a failed ASSERT leaves the test at once,
    // perhaps while the writer is still reading it. It is atomic because the writer and the test
    // can touch it from different threads.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto hold = [release](db::Db&) {
        // Let go after a while whatever happens, so that a failing run still ends.
        for (int i = 0; i < 3000 && !*release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // The task is kept and not awaited here: waiting for it now would block until the hold timed
    // out, and the reports would no longer meet a busy writer.
    QCoro::Task<void> holding = s.temp.db().run(std::move(hold));
    for (const char* path : {"/summary", "/employees", "/categories", "/products", "/shifts"}) {
        SCOPED_TRACE(path);
        const Answer range = s.report(path, ReportsServer::day());
        ASSERT_EQ(range.status, 200) << range.raw.body;
        EXPECT_FALSE(range.json.empty());
        const Answer session = s.report(path, "?sessionId=s-1");
        ASSERT_EQ(session.status, 200) << session.raw.body;
        // There is one session with one order, both inside the day, so the two scopes select the
        // same data and must give the same answer.
        EXPECT_EQ(session.json, range.json);
    }
    *release = true;
    // The flag is set first, then the held closure is run to its end, so that it is finished
    // before the server and its database are destroyed.
    runTask(std::move(holding));
}

}  // namespace
}  // namespace kelmor::test
