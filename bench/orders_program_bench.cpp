// The orders routes of the built program, loaded from outside as a branch's terminals load it:
// kelmor_server started in a home folder of its own (bench/support/server_program.h: its whole
// composition root, log files written, the outbox drainer and reconnect service running, not
// signed in to the cloud), on a file holding the menu, an open cashier session per terminal and
// 0, 10,000 or 50,000 entries already waiting in the outbox (a branch that has been offline or
// was never signed in: each an order of about 4 KB); then 10, 50 or 200 terminals of
// bench/support/order_terminals.h run the life of an order over HTTP, back to back or paced at
// half the raw SQLite commit rate of the same minute, after the usual warm-up.
//
// Reported beside the rates and latencies: the processor time per write that each of the
// program's threads spent (the event loop, the LAN thread, the WebSocket hub, the database
// writer and reader, the log and WAL threads, and the whole process), read from /proc; the
// writer's share of the run; the outbox's live entries before and after the run; and the raw
// commit rate measured right before and right after the run, with the ratio of the HTTP write
// rate to their mean.
//
// The file is made once per outbox size and copied for each run, so that every run starts the
// program on the same file. KELMOR_BENCH_SERVER runs another build of the program instead, and
// KELMOR_BENCH_CYCLES gives the terminals another number of orders each (a build that writes
// slowly takes long at 200 terminals).
//
// KELMOR_BENCH_HISTORY_FILE names a file of bench/history_file_maker (a branch's long history;
// the 1M-order file of three years: history_file_maker --out big1m.db --orders 1000000 --days
// 1095 --oldest-last). The runs with "history:1" start the program on a copy of it, with the
// terminals' menu and sessions added and the outbox as the file holds it; without the variable
// they are not registered.
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "bench/support/raw_commit_rate.h"
#include "bench/support/server_program.h"
#include "core/models/order.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <QDir>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace bench;

constexpr int kMostTerminals = 200;

// A completed order of the hours before the run, as a terminal writes it, with its outbox entry.
void enqueuePendingOrder(db::Db& t, int n, DateTime at) {
    const std::string device = deviceName(n % 10);
    Order order;
    order.id = "pending-order-" + std::to_string(n);
    order.orderNumber = std::to_string(n % 999 + 1);
    order.deviceId = device;
    order.status = OrderStatus::completed;
    order.createdAt = at;
    order.updatedAt = at;
    order.tableId = "t-" + std::to_string(n % 30 + 1);
    order.cashierSessionId = "session-" + device;
    const Json lines = ticketLines(order.id, 0);
    for (const Json& line : lines)
        order.items.push_back(OrderItem::fromJson(line));
    order.subtotal = order.total = sumOf(lines);
    db::OrdersDao{}.insertNew(t, order);
    OrderedJson created = order.toJson();
    created["employeeId"] = "u-cashier-" + device;
    db::OutboxDao{}.enqueue(t, db::outbox::kOrder, order.id, db::outbox::kCreate, created.dump());
}

// The branch's file with `pending` outbox entries, made once per size; on the history file
// when asked, with its own outbox as it is.
const std::string& branchFile(int pending, bool history) {
    static test::TempDir folder;
    static std::map<std::pair<int, bool>, std::string> made;
    if (const auto it = made.find({pending, history}); it != made.end()) return it->second;
    const std::string file =
        folder.file((history ? "history-" : "branch-") + std::to_string(pending) + ".db");
    if (history) std::filesystem::copy_file(std::getenv("KELMOR_BENCH_HISTORY_FILE"), file);
    {
        db::AppDatabase database([file] { return file; }, db::appSchemaHooks());
        const DateTime now = DateTime::now();
        auto seed = [now, pending](db::Db& t) {
            seedTerminalsBranch(t, kMostTerminals, now);
            for (int n = 0; n < pending; ++n)
                enqueuePendingOrder(t, n, now.addSeconds(-7200 + n / 10));
        };
        test::runTask(database.transaction(seed), 600000);
        test::runTask(database.close(), 600000);
    }
    return made.emplace(std::pair{pending, history}, file).first->second;
}

int cyclesPerTerminal() {
    const char* given = std::getenv("KELMOR_BENCH_CYCLES");
    const int cycles = given ? std::atoi(given) : 0;
    return cycles > 0 ? cycles : kCyclesPerTerminal;
}

