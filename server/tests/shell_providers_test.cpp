// The shell's services wired in one container over in-memory platform stores and a real
// database, with the REST server on real loopback sockets: the identity across a restart, the
// configuration controller rebinding the listened server while terminals write, and the guarded
// wipe stopping and bringing back the server.
#include "server/bootstrap/shell_providers.h"

#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/logout_safety.h"
#include "server/tests/order_write_routes.h"
#include "server/tests/orders/order_write_harness.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QTcpServer>

#include <map>
#include <set>

using namespace kelmor;
namespace keys = kelmor::config_keys;
using test::HttpTestClient;
using test::runTask;

namespace {

// The platform's stores, which outlive every start of the server.
struct PlatformStores {
    // Port "0" lets the system choose a free port at each bind, so tests do not collide and a
    // rebuilt server may come back on another number. A test that needs a fixed port overwrites
    // the preference before it makes its shell.
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{keys::kHost, "127.0.0.1"}, {keys::kPort, "0"}});
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
};

// One start of the server. The listener captures this, so a shell must not be moved. The container
// is declared after the database and is therefore destroyed before it.
struct ProvidersShell {
    test::TempDir dir;
    std::shared_ptr<db::AppDatabase> database;
    ServiceContainer container;
    std::vector<quint16> bound;  // the port of every build of the REST server, 0 for a failure

    // The stores come from outside and are shared by pointer, so two shells made one after the
    // other over the same stores and file act as a restart.
    ProvidersShell(PlatformStores& stores, const std::string& dbFile, bool withWriteRoutes = false)
        : database(std::make_shared<db::AppDatabase>([dbFile] { return dbFile; },
                                                     db::appSchemaHooks())) {
        // The stores, the database and the optional route builder have to be in place before the
        // listen call at the end, because listening is what starts the first build.
        usePlatformStores(container, stores.prefs, stores.secure);
        container.provide<db::AppDatabase>(databaseProvider(), database);
        if (withWriteRoutes) {
            container.override<RestServerController>(restServerControllerProvider(),
                                                     test::buildWithOrderWriteRoutes);
        }
        container.listen<RestServerController>(
            restServerControllerProvider(),
            [this](std::shared_ptr<RestServerController> c, std::exception_ptr) {
                // A failed build arrives as a null controller and is recorded as 0, so builds stay
                // countable and a failed rebind shows up as a wrong port.
                bound.push_back(c ? c->port() : 0);
            });
    }
    ~ProvidersShell() {
        // peek does not build a controller just to stop it. The server is stopped before the
        // database closes, so that no request is served over a closed database.
        if (auto c = container.peek(restServerControllerProvider())) {
            if (auto s = c->takeServer()) runTask(s->stop());
        }
        if (!database->isClosed()) runTask(database->close());
    }
    // Builds count from 1: waitForBuild(2) waits for two entries and returns bound[1], even if a
    // third has arrived. On a timeout it records a failure and returns 0, so callers that go on to
    // use the port check for 0 first.
    quint16 waitForBuild(std::size_t n) {
        EXPECT_TRUE(test::spinUntil([&] { return bound.size() >= n; }));
        return bound.size() >= n ? bound[n - 1] : 0;
    }
    std::shared_ptr<ServerConfigController> controller() {
        return runTask(container.get(serverConfigControllerProvider()));
    }
    template <typename F> auto run(F action) { return runTask(database->run(std::move(action))); }
};

nlohmann::json getJson(quint16 port, const std::string& path) {
    return nlohmann::json::parse(HttpTestClient(port).request("GET", path).body);
}

// The probe closes when the function returns, which frees the port for the server under test. The
// number is not reserved, so it should be bound soon.
quint16 unusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace

TEST(ShellProviders, HealthAnswersTheSameDeviceIdAfterARestart) {
    PlatformStores stores;
    test::TempDir dir;
    std::string first;
    {
        // The inner block matters: the first shell has to stop its server and close the database
        // file before the second one opens it.
        ProvidersShell shell(stores, dir.file("kelmor_pos.db"));
        first = getJson(shell.waitForBuild(1), "/health")["deviceId"];
    }
    EXPECT_FALSE(first.empty());
    ProvidersShell again(stores, dir.file("kelmor_pos.db"));
    EXPECT_EQ(getJson(again.waitForBuild(1), "/health")["deviceId"], first);
}

TEST(ShellProviders, WithoutThePlatformStoresNothingIsMadeUp) {
    ServiceContainer container;
    usePlatformStores(container, nullptr, nullptr);
    try {
        runTask(container.get(serverConfigProvider()));
        // Reached only if the configuration was built without stores; the expected path is the
        // exception, whose text must name the secure storage.
        FAIL() << "a configuration without stores";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no secure storage was given by the platform");
    }
    EXPECT_THROW(runTask(container.get(profileCacheProvider())), std::runtime_error);
}

TEST(ShellProviders, TheCachedBranchesAreReadAgainAfterAnInvalidation) {
    PlatformStores stores;
    ServiceContainer container;
    usePlatformStores(container, stores.prefs, stores.secure);
    EXPECT_EQ(runTask(container.get(cachedBranchesProvider()))->dump(), "[]");
    auto cache = runTask(container.get(profileCacheProvider()));
    runTask(cache->writeBranches(OrderedJson::array({OrderedJson{{"id", "b-1"}}})));
    // The write goes to the cache behind the container's back. The branches service still holds
    // the "[]" it built earlier, so it must be invalidated before the new entry can be seen.
    container.invalidate(cachedBranchesProvider());
    EXPECT_EQ(runTask(container.get(cachedBranchesProvider()))->dump(), R"([{"id":"b-1"}])");
}

