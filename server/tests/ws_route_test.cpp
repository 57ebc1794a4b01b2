// "/ws", "/health", "/ready" and "/metrics" on the real REST server, over real sockets.
#include "server/rest/routes/ws_routes.h"

#include "server/core/ports/outbox_stats_source.h"
#include "server/core/services/event_bus.h"
#include "server/rest/http_server.h"
#include "server/rest/problem.h"
#include "server/tests/fake_outbox_stats.h"
#include "server/tests/rest_test_support.h"
#include "server/tests/ws_test_client.h"
#include "server/ws/ws_hub.h"
#include "tests/support/http_test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoroTimer>

#include <stdexcept>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::HttpTestClient;
using test::spinFor;
using test::spinUntil;
using test::WsTestClient;

// Runs the real server on the loopback address, with the bus, outbox figures and connection
// registry held here as well as handed over, so a test can emit events, change the database state
// or count connections while the server runs.
struct LanServer {
    test::RestServerFixture f;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<test::FakeOutboxStats> outbox = std::make_shared<test::FakeOutboxStats>();
    std::shared_ptr<ConnectionRegistry> registry = std::make_shared<ConnectionRegistry>();
    quint16 port = 0;

    explicit LanServer(ServerConfig config = test::loopbackConfig()) {
        RestServerDeps deps = f.deps(std::move(config));
        deps.eventBus = bus;
        deps.outboxStats = outbox;
        deps.connectionRegistry = registry;
        f.server = std::make_unique<RestServer>(std::move(deps));
        port = f.start();
    }
    // The query goes in as written, so the caller escapes it. It is filled in last, so a percent
    // sign in it cannot be taken for a placeholder.
    QUrl url(const std::string& query) const {
        return QUrl(
            QString("ws://127.0.0.1:%1/ws?%2").arg(port).arg(QString::fromStdString(query)));
    }
};

