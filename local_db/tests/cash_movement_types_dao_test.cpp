/*
 * Checks how a list of cash movement types from the cloud replaces the stored ones, how the active
 * types are listed and how a stored row becomes a model. Each database test builds types with a
 * small helper, sends them through replaceAll and then looks from two sides: the stored row, which
 * shows retired types too, and the ids that listActive returns. The instant passed to each
 * replacement ends up in updatedAt, so it tells which replacement last touched a row.
 */
#include "local_db/src/dao/cash_movement_types_dao.h"

#include "local_db/tests/support/schema_database.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::SchemaDatabase;

const CashMovementTypesDao cashMovementTypesDao;

const DateTime kMonday = DateTime::fromEpochSeconds(1'714'564'800);
const DateTime kTuesday = kMonday.addSeconds(86'400);

// The defaults matter to the tests: with equal sort orders the name decides the listing, and a
// type named without an operation is a withdrawal.
CashMovementType type(const std::string& id, const std::string& name, std::int64_t sortOrder = 0,
                      CashMovementOperation operation = CashMovementOperation::withdrawal) {
    return CashMovementType{.id = id, .name = name, .operation = operation, .sortOrder = sortOrder};
}

std::vector<std::string> idsOf(const std::vector<CashMovementTypeRow>& rows) {
    std::vector<std::string> ids;
    for (const CashMovementTypeRow& r : rows)
        ids.push_back(r.id);
    return ids;
}

class TypesDatabase : public SchemaDatabase {
public:
    int replaceAll(const std::vector<CashMovementType>& types, DateTime at) {
        // Captures by value, so the work owns its copy of the list and does not depend on the
        // caller's temporary.
        return run([=](Db& c) { return cashMovementTypesDao.replaceAll(c, types, at); });
    }
    CashMovementTypeRow row(const std::string& id) { return storedRow<CashMovementTypesTable>(id); }
    std::vector<std::string> active() {
        return idsOf(run([](Db& c) { return cashMovementTypesDao.listActive(c); }));
    }
};

TEST(CashMovementTypesDao, ReplaceAllDeactivatesWhatTheCloudNoLongerLists) {
    TypesDatabase db;
    EXPECT_EQ(db.replaceAll({type("A", "Collection", 1, CashMovementOperation::revenueWithdrawal),
                             type("B", "Change fund", 2, CashMovementOperation::deposit),
                             type("C", "Petty cash", 3)},
                            kMonday),
              3);
    // Returns 2 although three rows change: the result counts the types listed, not the one
    // retired for being left out.
    EXPECT_EQ(db.replaceAll({type("A", "Collection (bank)", 1),
                             type("B", "Change fund", 2, CashMovementOperation::deposit)},
                            kTuesday),
              2);

    const CashMovementTypeRow retired = db.row("C");
    EXPECT_FALSE(retired.isActive);
    EXPECT_EQ(retired.updatedAt, kTuesday);
    EXPECT_EQ(retired.name, "Petty cash");
    EXPECT_EQ(db.active(), (std::vector<std::string>{"A", "B"}));

    const CashMovementTypeRow renamed = db.row("A");
    EXPECT_EQ(renamed.name, "Collection (bank)");
    // A was a revenue withdrawal; the second list gives no operation for it, so the default
    // replaces the stored one along with the name.
    EXPECT_EQ(renamed.operation, "WITHDRAWAL");
    EXPECT_EQ(renamed.updatedAt, kTuesday);
    EXPECT_EQ(db.row("B").operation, "DEPOSIT");

    // Named again, active again.
    db.replaceAll({type("C", "Petty cash", 3)}, kTuesday.addSeconds(60));
    EXPECT_EQ(db.active(), (std::vector<std::string>{"C"}));
}

TEST(CashMovementTypesDao, EmptyListChangesNothing) {
    TypesDatabase db;
    db.replaceAll({type("A", "Collection"), type("B", "Change fund")}, kMonday);
    // An empty list is not read as "retire everything": both types stay active and keep their
    // first updatedAt. B comes before A because the sort orders are equal and "Change fund" sorts
    // before "Collection".
    EXPECT_EQ(db.replaceAll({}, kTuesday), 0);
    EXPECT_EQ(db.active(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(db.row("A").updatedAt, kMonday);
}

TEST(CashMovementTypesDao, AFailingStatementUndoesTheWholeReplacement) {
    TypesDatabase db;
    db.replaceAll({type("A", "Collection"), type("B", "Change fund")}, kMonday);
    db.run([](Db& c) {
        // RAISE(ABORT) undoes only the statement that fired the trigger. That A keeps its old
        // name, though it stands before boom in the list, therefore takes a transaction around the
        // whole replacement.
        c.execute("CREATE TRIGGER refuse_boom BEFORE INSERT ON cash_movement_types "
                  "WHEN NEW.id = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });

    EXPECT_ANY_THROW(db.replaceAll({type("A", "Renamed"), type("boom", "x")}, kTuesday));
    EXPECT_EQ(db.row("A").name, "Collection");
    EXPECT_EQ(db.active(), (std::vector<std::string>{"B", "A"}));
}

TEST(CashMovementTypesDao, ListActiveOrdersBySortOrderThenNameThenId) {
    TypesDatabase db;
    db.replaceAll(
        {type("z", "Beta", 1), type("y", "Alpha", 1), type("x", "Beta", 1), type("w", "Zulu", 0)},
        kMonday);
    // w leads by sort order 0 in spite of its name, y follows by name, and x and z share order and
    // name, so the id decides.
    EXPECT_EQ(db.active(), (std::vector<std::string>{"w", "y", "x", "z"}));
}

TEST(CashMovementTypesDao, RowToModelReadsTheOperationLeniently) {
    struct Case {
        const char* stored;
        CashMovementOperation operation;
    };
    const std::vector<Case> cases = {
        {"deposit", CashMovementOperation::deposit},
        {"REVENUE_WITHDRAWAL", CashMovementOperation::revenueWithdrawal},
        {"unreadable", CashMovementOperation::withdrawal},
    };
    // Case does not matter, and an unknown word falls back to withdrawal without an error. The
    // inactive flag is carried over as stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const CashMovementTypeRow row{.id = "t1",
                                      .name = "Kind",
                                      .operation = c.stored,
                                      .isActive = false,
                                      .sortOrder = 4,
                                      .updatedAt = kMonday};
        EXPECT_EQ(cashMovementTypeRowToModel(row), (CashMovementType{.id = "t1",
                                                                     .name = "Kind",
                                                                     .operation = c.operation,
                                                                     .isActive = false,
                                                                     .sortOrder = 4}));
    }
}

}  // namespace
}  // namespace kelmor::db
