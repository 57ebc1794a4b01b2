// Order creation against what SQLite itself commits on this machine. The raw rate is one
// BEGIN IMMEDIATE / INSERT of an order-sized row / COMMIT per iteration on the plain C API,
// with the journal settings the application opens its file with. The real path is
// OrderWriteService::create on the full schema, driven by 50 terminals that each create
// confirmed five-line orders back to back; it reports orders per second, p50 and p99 latency
// (from the call to the resumed caller, as a request handler would see it) and its ratio to a
// raw rate taken in the same run. The goal: at least half the raw rate, p99 at most 10 ms.
//
// With every terminal sending its next order as soon as the last one is answered, the
// latency is bound to the throughput (Little's law): 50 in flight at N orders/s wait about
// 50/N s each, so p99 <= 10 ms needs about 5000 orders/s. The paced run asks for the rate the
// goal names instead: the 50 terminals together send half the raw rate of the same run, each
// on its own schedule (a late order goes at once), and its latencies are those of a branch
// that is that busy rather than saturated.
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "bench/support/raw_commit_rate.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/models/product.h"
#include "core/models/shift.h"
#include "core/utils/date_time.h"
#include "core/utils/json_text.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/order_write_service.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"
#include "tests/support/temp_dir.h"

#include <sys/resource.h>

#include <QCoroTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using SteadyClock = std::chrono::steady_clock;
using bench::deviceName;
using bench::kMenuSize;
using bench::kTerminals;
using bench::Pace;

constexpr int kLinesPerOrder = 5;
constexpr int kOrdersPerTerminalPerRound = 20;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string productId(int index) {
    return "product-" + std::to_string(index % kMenuSize);
}

// A confirmed dine-in ticket of five lines, one modifier each, without a number: the server
// gives it one, as it does for a terminal's order.
Order newOrder(const std::string& deviceId, long serial) {
    const DateTime now = DateTime::now();
    const std::string id = deviceId + "-order-" + std::to_string(serial);
    Order order{.id = id,
                .deviceId = deviceId,
                .orderType = OrderType::dineIn,
                .status = OrderStatus::confirmed,
                .createdAt = now,
                .updatedAt = now,
                .tableId = "t-" + std::to_string(serial % 30 + 1),
                .waiterId = "u-waiter",
                .note = "Window seat, birthday",
                .guestCount = 4};
    double subtotal = 0.0;
    for (int line = 0; line < kLinesPerOrder; ++line) {
        const std::int64_t quantity = 1 + line % 3;
        const double unitPrice = 32000.0 + 1000.0 * line;
        const double modifiers = 3000.0;
        const double lineTotal = (unitPrice + modifiers) * static_cast<double>(quantity);
        subtotal += lineTotal;
        order.items.push_back(OrderItem{
            .id = id + "-line-" + std::to_string(line),
            .productId = productId(static_cast<int>(serial) + line * 7),
            .productName = "Palov with extras",
            .unitPrice = unitPrice,
            .quantity = quantity,
            .totalPrice = lineTotal,
            .note = "No onion",
            .modifiers = {SelectedModifier{"g-extras", "Extras", "o-cheese", "Cheese", modifiers}},
            .modifiersTotal = modifiers,
            .createdAt = now,
        });
    }
    order.subtotal = subtotal;
    order.serviceCharge = subtotal * 0.1;
    order.total = subtotal + order.serviceCharge;
    return order;
}

// ---- the raw rate ----

std::string ticketJson() {
    return encodeJson(newOrder("pos-01", 0).toJson());
}

void BM_RawSqliteTransactions(benchmark::State& state) {
    test::TempDir dir;
    bench::RawOrdersFile file(dir.file("raw.db"), ticketJson());
    long serial = 0;
    const auto start = SteadyClock::now();
    for (auto _ : state)
        file.commitOne(serial++);
    const double elapsed = secondsSince(start);
    state.counters["tx_per_s"] = static_cast<double>(serial) / elapsed;
    state.counters["row_json_bytes"] = static_cast<double>(file.rowJsonBytes());
}
BENCHMARK(BM_RawSqliteTransactions)->UseRealTime();

// ---- the real path ----

// The server side of the branch: the whole schema, the menu the tickets order from, an open
// cashier session per terminal, and a bus with one listener standing in for the socket hub.
struct Branch {
    test::TempDatabase temp{db::appSchemaHooks()};
    EventBus bus;
    QObject hub;
    long announced = 0;
    OrderWriteService service{temp.db(), &bus};

    Branch() {
        bus.listen(&hub, [this](const WsMessage&) { ++announced; });
        const DateTime now = DateTime::now();
        temp.transaction([now](db::Db& t) { bench::seedTerminalsBranch(t, kTerminals, now); });
    }
};

// What one terminal's run left behind; the last one to finish stops the round's loop.
struct TerminalRun {
    std::vector<double> latenciesMs;
    std::exception_ptr error;
    int* running = nullptr;
    QEventLoop* round = nullptr;
};

