#include "server/ws/ws_hub.h"

#include "server/core/services/connection_registry.h"
#include "server/core/services/event_bus.h"
#include "server/rest/epoll_event_dispatcher.h"
#include "server/tests/ws_test_client.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_window_socket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTcpSocket>
#include <QThread>
#include <QUrlQuery>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::spinFor;
using test::spinUntil;
using test::WsTestClient;

// Where the hub lives: on the test's own loop, or on a thread of its own as the server runs it
// (its sockets are then handed over from the thread that accepted them, and the registry is
// kept through calls posted back).
enum class HubHome { loop, ownThread };
constexpr HubHome kHomes[] = {HubHome::loop, HubHome::ownThread};
const char* nameOf(HubHome home) {
    return home == HubHome::loop ? "hub on the test's loop" : "hub on its own thread";
}

// The hub behind a plain WebSocket server on loopback: every connection is attached with the
// deviceId and role of its URL query, as the "/ws" route does.
class HubFixture {
public:
    explicit HubFixture(std::chrono::milliseconds heartbeat = 10s, WsHub::Limits limits = {},
                        HubHome home = HubHome::loop)
        : hubPtr(std::make_unique<WsHub>(bus, registry, heartbeat, limits)), hub(*hubPtr),
          server(QStringLiteral("test"), QWebSocketServer::NonSecureMode) {
        if (home == HubHome::ownThread) {
            thread = std::make_unique<QThread>();
            thread->setEventDispatcher(
                new EpollEventDispatcher(EpollEventDispatcher::WakeOrder::postedFirst));
            hub.moveToThread(thread.get());
            thread->start();
        }
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            while (QWebSocket* socket = server.nextPendingConnection()) {
                // As the LAN server does: the connection belongs to its WebSocket, so that the
                // two can move to the hub's thread together.
                for (QTcpSocket* tcp : server.findChildren<QTcpSocket*>()) {
                    if (tcp->peerPort() == socket->peerPort() &&
                        tcp->peerAddress() == socket->peerAddress()) {
                        tcp->setParent(socket);
                    }
                }
                const QUrlQuery query(socket->requestUrl());
                hub.attach(socket, query.queryItemValue("deviceId").toStdString(), std::nullopt,
                           std::nullopt, "127.0.0.1", query.queryItemValue("role").toStdString(),
                           earlyFrames);
            }
        });
        hub.start();
    }
    ~HubFixture() {
        server.close();
        if (!thread) return;
        QMetaObject::invokeMethod(
            &hub, [this] { hubPtr.reset(); }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait();
    }
    HubFixture(const HubFixture&) = delete;
    HubFixture& operator=(const HubFixture&) = delete;

    QUrl url(const std::string& deviceId, const std::string& role = "pos") const {
        return QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=%2&role=%3")
                        .arg(server.serverPort())
                        .arg(QString::fromStdString(deviceId), QString::fromStdString(role)));
    }

    // Connects a client and waits until the hub has attached it.
    std::unique_ptr<WsTestClient> connect(const std::string& deviceId, bool answerPings = true) {
        auto client = std::make_unique<WsTestClient>(answerPings);
        EXPECT_TRUE(client->open(url(deviceId)));
        EXPECT_TRUE(spinUntil([&] { return hub.isAttached(deviceId); }));
        return client;
    }

    EventBus bus;
    ConnectionRegistry registry;
    std::unique_ptr<QThread> thread;
    std::unique_ptr<WsHub> hubPtr;
    WsHub& hub;
    QWebSocketServer server;
    std::vector<std::string> earlyFrames;  // handed to every attach
};

Json frame(const std::string& text) {
    return Json::parse(text);
}

TEST(WsHub, SubscriptionFilterTargetsPingAndBadFrames) {
    for (const HubHome home : kHomes) {
        SCOPED_TRACE(nameOf(home));
        HubFixture f(10s, {}, home);
        auto t1 = f.connect("t1");

        t1->send(R"({"type":"subscribe","payload":{"types":["order.*"]},"requestId":"r1"})");
        ASSERT_TRUE(t1->waitFor(1));
        EXPECT_EQ(t1->raw().back(),
                  R"({"type":"ack","payload":{"subscribed":["order.*"]},"requestId":"r1"})");

        f.bus.emitEvent(WsEventType::paymentCompleted, Json{{"id", "p1"}});
        f.bus.emitEvent(WsEventType::orderCreated, Json{{"id", "o1"}});
        f.bus.emitEvent(WsEventType::paymentCompleted, Json{{"id", "p2"}}, std::nullopt, "t1");
        f.bus.emitEvent(WsEventType::orderCreated, Json{{"id", "o2"}}, std::nullopt,
                        "someone-else");
        t1->send(R"({"type":"ping","requestId":"r2"})");
        t1->send("[1]");
        ASSERT_TRUE(t1->waitFor(5));
        spinFor(100);  // nothing else may arrive

        auto& got = t1->frames();
        ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(t1->raw());
        EXPECT_EQ(got[1], frame(R"({"type":"order.created","payload":{"id":"o1"}})"));
        EXPECT_EQ(
            got[2],
            frame(R"({"type":"payment.completed","payload":{"id":"p2"},"targetDeviceId":"t1"})"));
        EXPECT_EQ(t1->raw()[3], R"({"type":"pong","requestId":"r2"})");
        EXPECT_EQ(got[4]["type"], "error");
        EXPECT_EQ(got[4]["payload"]["reason"], "invalid frame");
        EXPECT_TRUE(got[4]["payload"]["detail"].is_string());
        EXPECT_TRUE(t1->isOpen());
    }
}

