// Firing an order through the LAN server end to end: the orders route, the kitchen fire
// service, the print dispatcher service on the same bus, an ESC/POS ticket on a loopback TCP
// printer, and the kitchen board reading the stamped order.
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "printing/src/model/print_job_result.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/tests/kitchen/kitchen_fire_fixture.h"
#include "server/tests/orders/orders_server_fixture.h"
#include "tests/support/fake_tcp_printer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor::test {
namespace {

// Joins the parts that a fired order passes through on one database and one bus: the REST server
// takes the request, the print service picks the published jobs off the bus, and the loopback
// printer records the tickets. Product p-plov is bound to a printer group and to a display group,
// so a single fire can be seen both on paper and on the board.
class KitchenLan : public KitchenFireFixture {
public:
    RestServerFixture rest;
    FakeTcpPrinter printer;
    // The dispatcher's result callback holds the service only weakly, so this handle keeps it
    // alive until the destructor has stopped it.
    std::shared_ptr<PrintDispatcherService> printing;
    quint16 port = 0;

    KitchenLan() {
        PrinterGroup hot{.id = "hot", .name = "Issiq oshxona", .kind = PrinterGroupKind::items};
        // Built by hand instead of with station(), which points its printers at the fixed port 9;
        // this one needs the port the fake printer listens on.
        hot.printers.push_back(PrinterConfig{
            .id = "k1",
            .name = "Kitchen",
            .role = PrinterRole::kitchen,
            .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = printer.port()}}});
        runTask(groups->save(hot));
        bindPrinterGroup("p-plov", "hot");
        run([](db::Db& c) {
            db::KdsGroupsDao{}.upsert(c, {.id = "kds-hot", .name = "Hot"});
            db::ProductKdsGroupsDao{}.addBinding(c, "p-plov", "kds-hot");
        });

        // Must come after the group is saved: startPrinting() reads the stored groups once to
        // derive its printers, so k1 has to be there already.
        printing = startPrinting();

        RestServerDeps deps = rest.deps(loopbackConfig());
        // The same database and bus as the print service uses. With another bus the fire route
        // would still answer, but its jobs would not reach the printer.
        deps.database = database;
        deps.eventBus = busHandle;
        deps.idempotencyStore = std::make_shared<DatabaseIdempotencyStore>(deps.database);
        deps.profileCache = std::make_shared<InMemoryProfileCache>();
        // The route's fire service is made from the database and bus alone, so the fixture's own
        // `kitchen`, with its "job-N" ids and its whileLoadingGroups hook, takes no part in these
        // tests.
        deps.kitchenFire = kitchenFireFactory(database, busHandle);
        rest.server = std::make_unique<RestServer>(std::move(deps));
        port = rest.start();
    }
    // Runs before any member or the base is destroyed. The base owns the bus and the database, and
    // the shared pointers to them do not, so the service has to stop while both still exist.
    ~KitchenLan() { runTask(printing->stop()); }

    // Opens a new client for each request and sends only the device header; a request that needs
    // If-Match or another device builds its own client.
    Answer call(const std::string& method, const std::string& target, const std::string& body) {
        HttpTestClient client(port);
        return OrdersServer::decode(client.request(method, target, {{"X-Device-Id", "d1"}}, body));
    }
};

