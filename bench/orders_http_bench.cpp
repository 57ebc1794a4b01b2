// The orders routes under a branch's load, over HTTP: the real REST server (whole request
// pipeline, database-backed idempotency store, one order write service) on a fresh file, and
// 10, 50 or 200 terminals of bench/support/order_terminals.h running the life of an order back
// to back. Reported: cycles and writes per second, p50 and p99 of every request and of each
// kind, the event loop's CPU time per write (the main thread's, which runs nothing else), the
// LAN thread's (which holds the terminals' connections: it reads the requests, reads their
// bodies as JSON and fingerprints them, and writes the answers), the WebSocket hub's thread's
// (which hands every event to the terminals' sockets), the database writer's (which runs the
// writes' transactions in batches; with its share of the run's time, it tells a run bound by the
// writer from one bound by the round trips), and the raw SQLite commit rate of the same
// machine (bench/support/raw_commit_rate.h: one order-sized row with the orders table's indexes per
// transaction) measured for a second right before and right after the run, with the ratio of the
// HTTP write rate to their mean: the machine's rate moves by half within a minute, so one figure
// taken apart from the run says little.
//
// As in bench/order_create_bench.cpp, a second run paces the terminals: together they offer
// half the raw rate measured before the run, each on its own schedule (a late write goes at
// once). Back to back the latency is bound to the throughput (N in flight at R writes/s wait
// about N/R s each); paced, it is that of a branch as busy as the goal names.
//
// A third run gives each of the 50 paced terminals its WebSocket as well, as a branch's
// terminals keep one: each hears every event the writes make (no filter) and reads it, on a
// thread of the bench's own, so the server fans every change out to all of them.
//
// The server runs on the main thread's event loop, the LAN and hub threads and its database
// worker, as in the program; the terminals' threads only wait on their sockets. The server's log
// lines are made but no sink is attached, so no console or file time is counted.
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "bench/support/raw_commit_rate.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace kelmor {
namespace {

using namespace bench;
using bench::percentile;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The calling thread's CPU in the kernel (system calls, and what the kernel does on their behalf:
// on loopback the terminals' receive path is charged to the sender).
double threadSystemSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

// The CPU time of the process's threads of this name so far, in seconds (the scheduler's own
// count).
double namedThreadsCpuSeconds(const std::string& wanted) {
    double total = 0.0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != wanted) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double onCpuNs = 0.0;
        schedstat >> onCpuNs;
        total += onCpuNs / 1e9;
    }
    return total;
}

// The terminals' WebSockets, on a thread with its own loop; every frame is read and counted.
class TerminalSockets {
public:
    TerminalSockets(std::uint16_t port, int count) : port_(port), count_(count) {
        thread_.reset(QThread::create([this] { run(); }));
        thread_->start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (connected_.load() < count_) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("the terminals' WebSockets did not connect");
            }
            // The server decides each upgrade on this thread's loop.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    ~TerminalSockets() { stop(); }
    long frames() const { return frames_.load(); }

private:
    void stop() {
        quit_ = true;
        thread_->wait();
    }
    void run() {
        QEventLoop loop;
        std::vector<std::unique_ptr<QWebSocket>> sockets;
        for (int i = 0; i < count_; ++i) {
            auto ws = std::make_unique<QWebSocket>();
            QObject::connect(ws.get(), &QWebSocket::connected, [this] { connected_.fetch_add(1); });
            QObject::connect(ws.get(), &QWebSocket::textMessageReceived,
                             [this](const QString&) { frames_.fetch_add(1); });
            ws->open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=%2-ws&role=pos")
                              .arg(port_)
                              .arg(QString::fromStdString(deviceName(i)))));
            sockets.push_back(std::move(ws));
        }
        QTimer check;
        check.setInterval(20);
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (quit_) loop.quit();
        });
        check.start();
        loop.exec();
        for (auto& ws : sockets)
            ws->abort();
    }

    std::uint16_t port_;
    int count_;
    std::unique_ptr<QThread> thread_;
    std::atomic<int> connected_{0};
    std::atomic<long> frames_{0};
    std::atomic<bool> quit_{false};
};

// Arguments: the terminals; 0 back to back, 1 paced at half the raw rate; 1 when every terminal
// keeps its WebSocket open too.
void BM_OrdersHttp(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    const bool paced = state.range(1) == 1;
    const bool webSockets = state.range(2) == 1;
    const std::string rowJson = Json{{"items", ticketLines("raw", 0)}}.dump();
    LoadServer branch(terminals);
    const auto port = static_cast<std::uint16_t>(branch.server->port());
    std::vector<double> all;
    std::vector<double> byStep[kSteps];
    double elapsed = 0.0;
    double loopCpu = 0.0;
    double loopSystem = 0.0;
    double lanCpu = 0.0;
    double hubCpu = 0.0;
    double dbCpu = 0.0;
    double rawBefore = 0.0;
    double rawAfter = 0.0;
    int failures = 0;
    std::unique_ptr<TerminalSockets> sockets;
    if (webSockets) sockets = std::make_unique<TerminalSockets>(port, terminals);
    TerminalFleet fleet(port, terminals);
    std::vector<TerminalRun> warmUp;
    fleet.round(std::chrono::nanoseconds(0), warmUpCycles(terminals), warmUp);
    for (const TerminalRun& run : warmUp)
        failures += run.failures;
    for (auto _ : state) {
        rawBefore = bench::rawTransactionsPerSecond(1.0, rowJson);
        // Each terminal's period: together they offer half the raw rate.
        const std::chrono::nanoseconds period(
            paced ? static_cast<std::int64_t>(1e9 * terminals / (0.5 * rawBefore)) : 0);
        std::vector<TerminalRun> runs;
        const double cpuBefore = threadCpuSeconds();
        const double systemBefore = threadSystemSeconds();
        const double lanBefore = namedThreadsCpuSeconds("kelmor-lan");
        const double hubBefore = namedThreadsCpuSeconds("kelmor-ws");
        const double dbBefore = namedThreadsCpuSeconds("kelmor-database");
        const double took = fleet.round(period, kCyclesPerTerminal, runs);
        loopCpu += threadCpuSeconds() - cpuBefore;
        loopSystem += threadSystemSeconds() - systemBefore;
        lanCpu += namedThreadsCpuSeconds("kelmor-lan") - lanBefore;
        hubCpu += namedThreadsCpuSeconds("kelmor-ws") - hubBefore;
        dbCpu += namedThreadsCpuSeconds("kelmor-database") - dbBefore;
        elapsed += took;
        rawAfter = bench::rawTransactionsPerSecond(1.0, rowJson);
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
    const double rawRate = (rawBefore + rawAfter) / 2;
    const double writesPerSecond = static_cast<double>(all.size()) / elapsed;
    state.counters["terminals"] = terminals;
    state.counters["cycles_per_s"] = static_cast<double>(byStep[kCreate].size()) / elapsed;
    state.counters["writes_per_s"] = writesPerSecond;
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    for (int s = 0; s < kSteps; ++s) {
        state.counters[std::string(kStepNames[s]) + "_p50_ms"] = percentile(byStep[s], 0.50);
        state.counters[std::string(kStepNames[s]) + "_p99_ms"] = percentile(byStep[s], 0.99);
    }
    state.counters["loop_cpu_us_per_write"] =
        all.empty() ? 0.0 : 1e6 * loopCpu / static_cast<double>(all.size());
    state.counters["loop_system_us_per_write"] =
        all.empty() ? 0.0 : 1e6 * loopSystem / static_cast<double>(all.size());
    state.counters["lan_cpu_us_per_write"] =
        all.empty() ? 0.0 : 1e6 * lanCpu / static_cast<double>(all.size());
    state.counters["ws_cpu_us_per_write"] =
        all.empty() ? 0.0 : 1e6 * hubCpu / static_cast<double>(all.size());
    state.counters["db_cpu_us_per_write"] =
        all.empty() ? 0.0 : 1e6 * dbCpu / static_cast<double>(all.size());
    state.counters["db_busy"] = elapsed > 0 ? dbCpu / elapsed : 0.0;
    state.counters["loop_busy"] = elapsed > 0 ? loopCpu / elapsed : 0.0;
    if (paced) state.counters["offered_per_s"] = 0.5 * rawBefore;
    state.counters["raw_before_tx_per_s"] = rawBefore;
    state.counters["raw_after_tx_per_s"] = rawAfter;
    state.counters["writes_to_raw"] = writesPerSecond / rawRate;
    state.counters["failures"] = failures;
    if (sockets)
        state.counters["ws_frames_per_write"] =
            static_cast<double>(sockets->frames()) / static_cast<double>(all.size());
}
// One round: terminals × 80 orders × 4 writes, after the warm-up.
BENCHMARK(BM_OrdersHttp)
    ->ArgNames({"terminals", "paced", "websockets"})
    ->ArgsProduct({{10, 50, 200}, {0, 1}, {0}})
    ->Args({50, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
