// The KDS groups and the product bindings of both kinds of group over a real database file:
// which products a kitchen display shows, what a removal takes with it, and that the two kinds
// of binding never mix.
#include "server/features/kitchen/kds_group_store.h"
#include "server/features/menu/group_bindings.h"

#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/stations_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"

#include <QObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::runTask;

class KdsGroupStoreTest : public ::testing::Test {
protected:
    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<db::AppDatabase> database{&temp.db(), [](db::AppDatabase*) {}};
    KdsGroupStore store{database};
};

TEST_F(KdsGroupStoreTest, ShowsOnlyProductsBoundToAnActiveGroupThatExists) {
    runTask(store.save({.id = "hot", .name = "Issiq", .color = "#E53935", .displayOrder = 1}));
    runTask(store.save({.id = "cold", .name = "Sovuq", .displayOrder = 2, .active = false}));
    GroupBindings kds(database, GroupKind::kds);
    runTask(kds.bind("hot", "soup"));
    runTask(kds.bind("cold", "salad"));
    runTask(kds.bind("cold", "bread"));
    runTask(kds.bind("hot", "bread"));
    // A binding left to a group that is gone (written by an older build, say).
    temp.run([](db::Db& c) { db::ProductKdsGroupsDao{}.addBinding(c, "tea", "gone"); });

    struct Case {
        const char* product;
        bool shown;
    };
    const Case cases[] = {
        {"soup", true},    // an active group
        {"salad", false},  // an inactive group only
        {"bread", true},   // one of its groups is active
        {"tea", false},    // its group does not exist
        {"water", false},  // bound nowhere
    };
    std::vector<std::string> asked;
    for (const Case& c : cases)
        asked.push_back(c.product);
    const std::set<std::string> shown = runTask(store.productsShown(asked));
    for (const Case& c : cases)
        EXPECT_EQ(shown.contains(c.product), c.shown) << c.product;
    EXPECT_TRUE(runTask(store.productsShown({})).empty());
}

TEST_F(KdsGroupStoreTest, WatchersSeeEachWriteAndARemovalTakesTheBindingsWithIt) {
    QObject context;
    std::vector<KdsGroup> groups;
    int lists = 0;
    store.watch(&context, [&](std::vector<KdsGroup> list) {
        groups = std::move(list);
        ++lists;
    });
    ASSERT_TRUE(test::spinUntil([&] { return lists == 1; }));
    EXPECT_TRUE(groups.empty());

    const KdsGroup hot{.id = "hot", .name = "Issiq", .color = "#E53935", .displayOrder = 3};
    runTask(store.save(hot));
    ASSERT_TRUE(test::spinUntil([&] { return groups.size() == 1; }));
    EXPECT_EQ(groups[0], hot);

    KdsGroup renamed = hot;
    renamed.name = "Grill";
    renamed.color.reset();
    runTask(store.save(renamed));
    ASSERT_TRUE(test::spinUntil([&] { return !groups.empty() && groups[0].name == "Grill"; }));
    EXPECT_EQ(groups, std::vector<KdsGroup>{renamed});

    GroupBindings kds(database, GroupKind::kds);
    runTask(kds.bind("hot", "soup"));
    runTask(store.remove("hot"));
    ASSERT_TRUE(test::spinUntil([&] { return groups.empty(); }));
    EXPECT_TRUE(runTask(kds.productIds("hot")).empty());
}

TEST_F(KdsGroupStoreTest, TheCloudManagesTheListWhileAnActiveStationExists) {
    QObject context;
    std::vector<bool> seen;
    store.watchCloudManaged(&context, [&](bool managed) { seen.push_back(managed); });
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 1; }));
    EXPECT_FALSE(seen.back());

    temp.run([](db::Db& c) {
        db::StationsDao{}.upsert(c, Station{.id = "s1", .name = "Oshxona", .active = false});
    });
    temp.run([](db::Db& c) {
        db::StationsDao{}.upsert(c, Station{.id = "s2", .name = "Bar", .active = true});
    });
    ASSERT_TRUE(test::spinUntil([&] { return !seen.empty() && seen.back(); }));
    // The inactive station alone did not make the list the cloud's.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1);
}

TEST_F(KdsGroupStoreTest, BindingsOfPrinterGroupsAndKdsGroupsStayApart) {
    GroupBindings printer(database, GroupKind::printer);
    GroupBindings kds(database, GroupKind::kds);
    runTask(printer.bind("g1", "soup"));
    runTask(printer.bind("g1", "soup"));  // bound already: stays one binding
    runTask(printer.bind("g1", "tea"));
    runTask(kds.bind("g1", "salad"));

    auto sorted = [](std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(sorted(runTask(printer.productIds("g1"))), (std::vector<std::string>{"soup", "tea"}));
    EXPECT_EQ(runTask(kds.productIds("g1")), std::vector<std::string>{"salad"});

    runTask(printer.unbind("g1", "soup"));
    runTask(printer.unbind("g1", "never-bound"));
    EXPECT_EQ(runTask(printer.productIds("g1")), std::vector<std::string>{"tea"});
    EXPECT_EQ(runTask(kds.productIds("g1")), std::vector<std::string>{"salad"});
}

}  // namespace
}  // namespace kelmor
