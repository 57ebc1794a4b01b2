// The delta pull of a busy branch: 2,000 products (20 pages, one modifier-group request each),
// 40 categories, 300 tables and 500 reservations, served by the fake cloud on its own thread with
// 20 ms of latency on every answer.
//
// BM_DeltaPullOnce/N: one unforced pull after a first full one, the modifier groups asked N at a
// time (1: one after another, as before; 6: as the server does); reported: its duration and the
// requests it sent. The goal: within the pull's 10 s interval.
//
// BM_WritesDuringDeltaPulls: the paced LAN writes of bench/orders_http_bench.cpp (50 terminals
// offering half the raw commit rate of the same run), once with no pull running and once while
// delta pulls of the same branch run back to back on the server's event loop against the same
// database; reported: write p50/p99 of both rounds and their ratio (the goal: p99 during pulls
// at most 1.2 times the p99 without).
#include "api_client/src/cloud_client.h"
#include "api_client/tests/cloud_client_fixture.h"
#include "bench/support/order_terminals.h"
#include "bench/support/percentile.h"
#include "bench/support/raw_commit_rate.h"
#include "platform/in_memory_preferences.h"
#include "server/core/services/profile_cache.h"
#include "server/sync/bootstrap_pull_service.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace bench;
using bench::percentile;

constexpr std::chrono::milliseconds kDeltaCloudLatency{20};

// The branch's cloud on a thread of its own, and a pull service over the given database.
struct DeltaPullCloud {
    test::FakeCloud cloud{test::FakeCloudOptions{.ownThread = true}};
    test::FakeCloudBranch branch{cloud};
    std::shared_ptr<test::MemoryTokens> tokens = std::make_shared<test::MemoryTokens>();
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<ProfileCache> profileCache =
        std::make_shared<ProfileCache>(std::make_shared<InMemoryPreferences>());
    std::shared_ptr<BootstrapPullService> service;

    explicit DeltaPullCloud(db::AppDatabase& database, std::size_t groupRequestsAtOnce = 6) {
        branch.resetPullFixture(test::FakeCloudBranch::PullSizes{.categories = 40,
                                                                 .stations = 4,
                                                                 .products = 2000,
                                                                 .rooms = 6,
                                                                 .tables = 300,
                                                                 .reservations = 500});
        branch.addPullRoutes(cloud);
        cloud.setMode(test::FakeMode::answering(kDeltaCloudLatency));
        tokens->set("token-1", 24 * 3600);
        CloudClientSettings s;
        s.http.baseUrl = cloud.baseUrl();
        s.retry.maxRetries = 0;
        client = std::make_shared<CloudClient>(
            std::move(s), tokens, []() -> QCoro::Task<bool> { co_return false; },
            [] { return std::string("branch-1"); });
        service = std::make_shared<BootstrapPullService>(BootstrapPullDeps{
            .database = std::shared_ptr<db::AppDatabase>(&database, [](db::AppDatabase*) {}),
            .client = client,
            .profileCache = profileCache,
            .deviceId = "server",
            .branchId = std::string("branch-1"),
            .modifierGroupRequestsAtOnce = groupRequestsAtOnce,
        });
    }
};

void BM_DeltaPullOnce(benchmark::State& state) {
    test::TempDatabase temp{db::appSchemaHooks()};
    DeltaPullCloud branch(temp.db(), static_cast<std::size_t>(state.range(0)));
    test::runTask(branch.service->pullAll(true), 600'000);  // the branch's first pull
    double duration = 0;
    std::size_t requests = 0;
    std::int64_t records = 0;
    for (auto _ : state) {
        const std::size_t before = branch.cloud.requests().size();
        const auto start = std::chrono::steady_clock::now();
        const BootstrapPullResult result = test::runTask(branch.service->pullAll(false), 600'000);
        duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(duration);
        requests = branch.cloud.requests().size() - before;
        records = result.totalRecords();
        if (result.hasErrors()) state.SetLabel(result.toString());
    }
    state.counters["pull_s"] = duration;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_DeltaPullOnce)
    ->Arg(1)
    ->Arg(6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Unforced pulls one after another until told to stop.
QCoro::Task<void> deltaPullsBackToBack(std::shared_ptr<BootstrapPullService> service,
                                       std::shared_ptr<bool> stop, std::shared_ptr<int> pulls,
                                       std::shared_ptr<bool> done) {
    while (!*stop) {
        try {
            QCoro::Task<BootstrapPullResult> pulling = service->pullAll(false);
            co_await std::move(pulling);
            ++*pulls;
        } catch (...) {
            break;
        }
    }
    *done = true;
}

struct PacedRound {
    std::vector<double> latencies;
    double seconds = 0;
    int failures = 0;
};

PacedRound pacedRound(TerminalFleet& fleet, std::chrono::nanoseconds period) {
    PacedRound out;
    std::vector<TerminalRun> runs(kTerminals);
    out.seconds = fleet.round(period, kCyclesPerTerminal, runs);
    for (const TerminalRun& run : runs) {
        out.failures += run.failures;
        for (int s = 0; s < kSteps; ++s)
            out.latencies.insert(out.latencies.end(), run.latenciesMs[s].begin(),
                                 run.latenciesMs[s].end());
    }
    return out;
}

void BM_WritesDuringDeltaPulls(benchmark::State& state) {
    const std::string rowJson = Json{{"items", ticketLines("raw", 0)}}.dump();
    const double rawRate = bench::rawTransactionsPerSecond(1.0, rowJson);
    const std::chrono::nanoseconds period(
        static_cast<std::int64_t>(1e9 * kTerminals / (0.5 * rawRate)));
    LoadServer server;
    DeltaPullCloud branch(server.temp.db());
    test::runTask(branch.service->pullAll(true), 600'000);
    const auto port = static_cast<std::uint16_t>(server.server->port());
    TerminalFleet fleet(port);
    std::vector<TerminalRun> warmUp(kTerminals);
    fleet.round(std::chrono::nanoseconds(0), kWarmUpCycles, warmUp);

    PacedRound quiet;
    PacedRound pulling;
    int pulls = 0;
    for (auto _ : state) {
        quiet = pacedRound(fleet, period);
        auto stop = std::make_shared<bool>(false);
        auto count = std::make_shared<int>(0);
        auto done = std::make_shared<bool>(false);
        deltaPullsBackToBack(branch.service, stop, count, done);
        pulling = pacedRound(fleet, period);
        *stop = true;
        test::waitUntil([&] { return *done; }, 600'000);
        pulls = *count;
        state.SetIterationTime(quiet.seconds + pulling.seconds);
    }
    const double quietP99 = percentile(quiet.latencies, 0.99);
    const double pullingP99 = percentile(pulling.latencies, 0.99);
    state.counters["quiet_p50_ms"] = percentile(quiet.latencies, 0.50);
    state.counters["quiet_p99_ms"] = quietP99;
    state.counters["pulling_p50_ms"] = percentile(pulling.latencies, 0.50);
    state.counters["pulling_p99_ms"] = pullingP99;
    state.counters["p99_ratio"] = quietP99 > 0 ? pullingP99 / quietP99 : 0;
    state.counters["pulls_finished"] = pulls;
    state.counters["offered_per_s"] = 0.5 * rawRate;
    state.counters["failures"] = quiet.failures + pulling.failures;
}
BENCHMARK(BM_WritesDuringDeltaPulls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmor
