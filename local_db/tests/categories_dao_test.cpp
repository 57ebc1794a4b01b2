/*
 * Checks CategoriesDao against a temporary database that carries the application's schema. Each
 * test builds its own CategoriesDatabase, whose helpers wrap one call in a lambda and pass it to
 * run, which supplies the connection and hands back the result. Results of a write are read in two
 * ways: row takes the stored columns from the table, while listAll and findById give the record
 * decoded from raw_json, so the two can be told apart. The watch test also has to turn the event
 * loop, since its results arrive there.
 */
#include "local_db/src/dao/categories_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/categories_table.h"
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

const CategoriesDao categoriesDao;
const DateTime kCreated = DateTime::fromEpochSeconds(1714550400);
// 3600 seconds after kCreated, so a row with the two stamps swapped fails the comparisons.
const DateTime kUpdated = DateTime::fromEpochSeconds(1714554000);

// Equal arguments give equal records, which lets a test rebuild the expected value instead of
// keeping the one it stored. Without a sortOrder the name decides the place in the list.
Category category(const std::string& id, const std::string& name = "Soups",
                  std::optional<std::int64_t> sortOrder = std::nullopt) {
    return Category{
        .id = id,
        .deviceId = "dev-1",
        .name = name,
        .sortOrder = sortOrder,
        .createdAt = kCreated,
        .updatedAt = kUpdated,
    };
}

class CategoriesDatabase : public TempDatabase {
public:
    CategoriesDatabase() : TempDatabase(appSchemaHooks()) {}

    void upsertAll(const std::vector<Category>& categories) {
        run([categories](Db& c) { categoriesDao.upsertAll(c, categories); });
    }
    CategoryRow row(const std::string& id) { return test::storedRow<CategoriesTable>(*this, id); }
    std::vector<Category> list() {
        return run([](Db& c) { return categoriesDao.listAll(c); });
    }
    // Returns how many rows this call newly marked; rows already marked are not counted again.
    int softDeleteMissing(std::vector<std::string> keep, DateTime at) {
        return run([=](Db& c) { return categoriesDao.softDeleteMissing(c, keep, at); });
    }
};

TEST(CategoriesDao, ListsInMenuOrder) {
    CategoriesDatabase db;
    std::vector<Category> menu;
    for (const test::MenuEntry& e : test::kMenuEntries)
        menu.push_back(category(e.id, e.name, e.sortOrder));
    db.upsertAll(menu);
    EXPECT_EQ(idsOf(db.list()), test::kMenuOrder);
}

TEST(CategoriesDao, RowsAndRecords) {
    CategoriesDatabase db;
    Category inactive = category("c1", "Drinks", 4);
    inactive.isActive = false;
    inactive.nameEn = "Drinks";
    inactive.icon = "cup";
    inactive.syncedAt = kUpdated;
    db.upsertAll({inactive});

    // Read from the table, so these checks cover the columns that the record comparison below
    // cannot see.
    const CategoryRow row = db.row("c1");
    EXPECT_EQ(row.deviceId, "dev-1");
    EXPECT_EQ(row.name, "Drinks");
    EXPECT_EQ(row.sortOrder, 4);
    EXPECT_FALSE(row.isActive);
    EXPECT_EQ(row.createdAt, kCreated);
    EXPECT_EQ(row.updatedAt, kUpdated);
    EXPECT_EQ(row.syncedAt, kUpdated);
    EXPECT_FALSE(row.deleted);
    // Inactive categories are listed; the record is its JSON.
    EXPECT_EQ(db.list(), std::vector<Category>{inactive});
    EXPECT_EQ(db.run([](Db& c) { return categoriesDao.findById(c, "c1"); }), inactive);
    EXPECT_EQ(db.run([](Db& c) { return categoriesDao.findById(c, "nope"); }), std::nullopt);
}

TEST(CategoriesDao, UpsertAll) {
    CategoriesDatabase db;
    db.upsertAll({category("a"), category("b")});
    // Leaves "b" out of the kept ids, which marks it deleted and sets up the revival that follows.
    db.softDeleteMissing({"a"}, kUpdated);
    ASSERT_TRUE(db.row("b").deleted);

    // Listed again: back in the menu; a repeated id keeps the later entry.
    db.upsertAll({category("b", "Again"), category("c", "First"), category("c", "Second")});
    EXPECT_FALSE(db.row("b").deleted);
    EXPECT_EQ(db.row("c").name, "Second");
    // No entry has a sort order, so names decide: "Again" (b), "Second" (c), "Soups" (a).
    EXPECT_EQ(idsOf(db.list()), (std::vector<std::string>{"b", "c", "a"}));

    // An empty list changes nothing: an upsert does not remove what it was not given.
    db.upsertAll({});
    EXPECT_EQ(db.list().size(), 3u);
}

TEST(CategoriesDao, UpsertAllIsAllOrNothing) {
    CategoriesDatabase db;
    db.upsertAll({category("a", "Old")});
    // RAISE(ABORT) by itself undoes only the statement that hit it. Rows written by earlier
    // statements go back only when the whole call shares one transaction.
    db.run([](Db& c) {
        c.executeScript("CREATE TRIGGER refuse_bad BEFORE INSERT ON categories WHEN NEW.id = "
                        "'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    // The order matters: "a" comes before the refused row, so its new name has to be undone, and
    // "c" comes after it and must not appear.
    EXPECT_ANY_THROW(db.upsertAll({category("a", "New"), category("bad"), category("c")}));
    EXPECT_EQ(idsOf(db.list()), std::vector<std::string>{"a"});
    EXPECT_EQ(db.row("a").name, "Old");
}

TEST(CategoriesDao, SoftDeleteMissing) {
    CategoriesDatabase db;
    db.upsertAll({category("a"), category("b"), category("c")});
    const DateTime first = DateTime::fromEpochSeconds(1714600000);
    const DateTime second = DateTime::fromEpochSeconds(1714700000);
    db.softDeleteMissing({"a", "b"}, first);

    // An empty list means nothing to do, not that every category is gone; "a" and "b" both stay
    // live.
    EXPECT_EQ(db.softDeleteMissing({}, second), 0);
    EXPECT_FALSE(db.row("b").deleted);

    // Only "b" counts: "c" was marked by the first call and keeps that call's stamp.
    EXPECT_EQ(db.softDeleteMissing({"a"}, second), 1);
    EXPECT_TRUE(db.row("b").deleted);
    EXPECT_EQ(db.row("b").updatedAt, second);
    EXPECT_EQ(db.row("c").updatedAt, first);
    EXPECT_EQ(idsOf(db.list()), std::vector<std::string>{"a"});
    // Found by id all the same, with the updatedAt of its JSON.
    EXPECT_EQ(db.run([](Db& c) { return categoriesDao.findById(c, "b"); }), category("b"));
}

TEST(CategoriesDao, UnreadableJsonFailsTheWholeList) {
    CategoriesDatabase db;
    db.upsertAll({category("a"), category("b")});
    // Still valid JSON, but the id is a number and the other fields are absent, so it is decoding
    // that fails. The readable "a" is not returned alone.
    db.run(
        [](Db& c) { c.execute("UPDATE categories SET raw_json = '{\"id\":1}' WHERE id = 'b'"); });
    EXPECT_THROW(db.list(), DecodingError);
}

TEST(CategoriesDao, WatchAll) {
    CategoriesDatabase db;
    // Names run against the ids ("a" is named "B", "b" is named "A"), so a list sorted by id would
    // fail below.
    db.upsertAll({category("a", "B")});
    QObject context;
    std::vector<std::vector<std::string>> seen;
    categoriesDao.watchAll(db.db(), &context,
                           [&](std::vector<Category> l) { seen.push_back(idsOf(l)); });
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], std::vector<std::string>{"a"});

    db.upsertAll({category("b", "A")});
    // Compares the latest result and not the number of results, so an extra delivery does no harm.
    // back() needs the first delivery awaited above.
    ASSERT_TRUE(spinUntil([&] { return seen.back() == std::vector<std::string>{"b", "a"}; }));
    db.softDeleteMissing({"a"}, kUpdated);
    ASSERT_TRUE(spinUntil([&] { return seen.back() == std::vector<std::string>{"a"}; }));
}

}  // namespace
}  // namespace kelmor::db
