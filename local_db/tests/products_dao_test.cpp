/*
 * Tests how products are stored, read, soft-deleted, counted and merged with the cloud, on a
 * temporary database with the app schema. A product lives in two places: its JSON record and the
 * columns beside it. Reads lay the stock columns over the record, upserts must not let that
 * overlay leak back into the JSON, and a merge turns a rise of the cloud's stock into a rise of
 * the local counter. Most tests therefore change a product through the DAO and then compare the
 * full read with the bare row.
 */
#include "local_db/src/dao/products_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/products_table.h"
#include "local_db/tests/dao_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/record_print.h"
#include "tests/support/temp_database.h"

#include <QObject>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::idsOf;
using test::spinUntil;
using test::TempDatabase;

const ProductsDao productsDao;
const DateTime kProductCreated = DateTime::fromEpochSeconds(1714550400);  // 2024-05-01
// One hour after the creation time, so a mix-up of the two columns would show.
const DateTime kProductUpdated = DateTime::fromEpochSeconds(1714554000);

Product product(const std::string& id, const std::string& name = "Plov",
                std::optional<std::int64_t> sortOrder = std::nullopt) {
    return Product{
        .id = id,
        .deviceId = "dev-1",
        .name = name,
        .price = 45000.0,
        .categoryId = "c1",
        .sortOrder = sortOrder,
        .createdAt = kProductCreated,
        .updatedAt = kProductUpdated,
    };
}

// A product whose stock is counted. With nullopt the record asks for tracking but carries no stock
// value.
Product tracked(const std::string& id, std::optional<double> stock) {
    Product p = product(id);
    p.trackStock = true;
    p.stock = stock;
    return p;
}

class CatalogueDatabase : public TempDatabase {
public:
    CatalogueDatabase() : TempDatabase(appSchemaHooks()) {}

    // Writes through upsert, so on a row that already exists this goes through the same rules as
    // any other save and leaves the stock columns alone.
    void seed(const std::vector<Product>& products) {
        run([products](Db& c) {
            for (const Product& p : products)
                productsDao.upsert(c, p);
        });
    }
    // The bare row, with no overlay and with deleted rows included. Use it to see what is stored,
    // and find() to see what a caller gets.
    ProductRow row(const std::string& id) { return test::storedRow<ProductsTable>(*this, id); }
    std::optional<Product> find(const std::string& id) {
        return run([id](Db& c) { return productsDao.findById(c, id); });
    }
    std::vector<Product> list() {
        return run([](Db& c) { return productsDao.listAll(c); });
    }
    // Returns the ids that the merge reports, which are the products whose local counter it
    // changed.
    std::vector<std::string> merge(const std::vector<Product>& cloud) {
        return run([cloud](Db& c) { return productsDao.reconcileCloudStock(c, cloud); });
    }
    // stock and cloud_stock_last_seen as a merge would leave them.
    void setStock(const std::string& id, std::optional<double> stock,
                  std::optional<double> lastSeen, bool track = true) {
        // Goes around the DAO because an upsert does not touch these columns on an existing row.
        // The row must be there already: for an unknown id the UPDATE matches nothing and raises
        // no error.
        run([=](Db& c) {
            c.execute("UPDATE products SET stock = ?, cloud_stock_last_seen = ?, track_stock = ? "
                      "WHERE id = ?",
                      stock, lastSeen, track, id);
        });
    }
    void sql(const std::string& text) {
        run([text](Db& c) { c.executeScript(text); });
    }
};

// ---- reads ---------------------------------------------------------------------------------

TEST(ProductsDao, ListsInMenuOrder) {
    CatalogueDatabase db;
    std::vector<Product> menu;
    for (const test::MenuEntry& e : test::kMenuEntries)
        menu.push_back(product(e.id, e.name, e.sortOrder));
    db.seed(menu);
    EXPECT_EQ(idsOf(db.list()), test::kMenuOrder);
}

