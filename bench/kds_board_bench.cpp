// The kitchen display board under a branch's load, over HTTP: the real REST server (whole
// request pipeline, database-backed idempotency store, one order write service) on a fresh file
// with 100 tables and 500 active orders (100 and 2,000 in the runs that ask how the board grows)
// whose fired lines go to four KDS groups. 20 terminals,
// each its own thread and keep-alive connection, write orders (create on a table, then complete)
// for a fixed time; in the polled runs 10 monitors ask for their board every 2 s meanwhile,
// their first requests spread over the first period. Each case is run once without the monitors
// (the baseline of the same run) and once with them; reported: the board's p50 and p99, the
// orders it carried, and the writes' rate, p50 and p99.
//
// Two write paces: back to back (every terminal sends its next write as soon as the last one is
// answered, the server saturated) and one write per terminal every 500 ms (a busy rush hour).
// The server runs on the main thread's event loop with its database worker, as in the program.
//
// The machine's own noise drifts over minutes: the same unpolled writes' p99 moved by 25 %
// between runs a few minutes apart, more than the 20 % the comparison asks to resolve. So a
// third kind of run alternates within one run: the monitors poll for 5 s, rest for 5 s, and so
// on; each write counts as polled or unpolled by the window it was sent in, and both sets share
// the same minutes of the machine.
#include "bench/support/bench_rest_deps.h"
#include "bench/support/blocking_http_client.h"
#include "bench/support/loop_latch.h"
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/models/product.h"
#include "core/models/restaurant_table.h"
#include "core/models/shift.h"
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/rest/rest_server.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTables = 100;
constexpr int kLinesPerOrder = 4;
constexpr int kGroups = 4;
constexpr int kMenuSize = bench::kMenuSize;  // the menu of bench::seedTerminalsMenu
constexpr int kTerminals = 20;
constexpr int kMonitors = 10;
constexpr auto kPollPeriod = std::chrono::seconds(2);
// The alternating runs' windows, the first one without the monitors. A monitor starts no board
// in the last moments of its window, so none is still being read when the next one begins.
constexpr auto kAlternation = std::chrono::seconds(5);
constexpr auto kWindowEndGuard = std::chrono::milliseconds(250);

