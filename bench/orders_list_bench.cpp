// The order list route and order creation on a file with years of a busy branch: 1,000,000
// orders over three years (about 900 a day; nearly all completed, some cancelled) and today's
// 300, of which 40 are still open. Over HTTP through the whole pipeline of the real server,
// one terminal on its own thread sending one request after another; reported as p50 and p99:
//   today     GET ?from=<today 00:00>                  the open orders a terminal shows
//   status    GET ?status=completed                    the first page of a long history
//   page3     GET ?status=completed&page=3&size=50
//   todays_completed GET ?status=completed&from=<today 00:00>
// and the create latency on that file beside the same on an empty one; the first creation of
// a day, which seeds the day's order counter from the orders already in the file, separately.
//
// The schema's indexes serve the open orders but not a status of the whole history, nor a
// creation time: every figure is taken a second time (counters "indexed_…") after adding the
// two indexes those queries would need, so that their worth is measured on the same file. The
// schema itself is not changed here. A query that needs seconds is sent fewer times (at most
// 20 s of requests each). Building the file takes minutes and a few gigabytes of temporary
// space.
#include "bench/support/blocking_http_client.h"
#include "core/models/order.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/rest/rest_server.h"
#include "server/ws/event_bus.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kHistoryDays = 3 * 365;
constexpr int kTodayOrders = 300;
constexpr int kTodayOpen = 40;
constexpr int kRequestsPerQuery = 200;
constexpr int kCreates = 200;

DateTime startOfToday() {
    DateTimeFields f = fieldsOf(DateTime::now());
    f.hour = f.minute = f.second = f.microsecond = 0;
    return dateTimeFromFields(f, false);
}

// A three-line ticket, the size of a real one.
Order historicOrder(long serial, DateTime createdAt, OrderStatus status) {
    const std::string id = "h-" + std::to_string(serial);
    Order order{.id = id,
                .orderNumber = std::to_string(serial % 900 + 1),
                .deviceId = "pos-" + std::to_string(serial % 8 + 1),
                .status = status,
                .createdAt = createdAt,
                .updatedAt = createdAt,
                .tableId = "t-" + std::to_string(serial % 30 + 1),
                .waiterId = "u-waiter-" + std::to_string(serial % 12),
                .guestCount = 2,
                .cashierSessionId = "session-" + std::to_string(serial / 300)};
    for (int line = 0; line < 3; ++line) {
        order.items.push_back(OrderItem{.id = id + "-" + std::to_string(line),
                                        .productId = "product-" + std::to_string(line * 5),
                                        .productName = "Palov with extras",
                                        .unitPrice = 32000.0,
                                        .quantity = 1 + line,
                                        .totalPrice = 32000.0 * (1 + line),
                                        .firedQuantity = 1 + line,
                                        .readyQuantity = 1 + line});
        order.subtotal += order.items.back().totalPrice;
    }
    order.total = order.subtotal;
    return order;
}

// Fills the file: `history` orders spread evenly over the past three years, then today's.
void fill(test::TempDatabase& temp, long history) {
    const DateTime today = startOfToday();
    const double step = kHistoryDays * 86400.0 / static_cast<double>(history);
    constexpr long kBatch = 20000;
    for (long first = 0; first < history; first += kBatch) {
        temp.transaction([&, first](db::Db& t) {
            const db::OrdersDao dao;
            for (long i = first; i < std::min(history, first + kBatch); ++i) {
                const DateTime at =
                    today.addSeconds(-kHistoryDays * 86400L + static_cast<long>(step * i));
                dao.insertNew(t, historicOrder(i, at,
                                               i % 33 == 0 ? OrderStatus::cancelled
                                                           : OrderStatus::completed));
            }
        });
    }
    temp.transaction([&](db::Db& t) {
        const db::OrdersDao dao;
        const long seconds = std::max<long>(
            1, (DateTime::now().epochSeconds() - today.epochSeconds()) / kTodayOrders);
        for (long i = 0; i < kTodayOrders; ++i) {
            const OrderStatus status =
                i < kTodayOrders - kTodayOpen ? OrderStatus::completed : OrderStatus::preparing;
            dao.insertNew(t, historicOrder(history + i, today.addSeconds(i * seconds), status));
        }
    });
}

struct ListServer {
    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::unique_ptr<RestServer> server;

