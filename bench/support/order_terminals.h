// The branch's terminals writing orders over HTTP, shared by the benchmarks that load the LAN
// server with them: a server on a fresh file with the menu and an open cashier session per
// terminal, and fifty terminals (or as many as a benchmark asks for), each its own thread, device
// id and keep-alive connection, that run the life of an order back to back or at a pace: create
// (five lines) → take the edit lock → replace the items → complete. Every write carries an
// Idempotency-Key, as a terminal's retried writes do.
#pragma once

#include "bench/support/bench_rest_deps.h"
#include "bench/support/blocking_http_client.h"
#include "bench/support/loop_latch.h"
#include "core/models/product.h"
#include "core/models/shift.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/core/services/event_bus.h"
#include "server/rest/rest_server.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelmor::bench {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTerminals = 50;  // the usual branch; LoadServer and TerminalFleet take others
constexpr int kCyclesPerTerminal = 80;
// Untimed cycles first: a fresh server's first requests open the connections, prepare the
// statements and grow the new file, which is not the latency of a branch at work.
constexpr int kWarmUpCycles = 5;
constexpr int kMenuSize = 40;

inline std::string deviceName(int terminal) {
    char name[16];
    std::snprintf(name, sizeof name, "pos-%02d", terminal + 1);
    return name;
}

// Five lines of a dine-in ticket, one modifier each; `extra` more of the first line.
inline Json ticketLines(const std::string& orderKey, int extra) {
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

inline double sumOf(const Json& lines) {
    double total = 0.0;
    for (const Json& line : lines)
        total += line["totalPrice"].get<double>();
    return total;
}

// The products the terminals' orders name.
inline void seedTerminalsMenu(db::Db& t) {
    for (int i = 0; i < kMenuSize; ++i) {
        Product product{.id = "product-" + std::to_string(i),
                        .deviceId = "server",
                        .name = "Dish " + std::to_string(i),
                        .price = 32000.0,
                        .categoryId = "mains"};
        db::ProductsDao{}.upsert(t, product);
    }
}

// The device's cashier session, open since an hour before `now`, under the given cashier
// ("u-cashier-<device>" when none is named).
inline void seedOpenSession(db::Db& t, const std::string& device, DateTime now,
                            std::string userId = {}) {
    db::ShiftsDao{}.upsert(t, Shift{.id = "session-" + device,
                                    .shiftNumber = "S-" + device,
                                    .userId = userId.empty() ? "u-cashier-" + device : userId,
                                    .userName = "Cashier",
                                    .startTime = now.addSeconds(-3600),
                                    .status = ShiftStatus::open,
                                    .deviceId = device,
                                    .createdAt = now,
                                    .updatedAt = now});
}

// What the terminals need of the branch: the menu, an open cashier session per terminal.
inline void seedTerminalsBranch(db::Db& t, int terminals, DateTime now) {
    seedTerminalsMenu(t);
    for (int terminal = 0; terminal < terminals; ++terminal)
        seedOpenSession(t, deviceName(terminal), now);
}

// The branch's server on a fresh file: the menu, an open cashier session per terminal.
struct LoadServer {
    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::unique_ptr<RestServer> server;

    explicit LoadServer(int terminals = kTerminals) {
        const DateTime now = DateTime::now();
        temp.transaction([now, terminals](db::Db& t) { seedTerminalsBranch(t, terminals, now); });
        server = std::make_unique<RestServer>(
            loopbackRestDeps("00000000-0000-4000-8000-00000000b002", &temp.db(), bus, now));
        test::runTask(server->start());
    }
    ~LoadServer() { test::runTask(server->stop()); }
};

enum Step { kCreate, kLock, kItems, kStatus, kSteps };
inline const char* const kStepNames[kSteps] = {"create", "lock", "items", "status"};

// The warm-up's cycles: at least the fleet's usual few, and enough for some 4,000 writes in all.
// The database worker's heap and SQLite's page cache keep growing for the first few thousand
// writes of a fresh server (a profile of 10 terminals had the worker's page faults fall from a
// fifth of its time to a twentieth over a 3,200-write run), and a branch's server at work has
// long stopped growing them; a fixed count per terminal left the small fleets measured mostly
// while growing.
inline int warmUpCycles(int terminals) {
    constexpr int kWarmUpWrites = 4000;
    return std::max(kWarmUpCycles, kWarmUpWrites / (kSteps * terminals));
}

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
inline void runTerminal(BlockingHttpClient& client, int terminal, int firstCycle, int cycles,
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
                HttpAnswer answer = client.request(method, target, headers, body);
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

// The terminals of a LoadServer, each keeping its connection from the first round on, as a
// terminal at work does.
class TerminalFleet {
public:
    explicit TerminalFleet(std::uint16_t port, int terminals = kTerminals)
        : port_(port), clients_(static_cast<std::size_t>(terminals)) {}

    int size() const { return static_cast<int>(clients_.size()); }

    // The terminals' next `cycles` orders, each sending one write per `pacing` (zero: back to
    // back); returns the seconds they took.
    double round(std::chrono::nanoseconds pacing, int cycles, std::vector<TerminalRun>& runs) {
        const int count = size();
        runs.assign(count, TerminalRun{});
        LoopLatch finished(count);
        std::vector<std::thread> terminals;
        // The threads exist before the round starts: starting fifty of them takes the server's
        // event loop's thread for milliseconds, and the first requests would wait for it.
        std::latch go(1);
        SteadyClock::time_point start;
        for (int t = 0; t < count; ++t) {
            terminals.emplace_back([&, t, count] {
                go.wait();
                // Each terminal connects from its own thread while the server's loop runs: a
                // connect on the loop's thread before it runs waits for an accept that cannot
                // come once the listen queue is full.
                try {
                    if (!clients_[t]) clients_[t] = std::make_unique<BlockingHttpClient>(port_);
                    // Spread over the period, so that the terminals do not all send at one moment.
                    const Pace pace{start + t * pacing / count, pacing};
                    runTerminal(*clients_[t], t, nextCycle_, cycles, pace, runs[t]);
                } catch (const std::exception& e) {
                    runs[t].failures = 1;
                    runs[t].firstFailure = e.what();
                }
                finished.arrive();
            });
        }
        start = SteadyClock::now();
        go.count_down();
        finished.wait(600000);
        const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
        for (std::thread& thread : terminals)
            thread.join();
        nextCycle_ += cycles;
        return took;
    }

private:
    std::uint16_t port_;
    std::vector<std::unique_ptr<BlockingHttpClient>> clients_;
    int nextCycle_ = 0;
};

}  // namespace kelmor::bench
