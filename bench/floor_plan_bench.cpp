// The table list the waiters' devices poll: 150 dining tables answered as their stored JSON
// texts, against decoding every record; and a customer search over 5000 customers.
#include "local_db/src/dao/customers_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/customers_table.h"
#include "local_db/src/tables/restaurant_tables_table.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using kelmor::DateTime;
using kelmor::db::Db;

// Sizes the fixture and also scales SetItemsProcessed in both list benchmarks, so their reported
// rate stays in tables per second when this number changes.
constexpr int kTables = 150;
constexpr int kCustomers = 5000;

// The database file lives inside dir, so dir must outlive the returned Db; callers declare dir
// first, which makes the Db close before the folder object is destroyed.
std::unique_ptr<Db> floorPlan(const kelmor::test::TempDir& dir) {
    auto db = Db::open(dir.file("bench.db"));
    db->executeScript(kelmor::db::RestaurantTablesTable::createSql());
    const DateTime now = DateTime::now();
    const kelmor::db::RestaurantTablesDao dao;
    // One transaction around all the inserts spares SQLite a commit per row, which would otherwise
    // dominate the setup.
    db->transaction([&](Db& c) {
        for (int i = 0; i < kTables; ++i) {
            // Rows are spread over four halls by i % 4: i = 5 gives table-5 in hall-1 with number
            // 6 and label "Stol 6". With 150 tables, hall-0 and hall-1 hold 38 each and the other
            // two 37.
            dao.syncStructureFromCloud(
                c, kelmor::RestaurantTable{.id = "table-" + std::to_string(i),
                                           .deviceId = "server-1",
                                           .roomId = "hall-" + std::to_string(i % 4),
                                           .number = i + 1,
                                           .label = "Stol " + std::to_string(i + 1),
                                           .section = "hall-" + std::to_string(i % 4),
                                           .capacity = 4,
                                           .createdAt = now,
                                           .updatedAt = now,
                                           .syncedAt = now});
        }
    });
    return db;
}

void BM_TableListAsStoredJson(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = floorPlan(dir);
    const kelmor::db::RestaurantTablesDao dao;
    for (auto _ : state) {
        std::string body = "[";
        for (const std::string& text : dao.listAllJson(*db)) {
            // A size of 1 means only the opening bracket is there, so the first text gets no
            // comma; an empty list ends as "[]".
            if (body.size() > 1) body += ',';
            body += text;
        }
        body += ']';
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_TableListAsStoredJson);

// Reads the same rows as the stored-text benchmark but stops at the decoded records: no JSON is
// written back, so that cost is not in this time.
void BM_TableListDecoded(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = floorPlan(dir);
    const kelmor::db::RestaurantTablesDao dao;
    for (auto _ : state) {
        auto tables = dao.listAll(*db);
        benchmark::DoNotOptimize(tables.data());
    }
    state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_TableListDecoded);

// A search text that few customers hold: the whole table is scanned, 50 results at most.
void BM_CustomerSearch(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = Db::open(dir.file("bench.db"));
    db->executeScript(kelmor::db::CustomersTable::createSql());
    const DateTime now = DateTime::now();
    const kelmor::db::CustomersDao dao;
    db->transaction([&](Db& c) {
        for (int i = 0; i < kCustomers; ++i) {
            // Every hundredth customer is an Alisher (0, 100, up to 4900), 50 of the 5000.
            // Starting the number at 1000000 keeps its digit count fixed and each phone distinct.
            dao.upsert(c, kelmor::Customer{.id = "c-" + std::to_string(i),
                                           .name = (i % 100 == 0 ? "Alisher " : "Guest ") +
                                                   std::to_string(i),
                                           .phone = "+99890" + std::to_string(1000000 + i),
                                           .createdAt = now,
                                           .updatedAt = now});
        }
    });
    for (auto _ : state) {
        // The limit equals the number of Alisher rows, the last of them at 4900; a smaller limit
        // could let the scan end early and change what is measured.
        auto found = dao.search(*db, "ali", 50);
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(BM_CustomerSearch);

}  // namespace
