// OrdersDao on the order write path, on the connection with the application's journal settings,
// each call committing on its own: the versioned
// update every edit makes, the upsert of kitchen and cloud changes (which reads the stored order
// to decide whether its content changed), and the day scan behind every new order number.
#include "bench/large_order.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/orders_table.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace kelmor::db {
namespace {

const OrdersDao dao;

Order largeOrder(const std::string& id, int number, DateTime created) {
    return bench::largeOrder().copyWith([&](Order& o) {
        o.id = id;
        o.orderNumber = std::to_string(number);
        o.createdAt = created;
        o.updatedAt = created;
    });
}

// An open connection with `count` large orders created today.
struct Fixture {
    test::TempDir dir;
    std::unique_ptr<Db> db;
    DateTime today = DateTime::now();

    explicit Fixture(int count) {
        db = Db::open(dir.file("bench.db"));
        db->executeScript(OrdersTable::createSql());
        db->execute("PRAGMA journal_mode = WAL");
        db->execute("PRAGMA synchronous = NORMAL");
        db->transaction([&](Db& c) {
            for (int i = 0; i < count; ++i)
                dao.insertNew(c, largeOrder("o-" + std::to_string(i), i + 1, today));
        });
    }
};

void BM_UpdateWithVersion(benchmark::State& state) {
    Fixture f(100);
    Order order = largeOrder("o-7", 8, f.today);
    std::int64_t version = 1;
    for (auto _ : state) {
        order.items[0].quantity = version % 5 + 1;
        version = dao.updateWithVersion(*f.db, version, order);
    }
}
BENCHMARK(BM_UpdateWithVersion);

void BM_UpsertChanged(benchmark::State& state) {
    Fixture f(100);
    Order order = largeOrder("o-7", 8, f.today);
    int n = 0;
    for (auto _ : state) {
        order.items[0].readyQuantity = ++n % 3;
        dao.upsert(*f.db, order);
    }
}
BENCHMARK(BM_UpsertChanged);

void BM_FindById(benchmark::State& state) {
    Fixture f(100);
    for (auto _ : state)
        benchmark::DoNotOptimize(dao.findById(*f.db, "o-42"));
}
BENCHMARK(BM_FindById);

// A busy day: every order of the day is decoded to find the highest number.
void BM_MaxOrderNumberOn(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(dao.maxOrderNumberOn(*f.db, f.today));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MaxOrderNumberOn)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace kelmor::db