TEST(ProductsDao, DeletedProductIsFoundByIdButNotListed) {
    CatalogueDatabase db;
    db.seed({product("p1"), product("p2")});
    const DateTime deletedAt = DateTime::fromEpochSeconds(1714600000);
    // The list names the products to keep. p1 is not in it, so p1 is the one marked as deleted.
    EXPECT_EQ(db.run([=](Db& c) { return productsDao.softDeleteMissing(c, {"p2"}, deletedAt); }),
              1);

    EXPECT_EQ(idsOf(db.list()), std::vector<std::string>{"p2"});
    // The record is its JSON: the time of deletion is only in the column.
    EXPECT_EQ(db.find("p1"), product("p1"));
    EXPECT_EQ(db.row("p1").updatedAt, deletedAt);
    EXPECT_EQ(db.find("nope"), std::nullopt);
}

TEST(ProductsDao, ReadLaysStockColumnsOverTheRecord) {
    // The rule behind the cases: a product is available if its record says so and it is either
    // untracked or has a counter above 0. So 0.5 is available, while 0, -1 and NULL are not, and
    // stock never switches on what the record switched off.
    struct Case {
        const char* name;
        bool track;
        std::optional<double> stockColumn;
        bool jsonAvailable;
        bool available;
    };
    const Case cases[] = {
        {"tracked, half a unit left", true, 0.5, true, true},
        {"tracked, none left", true, 0.0, true, false},
        {"tracked, oversold", true, -1.0, true, false},
        {"tracked, never counted", true, std::nullopt, true, false},
        {"tracked, in stock but switched off in the cloud", true, 3.0, false, false},
        {"untracked, counter at 0", false, 0.0, true, true},
        {"untracked, switched off", false, 7.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueDatabase db;
        Product p = tracked("p1", 5.0);  // the JSON's stock and tracking never show
        // The record says the opposite of the column, so a read that took tracking from the JSON
        // would fail every case.
        p.trackStock = !c.track;
        p.isAvailable = c.jsonAvailable;
        db.seed({p});
        db.setStock("p1", c.stockColumn, std::nullopt, c.track);

        // Both ways of reading must apply the same overlay, so each case checks the single find
        // and the list.
        for (const Product& read : {*db.find("p1"), db.list().at(0)}) {
            EXPECT_EQ(read.isAvailable, c.available);
            EXPECT_EQ(read.stock, c.stockColumn);
            EXPECT_EQ(read.trackStock, c.track);
            // Puts the three overlaid fields back to the record's values. Equality then shows that
            // the overlay touched nothing else.
            EXPECT_EQ(
                read.copyWith(
                    {.isAvailable = p.isAvailable, .trackStock = p.trackStock, .stock = p.stock}),
                p);
        }
    }
}

TEST(ProductsDao, TrackedStockAgreesWithTheFullRead) {
    CatalogueDatabase db;
    // One product of each kind: counted, tracked without a count, tracked and about to be deleted,
    // and untracked.
    db.seed({tracked("t3", 3.0), tracked("tNull", std::nullopt), tracked("tGone", 1.5),
             product("plain")});
    // Makes sure that the counter is NULL, whatever the upsert stored for a record without stock.
    db.setStock("tNull", std::nullopt, std::nullopt);
    EXPECT_EQ(db.run([](Db& c) {
        return productsDao.softDeleteMissing(c, {"t3", "tNull", "plain"}, kProductUpdated);
    }),
              1);
    // Adds an id that has no row and names t3 twice, which must not give a second entry.
    const std::vector<std::string> ids = {"t3", "tNull", "tGone", "plain", "nope", "t3"};
    const auto stock = db.run([ids](Db& c) { return productsDao.trackedStock(c, ids); });
    // Whatever the full read says about tracking and stock, the narrow read says too.
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const std::optional<Product> full = db.find(id);
        const auto it = stock.find(id);
        // An id has a key exactly when the full read finds the product and says it is tracked.
        // tGone has one too, since a find by id also returns deleted products.
        ASSERT_EQ(it != stock.end(), full && full->trackStock);
        if (it != stock.end()) {
            EXPECT_EQ(it->second, full->stock);
        }
    }
    // The keys are t3, tNull and tGone. tNull is present with an empty value, so a tracked product
    // without a count differs from one that is absent.
    EXPECT_EQ(stock.size(), 3u);
    EXPECT_TRUE(db.run([](Db& c) { return productsDao.trackedStock(c, {}); }).empty());
}

