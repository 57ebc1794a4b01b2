// The writes that come from the cloud as the service container wires them: a real database
// file, the LAN server on a loopback port, the stored sign-in, the cloud WebSocket pointed at a
// fake cloud socket and the cloud client at a fake cloud branch. Cloud events reach terminals,
// one order's events apply in turn, a terminal's stale write is refused, the gauge follows the
// connection, the branch brings the poller, and shutdown stops all three.
#include "server/bootstrap/sync_providers.h"

#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/models/user.h"
#include "local_db/src/dao/order_locks_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/warm_up.h"
#include "server/core/config/server_config_controller.h"
#include "server/core/config/server_config_keys.h"
#include "server/sync/aggregator_order_poller.h"
#include "server/sync/cloud_ws_client.h"
#include "server/sync/dual_path_receiver.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/tests/employees/bcrypt_test_hash.h"
#include "server/tests/sync/sync_wiring_rig.h"
#include "server/tests/ws_test_client.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fake_cloud_socket.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::HttpTestClient;
using test::runTask;

// Stored as the sign-in's access token and compared later with the token the cloud socket saw at
// its handshake, so a match shows that the client took its token from the stored sign-in.
constexpr const char* kIntakeToken = "access-intake-1";

// The fake socket belongs to this struct, not to the rig, so it is destroyed before the rig's own
// members. That is why the destructor body calls shutDown(): the services that talk to the socket
// are stopped while it still exists.
struct CloudIntakeServer : test::SyncWiringRig {
    test::FakeCloudSocket socket;

    // With false, the address is left out of the preferences, although the fake socket is there
    // all the same. The preferences must be filled before wire(), which takes them over.
    explicit CloudIntakeServer(bool withCloudWs) {
        std::map<std::string, PreferenceValue> prefs;
        if (withCloudWs) prefs.emplace(config_keys::kCloudWsUrl, socket.url("tenant=t1"));
        wire({.accessToken = kIntakeToken, .preferences = std::move(prefs)});
        keepLanServerBuilt();
        // As the warm-up's started steps do.
        runTask(container.get(cloudWsClientProvider()));
        runTask(container.get(dualPathReceiverProvider()));
        // Without a selected branch this yields no poller, and the call still ends normally. The
        // last test relies on that.
        runTask(container.get(aggregatorOrderPollerProvider()));
        // Selecting a branch later has to build the services again. The last test only peeks after
        // selectBranch(), so without this hook it would wait in vain for a poller.
        rewarmOnBranchSelected(container);
    }
    ~CloudIntakeServer() { shutDown(); }

    quint16 lanPort() { return runTask(container.get(restServerControllerProvider()))->port(); }
    bool cloudWsConnected() {
        // A client that does not exist counts as not connected, so the caller can poll this from
        // the start and the test without an address does not dereference null.
        auto client = container.peek(cloudWsClientProvider());
        return client && client->state().status == CloudWsStatus::connected;
    }
    std::string metrics() {
        HttpTestClient client(lanPort());
        return client.request("GET", "/metrics").body;
    }
    // The order goes straight into the database, not through the LAN server. It is confirmed from
    // the start, which matters to the refused write at the end of the first test.
    void seedOrder(const std::string& id, std::vector<OrderItem> items) {
        const DateTime now = DateTime::now();
        runTask(database->run([id, items, now](db::Db& c) {
            db::OrdersDao{}.insertNew(c, Order{.id = id,
                                               .orderNumber = "001",
                                               .deviceId = "pos-1",
                                               .status = OrderStatus::confirmed,
                                               .items = items,
                                               .createdAt = now,
                                               .updatedAt = now});
        }));
    }
    // Reads the stored order anew at each call, so it can be polled while events are applied. An
    // unknown id gives an empty optional; callers that dereference at once rely on having seeded
    // the order.
    std::optional<Order> order(const std::string& id) {
        return runTask(database->run([id](db::Db& c) { return db::OrdersDao{}.findById(c, id); }));
    }
};

