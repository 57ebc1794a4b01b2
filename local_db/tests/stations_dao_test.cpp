/*
 * Tests the stations data-access object against a temporary database with the app's schema. Writes
 * and deletions go through the object under test, and their results are checked in the stored
 * columns, in the JSON beside them or in the lists a watcher receives. The watch test collects
 * each delivered list and spins the event loop until the awaited one has arrived. Each test has
 * its own database, so steps build on each other only within one test.
 */
#include "local_db/src/dao/stations_dao.h"

#include "local_db/src/dao/record_json.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/stations_table.h"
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

const StationsDao stationsDao;
const DateTime kPulled = DateTime::fromEpochSeconds(1714554000);

// createdAt lies 3600 seconds before kPulled, so a mix-up of the created and updated columns would
// show.
Station station(const std::string& id, std::int64_t displayOrder, bool active = true) {
    return Station{
        .id = id,
        .name = "Station " + id,
        .displayOrder = displayOrder,
        .color = "#ff0000",
        .active = active,
        .createdAt = DateTime::fromEpochSeconds(1714550400),
        .updatedAt = kPulled,
        .syncedAt = kPulled,
    };
}

class StationsDatabase : public TempDatabase {
public:
    StationsDatabase() : TempDatabase(appSchemaHooks()) {}

    void upsert(const std::vector<Station>& stations) {
        run([stations](Db& c) {
            for (const Station& s : stations)
                stationsDao.upsert(c, s);
        });
    }
    int markDeletedExcept(std::vector<std::string> keep, DateTime now) {
        return run([=](Db& c) { return stationsDao.markDeletedExcept(c, keep, now); });
    }
    // Returns rows marked deleted too; the tests below read their flag.
    StationRow row(const std::string& id) { return test::storedRow<StationsTable>(*this, id); }
};

TEST(StationsDao, UpsertWritesColumnsBesideTheJson) {
    StationsDatabase db;
    Station hot = station("s1", 3);
    db.upsert({hot});
    const StationRow row = db.row("s1");
    EXPECT_EQ(row.name, "Station s1");
    EXPECT_EQ(row.displayOrder, 3);
    EXPECT_EQ(row.color, "#ff0000");
    EXPECT_TRUE(row.active);
    EXPECT_EQ(row.createdAt, hot.createdAt);
    EXPECT_EQ(row.updatedAt, kPulled);
    EXPECT_EQ(row.syncedAt, kPulled);
    EXPECT_FALSE(row.deleted);
    EXPECT_EQ(decodeRecord<Station>(row.rawJson), hot);

    // The same id again, now with empty optionals: the second write has to clear the old color and
    // sync time, not keep them.
    hot.color.reset();
    hot.syncedAt.reset();
    db.upsert({hot});
    EXPECT_EQ(db.row("s1").color, std::nullopt);
    EXPECT_EQ(db.row("s1").syncedAt, std::nullopt);
}

TEST(StationsDao, WatchActive) {
    StationsDatabase db;
    // Written out of display order, and the inactive one has the lowest number, so it would lead
    // the list if it weren't filtered out.
    db.upsert({station("late", 5), station("early", 1), station("off", 0, false)});
    QObject context;
    std::vector<std::vector<Station>> seen;
    stationsDao.watchActive(db.db(), &context, [&](std::vector<Station> l) { seen.push_back(l); });
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], (std::vector<Station>{station("early", 1), station("late", 5)}));

    // Each upsert and each deletion that changed rows is news.
    db.upsert({station("mid", 3)});
    // Waits for the content of the newest list, not for a count, so extra lists in between do no
    // harm.
    ASSERT_TRUE(spinUntil([&] {
        return idsOf(seen.back()) == std::vector<std::string>{"early", "mid", "late"};
    }));
    // Drops early and late. The inactive station is in the keep list, so its row must stay
    // undeleted.
    db.markDeletedExcept({"mid", "off"}, kPulled);
    ASSERT_TRUE(spinUntil([&] { return idsOf(seen.back()) == std::vector<std::string>{"mid"}; }));

    // Listed again by the cloud: back.
    db.upsert({station("early", 1)});
    ASSERT_TRUE(spinUntil([&] {
        return idsOf(seen.back()) == std::vector<std::string>{"early", "mid"};
    }));
    EXPECT_FALSE(db.row("early").deleted);
    // The inactive station stays stored and undeleted.
    EXPECT_FALSE(db.row("off").deleted);
}

TEST(StationsDao, MarkDeletedExcept) {
    StationsDatabase db;
    db.upsert({station("a", 0), station("b", 1), station("c", 2)});
    const DateTime first = DateTime::fromEpochSeconds(1714600000);
    const DateTime second = DateTime::fromEpochSeconds(1714700000);

    // The cases share one database and must run in this order. An empty keep list changes nothing
    // instead of deleting everything; keeping a and b deletes c; keeping only a then counts 1, for
    // b, as c is already deleted; repeating that counts 0.
    struct Case {
        std::vector<std::string> keep;
        DateTime now;
        int changed;
    };
    for (const Case& c :
         {Case{{}, first, 0}, Case{{"a", "b", "c"}, first, 0}, Case{{"a", "b"}, first, 1},
          Case{{"a"}, second, 1}, Case{{"a"}, second, 0}}) {
        SCOPED_TRACE(c.keep.size());
        EXPECT_EQ(db.markDeletedExcept(c.keep, c.now), c.changed);
    }
    EXPECT_FALSE(db.row("a").deleted);
    EXPECT_EQ(db.row("a").updatedAt, kPulled);
    EXPECT_TRUE(db.row("b").deleted);
    EXPECT_EQ(db.row("b").updatedAt, second);
    EXPECT_TRUE(db.row("c").deleted);
    EXPECT_EQ(db.row("c").updatedAt, first);  // deleted once, stamped once
    // Deletion touches only the columns: the JSON still holds the record as pulled, with its old
    // updatedAt.
    EXPECT_EQ(decodeRecord<Station>(db.row("c").rawJson), station("c", 2));
}

}  // namespace
}  // namespace kelmor::db
