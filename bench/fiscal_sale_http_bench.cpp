// Fiscal sales over HTTP: the real route table on loopback (the whole request pipeline with the
// database-backed idempotency store, the sale receipt service and the fiscal queue over a real
// file) against the fake Rahmat module on a thread of its own, every answer held L = 50 ms.
// Terminals are threads with a keep-alive connection each, posting sales back to back with an
// Idempotency-Key and a device id.
//
// - Baseline, in the same run: a bare client's sequential sale operations to the same module,
//   and their p99.
// - Empty queue: 10 terminals. Target: sale p99 <= bare p99 + 15 ms (what the route, the job's
//   writes and the answer add to the module's own time).
// - The module taking one operation at a time, as a real one does, while 1,000 pending jobs
//   drain in the background: one terminal (the till the module serves) sells. Target: sale
//   p99 <= 2 x bare p99 + 15 ms: a sale waits behind at most the one drain call the module is
//   answering, never behind the backlog. (Ten terminals on one such module would wait for each
//   other whatever the server did.)
#include "bench/support/bench_rest_deps.h"
#include "bench/support/blocking_http_client.h"
#include "bench/support/fake_module_thread.h"
#include "bench/support/loop_latch.h"
#include "bench/support/percentile.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/rahmat/rahmat_provider.h"
#include "fiscal_client/rahmat/rahmat_receipt_mapper.h"
#include "fiscal_client/shift_manager.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/fiscal/fiscal_outbox_actions.h"
#include "server/fiscal/fiscal_outbox_service.h"
#include "server/fiscal/sale_receipt_service.h"
#include "server/rest/rest_server.h"
#include "server/tests/fiscal/fiscal_outbox_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLatency{50};
constexpr int kBareCalls = 100;
constexpr int kTerminals = 10;
constexpr int kSalesPerTerminal = 30;
constexpr int kBacklogSales = 60;
constexpr int kBacklog = 1000;

std::string saleBody(const std::string& paymentId) {
    return nlohmann::ordered_json{
        {"paymentId", paymentId},
        {"cashierName", "Kassir"},
        {"items", nlohmann::ordered_json::array({{{"productId", "p-1"},
                                                  {"productName", "Palov"},
                                                  {"mxik", "10202001001000000"},
                                                  {"packageCode", "1500001"},
                                                  {"unitPrice", 32000},
                                                  {"quantity", 1}}})},
        {"payment", {{"cash", 32000}}}}
        .dump();
}

struct SaleServer {
    explicit SaleServer(bool serialModule)
        : module(test::FakeRahmatOptions{.latency = kLatency, .serial = serialModule}),
          database(&temp.db(), [](db::AppDatabase*) {}),
          client(std::make_shared<RahmatClient>(module.baseUrl())),
          config(std::make_shared<FiscalConfigService>(module.baseUrl())) {
        config->setContragents(
            RahmatContragentInfo{.moduleGnkId = test::FakeRahmat::kModuleGnkId,
                                 .moduleGnkTerminalId = test::FakeRahmat::kTerminalId});
        const std::shared_ptr<FiscalProvider> provider =
            std::make_shared<RahmatProvider>(client, config);
        outbox = std::make_shared<FiscalOutboxService>(
            database, [provider](const std::string&) { return provider; });
        const auto prefs = std::make_shared<InMemoryPreferences>();
        blockState = std::make_shared<FiscalBlockState>(
            prefs, [] { return true; }, [] { return true; }, nullptr);
        RestServerDeps deps =
            bench::loopbackRestDeps("00000000-0000-4000-8000-00000000f15c", &temp.db());
        deps.fiscal = FiscalRouteSources{
            .taxIntegrationEnabled = [] { return true; },
            .blockState = blockState,
            .config = config,
            .rahmatClient = client,
            .shifts = std::make_shared<ShiftManager>(client, config, prefs),
            .sales = std::make_shared<SaleReceiptService>(
                outbox, config, std::make_shared<ShiftManager>(client, config, prefs)),
            .outbox = std::make_shared<FiscalOutboxActions>(
                [db = database]() -> QCoro::Task<std::shared_ptr<db::AppDatabase>> {
                    co_return db;
                })};
        server = std::make_unique<RestServer>(std::move(deps));
        test::runTask(server->start());
    }
    ~SaleServer() {
        outbox->dispose();
        test::runTask(server->stop());
    }

    void enqueueBacklog() {
        const std::string body = test::saleReceipt().toJson().dump();
        auto insert = [body](db::Db& c) {
            const db::FiscalOutboxDao dao;
            for (int i = 0; i < kBacklog; ++i) {
                dao.enqueue(c, {.operationType = 3,
                                .paymentId = "backlog-" + std::to_string(i),
                                .requestJson = body,
                                .provider = "RAHMAT"});
            }
        };
        test::runTask(database->transaction(std::move(insert)), 60000);
    }

