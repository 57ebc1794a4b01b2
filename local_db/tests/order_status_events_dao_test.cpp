/*
 * Checks the history of status changes kept for each order and the answers drawn from it: which
 * event conflicts with the cloud's view, which employee an order is attributed to, and whether the
 * order ever reached a status that matters to the cloud. Tests describe a history as a list of
 * Step values, which EventsDatabase appends in the order given. That order matters, because events
 * of the same second are ranked by arrival. The highest cloud number, not the latest event, stands
 * for what the cloud has acknowledged.
 */
#include "local_db/src/dao/order_status_events_dao.h"

#include "core/enums/enum_traits.h"
#include "core/rules/order_status_rules.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::FixedClock;
using test::TempDatabase;

const DateTime kEventT0 = DateTime::fromEpochSeconds(1'714'557'600);

// One event of a scripted history: its id, target status, employee, cloud number and the
// second (after kEventT0) it occurred in.
struct Step {
    std::string id;
    std::string toStatus;
    std::optional<std::string> employee = std::nullopt;
    // Null means the cloud has not acknowledged the event.
    std::optional<std::int64_t> lsn = std::nullopt;
    int second = 0;
};

// The priority is derived from the status, so a script cannot give the two inconsistent values.
// toStatus must be the exact name of an OrderStatus value, since the lookup result is dereferenced
// directly.
NewOrderStatusEvent eventOf(const std::string& orderId, const Step& s) {
    return NewOrderStatusEvent{
        .id = s.id,
        .orderId = orderId,
        .fromStatus = std::nullopt,
        .toStatus = s.toStatus,
        .deviceId = "dev-1",
        .employeeId = s.employee,
        .priority = orderStatusRank(*enumFromName<OrderStatus>(s.toStatus)),
        .cloudLsn = s.lsn,
        .occurredAt = kEventT0.addSeconds(s.second),
        .rawJson = R"({"id":")" + s.id + R"("})",
    };
}

class EventsDatabase : public TempDatabase {
public:
    EventsDatabase() : TempDatabase(appSchemaHooks()) {}

    // Appends the steps in the order given.
    void append(const std::string& orderId, const std::vector<Step>& steps) {
        // The vector's order becomes the arrival order, which is independent of the seconds in the
        // steps.
        run([&](Db& c) {
            for (const Step& s : steps)
                dao.append(c, eventOf(orderId, s));
        });
    }
    std::vector<std::string> historyIds(const std::string& orderId) {
        std::vector<std::string> ids;
        for (const OrderStatusEventRow& e : run([&](Db& c) { return dao.historyOf(c, orderId); }))
            ids.push_back(e.id);
        return ids;
    }
    std::optional<std::string> conflictId(const std::string& orderId) {
        const auto event = run([&](Db& c) { return dao.conflictOf(c, orderId); });
        return event ? std::optional(event->id) : std::nullopt;
    }

    // Has to precede dao, whose initialiser uses it.
    FixedClock clock{kEventT0};
    OrderStatusEventsDao dao{clock};
};

TEST(OrderStatusEventsDao, AppendStoresOnceAndStampsApplication) {
    EventsDatabase db;
    // Two seconds after the event occurred, so the time of storing and the time of occurrence
    // cannot be mixed up.
    db.clock.set(kEventT0.addSeconds(3));
    NewOrderStatusEvent event = eventOf("o1", {"e1", "confirmed", "emp-1", 7, 1});
    event.fromStatus = "draft";
    db.run([&](Db& c) { db.dao.append(c, event); });
    // The same id with another status, employee and time: the append is accepted silently, and the
    // first version must stay as it was.
    NewOrderStatusEvent again = eventOf("o1", {"e1", "completed", "emp-2", std::nullopt, 2});
    EXPECT_NO_THROW(db.run([&](Db& c) { db.dao.append(c, again); }));

    const std::vector<OrderStatusEventRow> history =
        db.run([](Db& c) { return OrderStatusEventsDao().historyOf(c, "o1"); });
    ASSERT_EQ(history.size(), 1u);
    // 1 is the rank of "confirmed" and 7 the cloud number. The event occurred at +1 s; +3 s comes
    // from the DAO's clock. The sync time stays null even though a cloud number was given.
    const OrderStatusEventRow expected{"e1",
                                       "o1",
                                       "draft",
                                       "confirmed",
                                       "dev-1",
                                       "emp-1",
                                       1,
                                       7,
                                       kEventT0.addSeconds(1),
                                       kEventT0.addSeconds(3),
                                       std::nullopt,
                                       R"({"id":"e1"})"};
    EXPECT_EQ(history[0], expected);
}

TEST(OrderStatusEventsDao, HistoryByOccurrenceThenArrival) {
    EventsDatabase db;
    // "late" arrives last but occurred first; z, a and m share one second and keep their
    // arrival order whatever their ids say.
    db.append("o1", {{"z", "confirmed", {}, {}, 5},
                     {"a", "preparing", {}, {}, 5},
                     {"m", "ready", {}, {}, 5},
                     {"late", "draft", {}, {}, 0}});
    db.append("o2", {{"other", "draft"}});
    // The order follows neither ids nor arrival alone: the second of occurrence comes first, and
    // arrival decides within it. The event of o2 must not appear.
    EXPECT_EQ(db.historyIds("o1"), (std::vector<std::string>{"late", "z", "a", "m"}));
    EXPECT_TRUE(db.historyIds("nope").empty());
}

TEST(OrderStatusEventsDao, ConflictOf) {
    struct Case {
        const char* name;
        std::vector<Step> history;
        std::optional<std::string> conflict;
    };
    // The acknowledged event with the highest cloud number sets the rank to beat, and the conflict
    // is the highest-ranked event above it. With "confirmed" at 30 and "cancelled" at 25, the
    // first sets the rank and "cancelled" outranks it, so x is the conflict although it has a
    // number itself. An equal rank is no conflict, and without any acknowledged event there is
    // nothing to compare with.
    const Case cases[] = {
        {"completed outranks the acknowledged confirmed",
         {{"c", "confirmed", {}, 10, 0}, {"d", "completed", {}, {}, 1}},
         "d"},
        {"completed acknowledged last",
         {{"c", "confirmed", {}, 10, 0}, {"d", "completed", {}, 11, 1}},
         std::nullopt},
        {"nothing acknowledged", {{"c", "confirmed"}, {"d", "completed", {}, {}, 1}}, std::nullopt},
        {"no events", {}, std::nullopt},
        {"equal ranks are no conflict",
         {{"r", "ready", {}, {}, 0}, {"p", "paymentWaiting", {}, 12, 1}},
         std::nullopt},
        {"the highest number wins, not the latest event",
         {{"d", "completed", {}, 20, 0}, {"c", "confirmed", {}, 15, 1}},
         std::nullopt},
        {"a lower number acknowledged later still loses",
         {{"c", "confirmed", {}, 30, 0}, {"x", "cancelled", {}, 25, 1}},
         "x"},
        // All in one second: the first of two equal top ranks is the one in arrival order.
        {"same second, first of the equal top ranks",
         {{"c", "confirmed", {}, 10, 0},
          {"zz", "ready", {}, {}, 0},
          {"aa", "paymentWaiting", {}, {}, 0}},
         "zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventsDatabase db;
        db.append("o1", c.history);
        EXPECT_EQ(db.conflictId("o1"), c.conflict);
    }
}

TEST(OrderStatusEventsDao, MarkSyncedSetsBothCloudColumnsOnly) {
    EventsDatabase db;
    db.append("o1", {{"c", "confirmed"}, {"d", "completed", {}, {}, 1}});
    db.run([&](Db& c) {
        db.dao.markSynced(c, "c", kEventT0.addSeconds(9), 10);
        // An id that is not stored is ignored; number 11 must not end up on another event.
        db.dao.markSynced(c, "unknown", kEventT0, 11);
    });
    const auto history = db.run([&](Db& c) { return db.dao.historyOf(c, "o1"); });
    // c occurred at second 0 and d at second 1, so c is first in the history.
    EXPECT_EQ(history[0].cloudLsn, 10);
    EXPECT_EQ(history[0].syncedAt, kEventT0.addSeconds(9));
    EXPECT_EQ(history[0].rawJson, R"({"id":"c"})");
    EXPECT_EQ(history[1].cloudLsn, std::nullopt);
    EXPECT_EQ(history[1].syncedAt, std::nullopt);
    // Marking c gave the order its first acknowledged event. Until then no conflict was possible;
    // now d, "completed" and still unacknowledged, outranks it.
    EXPECT_EQ(db.conflictId("o1"), "d");
}

TEST(OrderStatusEventsDao, AttributingEmployee) {
    struct Case {
        const char* name;
        std::vector<Step> history;
        std::optional<std::string> employee;
    };
    // The answer is the first event, by second and then by arrival, that names an employee. An
    // empty name counts as none, so in the first case both a and b are passed over.
    const Case cases[] = {
        {"skips null and empty employees",
         {{"a", "draft", std::nullopt, {}, 0},
          {"b", "confirmed", "", {}, 1},
          {"c", "ready", "emp-2", {}, 2},
          {"d", "completed", "emp-3", {}, 3}},
         "emp-2"},
        {"first by occurrence, not by arrival",
         {{"late", "completed", "emp-late", {}, 9}, {"early", "confirmed", "emp-early", {}, 1}},
         "emp-early"},
        {"same second: first by arrival",
         {{"z", "confirmed", "emp-z", {}, 4}, {"a", "ready", "emp-a", {}, 4}},
         "emp-z"},
        {"nobody named", {{"a", "draft"}, {"b", "confirmed", ""}}, std::nullopt},
        {"no events", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventsDatabase db;
        db.append("o1", c.history);
        // A second order with its own employee would show up in the result if events were not
        // filtered by order.
        db.append("other", {{"x", "confirmed", "emp-other"}});
        EXPECT_EQ(db.run([&](Db& x) { return db.dao.attributingEmployeeId(x, "o1"); }), c.employee);
        const auto all = db.run([&](Db& x) {
            // o1 is asked for twice and "none" has no events. The result must hold one entry per
            // distinct id, with a null value for an order nobody can be named for, so callers can
            // look up each id they passed.
            return db.dao.attributingEmployeeIdsFor(x, {"o1", "other", "o1", "none"});
        });
        const std::map<std::string, std::optional<std::string>> expected{
            {"o1", c.employee}, {"other", "emp-other"}, {"none", std::nullopt}};
        EXPECT_EQ(all, expected);
    }
}

TEST(OrderStatusEventsDao, AttributingEmployeesOfNoOrders) {
    EventsDatabase db;
    db.append("o1", {{"x", "confirmed", "emp-1"}});
    // An empty list of ids gives an empty map, not the employees of the orders that are stored.
    EXPECT_TRUE(db.run([&](Db& c) { return db.dao.attributingEmployeeIdsFor(c, {}); }).empty());
}

TEST(OrderStatusEventsDao, EverReachedCloudStatus) {
    struct Case {
        const char* name;
        std::vector<Step> history;
        bool reached;
    };
    // "draft" and "cancelled" do not count as reached, while "confirmed" and "paymentWaiting" do.
    // The whole history is looked at, so a later cancellation does not undo an earlier
    // "confirmed".
    const Case cases[] = {
        {"no events", {}, false},
        {"draft then cancelled", {{"a", "draft"}, {"b", "cancelled", {}, {}, 1}}, false},
        {"confirmed then cancelled", {{"a", "confirmed"}, {"b", "cancelled", {}, {}, 1}}, true},
        {"payment waiting", {{"a", "paymentWaiting"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventsDatabase db;
        db.append("o1", c.history);
        // Another order's "completed" event must not change the answer for o1.
        db.append("other", {{"x", "completed"}});
        EXPECT_EQ(db.run([&](Db& x) { return db.dao.everReachedCloudStatus(x, "o1"); }), c.reached);
    }
}

}  // namespace
}  // namespace kelmor::db
