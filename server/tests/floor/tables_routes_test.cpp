// The floor plan routes on the real server: the stored table documents, the versioned status
// change with its outbox entry and event, and the active rooms.
#include "local_db/src/dao/rooms_dao.h"
#include "server/tests/orders/orders_server_fixture.h"
#include "server/tests/ws_test_client.h"
#include "server/ws/ws_hub.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Only the fields named here are set; status and roomId keep their defaults, so a room in an
// answer comes from the section or from a test that sets it. The two guests and order o-1 let a
// later check tell a kept value from one that a request changed.
RestaurantTable tableOf(const std::string& id, std::int64_t number, const std::string& section) {
    return RestaurantTable{.id = id,
                           .deviceId = "server",
                           .number = number,
                           .section = section,
                           .capacity = 4,
                           .currentGuests = 2,
                           .currentOrderId = "o-1",
                           .createdAt = kOrderNoon,
                           .updatedAt = kOrderNoon};
}

// A table at the given version: each stored write of the cloud's status moves it by one.
void putTableAtVersion(OrdersServer& s, const RestaurantTable& table, std::int64_t version) {
    // The version is given outright, so a table can start at 4 without four writes before it. The
    // lambda holds its own copies of both arguments.
    s.run([table, version](db::Db& c) { db::RestaurantTablesDao{}.upsert(c, table, version); });
}

// The rest is appended as it stands, so the caller brings its own slash or question mark:
// "/t1/status" gives /api/v1/pos/tables/t1/status.
std::string tables(const std::string& rest = {}) {
    return "/api/v1/pos/tables" + rest;
}

// t1 and t2 have only a section, t3 only a roomId. They are stored as t2, t1, t3 but expected as
// t1, t2, t3, so the order of the answer is checked along with the filter.
TEST(TablesRoutes, ListsStoredDocumentsByRoomOrSection) {
    OrdersServer s;
    putTableAtVersion(s, tableOf("t2", 2, "hall"), 1);
    putTableAtVersion(s, tableOf("t1", 1, "terrace"), 1);
    RestaurantTable inRoom = tableOf("t3", 3, "");
    inRoom.roomId = "hall";
    putTableAtVersion(s, inRoom, 1);

    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    // "hall" finds t2 through its section and t3 through its roomId. An empty roomId filters
    // nothing, and a room that no table has gives an empty list with 200, not a 404.
    for (const Case& c : {Case{"", {"t1", "t2", "t3"}}, Case{"?roomId=", {"t1", "t2", "t3"}},
                          Case{"?roomId=hall", {"t2", "t3"}}, Case{"?roomId=none", {}}}) {
        SCOPED_TRACE(c.query);
        const Answer a = s.call("GET", tables(c.query));
        ASSERT_EQ(a.status, 200) << a.raw.body;
        // The loop below would also find no ids in a JSON null, so the "none" case needs this
        // check to prove that the answer is a list.
        ASSERT_TRUE(a.json.is_array());
        std::vector<std::string> ids;
        for (const Json& t : a.json)
            ids.push_back(t["id"]);
        EXPECT_EQ(ids, c.ids);
    }
}

