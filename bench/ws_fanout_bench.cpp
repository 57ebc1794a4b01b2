// One bus event reaching 50 subscribed WebSocket clients: the time from EventBus::emitEvent
// until the last client has the frame. The clients live on their own thread and event loop, as
// separate devices would; the hub runs on the main thread like the server's event loop.
#include "server/core/services/connection_registry.h"
#include "server/core/services/event_bus.h"
#include "server/ws/ws_hub.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QThread>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace kelmor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 50;

// Lives on the client thread: 50 sockets that subscribe to "order.*" and count what arrives.
class ClientPool : public QObject {
public:
    std::atomic<int> acks{0};
    std::atomic<long long> received{0};
    std::atomic<long long> target{0};
    std::atomic<Clock::rep> lastArrival{0};
    std::atomic<long long> rounds{0};  // events that reached every client

    void open(quint16 port) {
        for (int i = 0; i < kClients; ++i) {
            auto* s = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            connect(s, &QWebSocket::connected, s, [s] {
                s->sendTextMessage(R"({"type":"subscribe","payload":{"types":["order.*"]}})");
            });
            connect(s, &QWebSocket::textMessageReceived, s, [this, s](const QString& text) {
                if (text.startsWith(QStringLiteral(R"({"type":"ack")"))) {
                    ++acks;
                } else if (text.startsWith(QStringLiteral(R"({"type":"order.)"))) {
                    if (++received == target.load()) {
                        lastArrival = Clock::now().time_since_epoch().count();
                        ++rounds;  // published after the time, so the reader sees both
                    }
                } else if (text == QStringLiteral(R"({"type":"ping"})")) {
                    s->sendTextMessage(QStringLiteral(R"({"type":"pong"})"));
                }
            });
            s->open(
                QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=bench-%2&role=kds").arg(port).arg(i)));
        }
    }
};

nlohmann::ordered_json orderPayload() {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (int i = 0; i < 6; ++i) {
        items.push_back({{"id", "item-" + std::to_string(i)},
                         {"productId", "prod-" + std::to_string(i)},
                         {"name", "Lag'mon"},
                         {"unitPrice", 32000.0},
                         {"quantity", 2},
                         {"total", 64000.0},
                         {"kitchenStatus", "PENDING"}});
    }
    return {{"order",
             {{"id", "3f1c6a7e-1d2b-4c55-9a0e-7b3b2f1e9d10"},
              {"orderNumber", 128},
              {"deviceId", "pos-1"},
              {"orderType", "dineIn"},
              {"status", "confirmed"},
              {"items", items},
              {"total", 384000.0},
              {"version", 3}}}};
}

void spinUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void BM_BusEventToFiftyClients(benchmark::State& state) {
    EventBus bus;
    ConnectionRegistry registry;
    WsHub hub(bus, registry, std::chrono::seconds(10));
    QWebSocketServer server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        while (QWebSocket* s = server.nextPendingConnection()) {
            const QUrlQuery q(s->requestUrl());
            hub.attach(s, q.queryItemValue("deviceId").toStdString(), std::nullopt, std::nullopt,
                       "127.0.0.1", q.queryItemValue("role").toStdString());
        }
    });
    hub.start();

    QThread clientThread;
    auto* pool = new ClientPool;
    pool->moveToThread(&clientThread);
    QObject::connect(&clientThread, &QThread::finished, pool, &QObject::deleteLater);
    clientThread.start();
    const quint16 port = server.serverPort();
    QMetaObject::invokeMethod(pool, [pool, port] { pool->open(port); });
    spinUntil([&] { return pool->acks.load() == kClients; });
    if (pool->acks.load() != kClients) {
        state.SkipWithError("clients did not subscribe");
    }

    const WsPayload payload = orderPayload();
    std::vector<double> latenciesUs;
    long long sent = 0;
    for (auto _ : state) {
        pool->target = (sent + 1) * kClients;
        const auto t0 = Clock::now();
        bus.emitEvent(WsEventType::orderCreated, payload);
        spinUntil([&] { return pool->rounds.load() > sent; });
        ++sent;
        if (pool->rounds.load() < sent) {
            state.SkipWithError("an event did not reach every client");
            break;
        }
        const auto arrival = Clock::time_point(Clock::duration(pool->lastArrival.load()));
        const double us = std::chrono::duration<double, std::micro>(arrival - t0).count();
        latenciesUs.push_back(us);
        state.SetIterationTime(us / 1e6);
    }

    std::sort(latenciesUs.begin(), latenciesUs.end());
    auto pct = [&](double p) {
        if (latenciesUs.empty()) return 0.0;
        const auto i = static_cast<std::size_t>(p * static_cast<double>(latenciesUs.size() - 1));
        return latenciesUs[i];
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = latenciesUs.empty() ? 0.0 : latenciesUs.back();
    state.counters["clients"] = kClients;

    clientThread.quit();
    clientThread.wait();
}
BENCHMARK(BM_BusEventToFiftyClients)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace
}  // namespace kelmor

// Sockets and timers need an application object.