TEST(ProductsDao, UnreadableJsonFailsTheWholeList) {
    CatalogueDatabase db;
    db.seed({product("p1"), product("p2")});
    // This is well-formed JSON, but an array where a record has to be an object, so it is the
    // decoding that fails.
    db.sql("UPDATE products SET raw_json = '[1]' WHERE id = 'p2';");
    // One bad row is not skipped: the list throws and gives none of the good ones. Only a find of
    // another id still works.
    EXPECT_THROW(db.list(), DecodingError);
    EXPECT_THROW(db.find("p2"), DecodingError);
    EXPECT_EQ(db.find("p1"), product("p1"));
}

// ---- writes --------------------------------------------------------------------------------

TEST(ProductsDao, UpsertOfANewProductTakesItsColumnsFromTheRecord) {
    CatalogueDatabase db;
    // The values set here differ from those of the helper, so each check below proves that its
    // column was filled from the record.
    Product p = tracked("p1", 4.0);
    p.name = "Somsa";
    p.price = 12000.5;
    p.categoryId = "c7";
    p.isPopular = true;
    p.sortOrder = 3;
    p.syncedAt = kProductUpdated;
    db.seed({p});

    const ProductRow row = db.row("p1");
    EXPECT_EQ(row.deviceId, "dev-1");
    EXPECT_EQ(row.name, "Somsa");
    EXPECT_EQ(row.categoryId, "c7");
    EXPECT_EQ(row.price, 12000.5);
    EXPECT_TRUE(row.isAvailable);
    EXPECT_TRUE(row.isPopular);
    EXPECT_EQ(row.sortOrder, 3);
    EXPECT_EQ(row.createdAt, kProductCreated);
    EXPECT_EQ(row.updatedAt, kProductUpdated);
    EXPECT_EQ(row.syncedAt, kProductUpdated);
    EXPECT_FALSE(row.deleted);
    EXPECT_EQ(row.stock, 4.0);
    EXPECT_TRUE(row.trackStock);
    // An upsert is not a merge and leaves no last seen value, so the first merge after it will
    // take the cloud's stock as it is.
    EXPECT_EQ(row.cloudStockLastSeen, std::nullopt);
    EXPECT_EQ(decodeRecord<Product>(row.rawJson), p);
}

// A product read with its overlay (sold out, so unavailable) and written back with variants,
// as the variants route does: the stored JSON stays the cloud's, the counter and the merge's
// memory stay, so a restock makes it available and the next merge keeps the local sales.
TEST(ProductsDao, UpsertKeepsStockColumnsAndStoresNoOverlay) {
    CatalogueDatabase db;
    const Product cloud = tracked("p1", 5.0);
    // With no row yet, the merge sets both the counter and the last seen value to 5.
    db.merge({cloud});
    db.run([](Db& c) { productsDao.decrementStock(c, "p1", 5.0); });

    const Product read = *db.find("p1");
    // 5 sold of 5 leaves 0, so the read says unavailable although the record still says available.
    // The test needs this state before it writes the product back.
    ASSERT_FALSE(read.isAvailable);
    ASSERT_EQ(read.stock, 0.0);
    const std::vector<ProductVariant> variants{{.id = "v1", .name = "Large", .price = 50000.0}};
    // The copy still carries the overlay, isAvailable false and stock 0, next to the new variants.
    db.seed({read.copyWith({.variants = variants})});

    const ProductRow row = db.row("p1");
    EXPECT_EQ(decodeRecord<Product>(row.rawJson), cloud.copyWith({.variants = variants}));
    // Had the overlay's false been stored here, the restock below could not make the product
    // available again.
    EXPECT_TRUE(row.isAvailable);
    EXPECT_EQ(row.stock, 0.0);
    EXPECT_TRUE(row.trackStock);
    EXPECT_EQ(row.cloudStockLastSeen, 5.0);

    db.run([](Db& c) { productsDao.restoreStock(c, "p1", 2.0); });
    EXPECT_TRUE(db.find("p1")->isAvailable);
    EXPECT_EQ(db.find("p1")->variants, variants);

    // The cloud still says 5: no rise, so the two units left stay two.
    EXPECT_TRUE(db.merge({cloud}).empty());
    EXPECT_EQ(db.row("p1").stock, 2.0);
}

