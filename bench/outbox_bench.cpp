// The cost of the outbox on a long offline backlog: one drainer tick's reads (the due entries
// and the two key sets) and one enqueue, with the whole schema and its indexes.
#include "core/utils/clock.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using kelmor::db::Db;
using kelmor::db::OutboxDao;

const std::string kPayload =
    R"({"id":"o","cashierSessionId":"s1","items":[)" + std::string(400, ' ') + "]}";

// A database holding `backlog` live entries, a third of them waiting out a backoff.
std::unique_ptr<Db> withBacklog(kelmor::test::TempDir& dir, long backlog) {
    auto db = Db::open(dir.file("bench.db"));
    kelmor::db::appSchemaHooks().create(*db);
    const OutboxDao dao;
    db->transaction([&](Db& c) {
        for (long i = 0; i < backlog; ++i) {
            const std::string order = "o-" + std::to_string(i / 4);
            const std::int64_t id =
                i % 4 == 0 ? dao.enqueue(c, "order", order, "create", kPayload)
                           : dao.enqueue(c, "order_items", order, "patch", kPayload,
                                         {.dependencyType = "order", .dependencyId = order});
            if (i % 3 == 0) dao.recordFailure(c, id, "HTTP 503");
        }
    });
    return db;
}

void BM_DrainTickReads(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = withBacklog(dir, state.range(0));
    const OutboxDao dao;
    for (auto _ : state) {
        auto due = dao.pending(*db, 50);
        auto live = dao.liveEntityKeys(*db);
        auto dead = dao.deadEntityKeys(*db);
        benchmark::DoNotOptimize(due.data());
        benchmark::DoNotOptimize(live.size() + dead.size());
    }
}
BENCHMARK(BM_DrainTickReads)->Arg(1000)->Arg(10000);

void BM_Enqueue(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = withBacklog(dir, state.range(0));
    const OutboxDao dao;
    db->execute("BEGIN");
    for (auto _ : state) {
        benchmark::DoNotOptimize(dao.enqueue(*db, "order_items", "o-1", "patch", kPayload,
                                             {.dependencyType = "order", .dependencyId = "o-1"}));
    }
    db->execute("COMMIT");
}
BENCHMARK(BM_Enqueue)->Arg(10000);

}  // namespace