bool pollingWindow(SteadyClock::duration sinceStart) {
    return (sinceStart / kAlternation) % 2 == 1;
}
// At the 500 ms pace 20 s give 800 writes, whose p99 is their 8th slowest: between two runs it
// moves by more than the 20 % the comparison asks. KDS_BENCH_SECONDS runs each case longer.
std::chrono::seconds runTime() {
    const char* text = std::getenv("KDS_BENCH_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

std::string numbered(const char* prefix, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "%s-%03d", prefix, n);
    return name;
}
std::string productId(int n) {
    return "product-" + std::to_string(n % kMenuSize);
}
std::string groupId(int n) {
    return "kds-group-" + std::to_string(n % kGroups);
}
std::string tableId(int n) {
    return numbered("table", n % kTables + 1);
}

// The branch's server on a fresh file: the menu bound to the KDS groups, the tables, an open
// cashier session per terminal and the active orders, fired within the last hour.
struct LoadServer {
    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::unique_ptr<RestServer> server;

    explicit LoadServer(int activeOrders) {
        const DateTime now = DateTime::now();
        // Seven seconds apart for 500, as many more or fewer as fit the same hour.
        const std::int64_t spacing = std::max(1, 3500 / activeOrders);
        temp.transaction([now, activeOrders, spacing](db::Db& t) {
            for (int g = 0; g < kGroups; ++g)
                db::KdsGroupsDao{}.upsert(t,
                                          {.id = groupId(g), .name = "Section", .displayOrder = g});
            bench::seedTerminalsMenu(t);
            for (int i = 0; i < kMenuSize; ++i)
                db::ProductKdsGroupsDao{}.addBinding(t, productId(i), groupId(i));
            for (int n = 0; n < kTables; ++n) {
                db::RestaurantTablesDao{}.upsert(t, RestaurantTable{.id = tableId(n),
                                                                    .deviceId = "server",
                                                                    .number = n + 1,
                                                                    .capacity = 4,
                                                                    .createdAt = now,
                                                                    .updatedAt = now});
            }
            for (int terminal = 0; terminal < kTerminals; ++terminal)
                bench::seedOpenSession(t, numbered("pos", terminal), now);
            for (int n = 0; n < activeOrders; ++n) {
                const DateTime at = now.addSeconds(-spacing * static_cast<std::int64_t>(n) - 30);
                Order order{.id = numbered("order", n),
                            .orderNumber = std::to_string(n + 1),
                            .deviceId = "pos-000",
                            .status = n % 3 == 0 ? OrderStatus::confirmed : OrderStatus::preparing,
                            .createdAt = at,
                            .updatedAt = at,
                            .tableId = tableId(n)};
                for (int line = 0; line < kLinesPerOrder; ++line) {
                    OrderItem item{.id = order.id + "-" + std::to_string(line),
                                   .productId = productId(n + line * 11),
                                   .productName = "Dish",
                                   .unitPrice = 32000.0,
                                   .quantity = 2,
                                   .totalPrice = 64000.0};
                    item.firedQuantity = 2;
                    item.createdAt = at;
                    if ((n + line) % 3 == 0) {
                        item.itemStatus = "READY";
                        item.readyQuantity = 2;
                    }
                    order.items.push_back(std::move(item));
                }
                db::OrdersDao{}.insertNew(t, order);
            }
        });
        server = std::make_unique<RestServer>(
            bench::loopbackRestDeps("00000000-0000-4000-8000-00000000b028", &temp.db(), bus, now));
        test::runTask(server->start());
    }
    ~LoadServer() { test::runTask(server->stop()); }
};

struct Samples {
    std::vector<double> latenciesMs;
    std::vector<SteadyClock::time_point> sentAt;  // of each of latenciesMs
    std::size_t lastCount = 0;                    // monitors: the orders of the last board
    std::size_t lastBytes = 0;                    // and the size of its answer
    int failures = 0;
    std::string firstFailure;

    void fail(const std::string& what) {
        if (failures++ == 0) firstFailure = what.substr(0, 200);
    }
};

// The threads of a run connect and wait until every one is there; then the run starts for all:
// starting thirty threads and accepting their connections take the server's event loop's
// thread for milliseconds, which the first requests would wait for.
struct RunStart {
    std::atomic<int> waiting{0};
    std::latch go{1};
    SteadyClock::time_point start;  // both set before `go` opens
    SteadyClock::time_point end;

    void ready() {
        ++waiting;
        go.wait();
    }
};

// A thread whose connection failed is ready too: the run must not wait for it.
std::unique_ptr<bench::BlockingHttpClient> connectAndWait(std::uint16_t port, RunStart& run) {
    std::unique_ptr<bench::BlockingHttpClient> client;
    std::exception_ptr failed;
    try {
        client = std::make_unique<bench::BlockingHttpClient>(port);
    } catch (...) {
        failed = std::current_exception();
    }
    run.ready();
    if (failed) std::rethrow_exception(failed);
    return client;
}

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// One terminal until `end`: an order of three lines on a table, then its completion.
void runTerminal(std::uint16_t port, int terminal, std::chrono::milliseconds pace, RunStart& run,
                 Samples& out) {
    const std::string device = numbered("pos", terminal);
    try {
        const auto client = connectAndWait(port, run);
        const SteadyClock::time_point end = run.end;
        // Spread over the pace: terminals that all sent at one moment would meet the monitors
        // polling at whole periods in bursts no branch makes.
        auto next = run.start + pace * terminal / kTerminals;
        for (int cycle = 0; SteadyClock::now() < end; ++cycle) {
            const std::string key = device + "-" + std::to_string(cycle);
            auto timed = [&](const std::string& method, const std::string& target,
                             const std::string& ifMatch, const std::string& body, int expected) {
                if (pace.count() > 0) {
                    std::this_thread::sleep_until(next);
                    next += pace;
                }
                std::vector<std::pair<std::string, std::string>> headers{
                    {"X-Device-Id", device}, {"Idempotency-Key", key + "-" + method}};
                if (!ifMatch.empty()) headers.emplace_back("If-Match", ifMatch);
                const auto sent = SteadyClock::now();
                const bench::HttpAnswer answer = client->request(method, target, headers, body);
                out.latenciesMs.push_back(msSince(sent));
                out.sentAt.push_back(sent);
                if (answer.status != expected)
                    throw std::runtime_error(method + " " + std::to_string(answer.status) + " " +
                                             answer.body);
                return Json::parse(answer.body, nullptr, false);
            };
            Json lines = Json::array();
            for (int line = 0; line < 3; ++line) {
                lines.push_back(Json{{"id", key + "-line-" + std::to_string(line)},
                                     {"productId", productId(cycle + line * 7)},
                                     {"productName", "Dish"},
                                     {"unitPrice", 32000.0},
                                     {"quantity", 1},
                                     {"totalPrice", 32000.0}});
            }
            const Json created = timed("POST", "/api/v1/pos/orders", "",
                                       Json{{"status", "confirmed"},
                                            {"tableId", tableId(terminal * 5 + cycle)},
                                            {"guestCount", 2},
                                            {"employeeId", "u-cashier-" + device},
                                            {"items", lines},
                                            {"subtotal", 96000.0},
                                            {"total", 96000.0}}
                                           .dump(),
                                       201);
            timed("PATCH",
                  "/api/v1/pos/orders/" + created["order"]["id"].get<std::string>() + "/status",
                  "1", R"({"status":"completed"})", 200);
        }
    } catch (const std::exception& e) {
        out.fail(e.what());
    }
}

// One monitor until `end`: its board every period, the first one `offset` after the start;
// when `alternating`, only in the polling windows.
void runMonitor(std::uint16_t port, int monitor, RunStart& run, bool alternating, Samples& out) {
    // Two monitors watch two sections at once.
    const std::string groups = monitor < 8 ? groupId(monitor) : groupId(0) + "," + groupId(1);
    const std::string device = numbered("kds", monitor);
    try {
        const auto client = connectAndWait(port, run);
        const SteadyClock::time_point start = run.start;
        const SteadyClock::time_point end = run.end;
        std::string last;
        // In milliseconds: whole seconds would start five monitors at once, twice.
        const auto offset = std::chrono::milliseconds(kPollPeriod) * monitor / kMonitors;
        for (auto at = start + offset; at < end; at += kPollPeriod) {
            if (alternating &&
                (!pollingWindow(at - start) || !pollingWindow(at + kWindowEndGuard - start))) {
                continue;
            }
            std::this_thread::sleep_until(at);
            const auto sent = SteadyClock::now();
            const bench::HttpAnswer answer = client->request(
                "GET", "/api/v1/kds/orders?groupId=" + groups, {{"X-Device-Id", device}});
            out.latenciesMs.push_back(msSince(sent));
            out.sentAt.push_back(sent);
            if (answer.status != 200) throw std::runtime_error(answer.body);
            last = std::move(answer.body);
        }
        // Read once the run is over: parsing every board here would take the server's cores.
        out.lastCount = Json::parse(last)["orders"].size();
        out.lastBytes = last.size();
    } catch (const std::exception& e) {
        out.fail(e.what());
    }
}

using bench::percentile;

// Arguments: whether the monitors poll (0 no, 1 yes, 2 in alternate windows), the terminals'
// pace in ms (0: back to back; below 0: no terminals, the board alone), the active orders.
void BM_KdsBoardUnderWrites(benchmark::State& state) {
    const bool polling = state.range(0) != 0;
    const bool alternating = state.range(0) == 2;
    const std::chrono::milliseconds pace(state.range(1));
    const int activeOrders = static_cast<int>(state.range(2));
    LoadServer branch(activeOrders);
    const auto port = static_cast<std::uint16_t>(branch.server->port());
    std::vector<double> writes;  // when alternating, those sent while the monitors polled
    std::vector<double> unpolledWrites;
    std::vector<double> boards;
    std::size_t boardOrders = 0;
    std::size_t boardBytes = 0;
    int failures = 0;
    double elapsed = 0.0;
    for (auto _ : state) {
        std::vector<Samples> terminals(pace.count() < 0 ? 0 : kTerminals);
        std::vector<Samples> monitors(polling ? kMonitors : 0);
        const int threadCount = static_cast<int>(terminals.size() + monitors.size());
        bench::LoopLatch finished(threadCount);
        std::vector<std::thread> threads;
        RunStart run;
        for (int t = 0; t < static_cast<int>(terminals.size()); ++t) {
            threads.emplace_back([&, t] {
                runTerminal(port, t, pace, run, terminals[t]);
                finished.arrive();
            });
        }
        for (int m = 0; m < static_cast<int>(monitors.size()); ++m) {
            threads.emplace_back([&, m] {
                // A kitchen screen reads its megabyte on its own device; here it shares the
                // server's processors, so it runs in the idle class: a server thread woken
                // where a monitor is reading would wait for the monitor's turn to end,
                // milliseconds no branch sees.
                sched_param none{};
                pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
                runMonitor(port, m, run, alternating, monitors[m]);
                finished.arrive();
            });
        }
        test::waitUntil([&] { return run.waiting.load() == threadCount; }, 60000);
        const auto start = SteadyClock::now();
        run.start = start;
        run.end = start + runTime();
        run.go.count_down();
        // The server's loop sleeps between events, as in the program; a spinning loop would
        // take a core from the server's own threads.
        finished.wait(600000);
        const double round = std::chrono::duration<double>(SteadyClock::now() - start).count();
        elapsed += round;
        for (std::thread& thread : threads)
            thread.join();
        // Into `unpolled`, when given, the samples sent outside the polling windows.
        auto collect = [&](const std::vector<Samples>& from, std::vector<double>& into,
                           std::vector<double>* unpolled) {
            for (const Samples& s : from) {
                if (s.failures > 0 && failures == 0) state.SetLabel(s.firstFailure);
                failures += s.failures;
                for (std::size_t i = 0; i < s.latenciesMs.size(); ++i) {
                    const bool apart = unpolled && !pollingWindow(s.sentAt[i] - start);
                    (apart ? *unpolled : into).push_back(s.latenciesMs[i]);
                }
                boardOrders = std::max(boardOrders, s.lastCount);
                boardBytes = std::max(boardBytes, s.lastBytes);
            }
        };
        collect(terminals, writes, alternating ? &unpolledWrites : nullptr);
        collect(monitors, boards, nullptr);
        state.SetIterationTime(round);
    }
    if (pace.count() >= 0) {
        state.counters["writes_per_s"] = static_cast<double>(writes.size()) / elapsed;
        state.counters["write_p50_ms"] = percentile(writes, 0.50);
        state.counters["write_p99_ms"] = percentile(writes, 0.99);
    }
    if (alternating && pace.count() >= 0) {
        state.counters["unpolled_write_p50_ms"] = percentile(unpolledWrites, 0.50);
        state.counters["unpolled_write_p99_ms"] = percentile(unpolledWrites, 0.99);
        state.counters["write_p99_ratio"] =
            percentile(writes, 0.99) / percentile(unpolledWrites, 0.99);
        state.counters["writes_per_s"] =
            static_cast<double>(writes.size() + unpolledWrites.size()) / elapsed;
    }
    if (polling) {
        state.counters["boards"] = static_cast<double>(boards.size());
        state.counters["board_orders"] = static_cast<double>(boardOrders);
        state.counters["board_kb"] = static_cast<double>(boardBytes) / 1024.0;
        state.counters["board_p50_ms"] = percentile(boards, 0.50);
        state.counters["board_p99_ms"] = percentile(boards, 0.99);
    }
    state.counters["active_orders"] = activeOrders;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_KdsBoardUnderWrites)
    ->ArgNames({"polling", "pace_ms", "active"})
    ->Args({1, -1, 500})
    ->Args({0, 0, 500})
    ->Args({1, 0, 500})
    ->Args({0, 500, 500})
    ->Args({1, 500, 500})
    ->Args({2, 500, 500})
    // How the board grows: alone, and beside the rush hour's writes in alternate windows.
    ->Args({1, -1, 100})
    ->Args({2, 500, 100})
    ->Args({1, -1, 2000})
    ->Args({2, 500, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