TEST(KitchenFireHttp, FiredOrderPrintsOnTheStationPrinterAndShowsOnTheBoard) {
    KitchenLan lan;
    const Answer created = lan.call("POST", "/api/v1/pos/orders", R"({"status":"confirmed",
        "items":[{"id":"l1","productId":"p-plov","productName":"Plov Choyxona","unitPrice":10,
                  "quantity":2,"totalPrice":20}]})");
    ASSERT_EQ(created.status, 201) << created.raw.body;
    const std::string id = created.json["order"]["id"];

    const Answer fired = lan.call("POST", "/api/v1/pos/orders/" + id + "/fire", "{}");
    ASSERT_EQ(fired.status, 200) << fired.raw.body;
    EXPECT_EQ(fired.json["jobs"], 1);
    EXPECT_EQ(fired.json["unbound"], Json::array());
    EXPECT_EQ(fired.json["fired"], Json::array({"l1"}));
    // The whole quantity of 2 is stamped as fired, which is what leaves the second fire below with
    // nothing to send.
    EXPECT_EQ(fired.json["order"]["items"][0]["firedQuantity"], 2);
    EXPECT_EQ(fired.json["version"], 2);

    // Printing goes on apart from the HTTP answer, so the ticket may arrive after the 200; wait up
    // to five seconds for it.
    ASSERT_TRUE(spinUntil([&] { return !lan.printer.received().empty(); }, 5000));
    const QByteArray& ticket = lan.printer.received()[0];
    EXPECT_TRUE(ticket.contains("Issiq oshxona")) << ticket.toStdString();
    EXPECT_TRUE(ticket.contains("Plov Choyxona")) << ticket.toStdString();

    const Answer board = lan.call("GET", "/api/v1/kds/orders?groupId=kds-hot", std::string());
    ASSERT_EQ(board.status, 200) << board.raw.body;
    // Points into board.json and stays null if the order is not on the board, hence the check
    // before it is dereferenced.
    const Json* shown = nullptr;
    for (const Json& order : board.json["orders"])
        if (order["id"] == id) shown = &order;
    ASSERT_TRUE(shown) << board.raw.body;
    ASSERT_EQ((*shown)["items"].size(), 1u);
    EXPECT_EQ((*shown)["items"][0]["quantity"], 2);
    EXPECT_EQ((*shown)["items"][0]["itemStatus"], "PENDING");

    // Fired again: nothing new reaches the printer.
    const Answer again = lan.call("POST", "/api/v1/pos/orders/" + id + "/fire", "{}");
    EXPECT_EQ(again.json["jobs"], 0);
    // There is no event to wait for when nothing should print, so give a stray ticket 200 ms to
    // arrive before counting.
    spinFor(200);
    EXPECT_EQ(lan.printer.received().size(), 1u);

    // Cancelled: the kitchen gets a cancellation ticket for what it had.
    HttpTestClient client(lan.port);
    // Sends the version from the first fire, 2, as If-Match; this relies on the empty second fire
    // having left the order's version alone.
    const Answer cancelled = OrdersServer::decode(
        client.request("PATCH", "/api/v1/pos/orders/" + id + "/status",
                       {{"X-Device-Id", "d1"}, {"If-Match", fired.json["version"].dump()}},
                       R"({"status":"cancelled"})"));
    ASSERT_EQ(cancelled.status, 200) << cancelled.raw.body;
    ASSERT_TRUE(spinUntil([&] { return lan.printer.received().size() == 2; }, 5000));
    const QByteArray& cancellation = lan.printer.received()[1];
    EXPECT_TRUE(cancellation.contains("BUYURTMA BEKOR QILINDI")) << cancellation.toStdString();
    EXPECT_TRUE(cancellation.contains("Plov Choyxona")) << cancellation.toStdString();
}

// The ids of the order's lines that the kitchen board of the group shows as its own work.
std::vector<std::string> boardLines(KitchenLan& lan, const std::string& groupId,
                                    const std::string& orderId) {
    // Lines come back in board order, and the result is empty if the order is absent or none of
    // its lines is routed as "mine".
    const Answer board = lan.call("GET", "/api/v1/kds/orders?groupId=" + groupId, std::string());
    std::vector<std::string> lines;
    for (const Json& order : board.json["orders"]) {
        if (order["id"] != orderId) continue;
        for (const Json& item : order["items"])
            if (item["routing"] == "mine") lines.push_back(item["id"]);
    }
    return lines;
}

