// The fiscal outbox against the fake Rahmat module running on a thread of its own with a fixed
// answer latency L (10 ms, 50 ms), over a real database file.
//
// - Baseline, in the same run: the module's own rate, a bare loop of sequential sale
//   operations through the Rahmat client, and the p99 of those bare calls.
// - Backlog: 1,000 pending jobs drained by one pass. Each job costs its writes (the commit mark
//   before the module is asked, the outcome after) and its turn at the module; the pass should
//   keep at least 0.8 of the bare rate.
// - Sale path while such a backlog drains: 10 terminals submit new sales one after another;
//   the p99 of a submission should stay within 10 ms of the bare call's p99 (the job's writes,
//   not a wait behind the drain).
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/rahmat/rahmat_provider.h"
#include "fiscal_client/rahmat/rahmat_receipt_mapper.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/fiscal/fiscal_outbox_service.h"
#include "server/tests/fiscal/fiscal_outbox_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_rahmat.h"
#include "tests/support/temp_dir.h"

#include "bench/support/fake_module_thread.h"
#include "bench/support/percentile.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = 1000;
constexpr int kBareCalls = 200;
constexpr int kTerminals = 10;
constexpr int kSalesPerTerminal = 50;

FiscalReceipt sale(int n) {
    return test::saleReceipt(1'500'000 + n);
}

struct Rig {
    explicit Rig(std::chrono::milliseconds latency)
        : module(test::FakeRahmatOptions{.latency = latency}),
          database(std::make_shared<db::AppDatabase>(
              [path = dir.file("kelmor_pos.db")] { return path; }, db::appSchemaHooks())),
          client(std::make_shared<RahmatClient>(module.baseUrl())),
          config(std::make_shared<FiscalConfigService>()),
          provider(std::make_shared<RahmatProvider>(client, config)) {
        config->setContragents(
            RahmatContragentInfo{.moduleGnkId = test::FakeRahmat::kModuleGnkId,
                                 .moduleGnkTerminalId = test::FakeRahmat::kTerminalId});
        service = std::make_shared<FiscalOutboxService>(
            database, [p = provider](const std::string&) { return p; });
    }
    ~Rig() {
        service->dispose();
        test::runTask(database->close(), 60000);
    }

    void enqueueBacklog(const std::string& prefix) {
        std::vector<std::string> bodies;
        for (int i = 0; i < kBacklog; ++i)
            bodies.push_back(sale(i).toJson().dump());
        auto insert = [prefix, bodies](db::Db& c) {
            const db::FiscalOutboxDao dao;
            for (std::size_t i = 0; i < bodies.size(); ++i) {
                dao.enqueue(c, {.operationType = 3,
                                .paymentId = prefix + std::to_string(i),
                                .requestJson = bodies[i],
                                .provider = "RAHMAT"});
            }
        };
        test::runTask(database->transaction(std::move(insert)), 60000);
    }
    std::int64_t pending() {
        auto count = [](db::Db& c) { return db::FiscalOutboxDao().countByStatus(c, "PENDING"); };
        return test::runTask(database->run(std::move(count)));
    }

    test::TempDir dir;
    bench::FakeModuleThread module;
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<RahmatClient> client;
    std::shared_ptr<FiscalConfigService> config;
    std::shared_ptr<RahmatProvider> provider;
    std::shared_ptr<FiscalOutboxService> service;
};

// Sequential operations through the client alone: the module's rate and one call's latency.
QCoro::Task<void> bareCalls(std::shared_ptr<RahmatClient> client, int calls,
                            std::vector<double>* millis) {
    for (int i = 0; i < calls; ++i) {
        QElapsedTimer t;
        t.start();
        RahmatOperationRequest request = RahmatReceiptMapper::toOperationRequest(
            sale(i), std::string(test::FakeRahmat::kTerminalId));
        const RahmatResponse<RahmatReceiptResult> answer =
            co_await client->operationWithReceipt(std::move(request));
        if (!answer.success) throw std::runtime_error("bare call failed");
        millis->push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
}

QCoro::Task<void> terminal(std::shared_ptr<FiscalOutboxService> service, int number,
                           std::vector<double>* millis, int* failed) {
    for (int i = 0; i < kSalesPerTerminal; ++i) {
        QElapsedTimer t;
        t.start();
        const std::string payment = "sale-" + std::to_string(number) + "-" + std::to_string(i);
        const std::optional<FiscalResult> result =
            co_await service->submitReceipt(payment, sale(number * 1000 + i));
        millis->push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        if (!result) ++*failed;
    }
}

void BM_FiscalOutbox(benchmark::State& state) {
    const std::chrono::milliseconds latency(state.range(0));
    for (auto _ : state) {
        Rig rig(latency);

        // Baseline.
        std::vector<double> bare;
        QElapsedTimer clock;
        clock.start();
        test::runTask(bareCalls(rig.client, kBareCalls, &bare), 600000);
        const double bareRate = kBareCalls / (static_cast<double>(clock.nsecsElapsed()) / 1e9);

        // Backlog drained by one pass.
        rig.enqueueBacklog("backlog-");
        clock.restart();
        test::runTask(rig.service->drainOnce(), 600000);
        const double drainSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        if (rig.pending() != 0) state.SkipWithError("the pass left jobs pending");
        const double drainRate = kBacklog / drainSeconds;

        // Sales while a second backlog drains.
        rig.enqueueBacklog("busy-");
        bool draining = true;
        auto drain = [&]() -> QCoro::Task<void> {
            co_await rig.service->drainOnce();
            draining = false;
        };
        auto running = drain();
        std::vector<double> sales;
        int failed = 0;
        std::vector<QCoro::Task<void>> terminals;
        for (int t = 0; t < kTerminals; ++t)
            terminals.push_back(terminal(rig.service, t, &sales, &failed));
        test::waitUntil([&] { return sales.size() == kTerminals * kSalesPerTerminal; }, 600000);
        const bool drainStillRan = draining;
        test::waitUntil([&] { return !draining; }, 600000);
        if (failed > 0) state.SkipWithError("a sale was not fiscalised");

        state.counters["bare_rate_per_s"] = bareRate;
        state.counters["drain_rate_per_s"] = drainRate;
        state.counters["drain_to_bare"] = drainRate / bareRate;
        state.counters["bare_p99_ms"] = bench::percentile(bare, 0.99);
        state.counters["sale_p50_ms"] = bench::percentile(sales, 0.5);
        state.counters["sale_p99_ms"] = bench::percentile(sales, 0.99);
        state.counters["sale_p99_minus_bare_ms"] =
            bench::percentile(sales, 0.99) - bench::percentile(bare, 0.99);
        state.counters["drain_overlapped_sales"] = drainStillRan ? 1 : 0;
        state.counters["module_receipts"] = rig.module.receipts();
    }
}
BENCHMARK(BM_FiscalOutbox)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelmor
