// The order lock routes on the real server: leases, heartbeats, releases and the forced
// take-over that only the previous holder hears of.
#include "server/tests/orders/orders_server_fixture.h"
#include "server/tests/ws_test_client.h"
#include "server/ws/ws_hub.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Sets the branch setting that decides whether a forced lock request may displace another device;
// with it off, the same request gets 423.
ServerConfig forceCloseConfig(bool on) {
    ServerConfig config = loopbackConfig();
    config.forceCloseOrders = on;
    return config;
}

// The hub knows a socket by the deviceId in this query. The id goes in unescaped, so it must hold
// only characters that are plain in a URL.
QUrl wsUrl(quint16 port, const std::string& device) {
    return QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=%2&role=pos")
                    .arg(port)
                    .arg(QString::fromStdString(device)));
}

// Keys come in the object's own iteration order, so comparing the result with a vector pins the
// order of the fields as well as their names.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// Looks only at the frames the client holds at the moment of the call, so a test has to wait
// before it takes an empty result as proof that nothing was sent.
std::vector<Json> framesOf(WsTestClient& client, const std::string& type) {
    std::vector<Json> out;
    for (const Json& frame : client.frames())
        if (frame.value("type", "") == type) out.push_back(frame);
    return out;
}

TEST(OrderLockRoutes, TakeOverAndReleaseBetweenTwoDevices) {
    OrdersServer s(forceCloseConfig(true));
    s.seedUser("e-1", {});
    const std::string id = s.create("d1");
    WsTestClient d1Socket, d2Socket, d3Socket;
    ASSERT_TRUE(d1Socket.open(wsUrl(s.port, "d1")));
    ASSERT_TRUE(d2Socket.open(wsUrl(s.port, "d2")));
    ASSERT_TRUE(d3Socket.open(wsUrl(s.port, "d3")));
    // An opened client socket need not be attached in the hub yet. Without this wait, the later
    // check that d3 heard nothing could pass merely because the hub did not know d3.
    ASSERT_TRUE(spinUntil([&] { return s.rest.server->hub().isAttached("d3"); }));

    // The device is named in the body alone here, while the calls below name it in the X-Device-Id
    // header; the route accepts either.
    const Answer taken =
        s.call("POST", s.orders("/" + id + "/lock"), {}, R"({"deviceId":"d1","employeeId":"e-1"})");
    ASSERT_EQ(taken.status, 200) << taken.raw.body;
    EXPECT_EQ(keysOf(taken.json),
              (std::vector<std::string>{"orderId", "deviceId", "employeeId", "acquiredAt",
                                        "expiresAt", "lastHeartbeatAt"}));
    EXPECT_EQ(taken.json["deviceId"], "d1");
    EXPECT_EQ(taken.json["employeeId"], "e-1");

    // The refusal tells the other till who holds the order and until when. The unchanged expiresAt
    // also shows that a refused attempt does not extend the holder's lease.
    const Answer refused = s.lock(id, "d2");
    EXPECT_EQ(refused.status, 423);
    EXPECT_EQ(refused.detail(), "Order " + id + " is locked by another device");
    EXPECT_EQ(refused.json["heldBy"], "d1");
    // The lock request carried only the id e-1, so the server has to look the name up.
    EXPECT_EQ(refused.json["heldByEmployeeName"], "Name of e-1");
    EXPECT_EQ(refused.json["expiresAt"], taken.json["expiresAt"]);

    // The lease guards edits as well as further locks: d2's change of the items gets 423 naming
    // d1.
    const Answer edit = s.call("PATCH", s.orders("/" + id + "/items"),
                               {{"X-Device-Id", "d2"}, {"If-Match", "1"}}, R"({"items":[]})");
    EXPECT_EQ(edit.status, 423);
    EXPECT_EQ(edit.json["heldBy"], "d1");

    // A release by a device that does not hold the lock is answered 204 like a real one but
    // removes nothing, which is why d2 is still refused right after it.
    const Answer foreignRelease =
        s.call("DELETE", s.orders("/" + id + "/lock"), {{"X-Device-Id", "d2"}});
    EXPECT_EQ(foreignRelease.status, 204);
    EXPECT_TRUE(foreignRelease.raw.body.empty());
    EXPECT_EQ(s.lock(id, "d2").status, 423);

    // e-2 was never seeded as a user, yet the take-over succeeds and passes the id on in the
    // event.
    const Answer forced = s.call("POST", s.orders("/" + id + "/lock"), {{"X-Device-Id", "d2"}},
                                 R"({"force":true,"employeeId":"e-2"})");
    ASSERT_EQ(forced.status, 200) << forced.raw.body;
    EXPECT_EQ(forced.json["deviceId"], "d2");
    ASSERT_TRUE(spinUntil([&] { return !framesOf(d1Socket, "order.lockTaken").empty(); }));
    // The first frame has arrived by now; the extra 100 ms give a duplicate, or a frame wrongly
    // sent to d2 or d3, time to show up before the counts are checked.
    spinFor(100);
    const std::vector<Json> told = framesOf(d1Socket, "order.lockTaken");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["payload"], (Json{{"orderId", id},
                                        {"previousDeviceId", "d1"},
                                        {"newDeviceId", "d2"},
                                        {"newEmployeeId", "e-2"}}));
    EXPECT_TRUE(framesOf(d2Socket, "order.lockTaken").empty());
    EXPECT_TRUE(framesOf(d3Socket, "order.lockTaken").empty());

    // A displaced holder cannot win the lease back by heartbeat. The 404 tells d1 that its lock is
    // gone.
    const Answer lost =
        s.call("POST", s.orders("/" + id + "/lock/heartbeat"), {{"X-Device-Id", "d1"}}, "{}");
    EXPECT_EQ(lost.status, 404);
    EXPECT_EQ(lost.detail(), "No active lock for order " + id + " held by d1");

    // Once the holder itself releases the lock, d1 gets it without force.
    EXPECT_EQ(s.call("DELETE", s.orders("/" + id + "/lock"), {{"X-Device-Id", "d2"}}).status, 204);
    EXPECT_EQ(s.lock(id, "d1").status, 200);
}

