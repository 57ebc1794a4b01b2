/*
 * Checks CombosDao, which mirrors a pulled list of combos by replacing the whole table.
 * CombosDatabase holds the DAO together with the clock it is built from, so the stamp on written
 * rows is known in advance. Tests write through replaceAll, bring about states it does not produce
 * with raw SQL, and then compare two views: rows gives every stored row by id, deleted ones
 * included, and list gives the active combos decoded from their JSON in menu order.
 */
#include "local_db/src/dao/combos_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/combos_table.h"
#include "local_db/tests/dao_test_support.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/record_print.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::idsOf;
using test::TempDatabase;

const DateTime kPullTime = DateTime::fromEpochSeconds(1714554000);

// With one slot of one option. (Qt, which the test support brings in, defines `slots` away, so
// the slot goes in through the record's JSON.)
Combo combo(const std::string& id, const std::string& name, std::int64_t displayOrder = 0) {
    // Slot and option ids derive from the combo's: "cb1" gets "cb1-s1" and "cb1-o1", so two combos
    // never share them unless their own ids are equal.
    ComboSlot main{.id = id + "-s1", .name = "Main"};
    main.options.push_back(
        ComboSlotOption{.id = id + "-o1", .productId = "p1", .productName = "Plov"});
    Combo c{.id = id, .name = name, .categoryId = "c9", .comboPrice = 55000.0};
    c.displayOrder = displayOrder;
    OrderedJson json = c.toJson();
    json["slots"] = OrderedJson::array({main.toJson()});
    // Going through fromJson gives the same form that a stored combo has once decoded, so the two
    // can be compared whole.
    return Combo::fromJson(json);
}

class CombosDatabase : public TempDatabase {
public:
    CombosDatabase() : TempDatabase(appSchemaHooks()) {}

    // Captures this because the DAO is a member here, unlike the stateless constant used for
    // categories.
    void replaceAll(const std::vector<Combo>& combos, const std::string& deviceId = "dev-1") {
        run([this, combos, deviceId](Db& c) { dao.replaceAll(c, combos, deviceId); });
    }
    std::vector<Combo> list() {
        return run([this](Db& c) { return dao.listActive(c); });
    }
    std::vector<ComboRow> rows() {
        return run([](Db& c) { return CombosTable::select(c, "ORDER BY id"); });
    }
    void sql(const std::string& text) {
        run([text](Db& c) { c.executeScript(text); });
    }

    // Must stay declared before dao: members are initialised in declaration order, and dao is
    // constructed from the clock.
    test::FixedClock clock{kPullTime};
    CombosDao dao{clock};
};

TEST(CombosDao, ListsInMenuOrder) {
    CombosDatabase db;
    // "two" and "one" share a name, so only the sort order can put "one" first.
    db.replaceAll({combo("two", "Lunch", 2), combo("none-b", "b"), combo("one", "Lunch", 1),
                   combo("max-a", "a", 1073741823), combo("none-a2", "a"), combo("none-a1", "a"),
                   combo("zest", "Zest")});
    // Rows without a sort order are written by no operation; the table may hold them all the
    // same. 2^30 - 1 and NULL tie, and then the byte order of the names decides: Zest before a.
    db.sql("UPDATE combos SET sort_order = NULL WHERE id IN ('none-b', 'none-a2', 'none-a1', "
           "'zest');");
    // Among the three named "a" the id decides: max-a, none-a1, none-a2, although none-a2 was
    // inserted before none-a1.
    EXPECT_EQ(idsOf(db.list()), (std::vector<std::string>{"one", "two", "zest", "max-a", "none-a1",
                                                          "none-a2", "none-b"}));
}

