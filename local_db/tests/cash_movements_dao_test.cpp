/*
 * Checks the storage of cash movements: inserting without duplicates, finding by idempotency key,
 * listing by session or by what is still to be pushed, moving to another session, and turning rows
 * into models. The movement helper builds a record and its column values together, so that the
 * columns and the JSON in rawJson start out in agreement. Tests seed through insertIfAbsent,
 * change state through the DAO or plain SQL, and then compare stored rows or ids. The sync state
 * decides what is unpushed, so it is set before the lists are read.
 */
#include "local_db/src/dao/cash_movements_dao.h"

#include "local_db/src/dao/record_json.h"
#include "local_db/src/tables/table_errors.h"
#include "local_db/tests/support/schema_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::SchemaDatabase;

const CashMovementsDao cashMovementsDao;

const DateTime kNoon = DateTime::fromEpochSeconds(1'714'564'800);

// The value set the cash-movement route builds, with the JSON of its record.
CashMovementsCompanion movement(const std::string& id, const std::string& key,
                                DateTime occurredAt = kNoon, const std::string& session = "s1") {
    CashMovement record{
        .id = id,
        .cashierSessionId = session,
        .movementTypeId = "t-change",
        .movementTypeName = "Change fund",
        .operation = CashMovementOperation::deposit,
        .amount = 50.0,
        .note = "float",
        .occurredAt = occurredAt,
        .createdAt = occurredAt,
    };
    return CashMovementsCompanion::insert({
        .id = id,
        .deviceId = "dev-1",
        .cashierSessionId = session,
        .movementTypeId = record.movementTypeId,
        .operation = "DEPOSIT",
        .amount = record.amount,
        .note = record.note,
        .idempotencyKey = key,
        .occurredAt = occurredAt,
        .createdAt = occurredAt,
        .rawJson = encodeRecord(record),
    });
}

std::vector<std::string> idsOf(const std::vector<CashMovementRow>& rows) {
    std::vector<std::string> ids;
    for (const CashMovementRow& r : rows)
        ids.push_back(r.id);
    return ids;
}

class CashDatabase : public SchemaDatabase {
public:
    // Inserts the whole list within one run. insertIfAbsent skips a repeated id or key silently,
    // so a seed needs distinct ones or rows will be missing.
    void seed(const std::vector<CashMovementsCompanion>& movements) {
        run([movements](Db& c) {
            for (const CashMovementsCompanion& m : movements)
                cashMovementsDao.insertIfAbsent(c, m);
        });
    }
    CashMovementRow row(const std::string& id) { return storedRow<CashMovementsTable>(id); }
    int count() {
        return run([](Db& c) {
            // Has no filter, so rows marked as deleted count as well.
            Statement st = c.query("SELECT COUNT(*) FROM cash_movements");
            st.step();
            return static_cast<int>(st.int64At(0));
        });
    }
};

// The id and the idempotency key each identify a movement by themselves. A repeat on either
// returns the row stored first, unchanged, and not an error.
TEST(CashMovementsDao, InsertIfAbsentStoresAMovementOncePerIdOrKey) {
    CashDatabase db;
    const CashMovementsCompanion first = movement("m1", "key-1");
    const CashMovementRow stored =
        db.run([=](Db& c) { return cashMovementsDao.insertIfAbsent(c, first); });
    EXPECT_EQ(stored.id, "m1");
    EXPECT_EQ(stored.syncedAt, std::nullopt);
    EXPECT_FALSE(stored.deleted);

    struct Case {
        const char* name;
        CashMovementsCompanion again;
    };
    CashMovementsCompanion changedAmount = first;
    // The stored amount is 50.0; since the result must equal the first row, the 999.0 is dropped
    // and does not overwrite it.
    changedAmount.amount = 999.0;
    const std::vector<Case> cases = {
        {"the same request again", first},
        {"the same id with other content", changedAmount},
        {"a new id with the stored key", movement("m2", "key-1")},
        {"the stored id with a new key", movement("m1", "key-2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db.run([again = c.again](Db& conn) {
            return cashMovementsDao.insertIfAbsent(conn, again);
        }),
                  stored);
        EXPECT_EQ(db.count(), 1);
    }
    EXPECT_EQ(db.run([](Db& c) { return cashMovementsDao.findByIdempotencyKey(c, "key-1"); }),
              stored);
    // The last case offered key-2 together with the stored id. The key was not added to the row,
    // so looking it up finds nothing.
    EXPECT_EQ(db.run([](Db& c) { return cashMovementsDao.findByIdempotencyKey(c, "key-2"); }),
              std::nullopt);
}

TEST(CashMovementsDao, InsertIfAbsentNeedsAnIdAndAKey) {
    CashDatabase db;
    CashMovementsCompanion withoutKey = movement("m1", "k");
    // Two ways to lack a required value: here the field is not given at all, while the id below is
    // given as null. Both are refused before anything is stored.
    withoutKey.idempotencyKey = Value<std::string>::absent();
    CashMovementsCompanion nullId = movement("m1", "k");
    nullId.id = nullptr;

    try {
        db.run([=](Db& c) { return cashMovementsDao.insertIfAbsent(c, withoutKey); });
        // Without this line an insert that raises no error would skip the catch block and pass.
        FAIL() << "no error";
    } catch (const InvalidDataError& e) {
        EXPECT_EQ(e.failures(),
                  (std::vector<InvalidDataError::Failure>{
                      {"idempotencyKey", InvalidDataError::Reason::RequiredMissing}}));
    }
    EXPECT_THROW(db.run([=](Db& c) { return cashMovementsDao.insertIfAbsent(c, nullId); }),
                 InvalidDataError);
    EXPECT_EQ(db.count(), 0);
}