// For requests sent through the plain HTTP client, which can read the status and body of a refused
// upgrade; WsTestClient::open only tells whether the connection opened.
std::vector<std::pair<std::string, std::string>> upgradeHeaders() {
    return {{"Upgrade", "websocket"},
            {"Connection", "Upgrade"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Version", "13"}};
}

TEST(WsRoute, TerminalSessionEndToEnd) {
    LanServer s;
    WsTestClient t1;
    ASSERT_TRUE(t1.open(s.url("deviceId=t1&role=pos")));
    // open() sees only the client's side of the handshake. The hub's own record is awaited before
    // the test relies on events reaching this terminal.
    ASSERT_TRUE(spinUntil([&] { return s.f.server->hub().isAttached("t1"); }));

    t1.send(R"({"type":"subscribe","payload":{"types":["order.*"]},"requestId":"r1"})");
    ASSERT_TRUE(t1.waitFor(1));
    // Compared as raw text, so the order of the members and the spacing are fixed too, not just
    // the values.
    EXPECT_EQ(t1.raw()[0],
              R"({"type":"ack","payload":{"subscribed":["order.*"]},"requestId":"r1"})");

    // With only "order.*" subscribed, o1 passes the filter and p1 does not. p2 has the same type
    // as p1 but names t1 as its target, and arrives in spite of the filter.
    s.bus->emitEvent(WsEventType::orderCreated, Json{{"id", "o1"}});
    s.bus->emitEvent(WsEventType::paymentCompleted, Json{{"id", "p1"}});
    s.bus->emitEvent(WsEventType::paymentCompleted, Json{{"id", "p2"}}, std::nullopt, "t1");
    t1.send(R"({"type":"ping","requestId":"r2"})");
    // Valid JSON, but an array and not an object, so it is answered with the error frame.
    t1.send("[1]");
    ASSERT_TRUE(t1.waitFor(5));
    // waitFor(5) is content with five or more frames. This pause gives a frame that should have
    // been filtered out time to arrive and break the exact count.
    spinFor(100);
    ASSERT_EQ(t1.frames().size(), 5u) << ::testing::PrintToString(t1.raw());
    EXPECT_EQ(t1.types(), (std::vector<std::string>{"ack", "order.created", "payment.completed",
                                                    "pong", "error"}));
    EXPECT_EQ(t1.frames()[2]["payload"]["id"], "p2");
    // raw() also keeps heartbeat pings that frames() leaves out, so the two share their indexes
    // only while no such ping has come.
    EXPECT_EQ(t1.raw()[3], R"({"type":"pong","requestId":"r2"})");
    EXPECT_EQ(t1.frames()[4]["payload"]["reason"], "invalid frame");
    EXPECT_EQ(s.registry->count(), 1);
}

// Enough terminals that the hub hands one frame to all their connections at once, through the
// real upgrade: every event arrives whole and in order at each, and the heartbeat's pings too
// (a terminal that could not read one would not answer it and be dropped as silent).
TEST(WsRoute, ManyTerminalsGetSharedEventsAndPingsWhole) {
    ServerConfig config = test::loopbackConfig();
    // Short enough for several heartbeats, and the drop of a silent terminal, to fall within the
    // six seconds waited below.
    config.wsHeartbeatInterval = 1s;
    LanServer s(config);
    constexpr int kTerminals = 60;
    std::vector<std::unique_ptr<WsTestClient>> terminals;
    for (int i = 0; i < kTerminals; ++i) {
        const std::string id = "t" + std::to_string(i);
        terminals.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(terminals.back()->open(s.url("deviceId=" + id + "&role=pos")));
        ASSERT_TRUE(spinUntil([&] { return s.f.server->hub().isAttached(id); }));
    }
    // The counterpart to the others: it receives the same pings but never answers, so it alone
    // should be dropped.
    WsTestClient mute(/*answerPings=*/false);
    ASSERT_TRUE(mute.open(s.url("deviceId=mute&role=pos")));
    ASSERT_TRUE(spinUntil([&] { return s.f.server->hub().isAttached("mute"); }));
    // Only frames() is emptied. raw() keeps the pings that came while the later terminals were
    // still connecting, and they count below.
    for (auto& t : terminals)
        t->frames().clear();

    const std::string pad(70000, 'x');  // a 64-bit length, more than one send takes at once
    // The long frame is the third of five: 0 and 1 go before it, 3 and 4 are queued behind it. A
    // frame that overtook it or was cut into it would show in the sequence.
    for (int k = 0; k < 5; ++k)
        s.bus->emitEvent(WsEventType::orderCreated, Json{{"seq", k}, {"pad", k == 2 ? pad : ""}});
    // This wait also runs the event loop in which the other terminals receive and answer their
    // pings.
    ASSERT_TRUE(mute.waitClosed(6000)) << "the silent terminal is dropped";
    spinFor(300);
    for (int i = 0; i < kTerminals; ++i) {
        WsTestClient& t = *terminals[static_cast<std::size_t>(i)];
        std::vector<int> seqs;
        for (const Json& frame : t.frames()) {
            if (frame.value("type", "") == "order.created") seqs.push_back(frame["payload"]["seq"]);
        }
        // Comparing the whole list catches a lost, a doubled and a misplaced event alike.
        EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3, 4})) << "t" << i;
        // Counted in raw(), because a client that answers pings keeps them out of frames().
        const auto pings = std::count_if(t.raw().begin(), t.raw().end(), [](const auto& text) {
            return Json::parse(text).value("type", "") == "ping";
        });
        // A lower bound, since the exact number depends on how long connecting and waiting took.
        EXPECT_GE(pings, 2) << "t" << i;
        EXPECT_TRUE(t.isOpen()) << "t" << i;
        EXPECT_TRUE(s.f.server->hub().isAttached("t" + std::to_string(i))) << "t" << i;
    }
}

// The hub writes each event's frame itself: payloads on both sides of every length form of the
// protocol (7-bit, 16-bit, 64-bit) arrive whole and in order, also between the WebSocket's own
// control frames (its answers to the client's pings) and what the hub answers.
TEST(WsRoute, EventsOfEveryFrameLengthArriveWholeAndInOrder) {
    LanServer s;
    WsTestClient t1;
    ASSERT_TRUE(t1.open(s.url("deviceId=t1&role=pos")));
    ASSERT_TRUE(spinUntil([&] { return s.f.server->hub().isAttached("t1"); }));
    int pongs = 0;
    // Counts the protocol's own pong control frames. They are not the hub's JSON "pong" messages,
    // which arrive as text and land in frames().
    QObject::connect(&t1.socket(), &QWebSocket::pong, [&pongs] { ++pongs; });

    // The payload's text is what makes the frame's length: the rest of the frame is a few bytes.
    const std::size_t sizes[] = {0, 90, 125, 126, 127, 4000, 65535, 65536, 70000, 300000};
    std::vector<std::string> sent;
    for (std::size_t size : sizes) {
        sent.push_back(std::string(size, 'x'));
        s.bus->emitEvent(WsEventType::orderUpdated, Json{{"fill", sent.back()}});
        // Two different pings for each size: this one is answered by the WebSocket layer, the next
        // by the hub. The JSON one carries the size as its requestId, so size 4000 must come back
        // as "4000".
        t1.socket().ping("p");
        t1.send(R"({"type":"ping","requestId":")" + std::to_string(size) + R"("})");
    }
    // Ten sizes with one event and one hub answer each make 20 text frames; the longer limit
    // leaves room for the big ones.
    ASSERT_TRUE(t1.waitFor(2 * std::size(sizes), 10000));
    ASSERT_TRUE(spinUntil([&] { return pongs == static_cast<int>(std::size(sizes)); }));
    // The events are written at once and the hub's answers once the client's frames are read:
    // each kind arrives in its own order.
    std::vector<Json> events;
    std::vector<Json> answers;
    // Whatever is not a pong counts as an event, so an unexpected error frame would break the size
    // check on events.
    for (const Json& f : t1.frames())
        (f["type"] == "pong" ? answers : events).push_back(f);
    ASSERT_EQ(events.size(), std::size(sizes));
    ASSERT_EQ(answers.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(events[i]["type"], "order.updated");
        EXPECT_EQ(events[i]["payload"]["fill"], sent[i]);
        EXPECT_EQ(answers[i], Json({{"type", "pong"}, {"requestId", std::to_string(sizes[i])}}));
    }
    EXPECT_TRUE(t1.isOpen());
}

// A frame the hub cannot read gets the error frame, and the terminal stays connected.
TEST(WsRoute, AnswersUnreadableFramesAndKeepsTheConnection) {
    LanServer s;
    WsTestClient t1;
    ASSERT_TRUE(t1.open(s.url("deviceId=t1&role=pos")));
    ASSERT_TRUE(spinUntil([&] { return s.f.server->hub().isAttached("t1"); }));
    // Different ways to be unreadable: two numbers beyond the range of a double, a string where a
    // number belongs, an object cut off inside a string just after a two-byte character, and text
    // that is not JSON.
    const std::string frames[] = {
        R"({"type":"x.y","lsn":1e400})",
        R"({"type":"x.y","payload":{"v":-1e999}})",
        R"({"type":"x.y","lsn":"1"})",
        "{\"type\":\"\xC3\xA9",
        "not json",
    };
    for (const std::string& frame : frames) {
        SCOPED_TRACE(frame);
        // Each round starts from an empty list, so index 0 is the answer to this round's frame.
        t1.frames().clear();
        t1.send(frame);
        // The ping behind the bad frame shows that the hub goes on reading, and that it answers in
        // the order received.
        t1.send(R"({"type":"ping","requestId":"after"})");
        ASSERT_TRUE(t1.waitFor(2));
        EXPECT_EQ(t1.types(), (std::vector<std::string>{"error", "pong"}));
        EXPECT_EQ(t1.frames()[0]["payload"]["reason"], "invalid frame");
        // Only the kind of value is checked, so the wording of the detail may change freely.
        EXPECT_TRUE(t1.frames()[0]["payload"]["detail"].is_string());
    }
    EXPECT_TRUE(t1.isOpen());
    EXPECT_TRUE(s.f.server->hub().isAttached("t1"));
}

