// The configuration controller over in-memory stores and a real database: the checks and their
// messages, what each change stores, the reset, the branch selection, and the guarded wipes
// with the LAN server stopped and the drainer paused around them.
#include "server/core/config/server_config_controller.h"

#include "core/models/product.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/printer_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "server/auth/auth_service.h"
#include "server/core/config/server_config.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/config/server_prefs.h"
#include "server/core/ports/pausable_drainer.h"
#include "server/core/services/logout_safety.h"
#include "server/core/services/wipe_backup.h"
#include "server/tests/orders/order_write_harness.h"
#include "tests/support/temp_database.h"

#include <QFileInfo>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace kelmor;
namespace keys = kelmor::config_keys;
using test::makeOrder;
using test::runTask;

namespace {

using Steps = std::vector<std::string>;

// The sign-in service seen by the controller. It notes a sign-out in the step list it shares with
// the drainer and the LAN server hooks, so a test can check the order between them. Login is not
// expected here and throws if it is reached.
class RecordingAuth : public AuthService {
public:
    explicit RecordingAuth(Steps& steps) : steps_(steps) {}
    QCoro::Task<void> login(std::string, std::string) override {
        throw std::runtime_error("not here");
    }
    QCoro::Task<bool> refresh() override { co_return false; }
    QCoro::Task<void> logout() override {
        // The step is noted before the failure is thrown, so a sign-out that fails still appears
        // in the list as attempted.
        steps_.push_back("sign out");
        if (failure) throw std::runtime_error(*failure);
        co_return;
    }
    // When set, logout throws with this text, which the tests then expect to reach the caller
    // unchanged.
    std::optional<std::string> failure;

private:
    // Refers to the list owned by the harness, which must outlive this object.
    Steps& steps_;
};

// A drainer that drains nothing: it keeps the pause flag and notes the changes in the shared step
// list.
class RecordingDrainer : public PausableDrainer {
public:
    explicit RecordingDrainer(Steps& steps) : steps_(steps) {}
    bool paused() const override { return paused_; }
    void setPaused(bool paused) override {
        // Noted even when the flag already has this value, so a redundant pause or resume would
        // show up in the expected sequence.
        steps_.push_back(paused ? "pause drainer" : "resume drainer");
        paused_ = paused;
    }

private:
    Steps& steps_;
    bool paused_ = false;
};

// Serves both LAN server hooks. The text and the callback are taken by value, so they live in the
// coroutine frame and do not depend on the caller's temporaries; the list is a pointer and must
// outlive the task.
QCoro::Task<void> noteStep(Steps* steps, std::string step, std::function<void()> also) {
    steps->push_back(std::move(step));
    // Runs after the step is noted and before the task completes, so its effects are in place when
    // the controller goes on from the awaited stop. An empty function is skipped, which is what
    // the restart hook passes.
    if (also) also();
    co_return;
}

// One controller with its own database, preferences and step list. The hooks capture this object's
// address, so it must not be copied or moved once built.
struct Harness {
    test::TempDatabase temp{db::appSchemaHooks()};
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    Steps steps;
    std::shared_ptr<RecordingAuth> auth = std::make_shared<RecordingAuth>(steps);
    std::shared_ptr<RecordingDrainer> drainer = std::make_shared<RecordingDrainer>(steps);
    int reloads = 0;
    // Runs while the LAN server is being stopped: what a request in flight still writes.
    std::function<void()> whileStopping;
    // Must stay below the members above: members are built in declaration order, and deps()
    // already copies the preferences, auth and takes the database address while this one is being
    // initialised.
    ServerConfigController controller{deps()};