TEST(WsHub, NewAndUnsubscribedConnectionsReceiveEverything) {
    HubFixture f;
    auto t1 = f.connect("t1");
    f.bus.emitEvent(WsEventType::tableStatusChanged);
    ASSERT_TRUE(t1->waitFor(1));

    t1->send(R"({"type":"subscribe","payload":{"types":["order.created"]}})");
    t1->send(R"({"type":"unsubscribe","requestId":"u"})");
    ASSERT_TRUE(t1->waitFor(3));
    EXPECT_EQ(t1->raw()[2], R"({"type":"ack","payload":{"subscribed":[]},"requestId":"u"})");
    f.bus.emitMessage(WsMessage{"stock.updated"});
    ASSERT_TRUE(t1->waitFor(4));
    EXPECT_EQ(t1->types(),
              (std::vector<std::string>{"table.statusChanged", "ack", "ack", "stock.updated"}));
}

// A peer that completes the handshake and then never reads: what the hub sends piles up.
std::unique_ptr<test::SmallWindowSocket> openStalledPeer(quint16 port,
                                                         const std::string& deviceId) {
    auto peer = std::make_unique<test::SmallWindowSocket>(port);
    const std::string handshake =
        "GET /ws?deviceId=" + deviceId +
        "&role=kds HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!peer->send(handshake)) return nullptr;
    return peer;
}