TEST(WsRoute, RefusesWithoutDeviceAndRoleOrOnOtherPaths) {
    LanServer s;
    struct Case {
        const char* name;
        std::string target;
        bool upgrade;
        int status;
        const char* detail;  // null: not checked
    };
    // The parameters are checked before the upgrade: a plain GET without a role gets 400, and only
    // one with both gets 426. A value of "%20" decodes to a blank and counts as missing. On
    // another path, even a complete upgrade request gets 404.
    const Case cases[] = {
        {"upgrade without role", "/ws?deviceId=t1", true, 400,
         "/ws requires deviceId and role query params"},
        {"plain GET", "/ws?deviceId=x", false, 400, "/ws requires deviceId and role query params"},
        {"blank values", "/ws?deviceId=%20&role=pos", true, 400,
         "/ws requires deviceId and role query params"},
        {"plain GET with both", "/ws?deviceId=x&role=pos", false, 426, nullptr},
        {"upgrade elsewhere", "/api/v1/pos/ws?deviceId=t1&role=pos", true, 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(s.port);
        const auto r = client.request(
            "GET", c.target,
            c.upgrade ? upgradeHeaders() : std::vector<std::pair<std::string, std::string>>{});
        EXPECT_EQ(r.status, c.status) << r.raw;
        // The cases that give a detail are all 400 answers, which is why the status in the body
        // can be a constant here.
        if (c.detail) {
            EXPECT_EQ(r.header("content-type"), "application/problem+json");
            const Json body = Json::parse(r.body);
            EXPECT_EQ(body["status"], 400);
            EXPECT_EQ(body["detail"], c.detail);
        }
    }
    // A refused request must leave no trace, neither a subscriber in the hub nor an entry in the
    // registry.
    EXPECT_EQ(s.f.server->hub().subscriberCount(), 0u);
    EXPECT_EQ(s.registry->count(), 0);
}

// The other tests connect with no token at all. This one shows that a token, once given, has to
// match: a wrong one gets 401 and the right one is attached.
TEST(WsRoute, TokenMustVerifyWhenGiven) {
    LanServer s;
    s.f.tokens->setAccessToken("secret-token");
    {
        HttpTestClient client(s.port);
        const auto r =
            client.request("GET", "/ws?deviceId=t1&role=pos&token=wrong", upgradeHeaders());
        EXPECT_EQ(r.status, 401) << r.raw;
    }
    WsTestClient ok;
    EXPECT_TRUE(ok.open(s.url("deviceId=t1&role=pos&token=secret-token")));
    EXPECT_TRUE(spinUntil([&] { return s.f.server->hub().isAttached("t1"); }));
}

TEST(WsRoute, StoppingTheServerClosesTerminals) {
    LanServer s;
    WsTestClient t1, t2;
    ASSERT_TRUE(t1.open(s.url("deviceId=t1&role=pos")));
    ASSERT_TRUE(t2.open(s.url("deviceId=t2&role=kds")));
    // Both terminals must be registered before the stop, or the test could pass without the server
    // having had anything to close.
    ASSERT_TRUE(spinUntil([&] { return s.registry->count() == 2; }));
    test::runTask(s.f.server->stop());
    EXPECT_TRUE(t1.waitClosed());
    EXPECT_TRUE(t2.waitClosed());
    EXPECT_EQ(s.registry->count(), 0);
}

// The employee's name comes from the database after the upgrade; what the terminal sends
// meanwhile must not be lost.
TEST(WsRoute, EmployeeLookupKeepsEarlyFrames) {
    // Put together by hand instead of with LanServer, so that a slow lookup can be passed in. The
    // bus, registry and hub are declared before the server, whose handler holds a pointer to the
    // hub, and so they outlive it.
    EventBus bus;
    auto registry = std::make_shared<ConnectionRegistry>();
    WsHub hub(bus, *registry, 10s);
    hub.start();
    WsHandlerOptions options;
    options.employeeName = [](std::string id) -> QCoro::Task<std::optional<std::string>> {
        // The delay opens the gap under test: the client is connected and sending while its name
        // is still being looked up.
        co_await QCoro::sleepFor(150ms);
        if (id == "e1") co_return std::optional<std::string>("Dilnoza");
        if (id == "boom") throw std::runtime_error("no table");
        co_return std::nullopt;
    };
    HttpServer server;
    Router router;
    router.get("/ws", buildWsHandler(&hub, std::move(options)));
    server.setHandler(router.toHandler([](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return problemResponse(404, "Not Found", "none", r.path);
    }));
    // Port 0 lets the system choose a free port, which server.port() then reports.
    server.listen(QHostAddress::LocalHost, 0);

    struct Case {
        const char* employee;
        std::optional<std::string> name;
    };
    for (const Case& c :
         {Case{"e1", "Dilnoza"}, Case{"nobody", std::nullopt}, Case{"boom", std::nullopt}}) {
        SCOPED_TRACE(c.employee);
        // The registry is shared by all the cases, so each needs its own device id for its entry
        // to be found.
        const std::string device = std::string("w-") + c.employee;
        WsTestClient w;
        ASSERT_TRUE(
            w.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=%2&role=waiter&employeeId=%3")
                            .arg(server.port())
                            .arg(QString::fromStdString(device), c.employee))));
        // Sent right after open(), with no wait for the hub to attach the device as in the other
        // tests; such a wait would outlast the lookup and miss the case.
        w.send(R"({"type":"subscribe","payload":{"types":["table.*"]},"requestId":"s"})");
        w.send(R"({"type":"ping","requestId":"p"})");
        ASSERT_TRUE(w.waitFor(2));
        EXPECT_EQ(w.types(), (std::vector<std::string>{"ack", "pong"}));
        // One copy is kept, so that both ends of the search and the iterator it returns belong to
        // the same container.
        const auto all = registry->all();
        const auto it = std::find_if(all.begin(), all.end(), [&](const ClientConnection& cc) {
            return cc.deviceId == device;
        });
        ASSERT_NE(it, all.end());
        EXPECT_EQ(it->employeeId, c.employee);
        // A lookup that finds nothing and one that throws end alike: the terminal is connected,
        // with its id but without a name.
        EXPECT_EQ(it->employeeName, c.name);
    }
    test::runTask(hub.stop());
}