// Three writes to one table build on each other: the first moves version 4 to 5, the second still
// names 4 and is refused, the third names 5 and passes. Changing one step changes the versions and
// counts that the later ones expect.
TEST(TablesRoutes, StatusChangeIsVersionedQueuedAndAnnounced) {
    OrdersServer s;
    putTableAtVersion(s, tableOf("t1", 1, "hall"), 4);
    ASSERT_EQ(s.tableVersion("t1"), 4);

    // The version is sent here in quotes, as an entity tag, and bare in the later calls; both
    // forms are read as the integer 4.
    const Answer a =
        s.call("PATCH", tables("/t1/status"), {{"If-Match", "\"4\""}, {"Idempotency-Key", "k-1"}},
               R"({"status":"occupied","currentGuests":3.7})");
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.json["version"], 5);
    EXPECT_EQ(a.json["table"]["status"], "occupied");
    // The fraction is cut off, not rounded: 3.7 is stored as 3, where rounding would give 4.
    EXPECT_EQ(a.json["table"]["currentGuests"], 3);
    EXPECT_EQ(a.json["table"]["currentOrderId"], "o-1");  // not sent: kept
    EXPECT_EQ(a.json["table"]["roomId"], "hall");         // filled from the section

    const std::vector<db::OutboxEntryRow> queued = s.outboxOf("table_status");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].operation, "patch");
    EXPECT_EQ(queued[0].entityId, "t1");
    EXPECT_EQ(queued[0].idempotencyKey, "k-1");
    const Json payload = Json::parse(queued[0].payload);
    // The whole object is compared, so a field more or less fails too: the guest count is not part
    // of the queued change. The version is the new one, 5, not the 4 that the request named.
    EXPECT_EQ(
        payload,
        (Json{
            {"tableId", "t1"}, {"status", "occupied"}, {"currentOrderId", "o-1"}, {"version", 5}}));
    const std::vector<WsMessage> events = s.messagesOf("table.statusChanged");
    ASSERT_EQ(events.size(), 1u);
    // The event carries the same document as the outbox entry, so terminals and the cloud queue
    // are told the same.
    EXPECT_EQ(*events[0].payload, payload);

    // The refusal names both versions, the one sent and the one stored. The counts below stay at
    // one, so a refused write neither queues nor announces anything.
    const Answer repeat =
        s.call("PATCH", tables("/t1/status"), {{"If-Match", "4"}}, R"({"status":"occupied"})");
    EXPECT_EQ(repeat.status, 412);
    EXPECT_EQ(repeat.detail(), "Version conflict on table t1");
    EXPECT_EQ(repeat.json["expectedVersion"], 4);
    EXPECT_EQ(repeat.json["currentVersion"], 5);
    EXPECT_EQ(s.outboxOf("table_status").size(), 1u);
    EXPECT_EQ(s.messagesOf("table.statusChanged").size(), 1u);

    // An explicit null clears the order, while the first call left the field out and kept o-1. The
    // guests are left out here and stay at 3, the value of the first call, not the 2 stored at the
    // start.
    const Answer cleared = s.call("PATCH", tables("/t1/status"), {{"If-Match", "5"}},
                                  R"({"status":"free","currentOrderId":null})");
    ASSERT_EQ(cleared.status, 200) << cleared.raw.body;
    EXPECT_TRUE(cleared.json["table"]["currentOrderId"].is_null());
    EXPECT_EQ(cleared.json["table"]["currentGuests"], 3);
    EXPECT_EQ(Json::parse(s.outboxOf("table_status").back().payload)["currentOrderId"], nullptr);
}