// Everything that differs between lines comes from the id: "b" gives product "p-b" and name "Dish
// b". One piece at 10.0 makes the total 10.0, so the amounts agree.
OrderItem intakeLine(const std::string& id) {
    return OrderItem{.id = id,
                     .productId = "p-" + id,
                     .productName = "Dish " + id,
                     .unitPrice = 10.0,
                     .quantity = 1,
                     .totalPrice = 10.0};
}

// The version travels beside the order, so two changes built from the same copy can be numbered
// apart: 2 for the one with line "b", 3 for the one with line "c".
nlohmann::ordered_json cloudOrderPayload(const Order& order, std::int64_t version) {
    return {{"order", order.toJson()}, {"version", version}};
}

TEST(CloudIntakeWiring, CloudEventsReachTerminalsAndStaleWritesAreRefused) {
    CloudIntakeServer server(true);
    ASSERT_TRUE(test::spinUntil([&] { return server.cloudWsConnected(); }));
    EXPECT_EQ(server.socket.handshakeTokens(), std::vector<std::string>{kIntakeToken});
    // The line breaks on both sides tie the search to a whole line of the metrics text, so a value
    // such as 20 would not pass for 2.
    EXPECT_NE(server.metrics().find("\nkelmor_cloud_ws_state 2\n"), std::string::npos);

    server.seedOrder("o-lan", {intakeLine("a")});
    // Both cloud changes start from this copy, so neither knows of the line the other adds.
    const Order before = *server.order("o-lan");
    test::WsTestClient terminal;
    ASSERT_TRUE(terminal.open(
        QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=t1&role=cashier").arg(server.lanPort()))));
    terminal.send(R"({"type":"subscribe","payload":{"types":["order.*"]}})");
    // Waits for the first frame after subscribing before any cloud event is sent, so that the
    // updates cannot come too early for the subscription.
    ASSERT_TRUE(terminal.waitFor(1));

    // Two changes of one order back to back, each adding its own line: both stay.
    Order withB = before;
    withB.items.push_back(intakeLine("b"));
    Order withC = before;
    withC.items.push_back(intakeLine("c"));
    ASSERT_TRUE(
        server.socket.sendEvent("order.updated", cloudOrderPayload(withB, 2), 41, "cloud-pos"));
    ASSERT_TRUE(
        server.socket.sendEvent("order.updated", cloudOrderPayload(withC, 3), 42, "cloud-pos"));
    // Three lines means both events are in: "a" was seeded, "b" and "c" came one by one. Had the
    // two been applied at the same time from the same stored order, the later write could have
    // lost the other's line.
    ASSERT_TRUE(test::spinUntil([&] {
        std::optional<Order> stored = server.order("o-lan");
        return stored && stored->items.size() == 3u;
    }));
    std::vector<std::string> ids;
    const Order merged = *server.order("o-lan");
    for (const OrderItem& item : merged.items)
        ids.push_back(item.id);
    // The order of the ids shows the merge. The first event leaves a, b. The second brings a, c,
    // and the stored line it lacks, b, is kept and put after them: a, c, b.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));

    // The database wait above says nothing about the terminal, which is waited for separately: the
    // first frame plus two updates makes three.
    ASSERT_TRUE(terminal.waitFor(3));
    std::vector<nlohmann::ordered_json> updates;
    for (const auto& frame : terminal.frames())
        if (frame.value("type", "") == "order.updated") updates.push_back(frame);
    // Stops the test here if an update is missing, since the lines below index both entries.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]["lsn"], 41);
    EXPECT_EQ(updates[0]["payload"]["fromCloud"], true);
    EXPECT_EQ(updates[1]["lsn"], 42);

    // A terminal holding the order's lock writes with the version it held before the cloud's
    // change. Its write drops the cloud's lines of a confirmed order, so a manager allowed to
    // edit orders authorises it: only the stale version may refuse it.
    runTask(server.database->run([](db::Db& c) {
        User manager{.id = "mgr", .deviceId = "server", .name = "Manager", .isActive = true};
        manager.permissions = {"orders.orders.edit"};
        db::UsersDao{}.upsert(c, manager);
        // The lock is held by the same device that the request below names in X-Device-Id, so the
        // lock gives no reason to refuse the write.
        db::OrderLocksDao{}.acquire(c, "o-lan", "pos-1", std::nullopt, false,
                                    std::chrono::seconds(120));
    }));
    HttpTestClient pos(server.lanPort());
    // If-Match 1 is older than the versions 2 and 3 the cloud sent. The body lists only line "a",
    // so if it were accepted, "b" and "c" would be gone.
    const auto answer = pos.request(
        "PATCH", "/api/v1/pos/orders/o-lan/items",
        {{"X-Device-Id", "pos-1"}, {"If-Match", "1"}, {"Content-Type", "application/json"}},
        nlohmann::ordered_json{{"items", nlohmann::ordered_json::array({intakeLine("a").toJson()})},
                               {"authorizedByEmployeeId", "mgr"}}
            .dump());
    // 412 is the status for a failed precondition, which tells the stale version apart from a
    // refusal over rights or the lock. The line count then shows that nothing was written.
    EXPECT_EQ(answer.status, 412) << answer.body;
    EXPECT_EQ(server.order("o-lan")->items.size(), 3u);
}

// Any device may listen on "/ws" without a token. A PIN the cloud changes is applied and
// announced to it, but neither the hash nor the lookup value reaches it, nor the cloud's raw
// event that carried them; the sign-in by the new PIN answers no PIN data either.
TEST(CloudIntakeWiring, APinChangeReachesListenersWithoutItsHash) {
    CloudIntakeServer server(true);
    ASSERT_TRUE(test::spinUntil([&] { return server.cloudWsConnected(); }));
    // The employee starts with another PIN, so the stored hash can match the new one only if the
    // cloud's event was applied.
    runTask(server.database->run([](db::Db& c) {
        db::UsersDao{}.upsert(c, User{.id = "e-7",
                                      .deviceId = "server",
                                      .name = "Kassir",
                                      .pinHash = test::bcryptHash("1111"),
                                      .isActive = true});
    }));
    test::WsTestClient listener;
    ASSERT_TRUE(listener.open(
        QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=anything&role=pos").arg(server.lanPort()))));

    // Kept in one variable for the event, the database check and the search: bcrypt salts its
    // hashes, so hashing "4321" again could give another text.
    const std::string hash = test::bcryptHash("4321");
    const std::string lookup = "mWl3c2VjcmV0LWxvb2t1cC12YWx1ZQ==";
    ASSERT_TRUE(server.socket.sendEvent("employee.pinChanged",
                                        {{"employeeId", "e-7"},
                                         {"pinHash", hash},
                                         {"pinLookup", lookup},
                                         {"pinUpdatedAt", "2030-01-01T00:00:00.000Z"}},
                                        77, "cloud-pos"));
    // Looks for the type rather than a number of frames, as others may arrive too. It also
    // guarantees that the loop below has at least one frame to check.
    ASSERT_TRUE(test::spinUntil([&] {
        const auto types = listener.types();
        return std::find(types.begin(), types.end(), "employee.pinChanged") != types.end();
    }));
    for (const nlohmann::ordered_json& frame : listener.frames()) {
        if (frame["type"] != "employee.pinChanged") continue;
        EXPECT_EQ(frame["payload"]["employeeId"], "e-7");
        EXPECT_EQ(frame["payload"]["fromCloud"], true);
        EXPECT_EQ(frame["lsn"], 77);
    }
    // Read without a further wait, so the new hash has to be stored by the time the change is
    // announced.
    EXPECT_EQ(runTask(server.database->run(
                  [](db::Db& c) { return db::UsersDao{}.findById(c, "e-7")->pinHash; })),
              hash);

    HttpTestClient pos(server.lanPort());
    const auto signedIn =
        pos.request("POST", "/api/v1/pos/employees/verify-pin",
                    {{"Content-Type", "application/json"}}, R"({"pin":"4321","employeeId":"e-7"})");
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;
    const auto staff = pos.request("GET", "/api/v1/pos/employees");
    EXPECT_EQ(staff.status, 200);

    // The search runs over the raw texts, not parsed fields, so a leaked value is found wherever
    // in a frame or answer it sits.
    std::vector<std::string> heard = listener.raw();
    heard.push_back(signedIn.body);
    heard.push_back(staff.body);
    for (const std::string& text : heard) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find(hash), std::string::npos);
        EXPECT_EQ(text.find(lookup), std::string::npos);
        EXPECT_EQ(text.find("cloud.event.received"), std::string::npos);
    }
}

TEST(CloudIntakeWiring, WithoutAnAddressThereIsNoClientAndTheGaugeReadsZero) {
    CloudIntakeServer server(false);
    EXPECT_EQ(server.container.peek(cloudWsClientProvider()), nullptr);
    // The state feed exists even without a client and reports disconnected, which the gauge shows
    // as 0.
    auto feed = runTask(server.container.get(cloudWsStateProvider()));
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->current().status, CloudWsStatus::disconnected);
    EXPECT_NE(server.metrics().find("\nkelmor_cloud_ws_state 0\n"), std::string::npos);
    // The receiver exists all the same; it just hears nothing.
    EXPECT_NE(server.container.peek(dualPathReceiverProvider()), nullptr);
    EXPECT_TRUE(server.socket.handshakeQueries().empty());
}

TEST(CloudIntakeWiring, TheBranchBringsThePollerAndShutdownStopsAll) {
    CloudIntakeServer server(true);
    ASSERT_TRUE(test::spinUntil([&] { return server.cloudWsConnected(); }));
    EXPECT_EQ(server.container.peek(aggregatorOrderPollerProvider()), nullptr);
    // Sixty seconds is four times the span that brings the first poll below. The short real wait
    // lets a request started by the timers reach the fake cloud before the list is checked.
    server.timers.advance(std::chrono::seconds(60));
    test::spinFor(50);
    EXPECT_TRUE(server.cloud.requestsTo("GET", "/api/v1/pos/aggregator/orders/pending").empty());

    auto controller = runTask(server.container.get(serverConfigControllerProvider()));
    runTask(controller->selectBranch("b-1", true));
    ASSERT_TRUE(test::spinUntil(
        [&] { return server.container.peek(aggregatorOrderPollerProvider()) != nullptr; }));
    // The reload closed the old connection; the re-warm opened a new one.
    ASSERT_TRUE(test::spinUntil([&] { return server.cloudWsConnected(); }));
    EXPECT_EQ(server.socket.accepted(), 2);
    server.timers.advance(std::chrono::seconds(15));
    ASSERT_TRUE(test::spinUntil([&] {
        return server.cloud.requestsTo("GET", "/api/v1/pos/aggregator/orders/pending").size() == 1u;
    }));

    // Fetched before the shutdown, because the checks after it read the poller's state.
    const auto poller = server.container.peek(aggregatorOrderPollerProvider());
    // The receiver outlives the branch change: the new connection's events still reach it.
    const auto receiver = server.container.peek(dualPathReceiverProvider());
    ASSERT_NE(receiver, nullptr);
    EXPECT_TRUE(receiver->isStarted());
    runTask(server.shutdown->run(), 20000);
    EXPECT_TRUE(poller->halted);
    EXPECT_FALSE(poller->isRunning());
    EXPECT_FALSE(receiver->isStarted());
    // The fake cloud's side may notice the closing a little later than the server, so this is
    // waited for.
    ASSERT_TRUE(test::spinUntil([&] { return !server.socket.isConnected(); }));
    // Eight times the 15 seconds that brought the first poll: a poller still alive would have
    // asked again and a client still alive could have reconnected. Both counts must stay where
    // they were, at 1 and 2.
    server.timers.advance(std::chrono::seconds(120));
    test::spinFor(50);
    EXPECT_EQ(server.cloud.requestsTo("GET", "/api/v1/pos/aggregator/orders/pending").size(), 1u);
    EXPECT_EQ(server.socket.accepted(), 2);
}

}  // namespace
}  // namespace kelmor