// The order and payment events a raw peer received, in order, read from its socket while the
// loop runs until `count` of them are there or the time is up.
std::vector<Json> readEvents(const test::SmallWindowSocket& peer, std::size_t count) {
    std::string stream;
    std::vector<Json> events;
    auto parse = [&] {
        events.clear();
        const std::size_t headEnd = stream.find("\r\n\r\n");
        if (headEnd == std::string::npos) return;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(stream[i]); };
        std::size_t at = headEnd + 4;
        while (at + 2 <= stream.size()) {
            std::uint64_t length = byte(at + 1) & 0x7F;
            std::size_t header = 2;
            if (length >= 126) {
                const std::size_t bytes = length == 126 ? 2 : 8;
                if (at + 2 + bytes > stream.size()) return;
                length = 0;
                for (std::size_t i = 0; i < bytes; ++i)
                    length = (length << 8) | byte(at + 2 + i);
                header += bytes;
            }
            if (at + header + length > stream.size()) return;
            if ((byte(at) & 0x0F) == 0x1) {
                Json frame = Json::parse(stream.substr(at + header, length));
                const std::string type = frame.value("type", "");
                if (type.starts_with("order.") || type.starts_with("payment."))
                    events.push_back(std::move(frame));
            }
            at += header + length;
        }
    };
    spinUntil(
        [&] {
            char buffer[65536];
            for (ssize_t n; (n = ::recv(peer.fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                stream.append(buffer, static_cast<std::size_t>(n));
            parse();
            return events.size() >= count;
        },
        10000);
    return events;
}

// Past a few dozen terminals one event's frame is written to all of them together. Each still
// gets every frame of its types whole and in order (short, long and 64-bit lengths, events
// emitted back to back, so some sockets already have bytes queued), none of the others, and a
// terminal that subscribes mid-stream gets exactly what was emitted after its subscription.
TEST(WsHub, ManyTerminalsGetEveryFrameOfTheirTypesWholeAndInOrder) {
    for (const HubHome home : kHomes) {
        SCOPED_TRACE(nameOf(home));
        HubFixture f(10s, {}, home);
        const std::vector<std::vector<std::string>> filters = {
            {"order.*"}, {"payment.*"}, {"order.created", "payment.completed"}};
        constexpr int kTerminals = 96;  // 64 of them take each event
        std::vector<std::unique_ptr<WsTestClient>> terminals;
        auto subscribe = [](WsTestClient& t, const std::vector<std::string>& types) {
            t.send(Json{{"type", "subscribe"}, {"payload", {{"types", types}}}}.dump());
            ASSERT_TRUE(t.waitFor(1));
            ASSERT_EQ(t.types(), std::vector<std::string>{"ack"});
            t.frames().clear();
        };
        // Each subscribes before the next connects, so no terminal hears of the others.
        for (int i = 0; i < kTerminals; ++i) {
            terminals.push_back(f.connect("t" + std::to_string(i)));
            ASSERT_NO_FATAL_FAILURE(subscribe(*terminals.back(), filters[i % filters.size()]));
        }
        // Peers that read nothing until the end: the system takes only part of a frame for them,
        // and the rest of it and every later frame wait in the server's buffers, in order.
        std::vector<std::unique_ptr<test::SmallWindowSocket>> stalled;
        for (int i = 0; i < 3; ++i) {
            const std::string id = "slow-" + std::to_string(i);
            stalled.push_back(openStalledPeer(f.server.serverPort(), id));
            ASSERT_TRUE(stalled.back());
            ASSERT_TRUE(spinUntil([&] { return f.hub.isAttached(id); }));
        }

        const std::size_t sizes[] = {0, 90, 126, 3000, 65535, 70000, 10};
        std::vector<WsMessage> sent;
        auto emitRound = [&](int round) {
            for (std::size_t k = 0; k < std::size(sizes); ++k) {
                const Json payload{{"seq", round * 100 + static_cast<int>(k)},
                                   {"pad", std::string(sizes[k], static_cast<char>('a' + k))}};
                const WsEventType type =
                    k % 2 == 0 ? WsEventType::orderCreated : WsEventType::paymentCompleted;
                sent.push_back(WsMessage::event(type, payload));
                f.bus.emitEvent(type, payload);
            }
            f.bus.emitEvent(WsEventType::tableStatusChanged, Json{{"seq", round}});
        };
        auto expectedFor = [&](const std::vector<std::string>& types, std::size_t from) {
            std::vector<Json> out;
            for (std::size_t i = from; i < sent.size(); ++i) {
                if (wsSubscriptionMatches(types, sent[i].type))
                    out.push_back(Json::parse(sent[i].encode()));
            }
            return out;
        };
        auto expectAll = [&](std::size_t from) {
            for (int i = 0; i < kTerminals; ++i) {
                SCOPED_TRACE("t" + std::to_string(i));
                const std::vector<Json> expected = expectedFor(filters[i % filters.size()], from);
                ASSERT_TRUE(terminals[i]->waitFor(expected.size()));
                EXPECT_EQ(terminals[i]->frames(), expected);
            }
        };

        emitRound(1);
        expectAll(0);

        auto late = f.connect("late");
        ASSERT_NO_FATAL_FAILURE(subscribe(*late, {"order.*"}));
        const std::size_t lateFrom = sent.size();
        emitRound(2);
        expectAll(0);
        const std::vector<Json> lateExpected = expectedFor({"order.*"}, lateFrom);
        ASSERT_TRUE(late->waitFor(lateExpected.size()));
        spinFor(100);  // nothing else may arrive
        EXPECT_EQ(late->frames(), lateExpected);
        for (int i = 0; i < kTerminals; ++i)
            EXPECT_EQ(terminals[i]->frames().size(),
                      expectedFor(filters[i % filters.size()], 0).size());

        const std::vector<Json> all = expectedFor({"order.*", "payment.*"}, 0);
        for (std::size_t p = 0; p < stalled.size(); ++p) {
            SCOPED_TRACE("slow-" + std::to_string(p));
            EXPECT_EQ(readEvents(*stalled[p], all.size()), all);
        }
    }
}

TEST(WsHub, SubscribeWithoutListOfTextsKeepsTheFilter) {
    struct Case {
        const char* frame;
        bool accepted;
        const char* subscribed;
    };
    const Case cases[] = {
        {R"({"type":"subscribe","payload":{"types":"order.*"}})", false, nullptr},
        {R"({"type":"subscribe","payload":{"types":["order.*",3]}})", false, nullptr},
        {R"({"type":"subscribe","payload":{"types":null}})", true, "[]"},
        {R"({"type":"subscribe"})", true, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        HubFixture f;
        auto t1 = f.connect("t1");
        t1->send(R"({"type":"subscribe","payload":{"types":["payment.*"]}})");
        t1->send(c.frame);
        ASSERT_TRUE(t1->waitFor(2));
        const Json answer = t1->frames()[1];
        if (c.accepted) {
            EXPECT_EQ(answer["type"], "ack");
            EXPECT_EQ(answer["payload"]["subscribed"].dump(), c.subscribed);
        } else {
            EXPECT_EQ(answer["type"], "error");
            f.bus.emitEvent(WsEventType::orderCreated);
            f.bus.emitEvent(WsEventType::paymentCompleted);
            ASSERT_TRUE(t1->waitFor(3));
            spinFor(50);
            EXPECT_EQ(t1->types().back(), "payment.completed");
            EXPECT_EQ(t1->frames().size(), 3u);
        }
    }
}

TEST(WsHub, AnnouncesDevicesAndKeepsTheRegistry) {
    HubFixture f;
    auto kds = f.connect("kds1");
    auto t1 = f.connect("t1");
    ASSERT_TRUE(kds->waitFor(1));
    EXPECT_EQ(kds->raw()[0],
              R"({"type":"device.connected","payload":{"deviceId":"t1","role":"pos"}})");
    EXPECT_EQ(f.registry.count(), 2);
    spinFor(50);
    EXPECT_TRUE(t1->frames().empty()) << "a device is not told of its own arrival";

    t1->close();
    ASSERT_TRUE(kds->waitFor(2));
    EXPECT_EQ(kds->raw()[1], R"({"type":"device.disconnected","payload":{"deviceId":"t1"}})");
    EXPECT_FALSE(f.hub.isAttached("t1"));
    EXPECT_EQ(f.registry.count(), 1);
}

TEST(WsHub, ReconnectReplacesTheOldSocketSilently) {
    HubFixture f;
    auto kds = f.connect("kds1");
    auto first = f.connect("t1");
    first->send(R"({"type":"subscribe","payload":{"types":["order.*"]}})");
    ASSERT_TRUE(first->waitFor(1));

    auto second = std::make_unique<WsTestClient>();
    ASSERT_TRUE(second->open(f.url("t1")));
    ASSERT_TRUE(first->waitClosed()) << "the hub closes the replaced socket";
    second->send(R"({"type":"subscribe","payload":{"types":["payment.*"]}})");
    ASSERT_TRUE(second->waitFor(1));

    f.bus.emitEvent(WsEventType::paymentCompleted);
    ASSERT_TRUE(second->waitFor(2));
    EXPECT_EQ(second->types().back(), "payment.completed");
    spinFor(100);
    EXPECT_EQ(kds->types(), (std::vector<std::string>{"device.connected", "device.connected",
                                                      "payment.completed"}));
    EXPECT_TRUE(f.hub.isAttached("t1"));
    EXPECT_EQ(f.registry.count(), 2);
}

class WsHubHeartbeat : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(WsHubHeartbeat, DropsOnlySilentDevices) {
    const auto interval = GetParam();
    HubFixture f(interval);
    auto chatty = f.connect("kds1", /*answerPings=*/true);
    // Taken before the hub attaches the device (and starts its silence), never after.
    const auto attachedAt = std::chrono::steady_clock::now();
    auto silent = f.connect("t1", /*answerPings=*/false);

    // Dropped at the first tick after three silent intervals: between three and four of them
    // (the upper bound has slack for a loaded machine).
    ASSERT_TRUE(silent->waitClosed(6 * interval.count()));
    const auto silentFor = std::chrono::steady_clock::now() - attachedAt;
    EXPECT_GE(silentFor, 3 * interval) << "dropped before three silent intervals";
    const auto silentGot = silent->types();
    EXPECT_GE(std::count(silentGot.begin(), silentGot.end(), "ping"), 2)
        << "it was pinged while it was given the chance";

    ASSERT_TRUE(chatty->waitFor(2));
    EXPECT_EQ(chatty->frames()[1].dump(),
              R"({"type":"device.disconnected","payload":{"deviceId":"t1"}})");
    spinFor(4 * interval.count());
    EXPECT_TRUE(chatty->isOpen()) << "answering pings keeps a device";
    EXPECT_TRUE(f.hub.isAttached("kds1"));
    EXPECT_EQ(f.registry.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Intervals, WsHubHeartbeat, ::testing::Values(200ms, 1000ms),
                         [](const auto& info) {
                             return std::to_string(info.param.count()) + "ms";
                         });

TEST(WsHub, RepublishesTerminalFramesExceptServerOnlyTypes) {
    HubFixture f;
    std::vector<WsMessage> onBus;
    QObject listener;
    f.bus.listen(&listener, [&](const WsMessage& m) { onBus.push_back(m); });
    auto t1 = f.connect("t1");
    auto t2 = f.connect("t2");
    ASSERT_TRUE(t1->waitFor(1));  // t2's arrival
    t1->frames().clear();

    const std::string print =
        R"({"type":"print.requested","payload":{"jobId":"j1"},"requestId":"q"})";
    t1->send(print);
    ASSERT_TRUE(t1->waitFor(1));
    ASSERT_TRUE(t2->waitFor(1));
    EXPECT_EQ(t1->frames()[0], frame(print)) << "the sender gets its own frame back";
    EXPECT_EQ(t2->frames()[0], frame(print));
    ASSERT_EQ(onBus.size(), 1u);
    EXPECT_EQ(onBus[0], WsMessage::decode(print));

    for (const char* refused :
         {R"({"type":"cloud.event.received","payload":{"x":1},"requestId":"c1"})",
          R"({"type":"fiscal.unblocked"})"}) {
        SCOPED_TRACE(refused);
        const std::size_t before = t1->frames().size();
        t1->send(refused);
        ASSERT_TRUE(t1->waitFor(before + 1));
        const Json& answer = t1->frames().back();
        EXPECT_EQ(answer["type"], "error");
        EXPECT_EQ(answer["payload"]["reason"], "invalid frame");
    }
    EXPECT_EQ(t1->frames().back().contains("requestId"), false);
    EXPECT_EQ(t1->frames()[1]["requestId"], "c1");

    t1->send(R"({"type":"order.note","targetDeviceId":"t2"})");
    ASSERT_TRUE(t2->waitFor(2));
    spinFor(100);
    EXPECT_EQ(t2->types().back(), "order.note");
    EXPECT_EQ(t1->types().back(), "error") << "a targeted frame reaches only its target";
    EXPECT_EQ(onBus.size(), 2u);
}

TEST(WsHub, FramesReceivedBeforeAttachAreHandledFirst) {
    for (const HubHome home : kHomes) {
        SCOPED_TRACE(nameOf(home));
        HubFixture f(10s, {}, home);
        f.earlyFrames = {R"({"type":"subscribe","payload":{"types":["order.*"]},"requestId":"r1"})",
                         "", R"({"type":"ping","requestId":"r2"})"};
        auto t1 = f.connect("t1");
        f.bus.emitEvent(WsEventType::paymentCompleted);
        f.bus.emitEvent(WsEventType::orderCreated);
        ASSERT_TRUE(t1->waitFor(4));
        spinFor(50);
        EXPECT_EQ(t1->types(), (std::vector<std::string>{"ack", "error", "pong", "order.created"}));
        EXPECT_EQ(t1->frames()[0]["requestId"], "r1");

        // Frames sent as soon as the handshake is done, while the socket may still be on its
        // way to the hub: after the early ones, in order, none lost.
        f.earlyFrames = {R"({"type":"ping","requestId":"e"})"};
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            WsTestClient t;
            ASSERT_TRUE(t.open(f.url("quick-" + std::to_string(round))));
            for (int i = 0; i < 5; ++i)
                t.send(R"({"type":"ping","requestId":"q)" + std::to_string(i) + R"("})");
            ASSERT_TRUE(spinUntil([&] {
                return std::count_if(t.frames().begin(), t.frames().end(), [](const Json& f) {
                           return f.value("type", "") == "pong";
                       }) >= 6;
            }));
            spinFor(20);
            std::vector<std::string> ids;
            for (const Json& frame : t.frames()) {
                // The previous round's terminal leaving may be announced meanwhile.
                if (frame.value("type", "") == "pong") ids.push_back(frame.value("requestId", ""));
            }
            EXPECT_EQ(ids, (std::vector<std::string>{"e", "q0", "q1", "q2", "q3", "q4"}));
        }
    }
}

TEST(WsHub, BinaryFrameIsUnreadable) {
    HubFixture f;
    auto t1 = f.connect("t1");
    t1->socket().sendBinaryMessage(QByteArray(R"({"type":"ping"})"));
    ASSERT_TRUE(t1->waitFor(1));
    EXPECT_EQ(t1->frames()[0]["type"], "error");
    EXPECT_EQ(t1->frames()[0]["payload"]["reason"], "invalid frame");
}

TEST(WsHub, OversizedMessageDropsTheDevice) {
    WsHub::Limits limits;
    limits.maxIncomingMessageBytes = 4096;
    HubFixture f(10s, limits);
    auto kds = f.connect("kds1");
    auto t1 = f.connect("t1");
    t1->send(R"({"type":"x","payload":{"s":")" + std::string(8192, 'a') + "\"}}");
    ASSERT_TRUE(t1->waitClosed());
    ASSERT_TRUE(kds->waitFor(2));
    EXPECT_EQ(kds->types().back(), "device.disconnected");
    EXPECT_FALSE(f.hub.isAttached("t1"));
}

TEST(WsHub, PeerFarBehindIsDropped) {
    WsHub::Limits limits;
    limits.maxBacklogBytes = 256 * 1024;
    HubFixture f(10s, limits);
    auto kds = f.connect("kds1");
    const auto peer = openStalledPeer(f.server.serverPort(), "slow");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(spinUntil([&] { return f.hub.isAttached("slow"); }));

    const Json big{{"blob", std::string(64 * 1024, 'x')}};
    for (int i = 0; i < 400 && f.hub.isAttached("slow"); ++i) {
        f.bus.emitEvent(WsEventType::orderUpdated, big);
        spinFor(1);
    }
    EXPECT_TRUE(spinUntil([&] { return !f.hub.isAttached("slow"); }));
    EXPECT_TRUE(f.hub.isAttached("kds1")) << "a reading peer keeps up and stays";
    EXPECT_EQ(f.registry.count(), 1);
}

// Many terminals that stop reading while orders are written: each is cut once (one detach,
// one announcement, one log line), the hub never holds more than its bound of unsent bytes in
// all, and the terminal that reads stays.
TEST(WsHub, ManyPeersThatStopReadingAreCutOnceWithinTheTotalBound) {
    for (const HubHome home : kHomes) {
        SCOPED_TRACE(nameOf(home));
        test::LogCapture log("ws_hub");
        WsHub::Limits limits;
        limits.maxBacklogBytes = 512 * 1024;
        limits.maxTotalBacklogBytes = 2 * 1024 * 1024;
        limits.slowBacklogBytes = 64 * 1024;
        HubFixture f(10s, limits, home);
        auto kds = f.connect("kds1");
        constexpr int kStalled = 40;
        std::vector<std::unique_ptr<test::SmallWindowSocket>> stalled;
        for (int i = 0; i < kStalled; ++i) {
            stalled.push_back(openStalledPeer(f.server.serverPort(), "slow-" + std::to_string(i)));
            ASSERT_TRUE(stalled.back());
        }
        ASSERT_TRUE(spinUntil([&] { return f.registry.count() == kStalled + 1; }));

        const std::size_t messageBytes = 16 * 1024;
        const Json order{{"blob", std::string(messageBytes, 'x')}};
        std::int64_t peak = 0;
        for (int i = 0; i < 2000 && f.registry.count() > 1; ++i) {
            f.bus.emitEvent(WsEventType::orderUpdated, order);
            spinFor(1);
            peak = std::max(peak, f.hub.backlogBytes());
        }
        ASSERT_TRUE(spinUntil([&] { return f.registry.count() == 1; }));
        EXPECT_TRUE(f.hub.isAttached("kds1"));
        // Past the bound, a peer more than its slow share behind takes no more.
        const std::int64_t perPeer =
            limits.slowBacklogBytes + 2 * static_cast<std::int64_t>(messageBytes);
        EXPECT_LE(peak, limits.maxTotalBacklogBytes + kStalled * perPeer);

        const auto announced = [&] {
            const std::vector<std::string> types = kds->types();
            return std::count(types.begin(), types.end(), "device.disconnected");
        };
        EXPECT_TRUE(spinUntil([&] { return announced() >= kStalled; }, 10000));
        spinFor(100);
        EXPECT_EQ(announced(), kStalled);
        for (int i = 0; i < kStalled; ++i) {
            const std::string name = "slow-" + std::to_string(i) + " ";
            int lines = 0;
            for (const std::string& line : log.messages(LogLevel::Warning))
                lines +=
                    line.starts_with(name) || line.find(" " + name) != std::string::npos ? 1 : 0;
            EXPECT_EQ(lines, 1) << name;
        }
        EXPECT_TRUE(log.messages(LogLevel::Warning, "send to ").empty());
    }
}

// The rate of print jobs belongs to the device whose socket sent them, whatever the job says
// about its sender; only that device hears of a refusal.
TEST(WsHub, PrintRequestsAreLimitedPerSendingDevice) {
    test::LogCapture log("ws_hub");
    WsHub::Limits limits;
    limits.printBurst = 2;
    limits.printPerSecond = 0.001;
    HubFixture f(10s, limits);
    std::vector<Json> printed;
    QObject listener;
    f.bus.listen(&listener, [&](const WsMessage& m) {
        if (m.type == "print.requested") printed.push_back(m.payload ? *m.payload : Json());
    });
    auto t1 = f.connect("t1");
    auto t2 = f.connect("t2");
    const std::string subscribe = R"({"type":"subscribe","payload":{"types":["print.status"]}})";
    t1->send(subscribe);
    t2->send(subscribe);
    ASSERT_TRUE(t1->waitFor(1));
    ASSERT_TRUE(t2->waitFor(1));

    auto job = [](const Json& id, const char* requestedBy) {
        Json payload = {{"type", "receipt"}, {"requestedBy", requestedBy}};
        if (!id.is_null()) payload["id"] = id;
        return Json{{"type", "print.requested"}, {"payload", payload}}.dump();
    };
    // Naming another sender in the job does not give it another bucket.
    t1->send(job("A", "t1"));
    t1->send(job("B", "t2"));
    t1->send(job("C", "someone-else"));
    t1->send(job(nullptr, "t1"));
    t1->send(job("D", "t1"));
    ASSERT_TRUE(t1->waitFor(4));
    t2->send(job("E", "t1"));
    ASSERT_TRUE(spinUntil([&] { return printed.size() == 3; }));
    spinFor(100);

    std::vector<Json> printedIds;
    for (const Json& p : printed)
        printedIds.push_back(p.value("id", Json()));
    EXPECT_EQ(printedIds, (std::vector<Json>{"A", "B", "E"}));

    auto statuses = [](WsTestClient& c) {
        std::vector<Json> out;
        for (const Json& fr : c.frames())
            if (fr.value("type", "") == "print.status") out.push_back(fr["payload"]);
        return out;
    };
    auto refused = [](const Json& id) {
        return Json{{"jobId", id},
                    {"status", "failed"},
                    {"error", "too many print requests"},
                    {"attempts", 0}};
    };
    EXPECT_EQ(statuses(*t1), (std::vector<Json>{refused("C"), refused(nullptr), refused("D")}));
    EXPECT_TRUE(statuses(*t2).empty());
    EXPECT_EQ(
        log.messages(LogLevel::Warning, "too many print requests"),
        std::vector<std::string>{"too many print requests from t1 — refusing until it slows down"});

    // Connecting again does not give the device a new burst.
    t1->close();
    ASSERT_TRUE(spinUntil([&] { return !f.hub.isAttached("t1"); }));
    auto again = f.connect("t1");
    again->send(job("F", "t1"));
    ASSERT_TRUE(spinUntil([&] { return statuses(*again).size() == 1; }));
    EXPECT_EQ(statuses(*again)[0], refused("F"));
    EXPECT_EQ(printed.size(), 3u);
}

TEST(WsHub, StopClosesEveryConnection) {
    for (const HubHome home : kHomes) {
        SCOPED_TRACE(nameOf(home));
        HubFixture f(10s, {}, home);
        auto t1 = f.connect("t1");
        auto t2 = f.connect("t2");
        test::runTask(f.hub.stop());
        EXPECT_TRUE(t1->waitClosed());
        EXPECT_TRUE(t2->waitClosed());
        EXPECT_EQ(f.hub.subscriberCount(), 0u);
        EXPECT_EQ(f.registry.count(), 0);

        f.bus.emitEvent(WsEventType::orderCreated);  // no listener left; nothing breaks
        spinFor(50);
    }
}

// A client frame of a control opcode as it goes on the wire: final, masked.
std::string maskedControlFrame(unsigned char opcode, std::size_t size) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | size);  // control frames carry at most 125 bytes
    const char mask[4] = {0x0F, 0x1E, 0x2D, 0x3C};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < size; ++i)
        frame += static_cast<char>('p' ^ mask[i % 4]);
    return frame;
}

