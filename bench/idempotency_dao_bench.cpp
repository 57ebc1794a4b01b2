// The idempotency store that every write request with a key passes through: the lookup before
// the handler runs and the store after it, on a table holding a day's live answers of many
// devices. The store also purges expired answers, which must not cost a scan of the live ones.
#include "local_db/src/dao/idempotency_dao.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/idempotency_keys_table.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace kelmor::db {
namespace {

using namespace std::chrono_literals;

const IdempotencyDao dao;

IdempotencyScope scopeOf(int n) {
    return {"device-" + std::to_string(n % 40), "POST", "/api/v1/pos/orders",
            "key-" + std::to_string(n)};
}

const std::string kBody(2000, 'x');  // an order answer of moderate size

// An open connection holding `count` live answers (the schema's expiry index included).
struct Fixture {
    test::TempDir dir;
    std::unique_ptr<Db> db;

    explicit Fixture(int count) {
        db = Db::open(dir.file("bench.db"));
        db->executeScript(IdempotencyKeysTable::createSql());
        db->execute("CREATE INDEX idx_idempotency_expires ON idempotency_keys(expires_at)");
        db->execute("PRAGMA journal_mode = WAL");
        db->execute("PRAGMA synchronous = NORMAL");
        db->transaction([&](Db& c) {
            for (int i = 0; i < count; ++i)
                dao.store(c, scopeOf(i), kBody, 201, 24h, IdempotencyDao::fingerprintOf("{}"));
        });
    }
};

void BM_IdempotencyLookup(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    Fixture f(rows);
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(dao.lookup(*f.db, scopeOf(n++ % rows)));
}
BENCHMARK(BM_IdempotencyLookup)->Arg(1000)->Arg(20000);

void BM_IdempotencyStore(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    Fixture f(rows);
    int n = rows;
    for (auto _ : state)
        dao.store(*f.db, scopeOf(n++), kBody, 201, 24h, IdempotencyDao::fingerprintOf(kBody));
}
BENCHMARK(BM_IdempotencyStore)->Arg(1000)->Arg(20000);

}  // namespace
}  // namespace kelmor::db