    explicit ListServer(long history) {
        if (history > 0) fill(temp, history);
        ServerConfig config = ServerConfig::defaults("00000000-0000-4000-8000-00000000b003");
        config.host = "127.0.0.1";
        config.port = 0;
        RestServerDeps deps;
        deps.config = std::make_shared<const ServerConfig>(config);
        deps.database = std::shared_ptr<db::AppDatabase>(&temp.db(), [](db::AppDatabase*) {});
        deps.tokenStorage = std::make_shared<InMemoryTokenStorage>();
        deps.profileCache = std::make_shared<InMemoryProfileCache>();
        deps.connectionRegistry = std::make_shared<ConnectionRegistry>();
        deps.pinRateLimiter = std::make_shared<PinRateLimiter>();
        deps.rateLimiter = std::make_shared<RateLimiter>();
        deps.idempotencyStore = std::make_shared<DatabaseIdempotencyStore>(deps.database);
        deps.startTime = DateTime::now();
        deps.eventBus = bus;
        server = std::make_unique<RestServer>(std::move(deps));
        test::runTask(server->start());
    }
    ~ListServer() { test::runTask(server->stop()); }

    // Runs `work` on a terminal thread while the server serves on this one.
    void fromTerminal(const std::function<void(bench::BlockingHttpClient&)>& work) {
        std::atomic<bool> done{false};
        std::string failure;
        std::thread terminal([&] {
            try {
                bench::BlockingHttpClient client(static_cast<std::uint16_t>(server->port()));
                work(client);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            done = true;
        });
        test::spinUntil([&] { return done.load(); }, 1800000);
        terminal.join();
        if (!failure.empty()) throw std::runtime_error(failure);
    }
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.end());
    return values[rank];
}

double millisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Latencies of up to `count` requests (fewer once 20 s have passed), each checked for its
// status.
std::vector<double> timeRequests(bench::BlockingHttpClient& client, int count,
                                 const std::function<bench::HttpAnswer(int)>& send, int expected) {
    std::vector<double> latencies;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    for (int i = 0; i < count && (i < 3 || SteadyClock::now() < deadline); ++i) {
        const auto start = SteadyClock::now();
        const bench::HttpAnswer answer = send(i);
        latencies.push_back(millisSince(start));
        if (answer.status != expected) {
            throw std::runtime_error(std::to_string(answer.status) + " " +
                                     answer.body.substr(0, 200));
        }
    }
    return latencies;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
    state.counters[name + "_p50_ms"] = percentile(ms, 0.50);
    state.counters[name + "_p99_ms"] = percentile(ms, 0.99);
}

// Creations by one terminal; the first one of the day on its own.
void measureCreates(benchmark::State& state, ListServer& branch, const std::string& prefix) {
    branch.fromTerminal([&](bench::BlockingHttpClient& client) {
        auto create = [&](int i) {
            const Json body{{"status", "confirmed"},
                            {"items", Json::array({Json{{"id", prefix + std::to_string(i)},
                                                        {"productId", "product-1"},
                                                        {"productName", "Tea"},
                                                        {"unitPrice", 5000.0},
                                                        {"quantity", 1},
                                                        {"totalPrice", 5000.0}}})}};
            return client.request("POST", "/api/v1/pos/orders", {{"X-Device-Id", "pos-1"}},
                                  body.dump());
        };
        const std::vector<double> first = timeRequests(client, 1, create, 201);
        state.counters[prefix + "first_create_ms"] = first[0];
        report(state, prefix + "create",
               timeRequests(
                   client, kCreates, [&](int i) { return create(i + 1); }, 201));
    });
}

void measureLists(benchmark::State& state, ListServer& branch, const std::string& prefix) {
    const std::string today =
        QUrl::toPercentEncoding(QString::fromStdString(startOfToday().toIsoString())).toStdString();
    const std::pair<const char*, std::string> queries[] = {
        {"today", "?from=" + today},
        {"status", "?status=completed"},
        {"page3", "?status=completed&page=3&size=50"},
        {"todays_completed", "?status=completed&from=" + today},
    };
    branch.fromTerminal([&](bench::BlockingHttpClient& client) {
        for (const auto& [name, query] : queries) {
            const std::string target = "/api/v1/pos/orders" + query;
            report(state, prefix + name,
                   timeRequests(
                       client, kRequestsPerQuery,
                       [&](int) { return client.request("GET", target, {}); }, 200));
        }
    });
}

void BM_OrderListOnYearsOfOrders(benchmark::State& state) {
    const long history = state.range(0);
    for (auto _ : state) {
        const auto buildStart = SteadyClock::now();
        ListServer branch(history);
        state.counters["fill_s"] = millisSince(buildStart) / 1000.0;
        measureLists(state, branch, "");
        measureCreates(state, branch, "");

        branch.temp.run([](db::Db& c) {
            c.executeScript("CREATE INDEX bench_orders_live_status_created ON orders(status, "
                            "created_at) WHERE deleted = 0;"
                            "CREATE INDEX bench_orders_created ON orders(created_at);"
                            "DELETE FROM order_number_sequences;");
        });
        measureLists(state, branch, "indexed_");
        measureCreates(state, branch, "indexed_");
    }
    ListServer empty(0);
    measureCreates(state, empty, "empty_");
}
BENCHMARK(BM_OrderListOnYearsOfOrders)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelmor
