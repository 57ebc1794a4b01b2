/*
 * Saves, prunes, deletes and watches KDS groups, and checks what each kind of delete does to the
 * product bindings, which live in a table of their own. The two DAOs are shared constants that
 * receive the connection with each call, so a test's data lives in the database it creates.
 * deleteMissing and deleteById leave bindings behind, while deleteWithBindings removes the group
 * and its bindings together or changes nothing. The watch test has to spin the event loop, because
 * its lists arrive through a callback.
 */
#include "local_db/src/dao/kds_groups_dao.h"

#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/tests/dao_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <QObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::sortedIdsOf;
using test::spinUntil;
using test::TempDatabase;

const KdsGroupsDao kdsGroupsDao;
const ProductKdsGroupsDao kdsBindings;

class GroupsDatabase : public TempDatabase {
public:
    GroupsDatabase() : TempDatabase(appSchemaHooks()) {}

    void save(const KdsGroupValues& g) {
        run([g](Db& c) { kdsGroupsDao.upsert(c, g); });
    }
    std::vector<KdsGroupRow> list() {
        return run([](Db& c) { return kdsGroupsDao.listAll(c); });
    }
    // Throws for an unknown id, so a test that expects a row fails with that id in the message
    // instead of going on with an empty one.
    KdsGroupRow row(const std::string& id) {
        for (KdsGroupRow& r : list())
            if (r.id == id) return r;
        throw std::runtime_error("no row " + id);
    }
    // Sorted here so that the comparisons do not depend on the order the query returns.
    std::vector<std::string> productsOf(const std::string& groupId) {
        std::vector<std::string> ids =
            run([groupId](Db& c) { return kdsBindings.productIdsForGroup(c, groupId); });
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST(KdsGroupsDao, Upsert) {
    GroupsDatabase db;
    db.save({.id = "s1", .name = "Hot", .color = "#f00", .displayOrder = 2, .active = false});
    KdsGroupRow row = db.row("s1");
    EXPECT_EQ(row.name, "Hot");
    EXPECT_EQ(row.color, "#f00");
    EXPECT_EQ(row.displayOrder, 2);
    EXPECT_FALSE(row.active);

    // Saved from the editor, without a flag: active again, freshly stamped, nothing kept.
    db.run([](Db& c) { c.execute("UPDATE kds_groups SET updated_at = 1000"); });
    // This DAO is given no clock, so the new stamp can only be bracketed between two readings of
    // the real time. Moving updated_at back to 1000 first makes a stamp that was not renewed fail
    // the lower bound.
    const std::int64_t now = DateTime::now().epochSeconds();
    db.save({.id = "s1", .name = "Hot line"});
    row = db.row("s1");
    EXPECT_EQ(row.name, "Hot line");
    EXPECT_EQ(row.color, std::nullopt);
    EXPECT_EQ(row.displayOrder, 0);
    EXPECT_TRUE(row.active);
    EXPECT_GE(row.updatedAt.epochSeconds(), now);
    EXPECT_LE(row.updatedAt.epochSeconds(), DateTime::now().epochSeconds());
}

TEST(KdsGroupsDao, DeleteMissing) {
    GroupsDatabase db;
    for (const char* id : {"s1", "s2", "local"})
        db.save({.id = id, .name = id});
    db.run([](Db& c) { kdsBindings.addBinding(c, "p1", "s2"); });

    // An empty keep means "delete nothing", not "keep nothing": all three groups survive.
    EXPECT_EQ(db.run([](Db& c) { return kdsGroupsDao.deleteMissing(c, {}); }), 0);
    EXPECT_EQ(sortedIdsOf(db.list()), (std::vector<std::string>{"local", "s1", "s2"}));

    // Groups made in the monitoring window go too; bindings stay.
    EXPECT_EQ(db.run([](Db& c) { return kdsGroupsDao.deleteMissing(c, {"s1", "unknown"}); }), 2);
    // s2 and local were deleted, which makes the 2 above. The id "unknown" matches no group; it is
    // neither counted nor created.
    EXPECT_EQ(sortedIdsOf(db.list()), std::vector<std::string>{"s1"});
    EXPECT_EQ(db.productsOf("s2"), std::vector<std::string>{"p1"});

    // An empty keep runs no statement at all: a file without the table does not fail.
    TempDatabase bare;
    EXPECT_EQ(bare.run([](Db& c) { return kdsGroupsDao.deleteMissing(c, {}); }), 0);
}

TEST(KdsGroupsDao, DeleteByIdAndWithBindings) {
    GroupsDatabase db;
    db.save({.id = "g1", .name = "Grill"});
    db.save({.id = "g2", .name = "Cold"});
    db.run([](Db& c) {
        kdsBindings.addBinding(c, "p1", "g1");
        kdsBindings.addBinding(c, "p2", "g2");
    });

    EXPECT_EQ(db.run([](Db& c) { return kdsGroupsDao.deleteById(c, "nope"); }), 0);
    EXPECT_EQ(db.run([](Db& c) { return kdsGroupsDao.deleteById(c, "g2"); }), 1);
    // Alone, the bindings stay and still count.
    EXPECT_EQ(db.run([](Db& c) { return kdsBindings.groupIdsForProducts(c, {"p2"}); }).size(), 1u);

    // Two rows go, the group and its single binding, yet the result is 1: the two deletes are not
    // added up.
    EXPECT_EQ(db.run([](Db& c) { return kdsGroupsDao.deleteWithBindings(c, "g1"); }), 1);
    EXPECT_TRUE(db.list().empty());
    EXPECT_TRUE(db.productsOf("g1").empty());
    // The binding of g2 outlives this call too, although its group is already gone, because only
    // bindings of the named group are removed.
    EXPECT_EQ(db.productsOf("g2"), std::vector<std::string>{"p2"});
}

// A trigger aborts the deletion of bindings, so deleteWithBindings fails part way. The error must
// reach the caller with the group and both bindings still in place. SQLite fires triggers per row,
// so without a binding on g1 nothing would be refused and the group would be deleted.
TEST(KdsGroupsDao, FailedBindingDeleteKeepsTheGroup) {
    GroupsDatabase db;
    db.save({.id = "g1", .name = "Grill"});
    db.run([](Db& c) {
        kdsBindings.addBinding(c, "p1", "g1");
        kdsBindings.addBinding(c, "p2", "g1");
        c.executeScript("CREATE TRIGGER refuse BEFORE DELETE ON product_kds_groups "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    EXPECT_ANY_THROW(db.run([](Db& c) { return kdsGroupsDao.deleteWithBindings(c, "g1"); }));
    EXPECT_EQ(sortedIdsOf(db.list()), std::vector<std::string>{"g1"});
    EXPECT_EQ(db.productsOf("g1"), (std::vector<std::string>{"p1", "p2"}));
}

TEST(KdsGroupsDao, WatchAll) {
    GroupsDatabase db;
    QObject context;
    std::vector<std::vector<std::string>> seen;
    kdsGroupsDao.watchAll(db.db(), &context, [&](std::vector<KdsGroupRow> rows) {
        seen.push_back(sortedIdsOf(rows));
    });
    // The watcher reports the current list, here an empty one, before anything changes. Stopping
    // here on failure also protects the later seen.back() calls, which need at least one element.
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    EXPECT_TRUE(seen[0].empty());

    db.save({.id = "g1", .name = "Grill"});
    // Waits for the content of the latest list, not for a number of calls, so an additional
    // notification does no harm.
    ASSERT_TRUE(spinUntil([&] { return seen.back() == std::vector<std::string>{"g1"}; }));
    // The keep list names a group that does not exist, so g1 is deleted. An empty list would
    // delete nothing and the wait below would time out.
    db.run([](Db& c) { kdsGroupsDao.deleteMissing(c, {"other"}); });
    ASSERT_TRUE(spinUntil([&] { return seen.back().empty(); }));
}

}  // namespace
}  // namespace kelmor::db
