// The import of an older installation's data against the fake cloud: the one room is created
// once under its fixed key, a repeated run creates nothing, a room the cloud already has is
// taken over, a failed creation is reported and leaves the import unfinished; the progress in the
// preferences store; the import screen's report and retry.
#include "server/features/migration/migration_service.h"

#include "api_client/src/endpoints/back_office_write_endpoint.h"
#include "api_client/src/endpoints/menu_endpoint.h"
#include "api_client/src/endpoints/place_endpoint.h"
#include "api_client/tests/cloud_client_fixture.h"
#include "platform/in_memory_preferences.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/migration_screen.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/screenshot.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::runTask;

// Drives the import of old places and categories against a fake cloud and an in-memory preferences
// store. `ImportRig` supplies both and turns a small dataset into a plan, a run and a report; the
// tests then compare the report with the requests the cloud received and the progress that was
// saved. Progress outlives a run because the rig keeps one store while building a new service each
// time, which is how a repeated import is imitated. The remaining tests take the progress store,
// the mapper and the import screen by themselves, the screen with a made-up import in place of the
// service.
constexpr const char* kImportRoomsPath = "/api/v1/back-office/rooms";

// `prefs` is kept next to the progress store built on it, so tests can read and plant the raw keys
// beneath the store.
struct ImportRig {
    test::FakeCloud cloud;
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<PrefsMigrationProgressStore> progress =
        std::make_shared<PrefsMigrationProgressStore>(prefs);
    std::vector<std::string> lines;

    // By default the cloud knows no categories, rooms or tables and accepts a new room as `r-9`,
    // so a plain run has to create. A test scripts the same path again to get another answer.
    ImportRig() {
        cloud.script("GET", "/api/v1/pos/menu/categories", {FakeAnswer::json(200, "[]")});
        cloud.script("GET", "/api/v1/pos/rooms", {FakeAnswer::json(200, "[]")});
        cloud.script("GET", "/api/v1/pos/tables", {FakeAnswer::json(200, "[]")});
        cloud.script("POST", kImportRoomsPath, {FakeAnswer::json(201, R"({"id":"r-9"})")});
    }

    // Each call builds a new client and service, so what a second run knows of the first comes
    // from the shared progress store or from the cloud.
    MigrationService service() {
        auto client = test::quickCloudClient(cloud.baseUrl());
        auto lookup = std::make_shared<CloudMigrationLookup>(
            std::make_shared<MenuEndpoint>(client), std::make_shared<PlaceEndpoint>(client));
        return MigrationService(std::make_shared<BackOfficeWriteEndpoint>(client), "branch-1",
                                MigrationMapper{}, progress, lookup);
    }

    // Three old places: one room of three tables.
    MigrationReport run() {
        // The import runs on this local service, which is fine because `runTask` returns only with
        // the finished report.
        MigrationService import = service();
        LegacyDataset data;
        data.places = {{"a", "Stol A"}, {"b", "Stol B"}, {"c", "Stol C"}};
        MigrationPlan plan = import.buildPlan(data);
        // Cleared before each run, so `lines` holds the messages of the latest run alone.
        lines.clear();
        auto onLine = [this](const std::string& line) { lines.push_back(line); };
        return runTask(import.execute(std::move(plan), onLine));
    }
};

TEST(MigrationService, CreatesTheRoomOnceUnderItsKeyAndARepeatCreatesNothing) {
    ImportRig rig;
    const MigrationReport first = rig.run();
    // Only the room is counted here; its three tables add nothing to `created`.
    EXPECT_EQ(first.created, 1);
    EXPECT_TRUE(first.errors.empty());
    EXPECT_EQ(rig.lines, std::vector<std::string>{"Xona: Umumiy"});
    const auto posts = rig.cloud.requestsTo("POST", kImportRoomsPath);
    ASSERT_EQ(posts.size(), 1u);
    // Built from fixed parts, the branch `branch-1` and the room key `umumiy`, and nothing random
    // or timed. A later attempt therefore sends the same key, and a cloud that honours it can
    // recognise the repeat.
    EXPECT_EQ(posts[0].header("Idempotency-Key"), "migrate-room-branch-1-umumiy");
    EXPECT_EQ(nlohmann::json::parse(posts[0].body), nlohmann::json({{"name", "Umumiy"}}));
    // The saved id ties the old key to the cloud's room, and the next run needs it to avoid
    // creating the room again.
    EXPECT_EQ(rig.progress->loadIdMap(), (std::map<std::string, std::string>{{"umumiy", "r-9"}}));
    EXPECT_EQ(rig.prefs->getBool("migration.completed"), true);
    // The new room's tables were looked up once, by its id.
    const auto tables = rig.cloud.requestsTo("GET", "/api/v1/pos/tables");
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].query, "roomId=r-9");

    // Tables an earlier run did are passed over by their keys.
    runTask(rig.prefs->setStringList("migration.doneKeys", {"migrate-table-branch-1-umumiy-2",
                                                            "migrate-table-branch-1-umumiy-3"}));
    const MigrationReport second = rig.run();
    EXPECT_EQ(second.created, 0);
    // The two planted table keys make up the 2; the room that was passed over is reported in
    // `lines` but not counted as skipped. The planted list holds no room key, while the id map
    // from the first run still has `umumiy`.
    EXPECT_EQ(second.skipped, 2);
    EXPECT_EQ(rig.lines, std::vector<std::string>{"Xona (o'tkazilgan): Umumiy"});
    EXPECT_EQ(rig.cloud.requestsTo("POST", kImportRoomsPath).size(), 1u);
}

TEST(MigrationService, ARoomTheCloudAlreadyHasIsTakenOverWithoutCreatingOne) {
    ImportRig rig;
    // The match is by name: the cloud's `Umumiy` is the name the mapper gives the one room.
    rig.cloud.script("GET", "/api/v1/pos/rooms",
                     {FakeAnswer::json(200, R"([{"id":"r-1","name":"Umumiy"}])")});
    const MigrationReport report = rig.run();
    EXPECT_EQ(report.created, 0);
    EXPECT_EQ(rig.lines, std::vector<std::string>{"Xona (mavjud): Umumiy"});
    EXPECT_TRUE(rig.cloud.requestsTo("POST", kImportRoomsPath).empty());
    // The id found is saved just like that of a created room, so later steps need not know which
    // of the two happened.
    EXPECT_EQ(rig.progress->loadIdMap().at("umumiy"), "r-1");
}

TEST(MigrationService, AFailedCreationIsReportedAndLeavesTheImportUnfinished) {
    ImportRig rig;
    // The look-ups failing count as finding nothing; the creation then fails too.
    rig.cloud.script("GET", "/api/v1/pos/rooms", {FakeAnswer::json(503, "{}")});
    rig.cloud.script("GET", "/api/v1/pos/menu/categories", {FakeAnswer::json(500, "{}")});
    rig.cloud.script("POST", kImportRoomsPath, {FakeAnswer::json(500, R"({"error":"down"})")});
    const MigrationReport report = rig.run();
    EXPECT_EQ(report.created, 0);
    ASSERT_EQ(report.errors.size(), 1u);
    // `rfind` with position 0 tests for a prefix. The rest of the message is left open, except
    // that it must contain the status 500.
    EXPECT_EQ(report.errors[0].rfind("Xona \"Umumiy\": ", 0), 0u) << report.errors[0];
    EXPECT_NE(report.errors[0].find("500"), std::string::npos) << report.errors[0];
    // The key must be absent, and the id map empty, or the next run would take the failed room as
    // done.
    EXPECT_FALSE(rig.prefs->contains("migration.completed"));
    EXPECT_TRUE(rig.progress->loadIdMap().empty());
    // Not retried by the client: the retry is the operator's, under the same key.
    EXPECT_EQ(rig.cloud.requestsTo("POST", kImportRoomsPath).size(), 1u);
}

TEST(MigrationService, NoOldDataMeansNoWorkAndAFinishedImport) {
    ImportRig rig;
    MigrationService import = rig.service();
    MigrationPlan plan = import.buildPlan(LegacyDataset{});
    EXPECT_TRUE(plan.categories.empty() && plan.secondary.empty() && plan.rooms.empty());
    // An empty function is passed for progress, so a caller without a listener is allowed.
    const MigrationReport report = runTask(import.execute(std::move(plan), {}));
    EXPECT_EQ(report.created + report.skipped, 0);
    EXPECT_TRUE(rig.cloud.requestsTo("POST", kImportRoomsPath).empty());
    // Having nothing to import still counts as completed.
    EXPECT_EQ(rig.prefs->getBool("migration.completed"), true);
}

TEST(PrefsMigrationProgressStore, AnIdMapThatIsNotAnObjectReadsAsEmpty) {
    // An array, plain text, a JSON string and an object cut short: both valid JSON of the wrong
    // kind and text that does not parse must read as empty without throwing.
    for (const char* stored : {"[1,2]", "not json", "\"text\"", "{\"a\":"}) {
        SCOPED_TRACE(stored);
        auto prefs = std::make_shared<InMemoryPreferences>();
        runTask(prefs->setString("migration.idMap", stored));
        EXPECT_TRUE(PrefsMigrationProgressStore(prefs).loadIdMap().empty());
    }
    auto prefs = std::make_shared<InMemoryPreferences>();
    runTask(prefs->setString("migration.idMap", R"({"umumiy":"r-1","n":7})"));
    PrefsMigrationProgressStore store(prefs);
    // The number 7 is kept as the text "7" and not dropped, so one odd value does not cost the
    // rest of the map.
    EXPECT_EQ(store.loadIdMap(),
              (std::map<std::string, std::string>{{"n", "7"}, {"umumiy", "r-1"}}));
    // Adding a mapping must keep those already stored. It also marks nothing as done: the list of
    // done keys is separate and stays empty.
    runTask(store.markMapped("cat-1", "c-1"));
    EXPECT_EQ(store.loadIdMap().at("cat-1"), "c-1");
    EXPECT_EQ(store.loadIdMap().at("umumiy"), "r-1");
    EXPECT_TRUE(store.loadDoneKeys().empty());
}