// The change reaches another terminal through its WebSocket, with the version it must send next.
TEST(TablesRoutes, OtherTerminalsHearOfTheChangeOverTheirWebSocket) {
    OrdersServer s;
    putTableAtVersion(s, tableOf("t1", 1, "hall"), 4);
    WsTestClient waiter;
    ASSERT_TRUE(
        waiter.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=w-2&role=waiter").arg(s.port))));
    // The client may see its handshake done before the hub has attached it, so the test waits for
    // the hub's side before it subscribes.
    ASSERT_TRUE(spinUntil([&] { return s.rest.server->hub().isAttached("w-2"); }));
    waiter.send(R"({"type":"subscribe","payload":{"types":["table.*"]}})");
    // Waiting for one frame after subscribing keeps the status change from overtaking the
    // subscription; otherwise the event could pass before w-2 is listening for it.
    ASSERT_TRUE(waiter.waitFor(1));

    const Answer a = s.call("PATCH", tables("/t1/status"), {{"If-Match", "4"}},
                            R"({"status":"occupied","currentOrderId":"o-9"})");
    ASSERT_EQ(a.status, 200) << a.raw.body;
    ASSERT_TRUE(waiter.waitFor(2)) << ::testing::PrintToString(waiter.raw());
    // Index 1 is the second frame; the first one came before the status change.
    EXPECT_EQ(waiter.frames()[1]["type"], "table.statusChanged");
    EXPECT_EQ(
        waiter.frames()[1]["payload"],
        (Json{
            {"tableId", "t1"}, {"status", "occupied"}, {"currentOrderId", "o-9"}, {"version", 5}}));
}

// The cases share one table that must stay at version 4. Where a case tests the body, its If-Match
// is right, so the refusal can only come from the body.
TEST(TablesRoutes, RefusalsChangeNothing) {
    OrdersServer s;
    putTableAtVersion(s, tableOf("t1", 1, "hall"), 4);
    struct Case {
        std::string path;
        Headers headers;
        std::string body;
        int status;
        std::string detail;
    };
    // The first two cases also fix the order of checks: a bad body is not looked at while If-Match
    // is missing or no integer. Status names are case-sensitive, hence "Free" is unknown. 1e300 is
    // valid JSON but far beyond a 64-bit integer, and gets the same refusal as a string.
    const std::vector<Case> cases = {
        {"/t1/status", {}, "not json", 412, "If-Match header is required for this write"},
        {"/t1/status",
         {{"If-Match", "four"}},
         "{}",
         400,
         "If-Match header must be an integer version"},
        {"/t1/status", {{"If-Match", "4"}}, "", 400, "Empty body"},
        {"/t1/status", {{"If-Match", "4"}}, R"({"status":1})", 400, "status field required"},
        {"/t1/status",
         {{"If-Match", "4"}},
         R"({"status":"Free"})",
         400,
         "Unknown table status Free"},
        {"/t1/status",
         {{"If-Match", "4"}},
         R"({"status":"free","currentGuests":"3"})",
         400,
         "currentGuests must be a number"},
        {"/t1/status",
         {{"If-Match", "4"}},
         R"({"status":"free","currentGuests":1e300})",
         400,
         "currentGuests must be a number"},
        {"/t1/status",
         {{"If-Match", "4"}},
         R"({"status":"free","currentOrderId":7})",
         400,
         "currentOrderId must be a string"},
        {"/nope/status", {{"If-Match", "4"}}, R"({"status":"free"})", 404, "Table nope not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer a = s.call("PATCH", tables(c.path), c.headers, c.body);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
        EXPECT_EQ(a.raw.header("content-type"), "application/problem+json");
    }
    // Checked once after all the cases: a single one that wrote, queued or announced would show
    // here.
    EXPECT_EQ(s.tableVersion("t1"), 4);
    EXPECT_TRUE(s.outboxOf("table_status").empty());
    EXPECT_TRUE(s.messagesOf("table.statusChanged").empty());
}

TEST(RoomsRoutes, ListsActiveRoomsOnly) {
    OrdersServer s;
    const auto room = [](const std::string& id, std::int64_t order, bool active) {
        return Room{.id = id,
                    .name = "Room " + id,
                    .displayOrder = order,
                    .active = active,
                    .createdAt = kOrderNoon,
                    .updatedAt = kOrderNoon};
    };
    s.run([&](db::Db& c) {
        db::RoomsDao rooms;
        // r2 is stored before r1 but has the higher displayOrder, so the expected order r1, r2
        // does not come from insertion.
        rooms.upsertAll(c, {room("r2", 2, true), room("r1", 1, true), room("off", 0, false),
                            room("gone", 0, true)});
        // Each absent room has one reason to be absent: "off" is on the keep list but inactive,
        // "gone" is active but not on the list and so marked deleted.
        rooms.markDeletedExcept(c, {"r1", "r2", "off"});
    });
    const Answer a = s.call("GET", "/api/v1/pos/rooms");
    ASSERT_EQ(a.status, 200) << a.raw.body;
    ASSERT_EQ(a.json.size(), 2u);
    EXPECT_EQ(a.json[0]["id"], "r1");
    EXPECT_EQ(a.json[1]["id"], "r2");
    EXPECT_EQ(a.json[0]["name"], "Room r1");
}

}  // namespace
}  // namespace kelmor::test
