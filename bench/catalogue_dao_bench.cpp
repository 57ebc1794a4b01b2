// The catalogue reads and writes that run on every menu request and every pull tick: the whole
// menu read back with its stock overlay, one page of the cloud's products merged into the stock
// counters, and the KDS groups of a whole catalogue in one statement.
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/all_tables.h"
#include "local_db/src/database/schema_creation.h"
#include "local_db/src/sqlite/db.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kelmor::DateTime;
using kelmor::Product;
using kelmor::db::Db;

constexpr int kMenu = 300;  // a large branch
constexpr int kPage = 100;  // one page of the cloud's product list

Product product(int i, double stock) {
    return Product{.id = "product-" + std::to_string(i),
                   .deviceId = "7f0c2a4e-1d2b-4c3a-9e8f-0a1b2c3d4e5f",
                   .name = "Palov " + std::to_string(i),
                   .nameRu = "Плов",
                   .price = 42000.0 + i,
                   .categoryId = "category-" + std::to_string(i % 12),
                   .sortOrder = i % 40,
                   .createdAt = DateTime::fromEpochSeconds(1709287200),
                   .updatedAt = DateTime::fromEpochSeconds(1709287500),
                   .mxik = "10202001001000000",
                   .stock = stock,
                   .trackStock = i % 2 == 0};
}

std::unique_ptr<Db> menuDatabase(const kelmor::test::TempDir& dir) {
    auto db = Db::open(dir.file("bench.db"));
    kelmor::db::createSchema(*db, kelmor::db::allTables());
    std::vector<Product> menu;
    for (int i = 0; i < kMenu; ++i)
        menu.push_back(product(i, 40.0));
    kelmor::db::ProductsDao{}.reconcileCloudStock(*db, menu);
    return db;
}

void BM_ListMenu(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = menuDatabase(dir);
    const kelmor::db::ProductsDao dao;
    for (auto _ : state) {
        auto products = dao.listAll(*db);
        benchmark::DoNotOptimize(products.data());
    }
    state.SetItemsProcessed(state.iterations() * kMenu);
}
BENCHMARK(BM_ListMenu);

// A page whose cloud stock rose for every tracked product: one read and one write each.
void BM_ReconcileCloudStockPage(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = menuDatabase(dir);
    const kelmor::db::ProductsDao dao;
    double cloud = 40.0;
    for (auto _ : state) {
        cloud += 1.0;
        std::vector<Product> page;
        for (int i = 0; i < kPage; ++i)
            page.push_back(product(i, cloud));
        benchmark::DoNotOptimize(dao.reconcileCloudStock(*db, page));
    }
    state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ReconcileCloudStockPage);

void BM_KdsGroupsOfTheCatalogue(benchmark::State& state) {
    kelmor::test::TempDir dir;
    auto db = menuDatabase(dir);
    const kelmor::db::ProductKdsGroupsDao dao;
    std::vector<std::string> ids;
    for (int i = 0; i < kMenu; ++i) {
        ids.push_back("product-" + std::to_string(i));
        dao.setGroupsForProduct(*db, ids.back(), {"station-" + std::to_string(i % 4), "bar"});
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(dao.groupIdsForProducts(*db, ids));
    state.SetItemsProcessed(state.iterations() * kMenu);
}
BENCHMARK(BM_KdsGroupsOfTheCatalogue);

}  // namespace