TEST(CashMovementsDao, ListsTakeLiveMovementsOldestFirst) {
    CashDatabase db;
    db.seed({movement("late", "k1", kNoon.addSeconds(60)), movement("b", "k2", kNoon),
             movement("a", "k3", kNoon), movement("synced", "k4", kNoon.addSeconds(-60)),
             movement("acked", "k5", kNoon.addSeconds(-60)),
             movement("gone", "k6", kNoon.addSeconds(-60)),
             movement("elsewhere", "k7", kNoon, "s2")});
    // Three reasons to leave the unpushed list, one row each: a sync time, a cloud_lsn even
    // without a sync time, and the deleted mark.
    db.run([](Db& c) { cashMovementsDao.markSynced(c, "synced", kNoon); });
    db.sql("UPDATE cash_movements SET cloud_lsn = 4 WHERE id = 'acked'");
    db.sql("UPDATE cash_movements SET deleted = 1 WHERE id = 'gone'");

    // a, b and elsewhere share an instant, so the id orders them; late comes 60 seconds after. The
    // session does not matter to this list.
    EXPECT_EQ(idsOf(db.run([](Db& c) { return cashMovementsDao.listUnpushed(c); })),
              (std::vector<std::string>{"a", "b", "elsewhere", "late"}));
    const std::vector<std::string> session =
        idsOf(db.run([](Db& c) { return cashMovementsDao.listBySession(c, "s1"); }));
    // Of the seven movements, gone is deleted and elsewhere belongs to s2, which leaves five.
    // Synced and acknowledged ones still belong to their session's list.
    ASSERT_EQ(session.size(), 5u);
    EXPECT_EQ(session.back(), "late");
    EXPECT_EQ(db.row("synced").syncedAt, kNoon);
}

TEST(CashMovementsDao, SetSessionForMovementsRewritesColumnAndJsonKeepingTheTypeName) {
    CashDatabase db;
    db.seed({movement("m1", "k1"), movement("m2", "k2")});
    db.run([](Db& c) { cashMovementsDao.markSynced(c, "m1", kNoon); });

    // The unknown id is passed over and does not stop m1 from being moved.
    db.run([](Db& c) { cashMovementsDao.setSessionForMovements(c, {"m1", "missing"}, "cloud-9"); });
    const CashMovementRow moved = db.row("m1");
    EXPECT_EQ(moved.cashierSessionId, "cloud-9");
    // Moving does not clear the sync time, so a movement already synced is not queued for pushing
    // again.
    EXPECT_EQ(moved.syncedAt, kNoon);
    const OrderedJson json = OrderedJson::parse(moved.rawJson);
    EXPECT_EQ(json.at("cashierSessionId"), "cloud-9");
    // The name has no column, so a JSON rebuilt from the columns alone would lose it; it has to be
    // carried over from the stored JSON.
    EXPECT_EQ(json.at("movementTypeName"), "Change fund");
    EXPECT_EQ(json.at("operation"), "DEPOSIT");
    EXPECT_EQ(db.row("m2").cashierSessionId, "s1");
}

TEST(CashMovementsDao, RowToModelReadsTheOperationLeniently) {
    CashMovementRow row{
        .id = "m1",
        .deviceId = "dev-1",
        .cashierSessionId = "s1",
        .movementTypeId = "t1",
        .operation = "deposit",
        .amount = 12.5,
        .note = "n",
        .performedBy = "u7",
        .idempotencyKey = "k",
        .occurredAt = kNoon,
        .createdAt = kNoon.addSeconds(1),
        .rawJson = R"({"movementTypeName":"ignored"})",
    };
    // The expected JSON has no movementTypeName although rawJson holds one: the model is built
    // from the columns. The operation stored as "deposit" comes out in upper case.
    EXPECT_EQ(cashMovementRowToModel(row).toJson(), OrderedJson::parse(R"({
        "id": "m1", "cashierSessionId": "s1", "movementTypeId": "t1", "operation": "DEPOSIT",
        "amount": 12.5, "note": "n", "performedBy": "u7",
        "occurredAt": ")" + kNoon.toUtc().toIsoString() + R"(",
        "createdAt": ")" + kNoon.addSeconds(1).toUtc().toIsoString() + R"("})"));

    // Mixed case is understood, while a word that is not known, such as "refund", becomes a
    // withdrawal and raises no error.
    const std::vector<std::pair<std::string, CashMovementOperation>> words = {
        {"Revenue_Withdrawal", CashMovementOperation::revenueWithdrawal},
        {"WITHDRAWAL", CashMovementOperation::withdrawal},
        {"refund", CashMovementOperation::withdrawal},
        {"", CashMovementOperation::withdrawal},
    };
    for (const auto& [word, operation] : words) {
        SCOPED_TRACE(word);
        row.operation = word;
        EXPECT_EQ(cashMovementRowToModel(row).operation, operation);
    }
}

}  // namespace
}  // namespace kelmor::db