    test::TempDatabase temp{db::appSchemaHooks()};
    bench::FakeModuleThread module;
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<RahmatClient> client;
    std::shared_ptr<FiscalConfigService> config;
    std::shared_ptr<FiscalOutboxService> outbox;
    std::shared_ptr<FiscalBlockState> blockState;
    std::unique_ptr<RestServer> server;
};

// The module's own time: sequential operations of a bare client.
QCoro::Task<void> bareCalls(std::shared_ptr<RahmatClient> client, std::vector<double>* millis) {
    for (int i = 0; i < kBareCalls; ++i) {
        QElapsedTimer t;
        t.start();
        RahmatOperationRequest request = RahmatReceiptMapper::toOperationRequest(
            test::saleReceipt(), std::string(test::FakeRahmat::kTerminalId));
        const RahmatResponse<RahmatReceiptResult> answer =
            co_await client->operationWithReceipt(std::move(request));
        if (!answer.success) throw std::runtime_error("a bare call failed");
        millis->push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
}

struct Selling {
    explicit Selling(int terminals)
        : millis(static_cast<std::size_t>(terminals)), done(terminals) {}
    std::vector<std::vector<double>> millis;
    bench::LoopLatch done;
    std::atomic<int> failures{0};
};

// Terminals on threads of their own; the event loop (the server's) runs on this one meanwhile.
std::vector<double> sell(quint16 port, int terminals, int salesEach, const std::string& prefix) {
    Selling selling(terminals);
    std::vector<std::thread> threads;
    for (int t = 0; t < terminals; ++t) {
        threads.emplace_back([&, t] {
            try {
                bench::BlockingHttpClient http(port);
                const std::string device = "pos-" + std::to_string(t);
                for (int i = 0; i < salesEach; ++i) {
                    const std::string payment =
                        prefix + "-" + std::to_string(t) + "-" + std::to_string(i);
                    const auto started = std::chrono::steady_clock::now();
                    const bench::HttpAnswer answer =
                        http.request("POST", "/local/fiscal/sale",
                                     {{"X-Device-Id", device}, {"Idempotency-Key", "k-" + payment}},
                                     saleBody(payment));
                    const std::chrono::duration<double, std::milli> took =
                        std::chrono::steady_clock::now() - started;
                    selling.millis[static_cast<std::size_t>(t)].push_back(took.count());
                    if (answer.status != 200) ++selling.failures;
                }
            } catch (...) {
                ++selling.failures;
            }
            selling.done.arrive();
        });
    }
    selling.done.wait(600000);
    for (std::thread& t : threads)
        t.join();
    if (selling.failures > 0) throw std::runtime_error("a sale was not answered 200");
    std::vector<double> all;
    for (const auto& m : selling.millis)
        all.insert(all.end(), m.begin(), m.end());
    return all;
}

void BM_FiscalSaleHttp(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> bare;
        std::vector<double> sales;
        {
            SaleServer empty(false);
            test::runTask(bareCalls(empty.client, &bare), 600000);
            sell(empty.server->port(), kTerminals, 2, "warm");
            sales = sell(empty.server->port(), kTerminals, kSalesPerTerminal, "sale");
        }
        std::vector<double> serialBare;
        std::vector<double> busy;
        bool drainOverlapped = false;
        {
            SaleServer backlog(true);
            test::runTask(bareCalls(backlog.client, &serialBare), 600000);
            backlog.enqueueBacklog();
            bool draining = true;
            auto drain = [&]() -> QCoro::Task<void> {
                co_await backlog.outbox->drainOnce();
                draining = false;
            };
            auto running = drain();
            busy = sell(backlog.server->port(), 1, kBacklogSales, "busy");
            drainOverlapped = draining;
            backlog.outbox->dispose();
            test::waitUntil([&] { return !draining; }, 600000);
        }
        const double bareP99 = bench::percentile(bare, 0.99);
        const double serialBareP99 = bench::percentile(serialBare, 0.99);
        state.counters["bare_p99_ms"] = bareP99;
        state.counters["sale_p50_ms"] = bench::percentile(sales, 0.5);
        state.counters["sale_p99_ms"] = bench::percentile(sales, 0.99);
        state.counters["sale_p99_minus_bare_ms"] = bench::percentile(sales, 0.99) - bareP99;
        state.counters["serial_bare_p99_ms"] = serialBareP99;
        state.counters["busy_sale_p50_ms"] = bench::percentile(busy, 0.5);
        state.counters["busy_sale_p99_ms"] = bench::percentile(busy, 0.99);
        state.counters["busy_p99_minus_2x_bare_ms"] =
            bench::percentile(busy, 0.99) - 2 * serialBareP99;
        state.counters["drain_overlapped_sales"] = drainOverlapped ? 1 : 0;
    }
}
BENCHMARK(BM_FiscalSaleHttp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelmor
