/*
 * Runs complete pulls from a fake cloud branch and checks three things: the rows left in the local
 * database, the result with its counts, errors and refusals, and the requests the cloud saw. A
 * test usually shapes the cloud's data or sets a fault through PullRig, pulls, and then compares.
 * Many tests pull twice, because the first pull fills the tables and the second shows what an
 * empty, failing or unchanged answer does to them. A fault stays in force until it is replaced by
 * a default one. The last test replaces the service in the middle of a pull, so there the order of
 * calls matters.
 */
#include "local_db/src/dao/day_window.h"
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/database/data_wipe.h"
#include "server/tests/sync/pull_rig.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <regex>

namespace kelmor::test {
namespace {

using Fault = FakeCloudBranch::PullFault;

// Keeps the order in which the result lists its steps, so comparing the names also checks their
// sequence.
std::vector<std::string> stepNames(const BootstrapPullResult& result) {
    std::vector<std::string> out;
    for (const auto& [name, n] : result.counts)
        out.push_back(name);
    return out;
}

// Gives -1 for a step the result does not list, so a step that never reported cannot pass for one
// that pulled 0 records.
std::int64_t pulledCountOf(const BootstrapPullResult& result, const char* step) {
    return result.count(step).value_or(-1);
}

TEST(BootstrapPull, AFullPullCopiesTheFixtureBranchUnderItsBranchHeader) {
    PullRig rig;
    const BootstrapPullResult result = rig.pull(true);
    EXPECT_EQ(stepNames(result),
              (std::vector<std::string>{"categories", "stations", "products", "combos", "rooms",
                                        "tables", "reservations", "employees", "customers", "debts",
                                        "cashMovementTypes", "recipes", "settings", "branches"}));
    EXPECT_TRUE(result.errors.empty()) << result.toString();
    // The pattern has to match the whole text. The record count and the duration are left open
    // because they vary, while both lists must be empty.
    EXPECT_TRUE(std::regex_match(
        result.toString(),
        std::regex(
            R"(BootstrapPullResult\(records=\d+, errors=\[\], refused=\[\], duration=\d+ms\))")))
        << result.toString();
    EXPECT_EQ(pulledCountOf(result, "products"), 5);
    EXPECT_EQ(pulledCountOf(result, "reservations"), 3);
    EXPECT_EQ(pulledCountOf(result, "recipes"), 1);
    EXPECT_EQ(pulledCountOf(result, "settings"), 1);
    EXPECT_EQ(pulledCountOf(result, "branches"), 2);
    EXPECT_EQ(rig.live("categories"), 3);
    EXPECT_EQ(rig.live("products"), 5);
    EXPECT_EQ(rig.live("restaurant_tables"), 4);
    // The employees step fills the users table.
    EXPECT_EQ(rig.live("users"), 2);
    // The recipes step counted 1 recipe above; its 2 ingredient lines are rows of their own.
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM recipe_items"), 2);
    EXPECT_EQ(rig.profileCache->readBranches().size(), 2u);
    EXPECT_TRUE(result.changed);

    // The branch list belongs to the organisation: the only request without the branch filter.
    for (const FakeRequest& r : rig.cloud.requests()) {
        SCOPED_TRACE(r.path);
        // This path is left out of the check, not required to lack the header.
        if (r.path == "/api/v1/pos/branches") continue;
        EXPECT_EQ(r.header("X-Branch-Id"), std::optional<std::string>("branch-1"));
    }
}

TEST(BootstrapPull, WithoutABranchNothingIsAskedOrWritten) {
    PullRig rig;
    // Builds the service again with no branch selected, before anything has been pulled.
    rig.build(std::nullopt);
    try {
        rig.pull();
        FAIL() << "pulled without a branch";
    } catch (const db::StateError& e) {
        EXPECT_EQ(std::string(e.what()), BootstrapPullService::kNoBranchMessage);
    }
    // The error must come before the first request, so that nothing is fetched for an unknown
    // branch.
    EXPECT_TRUE(rig.cloud.requests().empty());
    EXPECT_EQ(rig.live("categories"), 0);
}

TEST(BootstrapPull, EmptyAnswersRemoveNothing) {
    struct Case {
        const char* route;
        const char* table;
        // Only rooms and tables are expected to log a warning when they come back empty.
        bool warns;
    };
    for (const Case& c :
         {Case{"categories", "categories", false}, Case{"products", "products", false},
          Case{"employees", "users", false}, Case{"rooms", "rooms", true},
          Case{"tables", "restaurant_tables", true}}) {
        SCOPED_TRACE(c.route);
        PullRig rig;
        rig.pull();
        const std::int64_t before = rig.live(c.table);
        // Without rows from the first pull, the later comparison would hold even if the step did
        // nothing but find an empty table.
        ASSERT_GT(before, 0);
        rig.branch.setPullData(c.route, OrderedJson::array());
        LogCapture log("bootstrap_pull");
        const BootstrapPullResult result = rig.pull();
        // The rows stay although the step reports 0: the count tells what the cloud sent, not what
        // is stored.
        EXPECT_EQ(rig.live(c.table), before);
        EXPECT_EQ(pulledCountOf(result, c.route == std::string("products") ? "products" : c.route),
                  0);
        EXPECT_EQ(log.messages(LogLevel::Warning, std::string(c.route) + " BO'SH keldi").size(),
                  c.warns ? 1u : 0u);
    }
}

TEST(BootstrapPull, ListedStationsOwnTheKdsGroupsAndTheBindings) {
    PullRig rig;
    rig.run([](db::Db& c) {
        // A group that exists only locally. Once the cloud lists stations, the pull removes it,
        // and only st-0 and st-1 remain.
        db::KdsGroupsDao{}.upsert(c, db::KdsGroupValues{.id = "kds-local", .name = "Bar"});
    });
    rig.pull();
    const auto groups = rig.run([](db::Db& c) {
        std::vector<std::string> ids;
        for (const auto& row : db::KdsGroupsDao{}.listAll(c))
            ids.push_back(row.id);
        // Sorted because the order in which the table lists its groups is not what is being
        // tested.
        std::sort(ids.begin(), ids.end());
        return ids;
    });
    EXPECT_EQ(groups, (std::vector<std::string>{"st-0", "st-1"}));
    const auto bindingsOf = [&rig](const std::string& product) {
        return rig.run([product](db::Db& c) {
            return db::ProductKdsGroupsDao{}.groupIdsForProduct(c, product);
        });
    };
    EXPECT_EQ(bindingsOf("p-1"), (std::vector<std::string>{"st-1"}));

    // No station listed: the bindings made at the branch stay, whatever the products say.
    rig.branch.setPullData("stations", OrderedJson::array());
    OrderedJson products = rig.branch.pullData("products");
    // The product at index 1 is p-1. It now names st-0, so its binding would move there if
    // products were followed while no station is listed.
    products[1]["stationIds"] = OrderedJson::array({"st-0"});
    rig.branch.setPullData("products", products);
    rig.pull();
    EXPECT_EQ(bindingsOf("p-1"), (std::vector<std::string>{"st-1"}));
}

TEST(BootstrapPull, AProductIsWrittenWhenItsModifierGroupsFail) {
    PullRig rig;
    // Fails only the request made for each product's modifier groups, not the product list. That
    // failure does not become an error of the products step.
    rig.branch.setPullFault("modifierGroups", Fault{.status = 500});
    const BootstrapPullResult result = rig.pull();
    EXPECT_EQ(pulledCountOf(result, "products"), 5);
    EXPECT_TRUE(result.errors.empty()) << result.toString();
    EXPECT_EQ(rig.live("products"), 5);
}

// One request per product, as the cloud wants, but a few at a time: a large menu must fit in
// the pull's interval. Each product still gets its own groups.
TEST(BootstrapPull, ModifierGroupsAreAskedAFewAtATime) {
    PullRig rig;
    // With 13 products a limit of 6 has to be used more than once. At half a second per answer,
    // asking one by one would take about 6.5 seconds, and six at a time about 1.5.
    rig.branch.resetPullFixture(FakeCloudBranch::PullSizes{.products = 13});
    const std::chrono::milliseconds answerAfter{500};
    rig.branch.setPullFault("modifierGroups", Fault{.delay = answerAfter});
    const BootstrapPullResult result = rig.pull();
    EXPECT_TRUE(result.errors.empty()) << result.toString();

    std::vector<FakeRequest> asked;
    // The prefix can match other requests below a product, so only those for modifier groups are
    // kept.
    for (const FakeRequest& r : rig.requestsUnder("/api/v1/pos/menu/products/"))
        if (r.path.ends_with("/modifier-groups")) asked.push_back(r);
    ASSERT_EQ(asked.size(), 13u);
    // No request can follow before the first answer, which comes half a second after the first
    // request: the ones before it were asked together.
    std::size_t together = 0;
    for (const FakeRequest& r : asked)
        together += r.receivedAt < asked.front().receivedAt + answerAfter ? 1 : 0;
    // Both a lower and a higher number fail: 6 requests must be open together, and the seventh has
    // to wait for an answer.
    EXPECT_EQ(together, 6u);

    for (int i = 0; i < 13; ++i) {
        const std::string id = "p-" + std::to_string(i);
        const auto product = rig.run([id](db::Db& c) { return db::ProductsDao{}.findById(c, id); });
        ASSERT_TRUE(product && product->modifiers && product->modifiers->size() == 1u) << id;
        // The group's id contains the product's, for example mg-p-7 for p-7, so answers that were
        // mixed up between parallel requests would be noticed.
        EXPECT_EQ(product->modifiers->front().id, "mg-" + id);
    }
}

TEST(BootstrapPull, CombosFollowTheCloudUnlessItHasNoCombosEndpoint) {
    PullRig rig;
    rig.pull();
    ASSERT_EQ(rig.scalar("SELECT COUNT(*) FROM combos"), 1);

    // A 404 is taken to mean that this cloud has no combos at all. The step reports 0 without an
    // error and leaves the stored combo alone.
    rig.branch.setPullFault("combos", Fault{.status = 404});
    LogCapture log("bootstrap_pull");
    BootstrapPullResult result = rig.pull();
    EXPECT_EQ(pulledCountOf(result, "combos"), 0);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM combos"), 1);
    EXPECT_EQ(
        log.messages(LogLevel::Info, "cloud has no /menu/combos endpoint — skipping combos").size(),
        1u);

    rig.branch.setPullFault("combos", Fault{});
    // The endpoint answers again, now with an empty list, and here that does remove the combo.
    // Empty categories, products, employees, rooms and tables leave their rows in place.
    rig.branch.setPullData("combos", OrderedJson::array());
    result = rig.pull();
    EXPECT_EQ(pulledCountOf(result, "combos"), 0);
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM combos WHERE deleted = 0"), 0);
}

TEST(BootstrapPull, RefusedRecipesAreReportedAndTheLastStepsStillRun) {
    PullRig rig;
    rig.branch.setPullFault("ingredients", Fault{.status = 403});
    LogCapture log("bootstrap_pull");
    const BootstrapPullResult result = rig.pull(true);
    // A 403 puts the step in both lists, refused and errors, whereas a 500 counts only as an
    // error.
    EXPECT_EQ(result.refused, (std::vector<std::string>{"recipes"}));
    EXPECT_EQ(result.errorSteps(), (std::vector<std::string>{"recipes"}));
    EXPECT_EQ(pulledCountOf(result, "recipes"), 0);
    // Settings and branches come after recipes in the pull, so their counts show that the refusal
    // did not end it.
    EXPECT_EQ(pulledCountOf(result, "settings"), 1);
    EXPECT_EQ(pulledCountOf(result, "branches"), 2);
    EXPECT_EQ(log.messages(LogLevel::Severe, "recipes pull RAD ETILDI (403 ").size(), 1u);
    EXPECT_NE(result.toString().find("errors=[recipes], refused=[recipes]"), std::string::npos);
}

TEST(BootstrapPull, RecipesAreFetchedAtMostOnceARefreshPeriodUnlessForced) {
    PullRig rig;
    const auto recipeRequests = [&rig] { return rig.requestsUnder("/api/v1/back-office/").size(); };
    rig.pull();
    const std::size_t first = recipeRequests();
    // One fetch of the recipes takes two requests, which is why the expected totals below grow in
    // twos.
    ASSERT_EQ(first, 2u);

    // One second short of 300: the step is still listed but sends nothing.
    rig.clock.set(rig.clock.now().addSeconds(299));
    BootstrapPullResult result = rig.pull();
    EXPECT_EQ(recipeRequests(), first);
    EXPECT_EQ(pulledCountOf(result, "recipes"), 1);  // the local recipes

    // Forcing ignores the period, although no time has passed since the previous pull.
    rig.pull(true);
    EXPECT_EQ(recipeRequests(), first + 2);
    // The clock is now 301 seconds past the forced fetch and 600 past the first, so the recipes
    // are due again without forcing.
    rig.clock.set(rig.clock.now().addSeconds(301));
    rig.pull();
    EXPECT_EQ(recipeRequests(), first + 4);
}

TEST(BootstrapPull, ATruncatedDebtLedgerImportsWithoutPruning) {
    PullRig rig;
    rig.branch.setDebtLedgerTruncated(true);
    LogCapture log("bootstrap_pull");
    const BootstrapPullResult result = rig.pull();
    // A cut-off ledger is no failure of the debts step; it is told by a single warning instead.
    EXPECT_TRUE(result.errors.empty()) << result.toString();
    EXPECT_EQ(log.messages(LogLevel::Warning, "qarz manifesti CHEGARAGA urildi (").size(), 1u);
}

TEST(BootstrapPull, AFailingSettingsFetchIsAnErrorButNoRefusal) {
    PullRig rig;
    rig.branch.setPullFault("settings", Fault{.status = 500});
    const BootstrapPullResult result = rig.pull();
    EXPECT_EQ(pulledCountOf(result, "settings"), 0);
    // Unlike a 403, a 500 says nothing about permission, so the step appears among the errors
    // while refused stays empty.
    EXPECT_EQ(result.errorSteps(), (std::vector<std::string>{"settings"}));
    EXPECT_TRUE(result.refused.empty());
    EXPECT_EQ(pulledCountOf(result, "branches"), 2);
}

TEST(BootstrapPull, AnUnchangedPullIsToldApartFromAChangedOne) {
    PullRig rig;
    EXPECT_TRUE(rig.pull().changed);
    // The same data is written again, yet the pull must see that no row differs.
    EXPECT_FALSE(rig.pull().changed);
    OrderedJson products = rig.branch.pullData("products");
    // One field of one product is enough to make the whole pull count as changed.
    products[0]["basePrice"] = 99000;
    rig.branch.setPullData("products", products);
    EXPECT_TRUE(rig.pull().changed);
}

// Which steps changed, so that the terminals reload only what did.
TEST(BootstrapPull, ThePullNamesTheStepsThatChanged) {
    PullRig rig;
    const BootstrapPullResult first = rig.pull();
    for (const char* step : {"categories", "products", "rooms", "tables", "employees"})
        EXPECT_TRUE(first.stepChanged(step)) << step;
    EXPECT_TRUE(rig.pull().changedSteps.empty());

    struct Change {
        const char* name;
        const char* data;
        const char* field;
        // Held as JSON because the cases set a number in one place and a string in another.
        OrderedJson value;
        const char* step;
    };
    // The cases share one rig and build on each other: each pull stores its change, so the next
    // one differs from the database in a single field.
    for (const Change& c :
         {Change{"a table's number", "tables", "number", 41, "tables"},
          Change{"a room's name", "rooms", "name", "Terrace", "rooms"},
          Change{"an employee's name", "employees", "firstName", "Bobur", "employees"},
          Change{"a product's price", "products", "basePrice", 12345, "products"}}) {
        SCOPED_TRACE(c.name);
        OrderedJson list = rig.branch.pullData(c.data);
        list[0][c.field] = c.value;
        rig.branch.setPullData(c.data, list);
        // The whole list is compared, so a step that reports a change without having one fails the
        // test too.
        EXPECT_EQ(rig.pull().changedSteps, (std::vector<std::string>{c.step}));
    }
}

TEST(BootstrapPull, TwentyFullReservationPagesCloseNothing) {
    PullRig rig;
    OrderedJson many = OrderedJson::array();
    // Fills 20 pages of 200 exactly, 4000 in all. The pull stops at its page limit and has to
    // treat the list as incomplete, even though nothing follows here.
    for (int i = 0; i < 20 * 200; ++i) {
        many.push_back(pullCloudReservation("res-" + std::to_string(i), "19:00"));
    }
    rig.branch.setPullData("reservations", many);
    // Synchronised here, no longer listed there: a complete window would close it.
    Reservation local{.id = "r-old",
                      .deviceId = "dev-1",
                      .customerName = "Old",
                      .customerPhone = "+998900000009",
                      .date = DateTime::now(),
                      .time = "18:00",
                      .guestCount = 2,
                      .tableIds = {"tbl-0"},
                      .createdAt = DateTime::now(),
                      .updatedAt = DateTime::now()};
    rig.seedReservation(local, true);
    LogCapture log("bootstrap_pull");
    const BootstrapPullResult result = rig.pull();
    EXPECT_EQ(pulledCountOf(result, "reservations"), 4000);
    EXPECT_EQ(log.messages(LogLevel::Warning,
                           "reservations pull: 20 sahifa chegarasiga yetildi, qolgan bronlar bu "
                           "tikda tortilmadi")
                  .size(),
              1u);
    // An absent reservation might be on a page that was not fetched, so its absence proves nothing
    // and it must stay open.
    EXPECT_FALSE(rig.reservationDeleted("r-old"));
}

TEST(BootstrapPull, TheReservationWindowRunsFromYesterdayToThirtyDaysAhead) {
    PullRig rig;
    rig.pull();
    const auto requests = rig.cloud.requestsTo("GET", "/api/v1/pos/reservations");
    ASSERT_FALSE(requests.empty());
    // Taken from the rig's clock, which the service also uses, so the expected window does not
    // depend on the time of the run.
    const DateTime today = db::dayWindowOf(rig.clock.now()).start;
    const std::string& q = requests.front().query;
    // The colons of a timestamp may stand in the query as they are or percent-encoded; both forms
    // are accepted below.
    const auto encoded = [](const std::string& text) {
        return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
    };
    const std::string from = today.addSeconds(-86400).toUtc().toIsoString();
    const std::string to = today.addSeconds(30 * 86400).toUtc().toIsoString();
    EXPECT_TRUE(q.find("from=" + from) != std::string::npos ||
                q.find("from=" + encoded(from)) != std::string::npos)
        << q;
    EXPECT_TRUE(q.find("to=" + to) != std::string::npos ||
                q.find("to=" + encoded(to)) != std::string::npos)
        << q;
}

// Takes the service as a shared pointer by value, so the coroutine keeps it alive after the rig
// has replaced its own. The flag must outlive the task. An exception other than PullCancelled
// leaves the coroutine and reaches whoever awaits it.
QCoro::Task<void> pullUntilCancelled(std::shared_ptr<BootstrapPullService> service,
                                     bool* cancelled) {
    try {
        QCoro::Task<BootstrapPullResult> pulling = service->pullAll();
        co_await std::move(pulling);
    } catch (const PullCancelled&) {
        *cancelled = true;
    }
}

TEST(BootstrapPull, ABranchChangeStopsThePullInFlight) {
    PullRig rig;
    // The slow answer holds the pull inside the products step long enough for the branch to change
    // under it.
    rig.branch.setPullFault("products", Fault{.delay = std::chrono::milliseconds(800)});
    bool cancelled = false;
    // A QCoro task starts running when it is called, so the pull is already under way while the
    // test goes on.
    QCoro::Task<void> inFlight = pullUntilCancelled(rig.service, &cancelled);
    // By the time products are requested, the categories step is over. The wipe therefore has
    // pulled rows to remove, and the rooms step is still to come.
    ASSERT_TRUE(waitUntil(
        [&] { return !rig.cloud.requestsTo("GET", "/api/v1/pos/menu/products").empty(); }));
    // What selecting another branch does: the pull is told first, then the wipe runs.
    rig.service->dispose();
    rig.run([](db::Db& c) { db::wipeBranchScopedData(c); });
    const std::size_t seenBefore = rig.cloud.requests().size();
    // The new service is built while the old pull still waits for its answer, so the two exist
    // side by side for a moment.
    rig.build("branch-2");
    // The delayed answer arrives during this wait. The checks below would prove little before it,
    // since a late write could still follow.
    runTask(std::move(inFlight), 30'000);
    EXPECT_TRUE(cancelled);
    // Categories would be above zero if the wipe had missed them, products if the late answer had
    // been stored, and rooms if the old pull had gone on.
    EXPECT_EQ(rig.live("categories"), 0);
    EXPECT_EQ(rig.live("products"), 0);
    EXPECT_EQ(rig.live("rooms"), 0);
    EXPECT_EQ(rig.cloud.requests().size(), seenBefore);  // no later step of the old pull asked

    rig.branch.setPullFault("products", Fault{});
    rig.pull();
    const auto all = rig.cloud.requests();
    // Starts behind the requests of the old pull, which rightly carry branch-1.
    for (std::size_t i = seenBefore; i < all.size(); ++i) {
        if (all[i].path == "/api/v1/pos/branches") continue;
        EXPECT_EQ(all[i].header("X-Branch-Id"), std::optional<std::string>("branch-2"))
            << all[i].path;
    }
}

}  // namespace
}  // namespace kelmor::test