// One terminal: `count` orders at its pace.
QCoro::Task<void> runTerminal(OrderWriteService& service, std::string deviceId, long firstSerial,
                              int count, Pace pace, TerminalRun& run) {
    try {
        for (int i = 0; i < count; ++i) {
            if (pace.period.count() > 0) {
                const auto due = pace.first + i * pace.period;
                if (const auto early = due - SteadyClock::now(); early.count() > 0) {
                    auto waiting = QCoro::sleepFor(
                        std::chrono::duration_cast<std::chrono::milliseconds>(early));
                    co_await std::move(waiting);
                }
            }
            Order order = newOrder(deviceId, firstSerial + i);
            const auto sent = SteadyClock::now();
            auto creating =
                service.create(std::move(order), deviceId, {.employeeId = "u-cashier-" + deviceId});
            const OrderWriteResult created = co_await std::move(creating);
            run.latenciesMs.push_back(
                std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
            benchmark::DoNotOptimize(created.version);
        }
    } catch (...) {
        run.error = std::current_exception();
    }
    if (--*run.running == 0) run.round->quit();
}

// CPU time of every thread of the process (the event loop, the database worker and the
// checkpoints), in microseconds: steadier than the wall clock when the disk is shared.
double processCpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) {
        return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// What the process handed to write calls so far (the log, the copies back into the file), in
// bytes: what each order costs the disk.
double writtenBytes() {
    double written = 0;
    if (FILE* io = std::fopen("/proc/self/io", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, io))
            std::sscanf(line, "wchar: %lf", &written);
        std::fclose(io);
    }
    return written;
}

using bench::percentile;

// Each iteration is one round: every terminal creates its share, all at once. Argument 0:
// back to back; 1: paced at half the raw rate.
void BM_OrderCreateFiftyTerminals(benchmark::State& state) {
    const double rawRate = bench::rawTransactionsPerSecond(1.0, ticketJson());
    const bool paced = state.range(0) == 1;
    // Each terminal's period: the fifty together offer half the raw rate.
    const std::chrono::nanoseconds period(
        paced ? static_cast<std::int64_t>(1e9 * kTerminals / (0.5 * rawRate)) : 0);
    Branch branch;
    std::vector<double> latencies;
    long serial = 0;
    double elapsed = 0.0;
    const double cpuStart = processCpuMicros();
    const double writtenStart = writtenBytes();
    for (auto _ : state) {
        // A blocking loop, as the server's: the main thread sleeps while the worker writes.
        QEventLoop round;
        int running = kTerminals;
        std::vector<TerminalRun> runs(kTerminals,
                                      TerminalRun{.running = &running, .round = &round});
        std::vector<QCoro::Task<void>> terminals;
        terminals.reserve(kTerminals);
        QTimer::singleShot(120000, &round, &QEventLoop::quit);
        const auto start = SteadyClock::now();
        for (int terminal = 0; terminal < kTerminals; ++terminal) {
            // Spread over the period, so that the terminals do not all send at one moment.
            const Pace pace{start + terminal * period / kTerminals, period};
            terminals.push_back(runTerminal(branch.service, deviceName(terminal), serial,
                                            kOrdersPerTerminalPerRound, pace, runs[terminal]));
        }
        if (running > 0) round.exec();
        elapsed += secondsSince(start);
        serial += kOrdersPerTerminalPerRound;
        if (running > 0) {
            state.SkipWithError("the terminals did not finish within two minutes");
            return;
        }
        for (const TerminalRun& run : runs) {
            if (run.error) {
                try {
                    std::rethrow_exception(run.error);
                } catch (const std::exception& e) {
                    state.SkipWithError(e.what());
                    return;
                }
            }
            latencies.insert(latencies.end(), run.latenciesMs.begin(), run.latenciesMs.end());
        }
    }
    test::spinUntil([&] { return branch.announced >= static_cast<long>(latencies.size()); });
    state.counters["written_kb_per_order"] =
        (writtenBytes() - writtenStart) / 1024.0 / static_cast<double>(latencies.size());
    state.counters["cpu_us_per_order"] =
        (processCpuMicros() - cpuStart) / static_cast<double>(latencies.size());
    const double ordersPerSecond = static_cast<double>(latencies.size()) / elapsed;
    state.counters["orders_per_s"] = ordersPerSecond;
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["p90_ms"] = percentile(latencies, 0.90);
    state.counters["p999_ms"] = percentile(latencies, 0.999);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    state.counters["raw_tx_per_s"] = rawRate;
    state.counters["ratio_to_raw"] = ordersPerSecond / rawRate;
    state.counters["announced"] = static_cast<double>(branch.announced);
    if (paced) state.counters["offered_per_s"] = 0.5 * rawRate;
}
// Ten rounds of 1000 orders: a long busy day's worth in one file.
BENCHMARK(BM_OrderCreateFiftyTerminals)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
