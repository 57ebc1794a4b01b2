// The orders routes under a branch's full load, over HTTP: the real REST server (whole request
// pipeline, database-backed idempotency store, one order write service) on a fresh file, and
// 50 terminals, each its own thread, device id and keep-alive connection, that run the life of
// an order back to back: create (five lines) → take the edit lock → replace the items → complete.
// Every write carries an Idempotency-Key, as a terminal's retried writes do. Reported: cycles
// and writes per second, p50 and p99 of every request and of each kind, and the raw SQLite
// commit rate of the same machine measured in the same run (bench/support/raw_commit_rate.h),
// with the ratio of the HTTP write rate to it.
//
// As in bench/order_create_bench.cpp, a second run paces the terminals: the 50 together offer
// half the raw rate of the same run in writes, each on its own schedule (a late write goes at
// once). Back to back the latency is bound to the throughput (50 in flight at N writes/s wait
// about 50/N s each); paced, it is that of a branch as busy as the goal names.
//
// The server runs on the main thread's event loop with its database worker, as in the program;
// the terminals' threads only wait on their sockets. The server's log lines are made but no
// sink is attached, so no console or file time is counted.
#include "bench/support/bench_rest_deps.h"
#include "bench/support/blocking_http_client.h"
#include "bench/support/percentile.h"
#include "bench/support/raw_commit_rate.h"
#include "core/models/product.h"
#include "core/models/shift.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/shifts_dao.h"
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
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTerminals = 50;
constexpr int kCyclesPerTerminal = 80;
// Untimed cycles first: a fresh server's first requests open the connections, prepare the
// statements and grow the new file, which is not the latency of a branch at work.
constexpr int kWarmUpCycles = 5;
constexpr int kMenuSize = 40;

std::string deviceName(int terminal) {
    char name[16];
    std::snprintf(name, sizeof name, "pos-%02d", terminal + 1);
    return name;
}

// Five lines of a dine-in ticket, one modifier each; `extra` more of the first line.
Json ticketLines(const std::string& orderKey, int extra) {
    Json lines = Json::array();
    for (int line = 0; line < 5; ++line) {
        const int quantity = 1 + line % 3 + (line == 0 ? extra : 0);
        const double unitPrice = 32000.0 + 1000.0 * line;
        lines.push_back(Json{{"id", orderKey + "-line-" + std::to_string(line)},
                             {"productId", "product-" + std::to_string((line * 7) % kMenuSize)},
                             {"productName", "Palov with extras"},
                             {"unitPrice", unitPrice},
                             {"quantity", quantity},
                             {"totalPrice", (unitPrice + 3000.0) * quantity},
                             {"note", "No onion"},
                             {"modifiers", Json::array({Json{{"groupId", "g-extras"},
                                                             {"groupName", "Extras"},
                                                             {"optionId", "o-cheese"},
                                                             {"optionName", "Cheese"},
                                                             {"price", 3000.0}}})},
                             {"modifiersTotal", 3000.0}});
    }
    return lines;
}

double sumOf(const Json& lines) {
    double total = 0.0;
    for (const Json& line : lines)
        total += line["totalPrice"].get<double>();
    return total;
}

// The branch's server on a fresh file: the menu, an open cashier session per terminal.
struct LoadServer {
    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::unique_ptr<RestServer> server;