// The warning lines about one device.
std::vector<std::string> linesAbout(test::LogCapture& log, const std::string& deviceId) {
    std::vector<std::string> out;
    for (const std::string& line : log.messages(LogLevel::Warning)) {
        if (line.starts_with(deviceId + " ") ||
            line.find(" " + deviceId + ":") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

// Qt answers every ping with a pong of its own, so a device that pings and never reads would
// pile pongs up in our memory: past its rate of control frames it is cut, and within the rate
// once its unsent bytes pass the bound. A device that pings now and then and reads stays.
TEST(WsHub, PingsOfADeviceThatDoesNotReadAreBoundedAndCut) {
    struct Case {
        const char* what;
        int burst;
        double perSecond;
        const char* line;
    };
    for (const Case& c : {Case{"past the rate", 20, 0.001, "sends control frames faster"},
                          Case{"within the rate", 1 << 30, 1e9, "bytes behind"}}) {
        for (const HubHome home : kHomes) {
            SCOPED_TRACE(std::string(c.what) + ", " + nameOf(home));
            test::LogCapture log("ws_hub");
            WsHub::Limits limits;
            limits.maxBacklogBytes = 64 * 1024;
            limits.controlFrameBurst = c.burst;
            limits.controlFramesPerSecond = c.perSecond;
            HubFixture f(10s, limits, home);
            auto kds = f.connect("kds1");
            const auto peer = openStalledPeer(f.server.serverPort(), "flood");
            ASSERT_TRUE(peer);
            ASSERT_TRUE(spinUntil([&] { return f.hub.isAttached("flood"); }));

            // Sent without waiting, so that the loop the hub may share goes on reading.
            std::string pings;
            for (int i = 0; i < 64; ++i)
                pings += maskedControlFrame(0x9, 125);
            std::string unsent;
            std::int64_t peak = 0;
            for (int i = 0; i < 20000 && f.hub.isAttached("flood"); ++i) {
                if (unsent.size() < pings.size()) unsent += pings;
                const ssize_t sent =
                    ::send(peer->fd(), unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0) unsent.erase(0, static_cast<std::size_t>(sent));
                spinFor(0);
                peak = std::max(peak, f.hub.backlogBytes());
            }
            EXPECT_TRUE(spinUntil([&] { return !f.hub.isAttached("flood"); }));
            // One read's pongs may come on top of the bound before the device is cut.
            EXPECT_LE(peak, limits.maxBacklogBytes + 256 * 1024);
            const std::vector<std::string> lines = linesAbout(log, "flood");
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
            EXPECT_TRUE(f.hub.isAttached("kds1"));
        }
    }

    HubFixture f;
    auto t1 = f.connect("t1");
    int pongs = 0;
    QObject::connect(&t1->socket(), &QWebSocket::pong, [&] { ++pongs; });
    for (int i = 0; i < 5; ++i) {
        t1->socket().ping();
        ASSERT_TRUE(spinUntil([&] { return pongs == i + 1; }));
    }
    EXPECT_TRUE(f.hub.isAttached("t1"));
}

// Frames a device may not send go to the log once a report interval with a count (the log
// shares the disk with the data), and a burst of them cuts the device.
TEST(WsHub, BadFramesAreReportedWithACountAndABurstCutsTheDevice) {
    test::LogCapture log("ws_hub");
    WsHub::Limits limits;
    limits.badFrameBurst = 20;
    limits.badFramesPerSecond = 0.001;
    limits.badFrameReportInterval = std::chrono::hours(1);
    HubFixture f(10s, limits);
    auto kds = f.connect("kds1");
    auto flood = f.connect("flood");
    auto noisy = f.connect("noisy");

    for (int i = 0; i < 5000; ++i)
        flood->send("xxx");
    EXPECT_TRUE(flood->waitClosed(10000));
    EXPECT_FALSE(f.hub.isAttached("flood"));
    const std::vector<std::string> flooded = linesAbout(log, "flood");
    ASSERT_EQ(flooded.size(), 2u) << ::testing::PrintToString(flooded);
    EXPECT_NE(flooded[0].find("bad WS frame from flood: "), std::string::npos) << flooded[0];
    EXPECT_NE(flooded[1].find("(20 since the last report) \u2014 disconnecting"), std::string::npos)
        << flooded[1];

    // Under the burst: answered each time, reported once, and the rest counted when it goes.
    for (int i = 0; i < 12; ++i)
        noisy->send(i % 2 == 0 ? "not json" : R"({"type":"cloud.event.received"})");
    const auto errors = [&] {
        const std::vector<std::string> types = noisy->types();
        return std::count(types.begin(), types.end(), "error");
    };
    EXPECT_TRUE(spinUntil([&] { return errors() == 12; }));
    EXPECT_TRUE(f.hub.isAttached("noisy"));
    EXPECT_EQ(linesAbout(log, "noisy").size(), 1u);
    noisy->close();
    ASSERT_TRUE(spinUntil([&] { return !f.hub.isAttached("noisy"); }));
    const std::vector<std::string> noisyLines = linesAbout(log, "noisy");
    ASSERT_EQ(noisyLines.size(), 2u) << ::testing::PrintToString(noisyLines);
    EXPECT_EQ(noisyLines[1], "noisy sent 11 more bad WS frames");
    EXPECT_TRUE(f.hub.isAttached("kds1"));
}

// A host may connect again and again under new device ids, each cut for what it sends: the
// warnings about devices are bounded in all, and the ones left out are counted in the log.
TEST(WsHub, WarningsAboutDevicesAreBoundedInAllAndTheRestCounted) {
    test::LogCapture log("ws_hub");
    WsHub::Limits limits;
    limits.badFrameBurst = 2;
    limits.badFramesPerSecond = 0.001;
    limits.deviceWarningBurst = 5;
    limits.deviceWarningsPerSecond = 0.001;
    // Long enough for every client below to have been cut before the count is written.
    limits.heldWarningReport = 1s;
    HubFixture f(10s, limits);
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(f.connect("bad-" + std::to_string(i)));
        for (int frame = 0; frame < 3; ++frame)
            clients.back()->send("xxx");
    }
    for (const auto& client : clients)
        EXPECT_TRUE(client->waitClosed());
    // Each device was worth two lines: its first bad frame, and its cut.
    EXPECT_TRUE(spinUntil([&] { return log.messages(LogLevel::Warning).size() == 6; }, 10000));
    const std::vector<std::string> lines = log.messages(LogLevel::Warning);
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "19 more warnings about devices were left out (too many at once)");
}

}  // namespace
}  // namespace kelmor