TEST(ShellProviders, AConfigurationChangeRebindsTheServerWhileTerminalsWrite) {
    PlatformStores stores;
    test::TempDir dir;
    ProvidersShell shell(stores, dir.file("kelmor_pos.db"), true);
    const quint16 oldPort = shell.waitForBuild(1);
    ASSERT_NE(oldPort, 0);

    test::WritingTerminals terminals(20);
    quint16 port = oldPort;
    const quint16 newPort = unusedPort();
    bool changed = false;

    QElapsedTimer clock;
    clock.start();
    // Runs for 3 seconds and changes the port once, after 800 ms, so that writes arrive before,
    // during and after the rebind.
    while (clock.elapsed() < 3000) {
        if (!changed && clock.elapsed() > 800) {
            changed = true;
            shell.controller()->updatePort(newPort);  // completes on the loop spun below
        }
        // Terminals keep writing to the old port until the second build is reported, so some
        // requests fall into the gap and may never be answered.
        if (shell.bound.size() >= 2) port = shell.bound.back();
        terminals.pass(port);
        // Gives the event loop a turn; without it neither the port change nor the server's work
        // would get on.
        test::spinFor(1);
    }
    terminals.giveUp();  // still in flight when the test stopped
    const auto& answered = terminals.answered;

    ASSERT_EQ(shell.bound.size(), 2u);
    EXPECT_EQ(shell.bound[1], newPort);
    EXPECT_FALSE(HttpTestClient(oldPort).connected());
    EXPECT_EQ(getJson(newPort, "/health")["status"], "ok");
    // Every answer was a commit; nothing failed inside the server.
    EXPECT_EQ(terminals.statuses.size(), 1u) << "statuses other than 201";
    // Guards the check below, which would pass without testing anything if hardly any write had
    // been answered.
    EXPECT_GT(answered.size(), 100u);

    // Let the last in-flight writes end, then every answered write is in the file.
    test::spinFor(200);
    // A set of ids, so each answered write can be looked up and the total compared: with 500
    // answered and 3 unanswered, at most 503 orders may be stored.
    const auto stored = shell.run([](db::Db& c) {
        std::set<std::string> ids;
        for (const Order& o : db::OrdersDao().listActive(c))
            ids.insert(o.id);
        return ids;
    });
    for (const std::string& id : answered)
        EXPECT_TRUE(stored.count(id)) << id << " was answered but is not stored";
    // A request without an answer may or may not have committed; nothing else was stored.
    EXPECT_LE(stored.size(), answered.size() + terminals.unanswered.size());
}

TEST(ShellProviders, ARefusedClearingBringsTheServerBackAndAForcedOneWipes) {
    PlatformStores stores;
    test::TempDir dir;
    ProvidersShell shell(stores, dir.file("kelmor_pos.db"));
    const quint16 first = shell.waitForBuild(1);
    runTask(stores.prefs->setString(keys::kBranchId, "b-1"));
    // One unsent outbox entry is enough to make the unforced clearing below refuse.
    shell.run([](db::Db& c) { db::OutboxDao().enqueue(c, "order", "o-1", "create", "{}"); });

    auto controller = shell.controller();
    // The refusal comes as an exception, yet a second build follows: the server was stopped for
    // the attempt and has to be brought back although nothing was wiped.
    EXPECT_THROW(runTask(controller->clearLocalData()), LogoutBlockedException);
    const quint16 second = shell.waitForBuild(2);
    ASSERT_NE(second, 0);
    EXPECT_EQ(getJson(second, "/health")["status"], "ok");
    // With port "0" the system may hand out the same number again; only when it differs can the
    // old port be expected to refuse a connection.
    if (second != first) {
        EXPECT_FALSE(HttpTestClient(first).connected());
    }

    // true forces the wipe past the pending entry that blocked the first attempt.
    runTask(controller->clearLocalData(true));
    const quint16 third = shell.waitForBuild(3);
    ASSERT_NE(third, 0);
    EXPECT_EQ(getJson(third, "/api/v1/pos/config")["onlyPin"], false);
    // Equal to a default report, so the entry queued above is gone; the branch id in the
    // preferences must survive the wipe.
    EXPECT_EQ(runTask(checkLogoutSafety(*shell.database)), LogoutSafetyReport{});
    EXPECT_EQ(stores.prefs->getString(keys::kBranchId), "b-1");
}

TEST(ShellProviders, AChangeOnTheSamePortBindsAgainWhileATerminalIgnoresTheClose) {
    // A terminal gone silent (Wi-Fi dropped) never answers the hub's close: the old server must
    // still give the port up in time for the new one to bind it.
    PlatformStores stores;
    const quint16 port = unusedPort();
    // Replaces the "0" before the shell exists, so both builds have to bind this very number.
    runTask(stores.prefs->setString(keys::kPort, std::to_string(port)));
    test::TempDir dir;
    ProvidersShell shell(stores, dir.file("kelmor_pos.db"));
    ASSERT_EQ(shell.waitForBuild(1), port);
    HttpTestClient silent(port);
    // After the 101 answer the connection is an open WebSocket. The client object stays alive but
    // reads nothing more, so it leaves the server's close unanswered.
    const auto upgraded = silent.request("GET", "/ws?deviceId=t1&role=pos",
                                         {{"Upgrade", "websocket"},
                                          {"Connection", "Upgrade"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                          {"Sec-WebSocket-Version", "13"}});
    ASSERT_EQ(upgraded.status, 101) << upgraded.raw;

    runTask(shell.controller()->updateOnlyPin(true));
    // A bind that failed because the old server still held the port would be recorded as 0 and
    // fail this comparison.
    EXPECT_EQ(shell.waitForBuild(2), port);
    EXPECT_EQ(getJson(port, "/api/v1/pos/config")["onlyPin"], true);
}