    LoadServer() {
        const DateTime now = DateTime::now();
        temp.transaction([now](db::Db& t) {
            for (int i = 0; i < kMenuSize; ++i) {
                Product product{.id = "product-" + std::to_string(i),
                                .deviceId = "server",
                                .name = "Dish " + std::to_string(i),
                                .price = 32000.0,
                                .categoryId = "mains"};
                db::ProductsDao{}.upsert(t, product);
            }
            for (int terminal = 0; terminal < kTerminals; ++terminal) {
                const std::string device = deviceName(terminal);
                db::ShiftsDao{}.upsert(t, Shift{.id = "session-" + device,
                                                .shiftNumber = "S-" + device,
                                                .userId = "u-cashier-" + device,
                                                .userName = "Cashier",
                                                .startTime = now.addSeconds(-3600),
                                                .status = ShiftStatus::open,
                                                .deviceId = device,
                                                .createdAt = now,
                                                .updatedAt = now});
            }
        });
        server = std::make_unique<RestServer>(
            bench::loopbackRestDeps("00000000-0000-4000-8000-00000000b002", &temp.db(), bus, now));
        test::runTask(server->start());
    }
    ~LoadServer() { test::runTask(server->stop()); }
};

enum Step { kCreate, kLock, kItems, kStatus, kSteps };
const char* const kStepNames[kSteps] = {"create", "lock", "items", "status"};

struct TerminalRun {
    std::vector<double> latenciesMs[kSteps];
    int failures = 0;
    std::string firstFailure;
};

// When a terminal sends: as soon as its last write is answered (a zero period), or every
// period from its first moment on.
struct Pace {
    SteadyClock::time_point first;
    std::chrono::nanoseconds period{0};
};

