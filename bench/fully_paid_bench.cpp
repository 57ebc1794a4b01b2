// The table maintenance's search for open orders whose payments cover their total, among a
// day's completed orders: each payment weighed in whole tiyin in C++ (listFullyPaidOpen)
// beside the sum of reals in SQL that it replaced, over the same file.
#include "core/models/order.h"
#include "core/models/payment.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace kelmor::db {
namespace {

// 20,000 completed orders with a payment each, and `open` open orders paid in two parts,
// every other one in full.
struct Fixture {
    test::TempDir dir;
    std::unique_ptr<Db> db;

    explicit Fixture(int open) {
        db = Db::open(dir.file("bench.db"));
        db->execute("PRAGMA journal_mode = WAL");
        db->execute("PRAGMA synchronous = NORMAL");
        appSchemaHooks().create(*db);
        const DateTime start = DateTime::fromEpochSeconds(1'714'564'800);
        const OrdersDao orders;
        const PaymentsDao payments;
        db->transaction([&](Db& c) {
            for (int i = 0; i < 20'000 + open; ++i) {
                const bool isOpen = i >= 20'000;
                const std::string id = "o-" + std::to_string(i);
                orders.insertNew(
                    c, Order{.id = id,
                             .deviceId = "dev-1",
                             .status = isOpen ? OrderStatus::ready : OrderStatus::completed,
                             .createdAt = start.addSeconds(i),
                             .updatedAt = start.addSeconds(i),
                             .total = 10.0});
                const double first = isOpen ? 1.95 : 10.0;
                payments.upsert(c, Payment{.id = id + "-a",
                                           .deviceId = "dev-1",
                                           .orderId = id,
                                           .amount = first,
                                           .createdAt = start.addSeconds(i)});
                if (!isOpen) continue;
                payments.upsert(c, Payment{.id = id + "-b",
                                           .deviceId = "dev-1",
                                           .orderId = id,
                                           .amount = i % 2 == 0 ? 8.04 : 5.0,
                                           .createdAt = start.addSeconds(i)});
            }
        });
    }
};

void BM_ListFullyPaidOpen(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const OrdersDao orders;
    for (auto _ : state)
        benchmark::DoNotOptimize(orders.listFullyPaidOpen(*f.db));
}
BENCHMARK(BM_ListFullyPaidOpen)->Arg(100)->Arg(2'000)->Unit(benchmark::kMicrosecond);

// The former statement: a sum of reals compared in SQL (it misses the 1.95 + 8.04 orders).
void BM_ListFullyPaidOpenSumInSql(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Statement st = f.db->prepare(
            "SELECT o.id AS id, o.order_type AS order_type, o.source AS source, o.total AS "
            "total, COALESCE(SUM(p.amount), 0) AS paid FROM orders o JOIN payments p ON "
            "p.order_id = o.id AND p.deleted = 0 WHERE o.deleted = 0 AND o.total > 0 AND "
            "o.status NOT IN ('completed', 'cancelled', 'draft') GROUP BY o.id HAVING paid >= "
            "o.total - 0.01;");
        int rows = 0;
        while (st.step())
            ++rows;
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListFullyPaidOpenSumInSql)->Arg(100)->Arg(2'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelmor::db