    ServerConfigControllerDeps deps() {
        ServerConfigControllerDeps d;
        auto store = prefs;
        // The captured pointer lives in the closure and not in the coroutine frame, so the
        // function object has to stay alive while its task runs. The same holds for the database
        // and auth providers below.
        d.preferences = [store]() -> QCoro::Task<std::shared_ptr<Preferences>> {
            co_return std::shared_ptr<Preferences>(store);
        };
        db::AppDatabase* database = &temp.db();
        d.database = [database]() -> QCoro::Task<std::shared_ptr<db::AppDatabase>> {
            // The database belongs to the temp member. The empty deleter lets the controller hold
            // a shared pointer without destroying it when the last copy goes.
            co_return std::shared_ptr<db::AppDatabase>(database, [](db::AppDatabase*) {});
        };
        auto signIn = auth;
        d.authService = [signIn]() -> QCoro::Task<std::shared_ptr<AuthService>> {
            co_return std::shared_ptr<AuthService>(signIn);
        };
        // A reload is just counted. Nothing is restarted by it, which is why the step lists of
        // successful wipes end with the drainer resuming.
        d.reload = [this] { ++reloads; };
        // The callback is looked up when the stop happens, so a test can set it after the
        // controller has been built.
        d.stopLanServer = [this] { return noteStep(&steps, "stop LAN server", whileStopping); };
        d.restartLanServer = [this] { return noteStep(&steps, "restart LAN server", {}); };
        d.outboxDrainer = [this] { return std::shared_ptr<PausableDrainer>(drainer); };
        return d;
    }

    // Parsed afresh from the preferences at every call, so it shows what a reload would see. The
    // reset test passes the same "dev" to the defaults, which lets it compare whole
    // configurations.
    ServerConfig config() const { return ServerConfig::fromPreferences(ServerPrefs(prefs), "dev"); }
    void store(const char* key, const std::string& value) { runTask(prefs->setString(key, value)); }

    template <typename F> auto run(F action) { return temp.run(std::move(action)); }
    void seedProduct(const std::string& id) {
        run([id](db::Db& c) {
            db::ProductsDao().upsert(c, Product{.id = id, .name = "Plov", .price = 45000.0});
        });
    }
    // Queues an entry for an order without inserting the order itself, so the safety report counts
    // one pending entry and no active order.
    void seedOutboxEntry() {
        run([](db::Db& c) { db::OutboxDao().enqueue(c, "order", "o-1", "create", "{}"); });
    }
    // Printer groups are seeded to show what the wipes leave in place, as products show what they
    // remove.
    void seedPrinterGroup() {
        run([](db::Db& c) {
            db::PrinterGroupsDao().upsert(
                c, {.id = "g1", .kind = "items", .name = "Oshxona", .rawJson = R"({"id":"g1"})"});
        });
    }
    std::size_t products() {
        return run([](db::Db& c) { return db::ProductsDao().listAll(c).size(); });
    }
    std::size_t printerGroups() {
        return run([](db::Db& c) { return db::PrinterGroupsDao().listAll(c).size(); });
    }
    // Counts again from the database at each call, so it reflects the state after the action under
    // test.
    LogoutSafetyReport report() { return runTask(checkLogoutSafety(temp.db())); }
};

// Turns a failure into its message so that it can be compared in one expectation. When nothing is
// thrown the marker text is returned, which differs from the expected messages and makes the
// comparison fail.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace

// The numbers sit just outside the limits: ports 0 and 65536 around 1..65535, a lock TTL of 4
// against a minimum of 5, and KDS ages 0 and 169 around 1..168. The blank host and branch are made
// of spaces or tabs, so a plain empty check would let them through.
TEST(ServerConfigController, RefusesOutOfRangeValuesAndStoresNothing) {
    using Op = std::function<QCoro::Task<void>(ServerConfigController&)>;
    struct Case {
        Op op;
        const char* message;
    };
    const Case cases[] = {
        {[](auto& c) { return c.updatePort(0); }, "Port 1..65535 oralig'ida bo'lishi kerak"},
        {[](auto& c) { return c.updatePort(65536); }, "Port 1..65535 oralig'ida bo'lishi kerak"},
        {[](auto& c) { return c.updateHost("   "); }, "Host bo'sh bo'lmasligi kerak"},
        {[](auto& c) { return c.updateOutboxDrainSeconds(0); }, "Drain interval kamida 1 sek"},
        {[](auto& c) { return c.updateCloudPullSeconds(0); }, "Pull interval kamida 1 soniya"},
        {[](auto& c) { return c.updateWsHeartbeatSeconds(-1); }, "Heartbeat kamida 1 sek"},
        {[](auto& c) { return c.updateLockTtlSeconds(4); }, "Lock TTL kamida 5 sek"},
        {[](auto& c) { return c.updateIdempotencyHours(0); }, "Idempotency TTL kamida 1 soat"},
        {[](auto& c) { return c.updateKdsActiveMaxAgeHours(0); },
         "KDS yosh chegarasi 1..168 soat oralig'ida bo'lishi kerak"},
        {[](auto& c) { return c.updateKdsActiveMaxAgeHours(169); },
         "KDS yosh chegarasi 1..168 soat oralig'ida bo'lishi kerak"},
        {[](auto& c) { return c.selectBranch(" \t "); }, "branchId bo'sh bo'lmasligi kerak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh harness for each case, so the empty preferences and the zero reloads below speak
        // for this operation alone.
        Harness h;
        h.seedProduct("p1");
        try {
            runTask(c.op(h.controller));
            // Records the failure without throwing, so the checks after the try block still run.
            // An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(h.prefs->values().empty());
        EXPECT_EQ(h.reloads, 0);
        // Matters for the blank branch: it has to be refused before the catalogue is wiped.
        EXPECT_EQ(h.products(), 1u);
    }
}

// The accepted side of the limits, such as ports 1 and 65535 or KDS ages 1 and 168. It also fixes
// the text forms: surrounding spaces are cut, switches become "true" or "false", and a blank URL
// or phone deletes its key instead of storing an empty text.
TEST(ServerConfigController, StoresEachAcceptedValueAsTextAndReloads) {
    using Op = std::function<QCoro::Task<void>(ServerConfigController&)>;
    struct Case {
        Op op;
        const char* key;
        std::optional<std::string> stored;  // none: the key is deleted
    };
    const Case cases[] = {
        {[](auto& c) { return c.updatePort(1); }, keys::kPort, "1"},
        {[](auto& c) { return c.updatePort(65535); }, keys::kPort, "65535"},
        {[](auto& c) { return c.updateHost("  10.0.0.2 "); }, keys::kHost, "10.0.0.2"},
        {[](auto& c) { return c.updateCloudWsUrl(" wss://c/ws "); }, keys::kCloudWsUrl,
         "wss://c/ws"},
        {[](auto& c) { return c.updateCloudWsUrl("  "); }, keys::kCloudWsUrl, std::nullopt},
        {[](auto& c) { return c.updateCloudWsUrl(std::nullopt); }, keys::kCloudWsUrl, std::nullopt},
        {[](auto& c) { return c.updateOutboxDrainSeconds(1); }, keys::kOutboxDrainSec, "1"},
        {[](auto& c) { return c.updateCloudPullSeconds(30); }, keys::kCloudPullSec, "30"},
        {[](auto& c) { return c.updateWsHeartbeatSeconds(15); }, keys::kWsHeartbeatSec, "15"},
        {[](auto& c) { return c.updateLockTtlSeconds(5); }, keys::kLockTtlSec, "5"},
        {[](auto& c) { return c.updateIdempotencyHours(1); }, keys::kIdempotencyHr, "1"},
        {[](auto& c) { return c.updateKdsActiveMaxAgeHours(1); }, keys::kKdsActiveMaxAgeHr, "1"},
        {[](auto& c) { return c.updateKdsActiveMaxAgeHours(168); }, keys::kKdsActiveMaxAgeHr,
         "168"},
        {[](auto& c) { return c.updateOnlyPin(true); }, keys::kOnlyPin, "true"},
        {[](auto& c) { return c.updateFiscalMandatory(false); }, keys::kFiscalMandatory, "false"},
        {[](auto& c) { return c.updateForceCloseOrders(true); }, keys::kForceCloseOrders, "true"},
        {[](auto& c) { return c.updatePreReceiptEnabled(false); }, keys::kPreReceiptEnabled,
         "false"},
        {[](auto& c) { return c.updateShopPhone(" +998 71 200 "); }, keys::kShopPhone,
         "+998 71 200"},
        {[](auto& c) { return c.updateShopPhone("   "); }, keys::kShopPhone, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.value_or("<deleted>"));
        Harness h;
        // An earlier value makes a deletion visible: without it, a key that was not touched at all
        // would also read as none.
        h.store(c.key, "before");
        runTask(c.op(h.controller));
        EXPECT_EQ(h.prefs->getString(c.key), c.stored);
        EXPECT_EQ(h.reloads, 1);
    }

    // What the reload then reads.
    Harness h;
    runTask(h.controller.updatePort(9000));
    runTask(h.controller.updateShopPhone("   "));
    runTask(h.controller.updateCloudWsUrl("wss://c/ws"));
    // Goes through the same text form as above: the port comes back as a number and the deleted
    // phone as none.
    const ServerConfig c = h.config();
    EXPECT_EQ(c.port, 9000);
    EXPECT_EQ(c.shopPhone, std::nullopt);
    EXPECT_EQ(c.cloudWsUrl, "wss://c/ws");
}

TEST(ServerConfigController, AFailedStoreReachesTheCallerWithoutAReload) {
    Harness h;
    // Makes the preferences refuse writes, so both a single update and a reset fail at the store.
    // The error must pass through before the reload, or the server would restart on settings that
    // were not saved.
    h.prefs->failWrites("read-only preferences");
    EXPECT_EQ(failureOf([&] { runTask(h.controller.updatePort(9000)); }), "read-only preferences");
    EXPECT_EQ(failureOf([&] { runTask(h.controller.resetToDefaults()); }), "read-only preferences");
    EXPECT_EQ(h.reloads, 0);
}

TEST(ServerConfigController, ResetToDefaultsKeepsTheBranchAndTheTwoReceiptSwitches) {
    Harness h;
    // Eighteen keys are stored: thirteen that the reset has to delete, then the two receipt
    // switches, the branch, the locale and the cached settings, which it has to keep.
    const std::pair<const char*, const char*> stored[] = {
        {keys::kPort, "9000"},
        {keys::kHost, "10.0.0.2"},
        {keys::kCloudWsUrl, "wss://c/ws"},
        {keys::kOutboxDrainSec, "7"},
        {keys::kCloudPullSec, "70"},
        {keys::kWsHeartbeatSec, "17"},
        {keys::kLockTtlSec, "60"},
        {keys::kIdempotencyHr, "48"},
        {keys::kPrinters, "[]"},
        {keys::kOnlyPin, "true"},
        {keys::kFiscalMandatory, "false"},
        {keys::kShopPhone, "+998"},
        {keys::kKdsActiveMaxAgeHr, "12"},
        {keys::kPreReceiptEnabled, "false"},
        {keys::kForceCloseOrders, "true"},
        {keys::kBranchId, "b-1"},
        {keys::kLocale, "ru"},
        {keys::kCacheSettings, "{}"},
    };
    for (const auto& [key, value] : stored)
        h.store(key, value);

    runTask(h.controller.resetToDefaults());
    EXPECT_EQ(h.reloads, 1);
    // Built from the defaults plus the three kept values, so a setting that the reset misses makes
    // the whole comparison fail.
    ServerConfig expected = ServerConfig::defaults("dev");
    expected.preReceiptEnabled = false;
    expected.forceCloseOrders = true;
    expected.branchId = "b-1";
    EXPECT_EQ(h.config(), expected);
    EXPECT_EQ(h.prefs->getString(keys::kLocale), "ru");
    EXPECT_EQ(h.prefs->getString(keys::kCacheSettings), "{}");
    // The five kept keys and no others. A reset that wrote default values instead of deleting the
    // keys would pass the comparison above but fail here.
    EXPECT_EQ(h.prefs->values().size(), 5u);
}

// Picking the current branch again works as a refresh of its catalogue: products go, while the
// outbox entry and the printer group stay. The padded " b-1 " has to be trimmed before it is
// compared, or it would count as another branch and be refused because of the waiting entry.
TEST(ServerConfigController, SelectingTheStoredBranchStillWipesItsCatalogue) {
    Harness h;
    h.store(keys::kBranchId, "b-1");
    h.seedProduct("p1");
    h.seedOutboxEntry();  // the same branch: nothing would be misfiled
    h.seedPrinterGroup();
    runTask(h.controller.selectBranch(" b-1 "));
    EXPECT_EQ(h.products(), 0u);
    EXPECT_EQ(h.printerGroups(), 1u);
    EXPECT_EQ(h.report().pendingOutbox, 1);
    EXPECT_EQ(h.config().branchId, "b-1");
    EXPECT_EQ(h.reloads, 1);
}

// Entries still waiting were written under the old branch, so a switch from b-1 to b-2 is refused
// with their number in the message, and the catalogue, the stored branch and the reload count stay
// as they were.
TEST(ServerConfigController, AnotherBranchWaitsForTheOutboxUnlessConfirmed) {
    Harness h;
    h.store(keys::kBranchId, "b-1");
    h.seedProduct("p1");
    h.seedOutboxEntry();
    EXPECT_EQ(failureOf([&] { runTask(h.controller.selectBranch("b-2")); }),
              "Filialni almashtirib bo'lmaydi — sync kutayotgan yozuv: 1. Avval ular cloudga "
              "yetkazilsin yoki almashtirishni tasdiqlang");
    EXPECT_EQ(h.products(), 1u);
    EXPECT_EQ(h.config().branchId, "b-1");
    EXPECT_EQ(h.reloads, 0);

    // The second argument confirms the switch. The same entry is still waiting, so the
    // confirmation alone makes the difference.
    runTask(h.controller.selectBranch("b-2", true));
    EXPECT_EQ(h.products(), 0u);
    EXPECT_EQ(h.config().branchId, "b-2");
    EXPECT_EQ(h.reloads, 1);

    // The first branch after none: what was written before it is filed under it.
    Harness first;
    first.seedOutboxEntry();
    runTask(first.controller.selectBranch("b-1"));
    EXPECT_EQ(first.config().branchId, "b-1");
}

TEST(ServerConfigController, ClearingLocalDataIsRefusedWhileAnEntryWaits) {
    Harness h;
    h.store(keys::kBranchId, "b-1");
    h.seedOutboxEntry();
    h.seedProduct("p1");
    // Caught by its type rather than through failureOf, because the exception also carries the
    // report with the counts behind the message.
    try {
        runTask(h.controller.clearLocalData());
        FAIL() << "wiped";
    } catch (const LogoutBlockedException& e) {
        EXPECT_STREQ(e.what(), "Chiqish mumkin emas — avval bular hal bo'lsin: sync kutayotgan "
                               "yozuv: 1");
        EXPECT_EQ(e.report().pendingOutbox, 1);
    }
    EXPECT_EQ(h.products(), 1u);
    EXPECT_EQ(h.report().pendingOutbox, 1);
    EXPECT_EQ(h.reloads, 0);
    // The refusal comes after the stop and the pause, so both have to be undone, in reverse order.
    // No reload follows a refusal, so the LAN server needs an explicit restart.
    EXPECT_EQ(h.steps,
              (Steps{"stop LAN server", "pause drainer", "resume drainer", "restart LAN server"}));
    EXPECT_FALSE(h.drainer->paused());
}

TEST(ServerConfigController, ForcedClearingWipesButKeepsTheBranchAndThePrinterGroups) {
    Harness h;
    h.store(keys::kBranchId, "b-1");
    h.seedOutboxEntry();
    h.seedProduct("p1");
    h.seedPrinterGroup();
    // A confirmed order beside the outbox entry, so the forced wipe has two kinds of unfinished
    // work to override.
    h.run(
        [](db::Db& c) { db::OrdersDao().insertNew(c, makeOrder("o-1", OrderStatus::confirmed)); });
    runTask(h.controller.clearLocalData(true));
    // Equal to a default report: neither the waiting entry nor the confirmed order is left.
    EXPECT_EQ(h.report(), LogoutSafetyReport{});
    EXPECT_EQ(h.products(), 0u);
    EXPECT_EQ(h.printerGroups(), 1u);
    EXPECT_EQ(h.config().branchId, "b-1");
    EXPECT_EQ(h.reloads, 1);
    // The reload brings the LAN server back; the drainer is rebuilt with it.
    EXPECT_EQ(h.steps, (Steps{"stop LAN server", "pause drainer", "resume drainer"}));
}

// A draft without content does not count as unfinished work, so no force is needed, yet the wipe
// still deletes it.
TEST(ServerConfigController, AnEmptyDraftDoesNotHoldBackClearing) {
    Harness h;
    h.run([](db::Db& c) { db::OrdersDao().insertNew(c, makeOrder("d-1", OrderStatus::draft)); });
    runTask(h.controller.clearLocalData());
    EXPECT_EQ(h.run([](db::Db& c) { return db::OrdersDao().findById(c, "d-1").has_value(); }),
              false);
    EXPECT_EQ(h.reloads, 1);
}

TEST(ServerConfigController, AWriteThatFinishesWhileTheServerStopsIsCounted) {
    // The check runs after the LAN server has stopped: an order its last request wrote is seen.
    Harness h;
    // Inserts a confirmed order while the stop is under way. A check made before the stop would
    // find an empty database and go on to wipe this order.
    h.whileStopping = [&] {
        h.run([](db::Db& c) {
            db::OrdersDao().insertNew(c, makeOrder("late", OrderStatus::confirmed));
        });
    };
    // Not forced, so the late order is enough to refuse the wipe, and the count below shows that
    // it survived.
    EXPECT_THROW(runTask(h.controller.clearLocalData()), LogoutBlockedException);
    EXPECT_EQ(h.report().activeOrders, 1);
}

// Unlike clearing local data, a full logout also forgets the branch; the printer groups stay in
// both.
TEST(ServerConfigController, FullLogoutSignsOutWipesAndForgetsTheBranch) {
    Harness h;
    h.store(keys::kBranchId, "b-1");
    h.seedProduct("p1");
    h.seedPrinterGroup();
    runTask(h.controller.fullLogout());
    // The sign-out falls between the pause and the resume, so the drainer is not running while the
    // session ends.
    EXPECT_EQ(h.steps, (Steps{"stop LAN server", "pause drainer", "sign out", "resume drainer"}));
    EXPECT_EQ(h.products(), 0u);
    EXPECT_EQ(h.printerGroups(), 1u);
    EXPECT_EQ(h.config().branchId, std::nullopt);
    EXPECT_EQ(h.reloads, 1);
}

TEST(ServerConfigController, ABlockedLogoutKeepsTheSession) {
    Harness h;
    h.store(keys::kBranchId, "b-1");
    h.run([](db::Db& c) {
        // An open shift holds back a logout just as waiting entries do, with its own wording in
        // the message.
        db::ShiftsDao().upsert(c, Shift{.id = "s1", .status = ShiftStatus::open});
    });
    EXPECT_EQ(failureOf([&] { runTask(h.controller.fullLogout()); }),
              "Chiqish mumkin emas — avval bular hal bo'lsin: ochiq smena: 1");
    // No "sign out" among the steps: the check comes first, so a refused logout leaves the user
    // signed in.
    EXPECT_EQ(h.steps,
              (Steps{"stop LAN server", "pause drainer", "resume drainer", "restart LAN server"}));
    EXPECT_EQ(h.config().branchId, "b-1");
    EXPECT_EQ(h.reloads, 0);

    h.steps.clear();
    // The shift is still open, so it is the force flag that lets this second attempt through; the
    // empty report then shows that the shift was wiped too.
    runTask(h.controller.fullLogout(true));
    EXPECT_EQ(h.report(), LogoutSafetyReport{});
    EXPECT_EQ(h.config().branchId, std::nullopt);
}

// Signing out comes before the wipe. If it fails, the products and the branch are still there and
// the logout can be tried again.
TEST(ServerConfigController, AFailedSignOutLeavesTheDataAndTheBranch) {
    Harness h;
    h.store(keys::kBranchId, "b-1");
    h.seedProduct("p1");
    h.auth->failure = "secure storage locked";
    EXPECT_EQ(failureOf([&] { runTask(h.controller.fullLogout()); }), "secure storage locked");
    EXPECT_EQ(h.products(), 1u);
    EXPECT_EQ(h.config().branchId, "b-1");
    EXPECT_EQ(h.reloads, 0);
    // The server comes back after a failure in the middle of the logout too, not just after a
    // refused check.
    EXPECT_EQ(h.steps.back(), "restart LAN server");
}

namespace {

// Opens a file with SQLite directly, as an operator restoring the copy would.
struct CopyReader {
    sqlite3* db = nullptr;
    explicit CopyReader(const std::string& path) {
        // Read-only and without the create flag, so a missing copy is an error and not a new empty
        // database.
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    }
    ~CopyReader() { sqlite3_close(db); }
    std::string text(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out = "<error>";
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // Has to follow the copy into out, because SQLite frees the column text with the
        // statement. A null statement, left by a failed prepare, is accepted.
        sqlite3_finalize(stmt);
        return out;
    }
};

}  // namespace

// The wipe is forced past a waiting entry, so the copy is the one place where that entry survives.
// The counts are 1 in the copy and 0 in the live file, which shows that the copy was taken before
// the wipe.
TEST(ServerConfigController, AForcedClearBacksTheFileUpFirstAndTheCopyHoldsWhatWasWiped) {
    Harness h;
    h.seedOutboxEntry();
    h.seedProduct("p1");
    std::string copy;
    // The callback receives the path of the finished copy; it stays empty if no backup was made,
    // which the assertion below catches.
    runTask(h.controller.clearLocalData(
        true, backupBeforeForcedWipe([&](const std::string& path) { copy = path; })));
    ASSERT_FALSE(copy.empty());
    // The copy must lie in the same directory as the database file.
    EXPECT_EQ(QFileInfo(QString::fromStdString(copy)).absolutePath().toStdString(),
              QFileInfo(QString::fromStdString(h.temp.path())).absolutePath().toStdString());
    // Qt keeps permissions as one hex digit per class. The mask drops the owner digit and keeps
    // user, group and others, so 0x0600 means that the user can read and write and nobody else has
    // access.
    EXPECT_EQ(QFileInfo(QString::fromStdString(copy)).permissions() & 0x0777, 0x0600);
    CopyReader reader(copy);
    // Shows that the copy is a complete database and not a file caught halfway through a write.
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.text("SELECT count(*) FROM outbox_entries"), "1");
    EXPECT_EQ(reader.text("SELECT count(*) FROM products"), "1");
    EXPECT_EQ(h.products(), 0u);
    EXPECT_EQ(h.report(), LogoutSafetyReport{});
}

// Covers both forced wipes. Force skips the check for waiting work, so the failed backup is the
// one thing left to stop them, and it has to do so before anything is signed out or deleted.
TEST(ServerConfigController, AFailedBackupWipesNothingAndKeepsTheSession) {
    for (bool logout : {false, true}) {
        SCOPED_TRACE(logout ? "full logout" : "clear");
        Harness h;
        h.store(keys::kBranchId, "b-1");
        h.seedOutboxEntry();
        h.seedProduct("p1");
        auto failing = [](db::Db&) { throw std::runtime_error("disk full"); };
        EXPECT_EQ(failureOf([&] {
                      // One of the two tasks is created, since the conditional evaluates just the
                      // chosen side.
                      runTask(logout ? h.controller.fullLogout(true, failing)
                                     : h.controller.clearLocalData(true, failing));
                  }),
                  "disk full");
        EXPECT_EQ(h.products(), 1u);
        EXPECT_EQ(h.report().pendingOutbox, 1);
        EXPECT_EQ(h.config().branchId, "b-1");
        EXPECT_EQ(h.reloads, 0);
        // For the logout this fixes the order: the backup runs before the sign-out, so its failure
        // leaves the session in place.
        EXPECT_EQ(std::count(h.steps.begin(), h.steps.end(), "sign out"), 0);
        EXPECT_EQ(h.steps.back(), "restart LAN server");
    }
}