TEST(CombosDao, ReplaceAllWritesTheRows) {
    CombosDatabase db;
    const Combo lunch = combo("cb1", "Lunch", 3);
    db.replaceAll({lunch}, "server-7");

    const std::vector<ComboRow> rows = db.rows();
    ASSERT_EQ(rows.size(), 1u);
    // Comes from the argument of replaceAll; the combo was built without a device.
    EXPECT_EQ(rows[0].deviceId, "server-7");
    EXPECT_EQ(rows[0].name, "Lunch");
    EXPECT_EQ(rows[0].categoryId, "c9");
    EXPECT_EQ(rows[0].price, 55000.0);
    EXPECT_EQ(rows[0].sortOrder, 3);
    // The clock's time, not a time taken from the combo.
    EXPECT_EQ(rows[0].updatedAt, kPullTime);
    EXPECT_EQ(rows[0].syncedAt, std::nullopt);
    EXPECT_FALSE(rows[0].deleted);
    EXPECT_EQ(decodeRecord<Combo>(rows[0].rawJson), lunch);
    EXPECT_EQ(db.list(), std::vector<Combo>{lunch});
}

TEST(CombosDao, ReplaceAllReplacesTheWholeTable) {
    CombosDatabase db;
    db.replaceAll({combo("old", "Old"), combo("kept", "Kept"), combo("hidden", "Hidden")});
    db.sql("UPDATE combos SET deleted = 1 WHERE id = 'hidden';");
    // All display orders are 0, so the names decide: "Kept" before "Old".
    EXPECT_EQ(idsOf(db.list()), (std::vector<std::string>{"kept", "old"}));

    // A repeated id keeps the later combo; what the cloud stopped listing is gone for good.
    db.replaceAll({combo("kept", "First"), combo("new", "New"), combo("kept", "Second")});
    const std::vector<ComboRow> rows = db.rows();
    // Counted over every stored row: "hidden" was only marked deleted, and the replacement removes
    // it physically along with "old".
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "kept");
    EXPECT_EQ(rows[0].name, "Second");
    EXPECT_EQ(rows[1].id, "new");

    // An empty list empties the table, where softDeleteMissing on categories takes it as nothing
    // to do.
    db.replaceAll({});
    EXPECT_TRUE(db.rows().empty());
    EXPECT_TRUE(db.list().empty());
}

TEST(CombosDao, ReplaceAllFailureKeepsThePreviousCombos) {
    CombosDatabase db;
    db.replaceAll({combo("a", "A"), combo("b", "B")});
    const std::vector<ComboRow> before = db.rows();
    db.sql("CREATE TRIGGER refuse_bad BEFORE INSERT ON combos WHEN NEW.id = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Moves the time on, so a row written again with the same content would still differ in
    // updatedAt.
    db.clock.set(DateTime::fromEpochSeconds(1714600000));

    // "c" precedes the refused row, so both the clearing of the table and the insert of "c" have
    // to be undone.
    EXPECT_ANY_THROW(db.replaceAll({combo("c", "C"), combo("bad", "Bad")}));
    EXPECT_EQ(db.rows(), before);
}

TEST(CombosDao, RecordComesFromItsJson) {
    CombosDatabase db;
    db.replaceAll({combo("a", "A", 1), combo("b", "B", 2)});
    // Columns changed outside the system: the price does not show, the order follows the
    // columns it sorts by.
    db.sql("UPDATE combos SET price = 1, name = 'C' WHERE id = 'a';");
    // The price is still 55000 from the JSON, and sort orders 1 and 2 keep "a" first whatever its
    // name column says.
    EXPECT_EQ(db.list(), (std::vector<Combo>{combo("a", "A", 1), combo("b", "B", 2)}));
    // The JSON still holds display order 1, but the column's 5 now puts "a" behind "b", which has
    // 2.
    db.sql("UPDATE combos SET sort_order = 5 WHERE id = 'a';");
    EXPECT_EQ(idsOf(db.list()), (std::vector<std::string>{"b", "a"}));

    db.sql("UPDATE combos SET raw_json = '{\"id\":\"b\"}' WHERE id = 'b';");
    EXPECT_THROW(db.list(), DecodingError);
}

}  // namespace
}  // namespace kelmor::db