TEST(ProductsDao, UpsertKeepsAnAvailabilityTheCallerChanged) {
    CatalogueDatabase db;
    db.merge({tracked("p1", 5.0)});
    Product off = *db.find("p1");
    off.isAvailable = false;  // in stock, yet switched off
    off.stock = 99.0;         // the counter is not the caller's to set
    // With 5 in stock the overlay would say available, so the false can only come from the caller
    // and has to be stored. In the sold-out case above, false was the overlay's own answer and had
    // to be dropped.
    db.seed({off});

    const Product read = *db.find("p1");
    EXPECT_FALSE(read.isAvailable);
    EXPECT_EQ(read.stock, 5.0);
    // The record keeps the 5 of the cloud; the caller's 99 reaches neither the column nor the
    // JSON.
    EXPECT_EQ(decodeRecord<Product>(db.row("p1").rawJson).stock, 5.0);
}

TEST(ProductsDao, UpsertBringsADeletedProductBack) {
    CatalogueDatabase db;
    db.seed({product("p1"), product("p2")});
    db.run([](Db& c) { productsDao.softDeleteMissing(c, {"p2"}, kProductUpdated); });
    db.seed({product("p1")});
    // Writing a product again clears its deleted mark, so no separate undelete is needed.
    EXPECT_FALSE(db.row("p1").deleted);
    EXPECT_EQ(idsOf(db.list()), (std::vector<std::string>{"p1", "p2"}));
}

TEST(ProductsDao, SoftDeleteMissing) {
    CatalogueDatabase db;
    db.seed({product("a"), product("b"), product("c")});
    const DateTime first = DateTime::fromEpochSeconds(1714600000);
    const DateTime second = DateTime::fromEpochSeconds(1714700000);
    db.run([=](Db& c) { productsDao.softDeleteMissing(c, {"a", "b"}, first); });  // c deleted

    // An empty list of ids to keep deletes nothing. Taken literally it would clear the whole menu.
    EXPECT_EQ(db.run([=](Db& c) { return productsDao.softDeleteMissing(c, {}, second); }), 0);
    EXPECT_FALSE(db.row("b").deleted);

    // Only b is newly missing. c was missing too but is already marked, so the count is 1 and not
    // 2.
    EXPECT_EQ(db.run([=](Db& c) { return productsDao.softDeleteMissing(c, {"a"}, second); }), 1);
    EXPECT_FALSE(db.row("a").deleted);
    EXPECT_TRUE(db.row("b").deleted);
    EXPECT_EQ(db.row("b").updatedAt, second);
    EXPECT_EQ(db.row("c").updatedAt, first);  // deleted once, stamped once
    EXPECT_EQ(db.find("b"), product("b"));    // the JSON is left as it was
}

// ---- the stock counter ---------------------------------------------------------------------

TEST(ProductsDao, StockStatements) {
    // The amount is subtracted or added without a floor: 1 - 3 gives -2, and -2 + 3 gives 1. A
    // NULL counter counts as 0, so a sale of 2 leaves -2. An untracked product keeps its value,
    // NULL included.
    struct Case {
        const char* name;
        std::optional<double> stock;
        bool track;
        bool decrement;
        double amount;
        std::optional<double> after;
    };
    const Case cases[] = {
        {"sale below zero", 1.0, true, true, 3.0, -2.0},
        {"restock", -2.0, true, false, 3.0, 1.0},
        {"sale of a weight", 2.5, true, true, 0.75, 1.75},
        {"sale never counted", std::nullopt, true, true, 2.0, -2.0},
        {"restock never counted", std::nullopt, true, false, 2.0, 2.0},
        {"untracked sale", 4.0, false, true, 3.0, 4.0},
        {"untracked restock", std::nullopt, false, false, 3.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueDatabase db;
        db.seed({product("p1")});
        // The 7 matches none of the expected counters. It must survive both statements, because
        // the merge compares the next cloud value with it and local sales are not news from the
        // cloud.
        db.setStock("p1", c.stock, 7.0, c.track);
        db.run([&](Db& conn) {
            if (c.decrement) {
                productsDao.decrementStock(conn, "p1", c.amount);
            } else {
                productsDao.restoreStock(conn, "p1", c.amount);
            }
        });
        const ProductRow row = db.row("p1");
        EXPECT_EQ(row.stock, c.after);
        EXPECT_EQ(row.cloudStockLastSeen, 7.0);
        EXPECT_EQ(row.trackStock, c.track);
    }
}

TEST(ProductsDao, StockOfAnUnknownIdChangesNothing) {
    CatalogueDatabase db;
    db.merge({tracked("p1", 1.0)});
    // An id without a row is no error, and neither call creates a row for it, as the row count
    // below confirms.
    EXPECT_NO_THROW(db.run([](Db& c) {
        productsDao.decrementStock(c, "nope", 3.0);
        productsDao.restoreStock(c, "nope", 3.0);
    }));
    EXPECT_EQ(db.row("p1").stock, 1.0);
    EXPECT_EQ(db.run([](Db& c) { return ProductsTable::select(c).size(); }), 1u);
}

TEST(ProductsDao, WatchersAreToldAfterEveryStockWrite) {
    CatalogueDatabase db;
    db.merge({tracked("p1", 1.0)});
    QObject context;
    int told = 0;
    // Counts the bare notifications of the table, while watchAll below delivers the list that was
    // read again. Both must follow from the same write.
    db->watch({"products"}, &context, [&] { ++told; });
    std::vector<std::vector<Product>> lists;
    productsDao.watchAll(db.db(), &context,
                         [&](std::vector<Product> l) { lists.push_back(std::move(l)); });
    // The first list has to arrive before the sale. Otherwise it could already show the lowered
    // stock and the check below would fail.
    ASSERT_TRUE(spinUntil([&] { return lists.size() == 1; }));
    EXPECT_EQ(lists[0].at(0).stock, 1.0);

    db.run([](Db& c) { productsDao.decrementStock(c, "p1", 3.0); });
    // 1 - 3 gives -2. The wait needs both the notification and the new list, whichever comes
    // first.
    ASSERT_TRUE(spinUntil([&] { return told == 1 && lists.back().at(0).stock == -2.0; }));
    EXPECT_FALSE(lists.back().at(0).isAvailable);

    db.run([](Db& c) { productsDao.restoreStock(c, "p1", 3.0); });
    ASSERT_TRUE(spinUntil([&] { return told == 2 && lists.back().at(0).stock == 1.0; }));
    EXPECT_TRUE(lists.back().at(0).isAvailable);
}

TEST(ProductsDao, WatchAllListsWhatListAllLists) {
    CatalogueDatabase db;
    // Names and ids run in opposite directions, so a list ordered by id would fail the check
    // below.
    db.seed({product("p1", "B"), product("p2", "A")});
    QObject context;
    std::vector<std::vector<std::string>> seen;
    productsDao.watchAll(db.db(), &context,
                         [&](std::vector<Product> l) { seen.push_back(idsOf(l)); });
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], (std::vector<std::string>{"p2", "p1"}));

    db.run([](Db& c) { productsDao.softDeleteMissing(c, {"p1"}, kProductUpdated); });
    ASSERT_TRUE(spinUntil([&] { return seen.back() == std::vector<std::string>{"p1"}; }));
    db.seed({product("p0", "C")});
    // p0 is named "C" and so comes after p1, named "B", although its id sorts first.
    ASSERT_TRUE(spinUntil([&] { return seen.back() == std::vector<std::string>{"p1", "p0"}; }));
}

// ---- the cloud stock merge -----------------------------------------------------------------

