// The orders routes under a branch's full load, over HTTP: the real REST server (whole request
// pipeline, database-backed idempotency store, one order write service) on a fresh file, and
// the 50 terminals of bench/support/order_terminals.h running the life of an order back to back.
// Reported: cycles and writes per second, p50 and p99 of every request and of each kind, and the
// raw SQLite commit rate of the same machine measured in the same run
// (bench/support/raw_commit_rate.h), with the ratio of the HTTP write rate to it.
//
// As in bench/order_create_bench.cpp, a second run paces the terminals: the 50 together offer
// half the raw rate of the same run in writes, each on its own schedule (a late write goes at
// once). Back to back the latency is bound to the throughput (50 in flight at N writes/s wait
// about 50/N s each); paced, it is that of a branch as busy as the goal names.
//
// The server runs on the main thread's event loop with its database worker, as in the program;
// the terminals' threads only wait on their sockets. The server's log lines are made but no
// sink is attached, so no console or file time is counted.
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "bench/support/raw_commit_rate.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace bench;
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
    TerminalFleet fleet(port);
    std::vector<TerminalRun> warmUp(kTerminals);
    fleet.round(std::chrono::nanoseconds(0), kWarmUpCycles, warmUp);
    for (const TerminalRun& run : warmUp)
        failures += run.failures;
    for (auto _ : state) {
        std::vector<TerminalRun> runs(kTerminals);
        const double took = fleet.round(period, kCyclesPerTerminal, runs);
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
