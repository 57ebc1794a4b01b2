/*
 * Checks that setting the groups of a product replaces its bindings as a whole: repeats collapse,
 * an empty list unbinds, other products keep theirs, and a failure part way leaves the old set.
 * The fixture writes and reads through the DAO and sorts what it reads, so the tests compare sets
 * and not row order.
 */
#include "local_db/src/dao/product_kds_groups_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

const ProductKdsGroupsDao productKdsGroupsDao;

class BindingsDatabase : public TempDatabase {
public:
    BindingsDatabase() : TempDatabase(appSchemaHooks()) {}

    void set(const std::string& product, std::vector<std::string> groups) {
        run([=](Db& c) { productKdsGroupsDao.setGroupsForProduct(c, product, groups); });
    }
    std::vector<std::string> groupsOf(const std::string& product) {
        std::vector<std::string> ids =
            run([=](Db& c) { return productKdsGroupsDao.groupIdsForProduct(c, product); });
        std::sort(ids.begin(), ids.end());  // the operation promises no order
        return ids;
    }
};

TEST(ProductKdsGroupsDao, SetGroupsForProduct) {
    struct Case {
        const char* name;
        std::vector<std::string> groups;
        std::vector<std::string> stored;
    };
    // The cases share one database and run in order, each replacing what the one before left: p1
    // goes from {old} to {a, b}, then {c}, then nothing.
    const Case cases[] = {
        {"a repeated group binds once", {"a", "a", "b"}, {"a", "b"}},
        {"replaces the old bindings", {"c"}, {"c"}},
        {"an empty list unbinds", {}, {}},
    };
    BindingsDatabase db;
    db.run([](Db& c) {
        productKdsGroupsDao.addBinding(c, "p1", "old");
        productKdsGroupsDao.addBinding(c, "p2", "a");
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.set("p1", c.groups);
        EXPECT_EQ(db.groupsOf("p1"), c.stored);
        EXPECT_EQ(db.groupsOf("p2"), std::vector<std::string>{"a"});  // other products untouched
    }
    EXPECT_TRUE(db.groupsOf("unknown").empty());
}

TEST(ProductKdsGroupsDao, SetGroupsForProductIsAllOrNothing) {
    BindingsDatabase db;
    db.set("p1", {"a", "b"});
    db.run([](Db& c) {
        // The trigger refuses only the group "bad", so the old rows and the insert of "c" meet no
        // obstacle of their own.
        c.executeScript("CREATE TRIGGER refuse_bad BEFORE INSERT ON product_kds_groups WHEN "
                        "NEW.group_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    EXPECT_ANY_THROW(db.set("p1", {"c", "bad"}));
    // Neither the removal of a and b nor the new c may remain after the failure.
    EXPECT_EQ(db.groupsOf("p1"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kelmor::db