TEST(ProductsDao, ReconcileCloudStockScenarios) {
    // One product, merged step after step from a starting row.
    struct Start {
        // The local counter and the cloud value at the last merge, as the row holds them before
        // the first step.
        std::optional<double> stock;
        std::optional<double> lastSeen;
    };
    // One merge: track and cloud are what the cloud sends, the other three what must hold
    // afterwards. An id is reported only when a tracked counter ends on another value than before,
    // so a fall in the cloud or tracking switched off is not.
    struct Step {
        bool track;
        std::optional<double> cloud;
        std::optional<double> stock;
        std::optional<double> lastSeen;
        bool reported;
    };
    struct Case {
        const char* name;
        std::optional<Start> start;  // nothing: no row yet
        std::vector<Step> steps;
    };
    // A merge adds the rise since the last seen value. With 5 left locally and 10 last seen, a
    // cloud value of 12 gives 5 + (12 - 10) = 7. A fall to 8 leaves 5 but is remembered, so a
    // later 10 gives 5 + (10 - 8) = 7. If the counter or the last seen value is missing there is
    // nothing to compare with, and the cloud's value is taken, with a missing one counting as 0.
    const Case cases[] = {
        {"no row: the cloud's value", std::nullopt, {{true, 10.0, 10.0, 10.0, true}}},
        {"no row, no cloud value: counts 0", std::nullopt, {{true, std::nullopt, 0.0, 0.0, true}}},
        {"a rise is added", Start{5.0, 10.0}, {{true, 12.0, 7.0, 12.0, true}}},
        {"no change", Start{5.0, 10.0}, {{true, 10.0, 5.0, 10.0, false}}},
        {"a fall changes nothing locally, then the rise from it counts",
         Start{5.0, 10.0},
         {{true, 8.0, 5.0, 8.0, false}, {true, 10.0, 7.0, 10.0, true}}},
        {"never merged: the cloud's value",
         Start{5.0, std::nullopt},
         {{true, 9.0, 9.0, 9.0, true}}},
        {"never merged, same value", Start{5.0, std::nullopt}, {{true, 5.0, 5.0, 5.0, false}}},
        {"counter NULL: the cloud's value",
         Start{std::nullopt, 3.0},
         {{true, 3.0, 3.0, 3.0, true}}},
        {"tracking switched off",
         Start{4.0, 4.0},
         {{false, 4.0, std::nullopt, std::nullopt, false}}},
        {"switched off, then on again: first sight",
         Start{4.0, 4.0},
         {{false, 4.0, std::nullopt, std::nullopt, false}, {true, 6.0, 6.0, 6.0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueDatabase db;
        if (c.start) {
            // Seeded as untracked; setStock then turns tracking on by its default, so every
            // starting row is a tracked one.
            db.seed({product("p1")});
            db.setStock("p1", c.start->stock, c.start->lastSeen);
        }
        // The steps share one row, so each starts from the counter and the last seen value that
        // the step before left.
        for (const Step& s : c.steps) {
            Product cloud = tracked("p1", s.cloud);
            cloud.trackStock = s.track;
            EXPECT_EQ(db.merge({cloud}),
                      s.reported ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
            const ProductRow row = db.row("p1");
            EXPECT_EQ(row.stock, s.stock);
            EXPECT_EQ(row.cloudStockLastSeen, s.lastSeen);
            EXPECT_EQ(row.trackStock, s.track);
            // raw_json holds the cloud's record, with the cloud's stock in it.
            EXPECT_EQ(decodeRecord<Product>(row.rawJson), cloud);
        }
    }
}

TEST(ProductsDao, ReconcileCloudStockWritesEveryProductAndReportsInListOrder) {
    CatalogueDatabase db;
    db.seed({product("gone"), product("same")});
    db.setStock("same", 2.0, 2.0);
    // Keeps "same" and thereby marks "gone" as deleted, so the merge meets a deleted row as well
    // as a live one.
    db.run([](Db& c) { productsDao.softDeleteMissing(c, {"same"}, kProductUpdated); });
    Product renamed = tracked("same", 2.0);
    renamed.name = "Renamed";

    // The order is that of the list passed in: z comes before gone. renamed stays at 2 and plain
    // is untracked, so neither is reported, though both are written.
    EXPECT_EQ(db.merge({tracked("z", 1.0), renamed, tracked("gone", 3.0), product("plain")}),
              (std::vector<std::string>{"z", "gone"}));
    EXPECT_EQ(db.find("same")->name, "Renamed");  // unchanged stock, written all the same
    EXPECT_FALSE(db.row("gone").deleted);         // listed again: back in the menu
    // gone, plain and z share the name "Plov" and come by id; "Renamed" sorts after them.
    EXPECT_EQ(idsOf(db.list()), (std::vector<std::string>{"gone", "plain", "z", "same"}));
}

TEST(ProductsDao, ReconcileCloudStockFailureWritesNothing) {
    CatalogueDatabase db;
    db.merge({tracked("a", 5.0)});
    // Only the last product of the merge below is refused, so the two before it have no reason of
    // their own to fail.
    db.sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON products WHEN NEW.id = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const ProductRow before = db.row("a");

    EXPECT_ANY_THROW(db.merge({tracked("a", 9.0), tracked("b", 1.0), tracked("bad", 1.0)}));
    // Compares the whole row, so neither the counter, the last seen value nor any other column of
    // a may have moved from 5 towards 9.
    EXPECT_EQ(db.row("a"), before);
    EXPECT_EQ(db.find("b"), std::nullopt);
}

}  // namespace
}  // namespace kelmor::db
