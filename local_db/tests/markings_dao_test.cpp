/*
 * Writes marking rows through the DAO in a fresh temporary database and reads them back by code,
 * to fix which columns a write touches. Time comes from a clock the tests set by hand, so
 * timestamps can be compared exactly. Where a test writes twice, it moves the clock in between and
 * expects the creation time to stay and the update time to follow.
 */
#include "local_db/src/dao/markings_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelmor::db {
namespace {

using test::FixedClock;
using test::TempDatabase;

const DateTime kMarkingNow = DateTime::fromEpochSeconds(1'714'564'800);

class MarkingsDatabase : public TempDatabase {
public:
    MarkingsDatabase() : TempDatabase(appSchemaHooks()) {}

    FixedClock clock{kMarkingNow};
    // Built from clock, so clock has to be declared before it: members are initialised in
    // declaration order.
    MarkingsDao dao{clock};

    std::optional<MarkingRow> find(const std::string& code) {
        return run([&](Db& c) { return dao.findByCode(c, code); });
    }
    void upsert(const std::string& code, const std::string& status, MarkingDetails details = {}) {
        run([&](Db& c) { dao.upsert(c, code, status, details); });
    }
};

TEST(MarkingsDao, NewCodeWithoutDetails) {
    MarkingsDatabase db;
    EXPECT_EQ(db.find("010460"), std::nullopt);
    db.upsert("010460", "inSold");
    const MarkingRow r = *db.find("010460");
    EXPECT_EQ(r.status, "inSold");
    EXPECT_EQ(r.productId, std::nullopt);
    EXPECT_EQ(r.productName, std::nullopt);
    EXPECT_EQ(r.barcode, std::nullopt);
    EXPECT_EQ(r.createdAt, kMarkingNow);
    EXPECT_EQ(r.updatedAt, kMarkingNow);
}

// Details not sent again are kept; sent ones replace; created_at stays the first write's.
TEST(MarkingsDao, UpsertKeepsWhatIsNotGiven) {
    struct Case {
        const char* name;
        MarkingDetails second;
        MarkingDetails expected;
    };
    const MarkingDetails first{.productId = "p1", .productName = "Water", .barcode = "4780001"};
    const Case cases[] = {
        {"status only", {}, first},
        {"one detail",
         {.productName = "Water 0.5"},
         {.productId = "p1", .productName = "Water 0.5", .barcode = "4780001"}},
        {"every detail",
         {.productId = "p2", .productName = "Juice", .barcode = "4780002"},
         {.productId = "p2", .productName = "Juice", .barcode = "4780002"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new database for each case, so c1 does not exist yet and the clock is back at
        // kMarkingNow for the first write.
        MarkingsDatabase db;
        db.upsert("c1", "inSold", first);
        db.clock.set(kMarkingNow.addSeconds(120));
        // The status is replaced even when second holds no details. An unset detail means keep, so
        // leaving one out does not clear it.
        db.upsert("c1", "returned", k.second);
        const MarkingRow r = *db.find("c1");
        EXPECT_EQ(r.status, "returned");
        EXPECT_EQ(r.productId, k.expected.productId);
        EXPECT_EQ(r.productName, k.expected.productName);
        EXPECT_EQ(r.barcode, k.expected.barcode);
        EXPECT_EQ(r.createdAt, kMarkingNow);
        EXPECT_EQ(r.updatedAt, kMarkingNow.addSeconds(120));
    }
}

TEST(MarkingsDao, SetStatus) {
    MarkingsDatabase db;
    db.upsert("c1", "inSold", {.productId = "p1"});
    db.clock.set(kMarkingNow.addSeconds(60));
    // Unlike upsert, setStatus needs an existing row. The clock has already moved by 60 seconds,
    // which must show in updated_at alone.
    db.run([&](Db& c) {
        db.dao.setStatus(c, "c1", "sold");
        db.dao.setStatus(c, "unknown", "sold");  // changes nothing, creates nothing
    });
    const MarkingRow r = *db.find("c1");
    EXPECT_EQ(r.status, "sold");
    EXPECT_EQ(r.productId, "p1");
    EXPECT_EQ(r.createdAt, kMarkingNow);
    EXPECT_EQ(r.updatedAt, kMarkingNow.addSeconds(60));
    EXPECT_EQ(db.find("unknown"), std::nullopt);
}

}  // namespace
}  // namespace kelmor::db