// Force counts only while the branch allows forced closes, and only a live lease of another
// device is taken over with an event.
TEST(OrderLockRoutes, ForceIsHonouredOnlyWhereItTakesSomethingOver) {
    {
        OrdersServer off(forceCloseConfig(false));
        // No order o-1 is stored on this server: a lease is granted on the id alone.
        ASSERT_EQ(off.lock("o-1", "d1").status, 200);
        EXPECT_EQ(off.lock("o-1", "d2", true).status, 423);
    }
    OrdersServer s(forceCloseConfig(true));
    s.seedLock("o-expired", "d1");  // stamped at the fixture's clock: long expired
    ASSERT_EQ(s.lock("o-own", "d1").status, 200);
    EXPECT_EQ(s.lock("o-expired", "d2", true).status, 200);
    EXPECT_EQ(s.lock("o-own", "d1", true).status, 200);
    // Both forced requests above succeeded without displacing a live lease of another device, one
    // finding it expired and the other already its own, so neither sends an event.
    EXPECT_TRUE(s.messagesOf("order.lockTaken").empty());
    ASSERT_EQ(s.lock("o-own", "d2", true).status, 200);
    const std::vector<WsMessage> told = s.messagesOf("order.lockTaken");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].targetDeviceId, "d1");
    // The key is left out of the payload altogether rather than sent as null.
    EXPECT_FALSE(told[0].payload->contains("newEmployeeId"));
}

TEST(OrderLockRoutes, RenewalKeepsTheFirstAcquisitionAndHeartbeatsReviveAnExpiredLease) {
    OrdersServer s;
    const Answer first = s.lock("o-1", "d1");
    ASSERT_EQ(first.status, 200);
    // With a shorter pause both requests could fall into the same stored second and the expiry
    // times would be equal. After 1.1 s at least one second boundary has passed.
    spinFor(1100);  // stored times are whole seconds
    const Answer renewed = s.lock("o-1", "d1");
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(renewed.json["acquiredAt"], first.json["acquiredAt"]);
    EXPECT_NE(renewed.json["expiresAt"], first.json["expiresAt"]);

    s.seedLock("o-2", "d1");  // expired, nobody took it
    // A heartbeat renews even an expired lease while the row still belongs to the same device. The
    // 423 for d2 below proves the lease is live again, since an expired one could be taken.
    const Answer revived = s.call("POST", s.orders("/o-2/lock/heartbeat"), {{"X-Device-Id", "d1"}},
                                  R"({"force":true})");
    ASSERT_EQ(revived.status, 200) << revived.raw.body;
    EXPECT_EQ(revived.json["deviceId"], "d1");
    EXPECT_EQ(s.lock("o-2", "d2").status, 423);
}

TEST(OrderLockRoutes, RequestsWithoutADeviceOrABodyAreRefused) {
    OrdersServer s;
    struct Case {
        const char* method;
        const char* path;
        Headers headers;
        const char* body;
        const char* detail;
    };
    // Each row breaks one rule. The first has a device header, so only the empty body is at fault;
    // a blank deviceId counts as missing. The "[]" row has no device either, yet the answer is
    // about the body, so its shape is checked before the device.
    const Case cases[] = {
        {"POST", "/o-1/lock", {{"X-Device-Id", "d1"}}, "", "Empty body"},
        {"POST", "/o-1/lock", {}, "{}", "deviceId required (body or X-Device-Id header)"},
        {"POST",
         "/o-1/lock",
         {},
         R"({"deviceId":"  "})",
         "deviceId required (body or X-Device-Id header)"},
        {"POST",
         "/o-1/lock",
         {},
         R"({"deviceId":"d1","employeeId":5})",
         "employeeId must be a string"},
        {"POST", "/o-1/lock/heartbeat", {}, "[]", "Body must be a JSON object"},
        {"DELETE", "/o-1/lock", {}, "", "X-Device-Id header required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const Answer a = s.call(c.method, s.orders(c.path), c.headers, c.body);
        EXPECT_EQ(a.status, 400) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
    }
    // Paths the lock routes do not serve reach the orders router.
    EXPECT_EQ(s.call("GET", s.orders("/o-1")).detail(), "Order o-1 not found");
}

}  // namespace
}  // namespace kelmor::test
