// The binding operations that product_printer_groups and product_kds_groups share, run against
// both tables.
#include "local_db/src/dao/product_group_bindings.h"

#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using db::Db;
using db::GroupIdsByProduct;
using db::ProductKdsGroupsDao;
using db::ProductPrinterGroupsDao;
using db::Statement;
using test::TempDatabase;

// The primary template is declared but never defined, so a DAO added to the type list without its
// table name here fails to compile.
template <class Dao> struct BindingTable;
template <> struct BindingTable<ProductPrinterGroupsDao> {
    static constexpr const char* name = "product_printer_groups";
};
template <> struct BindingTable<ProductKdsGroupsDao> {
    static constexpr const char* name = "product_kds_groups";
};

// googletest calls GetName<Dao>() for the suffix of each instantiated suite, so a failure names
// the DAO instead of the index 0 or 1.
struct DaoName {
    template <class Dao> static std::string GetName(int) {
        return std::is_same_v<Dao, ProductKdsGroupsDao> ? "ProductKdsGroupsDao"
                                                        : "ProductPrinterGroupsDao";
    }
};

// The fixture for both tables. googletest builds a new one for each test, so every test starts
// with an empty database of its own. The base depends on Dao, which is why the test bodies must
// reach the members through this->.
template <class Dao> class ProductGroupBindings : public ::testing::Test {
protected:
    const std::string table = BindingTable<Dao>::name;
    const Dao dao{};
    TempDatabase db{db::appSchemaHooks()};

    // Adds the pairs in the order given, all within one run() call. A pair may repeat one that is
    // already stored.
    void bind(const std::vector<std::pair<std::string, std::string>>& pairs) {
        db.run([&](Db& c) {
            for (const auto& [product, group] : pairs)
                dao.addBinding(c, product, group);
        });
    }
    // (product, group, created_at) of every row, sorted.
    std::vector<std::tuple<std::string, std::string, std::int64_t>> rows() {
        return db.run([&](Db& c) {
            std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
            // Reads with plain SQL because the tests need created_at. The fixed order lets them
            // address a row by its index.
            Statement st = c.query("SELECT product_id, group_id, created_at FROM " + table +
                                   " ORDER BY product_id, group_id");
            while (st.step())
                out.emplace_back(st.textAt(0), st.textAt(1), st.int64At(2));
            return out;
        });
    }
    GroupIdsByProduct groupsOf(const std::vector<std::string>& products) {
        return db.run([&](Db& c) { return dao.groupIdsForProducts(c, products); });
    }
};

using BindingDaos = ::testing::Types<ProductPrinterGroupsDao, ProductKdsGroupsDao>;
TYPED_TEST_SUITE(ProductGroupBindings, BindingDaos, DaoName);

TYPED_TEST(ProductGroupBindings, AddAndRemove) {
    this->bind({{"p1", "g1"}, {"p2", "g1"}});
    // Gives the stored rows a time that the clock cannot produce now, so a row that was kept can
    // be told from one that was written again.
    this->db.run([&](Db& c) { c.execute("UPDATE " + this->table + " SET created_at = 1000"); });
    const std::int64_t now = DateTime::now().epochSeconds();

    // A pair bound again keeps its row, creation time included; a new pair gets the time now.
    this->bind({{"p1", "g1"}, {"p1", "g2"}});
    auto rows = this->rows();
    // Sorted, the rows are (p1, g1), (p1, g2) and (p2, g1): index 0 is the pair bound twice and
    // index 1 the new one.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], std::make_tuple("p1", "g1", std::int64_t{1000}));
    EXPECT_GE(std::get<2>(rows[1]), now);
    EXPECT_LE(std::get<2>(rows[1]), DateTime::now().epochSeconds());

    this->db.run([&](Db& c) {
        this->dao.removeBinding(c, "p1", "g1");
        this->dao.removeBinding(c, "p1", "nope");  // nothing, and no error
        this->dao.removeBinding(c, "g1", "p2");    // the pair in the wrong order is not a pair
    });
    rows = this->rows();
    // Only (p1, g1) was a stored pair, so (p1, g2) and (p2, g1) remain. Had the swapped call
    // matched, the second row would be missing.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<1>(rows[0]), "g2");
    EXPECT_EQ(std::get<0>(rows[1]), "p2");
}

TYPED_TEST(ProductGroupBindings, ByGroup) {
    this->bind({{"p1", "g1"}, {"p2", "g1"}, {"p2", "g2"}, {"p3", "g2"}});
    auto productsOf = [&](const std::string& group) {
        std::vector<std::string> ids =
            this->db.run([&](Db& c) { return this->dao.productIdsForGroup(c, group); });
        std::sort(ids.begin(), ids.end());  // the operation promises no order
        return ids;
    };
    EXPECT_EQ(productsOf("g1"), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(productsOf("none").empty());

    // The result counts the bindings removed: p1 and p2 under g1 make 2, and the repeat finds none
    // left.
    EXPECT_EQ(this->db.run([&](Db& c) { return this->dao.deleteByGroup(c, "g1"); }), 2);
    EXPECT_EQ(this->db.run([&](Db& c) { return this->dao.deleteByGroup(c, "g1"); }), 0);
    EXPECT_TRUE(productsOf("g1").empty());
    // p2 was in both groups and must keep its binding to g2.
    EXPECT_EQ(productsOf("g2"), (std::vector<std::string>{"p2", "p3"}));
}

TYPED_TEST(ProductGroupBindings, GroupIdsForProducts) {
    this->bind({{"p1", "g1"}, {"p2", "g2"}, {"p2", "g1"}, {"p9", "g3"}});
    // The request names p2 twice, asks for p3, which has no binding, and leaves out p9, which has
    // one. The result must hold p1 and p2 only.
    GroupIdsByProduct groups = this->groupsOf({"p2", "p1", "p3", "p2"});
    // Only bound products have a key, never with an empty list; each row once.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.at("p1"), std::vector<std::string>{"g1"});
    std::vector<std::string> p2 = groups.at("p2");
    std::sort(p2.begin(), p2.end());
    // If the repeated p2 in the request made its rows be read twice, this list would have four
    // entries instead of two.
    EXPECT_EQ(p2, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_FALSE(groups.contains("p3"));
    EXPECT_TRUE(this->groupsOf({"p3"}).empty());
}

TYPED_TEST(ProductGroupBindings, EmptyProductListReadsNothing) {
    // A file without any table: a statement would fail.
    TempDatabase bare;
    // An empty list must return before any SQL is prepared.
    EXPECT_TRUE(bare.run([&](Db& c) { return this->dao.groupIdsForProducts(c, {}); }).empty());
    // The counterpart of the check above: one id is enough to reach the missing table and throw,
    // so the empty call passed because it read nothing.
    EXPECT_ANY_THROW(bare.run([&](Db& c) { return this->dao.groupIdsForProducts(c, {"p1"}); }));
}

}  // namespace
}  // namespace kelmor
