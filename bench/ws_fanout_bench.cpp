// One bus event reaching every subscribed WebSocket client: the time from EventBus::emitEvent
// until the last client has the frame, for 50, 200 and 500 clients. The clients come in through
// the REST server's own "/ws" upgrade (request pipeline, Qt's switch to its WebSocket server,
// the hub's attach), as terminals do; they live on client threads of their own, as separate
// devices would, and the server runs as in the program: its event loop on the main thread, the
// hub with the terminals' sockets on its own thread.
//
// The first events after the subscriptions are untimed (a new connection's first frames meet
// a cold socket and a cold allocator); every timed event counts, and the slowest is reported.
#include "bench/support/bench_rest_deps.h"
#include "server/core/services/event_bus.h"
#include "server/rest/rest_server.h"
#include "tests/support/event_loop.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kelmor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClientThreads = 4;
constexpr int kWarmUpEvents = 20;
constexpr int kTimedEvents = 1000;

// What every client thread reports into: acks, frames and the moment the last frame of the
// awaited event arrived.
struct FanoutTally {
    std::atomic<int> acks{0};
    std::atomic<int> opened{0};
    std::atomic<long long> received{0};
    std::atomic<long long> target{0};
    std::atomic<Clock::rep> lastArrival{0};
    std::atomic<long long> rounds{0};  // events that reached every client
};

// Lives on one client thread: its share of the sockets, which subscribe to "order.*" and count
// what arrives.
class ClientPool : public QObject {
public:
    explicit ClientPool(FanoutTally& tally) : tally_(tally) {}

    void open(quint16 port, int first, int count) {
        for (int i = first; i < first + count; ++i) {
            auto* s = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            connect(s, &QWebSocket::connected, s, [this, s] {
                ++tally_.opened;
                s->sendTextMessage(R"({"type":"subscribe","payload":{"types":["order.*"]}})");
            });
            connect(s, &QWebSocket::textMessageReceived, s, [this, s](const QString& text) {
                if (text.startsWith(QStringLiteral(R"({"type":"ack")"))) {
                    ++tally_.acks;
                } else if (text.startsWith(QStringLiteral(R"({"type":"order.)"))) {
                    if (++tally_.received == tally_.target.load()) {
                        tally_.lastArrival = Clock::now().time_since_epoch().count();
                        ++tally_.rounds;  // published after the time, so the reader sees both
                    }
                } else if (text == QStringLiteral(R"({"type":"ping"})")) {
                    s->sendTextMessage(QStringLiteral(R"({"type":"pong"})"));
                }
            });
            s->open(
                QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=bench-%2&role=kds").arg(port).arg(i)));
        }
    }

private:
    FanoutTally& tally_;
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

// Lets the server's loop wait in its poll, as the program's does, until done() or ten seconds
// passed. A loop that spun instead would take a core from the client threads, and the time of
// the slowest client (starved of a core, not of frames) would be counted as the server's.
void waitFor(const std::function<bool()>& done) {
    test::waitUntil(done, 10000);
}

// Argument: the number of clients.
void BM_BusEventToClients(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    auto bus = std::make_shared<EventBus>();
    RestServer server(
        bench::loopbackRestDeps("00000000-0000-4000-8000-00000000b003", nullptr, bus));
    test::runTask(server.start());
    const auto port = static_cast<quint16>(server.port());

    FanoutTally tally;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kClientThreads; ++t) {
        auto thread = std::make_unique<QThread>();
        auto* pool = new ClientPool(tally);
        pool->moveToThread(thread.get());
        QObject::connect(thread.get(), &QThread::finished, pool, &QObject::deleteLater);
        thread->start();
        const int first = clients * t / kClientThreads;
        const int count = clients * (t + 1) / kClientThreads - first;
        QMetaObject::invokeMethod(pool,
                                  [pool, port, first, count] { pool->open(port, first, count); });
        threads.push_back(std::move(thread));
    }
    const auto stopClients = [&] {
        for (auto& thread : threads) {
            thread->quit();
            thread->wait();
        }
    };
    waitFor([&] { return tally.acks.load() == clients; });
    if (tally.acks.load() != clients) {
        state.SkipWithError(("only " + std::to_string(tally.acks.load()) + " of " +
                             std::to_string(clients) + " clients subscribed")
                                .c_str());
        test::runTask(server.stop());
        stopClients();
        return;
    }

    const WsPayload payload = orderPayload();
    long long sent = 0;
    // One event through the hub; the microseconds until the last client had it, or a negative
    // value when it did not reach every client. The bus hands the event to the hub's thread,
    // which writes it to every socket; what the event loop does with it meanwhile (its own
    // listeners' turn, taken here at once) is kept apart: the loop's share of each event.
    std::vector<double> loopShareUs;
    auto oneEvent = [&]() -> double {
        tally.target = (sent + 1) * clients;
        const auto t0 = Clock::now();
        bus->emitEvent(WsEventType::orderCreated, payload);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        loopShareUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        waitFor([&] { return tally.rounds.load() > sent; });
        ++sent;
        if (tally.rounds.load() < sent) return -1.0;
        const auto arrival = Clock::time_point(Clock::duration(tally.lastArrival.load()));
        return std::chrono::duration<double, std::micro>(arrival - t0).count();
    };

    bool failed = false;
    for (int i = 0; i < kWarmUpEvents && !failed; ++i)
        failed = oneEvent() < 0;
    loopShareUs.clear();
    std::vector<double> latenciesUs;
    double worstFirst = 0.0;  // the slowest of the first ten timed events
    for (auto _ : state) {
        const double us = failed ? -1.0 : oneEvent();
        if (us < 0) {
            state.SkipWithError("an event did not reach every client");
            failed = true;
            break;
        }
        if (latenciesUs.size() < 10) worstFirst = std::max(worstFirst, us);
        latenciesUs.push_back(us);
        state.SetIterationTime(us / 1e6);
    }

    auto pct = [](std::vector<double>& values, double p) {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
        return values[i];
    };
    state.counters["p50_us"] = pct(latenciesUs, 0.50);
    state.counters["p99_us"] = pct(latenciesUs, 0.99);
    state.counters["loop_share_p50_us"] = pct(loopShareUs, 0.50);
    state.counters["loop_share_p99_us"] = pct(loopShareUs, 0.99);
    state.counters["max_us"] = latenciesUs.empty() ? 0.0 : latenciesUs.back();
    state.counters["first10_max_us"] = worstFirst;
    state.counters["over_10ms"] = static_cast<double>(std::count_if(
        latenciesUs.begin(), latenciesUs.end(), [](double us) { return us > 10000; }));
    state.counters["clients"] = clients;

    // The clients are still there to answer the server's closing handshakes.
    test::runTask(server.stop());
    stopClients();
}
BENCHMARK(BM_BusEventToClients)
    ->ArgName("clients")
    ->Arg(50)
    ->Arg(200)
    ->Arg(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kTimedEvents);

}  // namespace
}  // namespace kelmor

// Sockets and timers need an application object.