// The live outbox entries of the program's file, read beside it.
std::int64_t liveOutboxEntries(const std::string& file) {
    sqlite3* handle = nullptr;
    std::int64_t live = -1;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(handle,
                               "SELECT COUNT(*) FROM outbox_entries WHERE dead_lettered_at IS NULL",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            live = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(handle);
    return live;
}

// The threads whose time is reported one by one; the rest are counted in "all".
const std::vector<std::pair<const char*, const char*>> kReportedThreads = {
    {"loop", "loop"},
    {"kelmor-lan", "lan"},
    {"kelmor-ws", "ws"},
    {"kelmor-database", "db"},
    {"kelmor-db-reade", "reader"},
    {"kelmor-log", "log"},
    {"kelmor-wal", "wal"},
    {"all", "process"}};

// Arguments: the terminals; 0 back to back, 1 paced at half the raw rate; the entries waiting
// in the outbox when the program starts.
void BM_OrdersProgram(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    const bool paced = state.range(1) == 1;
    const int pending = static_cast<int>(state.range(2));
    const bool history = state.range(3) == 1;
    const std::string rowJson = Json{{"items", ticketLines("raw", 0)}}.dump();

    test::ServerHome home;
    const std::string file = programDatabaseFile(home);
    QDir().mkpath(QString::fromStdString(std::filesystem::path(file).parent_path().string()));
    std::filesystem::copy_file(branchFile(pending, history), file);
    ServerProgram program(benchServerBinary(KELMOR_SERVER_BINARY), home.environment());
    if (!program.waitHealthy(home.restPort)) {
        state.SkipWithError("the program did not answer /health");
        return;
    }

    std::vector<double> all;
    std::vector<double> byStep[kSteps];
    CpuByThread spent;
    double elapsed = 0.0;
    double rawBefore = 0.0;
    double rawAfter = 0.0;
    int failures = 0;
    TerminalFleet fleet(home.restPort, terminals);
    std::vector<TerminalRun> warmUp;
    fleet.round(std::chrono::nanoseconds(0), warmUpCycles(terminals), warmUp);
    for (const TerminalRun& run : warmUp)
        failures += run.failures;
    const std::int64_t liveBefore = liveOutboxEntries(file);
    for (auto _ : state) {
        rawBefore = rawTransactionsPerSecond(1.0, rowJson);
        const std::chrono::nanoseconds period(
            paced ? static_cast<std::int64_t>(1e9 * terminals / (0.5 * rawBefore)) : 0);
        std::vector<TerminalRun> runs;
        const CpuByThread cpuBefore = processCpu(program.pid());
        const double took = fleet.round(period, cyclesPerTerminal(), runs);
        spent = cpuSince(cpuBefore, processCpu(program.pid()));
        elapsed += took;
        rawAfter = rawTransactionsPerSecond(1.0, rowJson);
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
    const std::int64_t liveAfter = liveOutboxEntries(file);
    if (!program.running()) state.SkipWithError("the program ended during the run");
    program.stop();

    const double writes = static_cast<double>(all.size());
    const double writesPerSecond = writes / elapsed;
    state.counters["terminals"] = terminals;
    state.counters["outbox_live_before"] = static_cast<double>(liveBefore);
    state.counters["outbox_live_after"] = static_cast<double>(liveAfter);
    state.counters["writes_per_s"] = writesPerSecond;
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    for (int s = 0; s < kSteps; ++s)
        state.counters[std::string(kStepNames[s]) + "_p99_ms"] = percentile(byStep[s], 0.99);
    for (const auto& [thread, label] : kReportedThreads)
        state.counters[std::string(label) + "_cpu_us_per_write"] =
            writes > 0 ? 1e6 * spent[thread] / writes : 0.0;
    state.counters["db_busy"] = elapsed > 0 ? spent["kelmor-database"] / elapsed : 0.0;
    if (paced) state.counters["offered_per_s"] = 0.5 * rawBefore;
    state.counters["raw_before_tx_per_s"] = rawBefore;
    state.counters["raw_after_tx_per_s"] = rawAfter;
    state.counters["writes_to_raw"] = writesPerSecond / ((rawBefore + rawAfter) / 2);
    state.counters["failures"] = failures;
}
// One round: terminals × 80 orders × 4 writes, after the warm-up.
BENCHMARK(BM_OrdersProgram)
    ->ArgNames({"terminals", "paced", "pending", "history"})
    ->ArgsProduct({{10, 50, 200}, {0, 1}, {0, 10000, 50000}, {0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same fleets on the long history, when a file of it is named.
const bool kOrdersOnHistory = [] {
    if (!std::getenv("KELMOR_BENCH_HISTORY_FILE")) return false;
    benchmark::RegisterBenchmark("BM_OrdersProgram", BM_OrdersProgram)
        ->ArgNames({"terminals", "paced", "pending", "history"})
        ->ArgsProduct({{10, 50, 200}, {0, 1}, {0}, {1}})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace kelmor