TEST(MigrationMapper, PlacesBecomeNumberedTablesOfOneRoomAndParentsComeFirst) {
    MigrationMapper mapper;
    EXPECT_FALSE(mapper.mapPlaces(LegacyDataset{}));
    LegacyDataset data;
    data.places = {{"x", "Terrasa"}, {"y", "Zal"}};
    const auto room = mapper.mapPlaces(data);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->room.name, "Umumiy");
    ASSERT_EQ(room->tables.size(), 2u);
    // Numbers come from the position in the list, starting at 1; the old names "Terrasa" and "Zal"
    // do not become table numbers.
    EXPECT_EQ(room->tables[0].number, "1");
    EXPECT_EQ(room->tables[1].number, "2");
    // The third field is the parent's key, empty at the top level. `soup` is listed before its
    // parent `hot` and must move behind it, since a child needs its parent's cloud id. The
    // top-level ones keep their order: `hot`, `cold`, then `soup`.
    data.categories = {{"soup", "Sho'rva", "hot"}, {"hot", "Issiq", ""}, {"cold", "Sovuq", ""}};
    std::vector<std::string> order;
    for (const CategoryUnit& unit : mapper.orderCategories(data))
        order.push_back(unit.category.key);
    EXPECT_EQ(order, (std::vector<std::string>{"hot", "cold", "soup"}));
}

// Returns a reference, so the object is a function static that outlives any screen using it.
const ServerLocalizations& migrationEnglishTexts() {
    static const ServerLocalizationsEn en;
    return en;
}

TEST(WindowMigrationScreen, ShowsTheReadErrorThenTheReportWithRetryAndContinue) {
    // Both counters are captured by reference and declared before the screen, so they outlive its
    // callbacks.
    int continued = 0;
    int runs = 0;
    ui::MigrationScreenActions actions;
    // A dataset without any data is what makes the screen show its read error.
    actions.dataset = []() -> QCoro::Task<LegacyDataset> { co_return LegacyDataset{}; };
    actions.run =
        [&runs](LegacyDataset,
                std::function<void(const std::string&)> progress) -> QCoro::Task<MigrationReport> {
        ++runs;
        progress("Xona: Umumiy");
        MigrationReport report;
        report.created = 1;
        report.errors = {"Xona \"Umumiy\": POST /api/v1/back-office/rooms failed: 500"};
        co_return report;
    };
    actions.texts = &migrationEnglishTexts;
    ui::MigrationScreen screen(std::move(actions), [&continued] { ++continued; });
    screen.resize(720, 480);
    screen.show();
    // The dataset is read asynchronously, so the label may not exist yet; the lookup is repeated
    // with a null check until it is visible.
    ASSERT_TRUE(test::spinUntil([&] {
        auto* error = screen.findChild<QLabel*>("migrationReadError");
        return error && error->isVisible();
    }));
    EXPECT_EQ(screen.phase(), ui::MigrationScreen::Phase::preview);
    EXPECT_EQ(screen.findChild<QLabel*>("migrationReadError")->text(), "Couldn't read old data");
    EXPECT_FALSE(screen.retryButton()->isVisible());

    runTask(screen.runImport());
    EXPECT_EQ(screen.phase(), ui::MigrationScreen::Phase::done);
    // The failed count is the number of error lines: one created and one error in the made-up
    // report.
    EXPECT_EQ(screen.findChild<QLabel*>("migrationSummary")->text(),
              "1 created, 0 skipped, 1 failed");
    auto* errors = screen.findChild<QListWidget*>("migrationErrors");
    ASSERT_EQ(errors->count(), 1);
    EXPECT_TRUE(errors->item(0)->text().startsWith(QString::fromUtf8("\u2022 Xona \"Umumiy\"")));
    EXPECT_TRUE(screen.retryButton()->isVisible());
    test::saveScreenshot(&screen, "migration_screen_done_with_errors");

    screen.retryButton()->click();
    // The click hands back no task to wait for, so the event loop is turned until the second run
    // has been counted.
    ASSERT_TRUE(test::spinUntil([&] { return runs == 2; }));
    screen.continueButton()->click();
    EXPECT_EQ(continued, 1);
}

}  // namespace
}  // namespace kelmor
