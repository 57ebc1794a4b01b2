// The REST server as a service: built from the container, rebuilt on a configuration reload,
// restarted, and failing with the bind error.
#include "server/bootstrap/rest_server_controller.h"

#include "local_db/src/database/app_database.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/rest/http_server.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kelmor;
using kelmor::test::HttpTestClient;

namespace {
// A service container over a real database file and in-memory settings. Members are destroyed in
// reverse order, so the container goes first and the temporary directory last, after the database
// that lives in it. Port 0 lets the system choose a free port.
struct ControllerShell {
    test::TempDir dir;
    std::shared_ptr<InMemoryPreferences> prefs =
        std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
            {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}});
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [path = dir.file("kelmor_pos.db")] { return path; }, db::SchemaHooks{});
    ServiceContainer container;
    ControllerShell() {
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
    }
    std::shared_ptr<RestServerController> controller() {
        // The task is run to its end here, and an error from building the controller is thrown to
        // the caller.
        return test::runTask(container.get(restServerControllerProvider()));
    }
    void set(const char* key, std::string value) { test::runTask(prefs->setString(key, value)); }
    // The configuration is fetched over a real connection, so the answer shows what the server on
    // that port is using, not what the preferences hold.
    std::string config(quint16 port) {
        HttpTestClient client(port);
        return client.request("GET", "/api/v1/pos/config").body;
    }
    ~ControllerShell() {
        // No controller may exist, for instance after a failed bind, and its server may already
        // have been taken; both are checked. The server stops before the database closes, so no
        // request can reach a closed database.
        if (auto c = container.peek(restServerControllerProvider())) {
            if (auto s = c->takeServer()) test::runTask(s->stop());
        }
        if (!database->isClosed()) test::runTask(database->close());
    }
};
}  // namespace

TEST(RestServerController, RebuildsTheServerWhenTheConfigurationIsReloaded) {
    ControllerShell shell;
    std::vector<quint16> bound;
    // The listener runs after each build. A failed one arrives without a controller and is
    // recorded as port 0, so the size of the list counts builds and not successes.
    shell.container.listen<RestServerController>(
        restServerControllerProvider(),
        [&](std::shared_ptr<RestServerController> c, std::exception_ptr) {
            bound.push_back(c ? c->port() : 0);
        });
    ASSERT_TRUE(test::spinUntil([&] { return bound.size() == 1; }));
    // The limiter is kept to compare its identity after the rebuild; a new one would have
    // forgotten its counts.
    const auto limiter = shell.container.peek(rateLimiterProvider());
    EXPECT_NE(shell.config(bound[0]).find("\"onlyPin\":false"), std::string::npos);

    shell.set(config_keys::kOnlyPin, "true");
    // Setting the preference changes just the stored value; invalidating the configuration makes
    // the server that depends on it rebuild. The configured port is still 0, so a fresh bind would
    // ask the system for a new port, and an unchanged number points to the old listener.
    shell.container.invalidate(serverConfigProvider());
    ASSERT_TRUE(test::spinUntil([&] { return bound.size() == 2; }));
    ASSERT_NE(bound[1], 0);
    EXPECT_NE(shell.config(bound[1]).find("\"onlyPin\":true"), std::string::npos);
    // The new server took the old one's listener over (the port never went unanswered) and
    // answers with the new configuration; the limiter survived the rebuild.
    EXPECT_EQ(bound[1], bound[0]);
    EXPECT_EQ(shell.container.peek(rateLimiterProvider()), limiter);
}

TEST(RestServerController, RestartAnswersTheNewServer) {
    ControllerShell shell;
    // Holding the first controller keeps it alive past the restart, so its address cannot be
    // reused by the second and its server can still be checked.
    const auto first = shell.controller();
    const quint16 oldPort = first->port();
    const auto second = test::runTask(RestServerController::restart(shell.container));
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->server());
    EXPECT_NE(second->port(), 0);
    EXPECT_NE(shell.config(second->port()), "");
    // Unlike a configuration reload, a restart gives up the old listener, so its port no longer
    // accepts connections.
    EXPECT_FALSE(HttpTestClient(oldPort).connected());
}

TEST(RestServerController, KeepsTheBindErrorUntilRestarted) {
    test::RestServerFixture holder;
    // This server keeps the port occupied until the test ends, so the later success can come only
    // from the changed setting.
    const quint16 taken = holder.start();
    ControllerShell shell;
    // The port is set before the controller is first asked for, so the very first build meets the
    // bind error.
    shell.set(config_keys::kPort, std::to_string(taken));
    EXPECT_THROW(shell.controller(), HttpBindError);
    EXPECT_THROW(shell.controller(), HttpBindError);  // no new attempt until a rebuild

    shell.set(config_keys::kPort, "0");
    shell.container.invalidate(serverConfigProvider());
    // The rebuild discards the stored error and binds to a port chosen by the system.
    EXPECT_NE(shell.controller()->port(), 0);
}