// A drink that only the bar's display shows reaches the bar without a ticket; the order is
// ready only once the bar is done too. A product bound to nothing waits until it is bound.
TEST(KitchenFireHttp, ALineOnlyADisplayShowsReachesItsBoardAndHoldsTheOrderUntilReady) {
    KitchenLan lan;
    // p-choy gets a display binding but no printer group, and p-non gets neither, so the order
    // holds one line of each case.
    lan.run([](db::Db& c) {
        db::KdsGroupsDao{}.upsert(c, {.id = "kds-bar", .name = "Bar"});
        db::ProductKdsGroupsDao{}.addBinding(c, "p-choy", "kds-bar");
    });
    const Answer created = lan.call("POST", "/api/v1/pos/orders", R"({"status":"confirmed",
        "items":[{"id":"l1","productId":"p-plov","productName":"Plov","unitPrice":10,
                  "quantity":1,"totalPrice":10},
                 {"id":"i2","productId":"p-choy","productName":"Choy","unitPrice":3,
                  "quantity":1,"totalPrice":3},
                 {"id":"i3","productId":"p-non","productName":"Non","unitPrice":2,
                  "quantity":1,"totalPrice":2}]})");
    ASSERT_EQ(created.status, 201) << created.raw.body;
    const std::string id = created.json["order"]["id"];

    const Answer fired = lan.call("POST", "/api/v1/pos/orders/" + id + "/fire", "{}");
    ASSERT_EQ(fired.status, 200) << fired.raw.body;
    // One job for two fired lines: l1 prints, while i2 is only stamped for its display.
    EXPECT_EQ(fired.json["jobs"], 1);
    EXPECT_EQ(fired.json["unbound"], Json::array({"p-non"}));
    EXPECT_EQ(fired.json["fired"], Json::array({"l1", "i2"}));
    const Json& items = fired.json["order"]["items"];
    EXPECT_EQ(items[1]["firedQuantity"], 1);
    EXPECT_EQ(items[1]["itemStatus"], "PENDING");
    // The unbound line keeps a fired quantity of 0, so a later fire can still pick it up.
    EXPECT_EQ(items[2]["firedQuantity"], 0);
    EXPECT_EQ(boardLines(lan, "kds-bar", id), std::vector<std::string>{"i2"});
    EXPECT_EQ(boardLines(lan, "kds-hot", id), std::vector<std::string>{"l1"});

    // Bumps as device kds-1 on behalf of one group, so each station finishes only its own lines.
    const auto bump = [&](const std::string& groupId) {
        HttpTestClient client(lan.port);
        return OrdersServer::decode(
            client.request("PATCH", "/api/v1/kds/orders/" + id + "/bump?groupId=" + groupId,
                           {{"X-Device-Id", "kds-1"}}, std::string()));
    };
    const auto status = [&] { return lan.order(id)->status; };
    ASSERT_EQ(bump("kds-hot").status, 200);  // confirmed -> preparing
    ASSERT_EQ(status(), OrderStatus::preparing);
    const Answer hotDone = bump("kds-hot");
    ASSERT_EQ(hotDone.status, 200) << hotDone.raw.body;
    EXPECT_EQ(status(), OrderStatus::preparing);  // the tea is not ready yet
    // One bump is enough for the bar because the hot kitchen's first bump already moved the order
    // to preparing. The unfired i3 does not hold the order back.
    const Answer barDone = bump("kds-bar");
    ASSERT_EQ(barDone.status, 200) << barDone.raw.body;
    EXPECT_EQ(status(), OrderStatus::ready);

    // Bound to the hot kitchen's printers now: the next fire prints it.
    lan.bindPrinterGroup("p-non", "hot");
    const Answer again = lan.call("POST", "/api/v1/pos/orders/" + id + "/fire", "{}");
    ASSERT_EQ(again.status, 200) << again.raw.body;
    EXPECT_EQ(again.json["jobs"], 1);
    EXPECT_EQ(again.json["unbound"], Json::array());
    // l1 and i2 already have their full quantity of 1 fired, so only i3 goes out, even though the
    // order is ready by now.
    EXPECT_EQ(again.json["fired"], Json::array({"i3"}));
    // Nothing above waited for the first fire's ticket, so this waits for both; jobs print one
    // after another, which puts the new one at index 1.
    ASSERT_TRUE(spinUntil([&] { return lan.printer.received().size() == 2; }, 5000));
    EXPECT_TRUE(lan.printer.received()[1].contains("Non"))
        << lan.printer.received()[1].toStdString();
}

}  // namespace
}  // namespace kelmor::test