TEST(HealthRoutes, OverHttp) {
    LanServer s;
    HttpTestClient client(s.port);

    auto r = client.request("GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const Json health = Json::parse(r.body);
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["deviceId"], "00000000-0000-4000-8000-000000000001");
    // The time must not be written in the UTC form that ends in "Z".
    EXPECT_EQ(std::string(health["time"]).back() != 'Z', true);

    r = client.request("GET", "/ready");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ready","database":"ok","outboxPending":0})");

    WsTestClient a, b;
    ASSERT_TRUE(a.open(s.url("deviceId=a&role=pos")));
    ASSERT_TRUE(b.open(s.url("deviceId=b&role=kds")));
    ASSERT_TRUE(spinUntil([&] { return s.registry->count() == 2; }));
    r = client.request("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The line breaks on both sides pin the whole line; without the last one, a value of 20 would
    // match as well.
    EXPECT_NE(r.body.find("\nkelmor_connections 2\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nkelmor_outbox_pending 0\n"), std::string::npos);

    // The server reads this same object, so the change shows in its next answers without a
    // restart.
    s.outbox->closed = true;
    r = client.request("GET", "/ready");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"status":"not_ready","reason":"database is closed"})");
    r = client.request("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    // With the database closed the metrics are still served, and -1 sets an unknown count apart
    // from an empty outbox, which reads 0.
    EXPECT_NE(r.body.find("\nkelmor_outbox_pending -1\n"), std::string::npos);
    EXPECT_NE(r.body.find("\nkelmor_outbox_escalated_never_drop -1\n"), std::string::npos);
    // Health does not depend on the database, so it stays 200 while readiness is 503.
    EXPECT_EQ(client.request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace kelmor
