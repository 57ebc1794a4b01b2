/*
 * Runs the printer group operations against a temporary database that carries the app schema:
 * writing a group, listing, the two ways of deleting, and watching the list. The fixture hands one
 * lambda to run() for each call, so every step of a test is a database job of its own and later
 * steps see only what earlier ones stored. Bindings between products and groups are written and
 * read through a second DAO, which shows what a group delete did to the other table.
 */
#include "local_db/src/dao/printer_groups_dao.h"

#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/tests/dao_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <QObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::sortedIdsOf;
using test::spinUntil;
using test::TempDatabase;

const PrinterGroupsDao printerGroupsDao;
const ProductPrinterGroupsDao printerBindings;

// The JSON is built from the id alone, so group("g1", "Bar") and group("g1") carry the same
// rawJson, {"id":"g1"}, and differ only in their columns.
PrinterGroupValues group(const std::string& id, const std::string& name = "Kitchen",
                         const std::string& kind = "items") {
    return {.id = id, .kind = kind, .name = name, .rawJson = R"({"id":")" + id + R"("})"};
}

class PrinterGroupsDatabase : public TempDatabase {
public:
    PrinterGroupsDatabase() : TempDatabase(appSchemaHooks()) {}

    void save(const PrinterGroupValues& g) {
        run([g](Db& c) { printerGroupsDao.upsert(c, g); });
    }
    std::vector<PrinterGroupRow> list() {
        return run([](Db& c) { return printerGroupsDao.listAll(c); });
    }
    std::vector<std::string> productsOf(const std::string& groupId) {
        return run([groupId](Db& c) { return printerBindings.productIdsForGroup(c, groupId); });
    }
};

TEST(PrinterGroupsDao, UpsertReplacesTheWholeRow) {
    PrinterGroupsDatabase db;
    db.save(group("g1", "Bar", "receipt"));
    // Backdates the row. Both saves can fall within the same second, and then a second upsert that
    // forgot updated_at would go unnoticed.
    db.run([](Db& c) { c.execute("UPDATE printer_groups SET updated_at = 1000"); });
    const std::int64_t now = DateTime::now().epochSeconds();

    db.save(group("g1", "Kitchen", "items"));
    const std::vector<PrinterGroupRow> rows = db.list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Kitchen");
    EXPECT_EQ(rows[0].kind, "items");
    EXPECT_EQ(rows[0].rawJson, R"({"id":"g1"})");
    EXPECT_GE(rows[0].updatedAt.epochSeconds(), now);
    // The clock may tick between the save and this line, so the stamp is held between two readings
    // instead of being compared with one.
    EXPECT_LE(rows[0].updatedAt.epochSeconds(), DateTime::now().epochSeconds());
}

TEST(PrinterGroupsDao, DeleteByIdLeavesTheBindings) {
    PrinterGroupsDatabase db;
    db.save(group("g1"));
    db.save(group("g2"));
    db.run([](Db& c) { printerBindings.addBinding(c, "p1", "g1"); });

    // The result is the number of group rows removed, so an unknown id gives 0 and no error.
    EXPECT_EQ(db.run([](Db& c) { return printerGroupsDao.deleteById(c, "nope"); }), 0);
    EXPECT_EQ(db.run([](Db& c) { return printerGroupsDao.deleteById(c, "g1"); }), 1);
    EXPECT_EQ(sortedIdsOf(db.list()), std::vector<std::string>{"g2"});
    // Deleting the group row does not cascade: p1 still lists under g1 although g1 itself is gone.
    EXPECT_EQ(db.productsOf("g1"), std::vector<std::string>{"p1"});
}

TEST(PrinterGroupsDao, DeleteWithBindings) {
    PrinterGroupsDatabase db;
    db.save(group("g1"));
    db.save(group("g2"));
    db.run([](Db& c) {
        printerBindings.addBinding(c, "p1", "g1");
        printerBindings.addBinding(c, "p2", "g1");
        printerBindings.addBinding(c, "p1", "g2");
    });

    // The count is of groups, not bindings: g1 loses two bindings here and the result is still 1.
    EXPECT_EQ(db.run([](Db& c) { return printerGroupsDao.deleteWithBindings(c, "g1"); }), 1);
    EXPECT_EQ(sortedIdsOf(db.list()), std::vector<std::string>{"g2"});
    EXPECT_TRUE(db.productsOf("g1").empty());
    // p1 was bound to both groups, and only its pair with g1 may go.
    EXPECT_EQ(db.productsOf("g2"), std::vector<std::string>{"p1"});

    // Bindings left behind by a group deleted alone go as well.
    db.run([](Db& c) { printerBindings.addBinding(c, "p3", "gone"); });
    // A result of 0 does not mean that nothing was written: there was no group row, yet the
    // binding of p3 is removed.
    EXPECT_EQ(db.run([](Db& c) { return printerGroupsDao.deleteWithBindings(c, "gone"); }), 0);
    EXPECT_TRUE(db.productsOf("gone").empty());
}

TEST(PrinterGroupsDao, FailedBindingDeleteKeepsTheGroup) {
    PrinterGroupsDatabase db;
    db.save(group("g1"));
    db.run([](Db& c) {
        printerBindings.addBinding(c, "p1", "g1");
        // Makes the delete of the bindings fail inside SQLite, so the group can only survive if
        // both deletes stand or fall together.
        c.executeScript("CREATE TRIGGER refuse BEFORE DELETE ON product_printer_groups "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    EXPECT_ANY_THROW(db.run([](Db& c) { return printerGroupsDao.deleteWithBindings(c, "g1"); }));
    EXPECT_EQ(sortedIdsOf(db.list()), std::vector<std::string>{"g1"});
    EXPECT_EQ(db.productsOf("g1"), std::vector<std::string>{"p1"});
}

TEST(PrinterGroupsDao, WatchAll) {
    PrinterGroupsDatabase db;
    db.save(group("g1"));
    QObject context;
    std::vector<std::vector<std::string>> seen;
    printerGroupsDao.watchAll(db.db(), &context, [&](std::vector<PrinterGroupRow> rows) {
        seen.push_back(sortedIdsOf(rows));
    });
    // The first list arrives without a write. Waiting for it also makes seen.back() below valid,
    // since the vector is no longer empty.
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], std::vector<std::string>{"g1"});

    db.save(group("g2"));
    // Waits for the content of the latest list, not for a number of calls, so the test does not
    // depend on how often one write notifies.
    ASSERT_TRUE(spinUntil([&] { return seen.back() == std::vector<std::string>{"g1", "g2"}; }));
    db.run([](Db& c) { printerGroupsDao.deleteWithBindings(c, "g1"); });
    ASSERT_TRUE(spinUntil([&] { return seen.back() == std::vector<std::string>{"g2"}; }));
}

}  // namespace
}  // namespace kelmor::db