// One terminal's orders, each step sent at its pace.
void runTerminal(bench::BlockingHttpClient& client, int terminal, int firstCycle, int cycles,
                 Pace pace, TerminalRun& run) {
    const std::string device = deviceName(terminal);
    try {
        long writes = 0;
        for (int cycle = firstCycle; cycle < firstCycle + cycles; ++cycle) {
            const std::string key = device + "-" + std::to_string(cycle);
            auto timed = [&](Step step, const std::string& method, const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers,
                             const std::string& body, int expected) {
                headers.emplace_back("X-Device-Id", device);
                headers.emplace_back("Idempotency-Key", key + "-" + kStepNames[step]);
                if (pace.period.count() > 0)
                    std::this_thread::sleep_until(pace.first + writes * pace.period);
                ++writes;
                const auto sent = SteadyClock::now();
                bench::HttpAnswer answer = client.request(method, target, headers, body);
                run.latenciesMs[step].push_back(
                    std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
                if (answer.status != expected) {
                    if (run.failures++ == 0) {
                        run.firstFailure = std::string(kStepNames[step]) + " " +
                                           std::to_string(answer.status) + " " + answer.body;
                    }
                    throw std::runtime_error(run.firstFailure);
                }
                return Json::parse(answer.body, nullptr, false);
            };
            const Json lines = ticketLines(key, 0);
            const Json created = timed(kCreate, "POST", "/api/v1/pos/orders", {},
                                       Json{{"status", "confirmed"},
                                            {"tableId", "t-" + std::to_string(cycle % 30 + 1)},
                                            {"guestCount", 4},
                                            {"employeeId", "u-cashier-" + device},
                                            {"items", lines},
                                            {"subtotal", sumOf(lines)},
                                            {"total", sumOf(lines)}}
                                           .dump(),
                                       201);
            const std::string path =
                "/api/v1/pos/orders/" + created["order"]["id"].get<std::string>();
            timed(kLock, "POST", path + "/lock", {}, "{}", 200);
            const Json more = ticketLines(key, 1);
            timed(kItems, "PATCH", path + "/items", {{"If-Match", "1"}},
                  Json{{"items", more}, {"subtotal", sumOf(more)}, {"total", sumOf(more)}}.dump(),
                  200);
            timed(kStatus, "PATCH", path + "/status", {{"If-Match", "2"}},
                  R"({"status":"completed"})", 200);
        }
    } catch (const std::exception& e) {
        if (run.failures == 0) {
            run.failures = 1;
            run.firstFailure = e.what();
        }
    }
}

using bench::percentile;

// Argument: 0 back to back; 1 paced at half the raw rate.
void BM_OrdersHttpFiftyTerminals(benchmark::State& state) {
    const bool paced = state.range(0) == 1;
    const std::string rowJson = Json{{"items", ticketLines("raw", 0)}}.dump();
    const double rawRate = bench::rawTransactionsPerSecond(1.0, rowJson);
    // Each terminal's period: the fifty together offer half the raw rate.
    const std::chrono::nanoseconds period(
        paced ? static_cast<std::int64_t>(1e9 * kTerminals / (0.5 * rawRate)) : 0);
    LoadServer branch;
    const auto port = static_cast<std::uint16_t>(branch.server->port());
    std::vector<double> all;
    std::vector<double> byStep[kSteps];
    double elapsed = 0.0;
    int failures = 0;
    int nextCycle = 0;
    // Each terminal keeps its connection from the warm-up on, as a terminal at work does.
    std::vector<std::unique_ptr<bench::BlockingHttpClient>> clients;
    for (int t = 0; t < kTerminals; ++t)
        clients.push_back(std::make_unique<bench::BlockingHttpClient>(port));
    // The fifty terminals' next `cycles` orders; returns the time they took.
    auto round = [&](std::chrono::nanoseconds pacing, int cycles, std::vector<TerminalRun>& runs) {
        std::atomic<int> running{kTerminals};
        std::vector<std::thread> terminals;
        // The threads exist before the round starts: starting fifty of them takes the server's
        // event loop's thread for milliseconds, and the first requests would wait for it.
        std::latch go(1);
        SteadyClock::time_point start;
        for (int t = 0; t < kTerminals; ++t) {
            terminals.emplace_back([&, t] {
                go.wait();
                // Spread over the period, so that the terminals do not all send at one moment.
                const Pace pace{start + t * pacing / kTerminals, pacing};
                runTerminal(*clients[t], t, nextCycle, cycles, pace, runs[t]);
                --running;
            });
        }
        start = SteadyClock::now();
        go.count_down();
        test::waitUntil([&] { return running.load() == 0; }, 600000);
        const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
        for (std::thread& thread : terminals)
            thread.join();
        nextCycle += cycles;
        return took;
    };
    std::vector<TerminalRun> warmUp(kTerminals);
    round(std::chrono::nanoseconds(0), kWarmUpCycles, warmUp);
    for (const TerminalRun& run : warmUp)
        failures += run.failures;
    for (auto _ : state) {
        std::vector<TerminalRun> runs(kTerminals);
        const double took = round(period, kCyclesPerTerminal, runs);
        elapsed += took;
        for (const TerminalRun& run : runs) {
            if (run.failures > 0 && failures == 0) state.SetLabel(run.firstFailure.substr(0, 200));
            failures += run.failures;
            for (int s = 0; s < kSteps; ++s) {
                byStep[s].insert(byStep[s].end(), run.latenciesMs[s].begin(),
                                 run.latenciesMs[s].end());
                all.insert(all.end(), run.latenciesMs[s].begin(), run.latenciesMs[s].end());
            }
        }
        state.SetIterationTime(took);
    }
    const double writesPerSecond = static_cast<double>(all.size()) / elapsed;
    state.counters["cycles_per_s"] = static_cast<double>(byStep[kCreate].size()) / elapsed;
    state.counters["writes_per_s"] = writesPerSecond;
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    for (int s = 0; s < kSteps; ++s) {
        state.counters[std::string(kStepNames[s]) + "_p50_ms"] = percentile(byStep[s], 0.50);
        state.counters[std::string(kStepNames[s]) + "_p99_ms"] = percentile(byStep[s], 0.99);
    }
    if (paced) state.counters["offered_per_s"] = 0.5 * rawRate;
    state.counters["raw_tx_per_s"] = rawRate;
    state.counters["writes_to_raw"] = writesPerSecond / rawRate;
    state.counters["failures"] = failures;
}
// One round: 50 terminals × 80 orders × 4 writes, after the warm-up.
BENCHMARK(BM_OrdersHttpFiftyTerminals)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
