// The cost of the database core: one hop to the worker and back, transactions from many
// callers at once, and the table layer's writes and reads inside a closure.
#include "local_db/src/database/app_database.h"
#include "local_db/src/tables/orders_table.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using kelmor::DateTime;
using kelmor::db::AppDatabase;
using kelmor::db::Db;
using kelmor::db::OrdersCompanion;
using kelmor::db::OrdersTable;

OrdersCompanion order(const std::string& id) {
    const DateTime now = DateTime::now();
    OrdersCompanion c = OrdersCompanion::insert({.id = id,
                                                 .deviceId = "dev-1",
                                                 .orderType = "dineIn",
                                                 .status = "confirmed",
                                                 .createdAt = now,
                                                 .updatedAt = now,
                                                 .rawJson = std::string(600, 'x')});
    c.total = 125000.0;
    c.tableId = "T1";
    return c;
}

// A closure that does nothing: the queue, the thread switch and the resume on the event loop.
void BM_RunRoundTrip(benchmark::State& state) {
    kelmor::test::TempDatabase db;
    db.run([](Db&) {});
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.run([](Db&) { return 1; }));
    }
}
BENCHMARK(BM_RunRoundTrip);

QCoro::Task<void> insertInTransaction(AppDatabase& db, std::string id, int* pending) {
    auto insert = [id = std::move(id)](Db& c) { OrdersTable::insert(c, order(id)); };
    co_await db.transaction(insert);
    --*pending;
}

// One order row per transaction, with the given number of callers waiting at once (terminals
// writing at the same moment): each iteration submits that many and waits for all of them.
// Transactions queued together share one commit, so the rate grows with the callers.
void BM_TransactionsInFlight(benchmark::State& state) {
    kelmor::test::TempDatabase db;
    db.run([](Db& c) { c.executeScript(OrdersTable::createSql()); });
    const auto callers = static_cast<int>(state.range(0));
    long n = 0;
    for (auto _ : state) {
        int pending = callers;
        std::vector<QCoro::Task<void>> tasks;
        tasks.reserve(callers);
        for (int i = 0; i < callers; ++i)
            tasks.push_back(insertInTransaction(db.db(), "o-" + std::to_string(n++), &pending));
        if (!kelmor::test::spinUntil([&] { return pending == 0; }, 60000)) {
            state.SkipWithError("the transactions did not finish within a minute");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * callers);
}
BENCHMARK(BM_TransactionsInFlight)->Arg(1)->Arg(50)->UseRealTime();

// Inserting one order through its companion inside an open transaction, on the connection.
void BM_InsertOrder(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = Db::open(dir.file("bench.db"));
    db->executeScript(OrdersTable::createSql());
    db->execute("BEGIN");
    long n = 0;
    for (auto _ : state)
        OrdersTable::insert(*db, order("o-" + std::to_string(n++)));
    db->execute("COMMIT");
}
BENCHMARK(BM_InsertOrder);

// Reading 100 orders into rows.
void BM_SelectHundredOrders(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = Db::open(dir.file("bench.db"));
    db->executeScript(OrdersTable::createSql());
    db->transaction([](Db& c) {
        for (int i = 0; i < 100; ++i)
            OrdersTable::insert(c, order("o-" + std::to_string(i)));
    });
    for (auto _ : state) {
        auto rows = OrdersTable::select(*db, "WHERE deleted = 0 ORDER BY created_at");
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SelectHundredOrders);

}  // namespace
