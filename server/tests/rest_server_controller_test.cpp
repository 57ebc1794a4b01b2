// The REST server as a service: built from the container, rebuilt on a configuration reload,
// restarted, and failing with the bind error.
#include "server/bootstrap/rest_server_controller.h"

#include "local_db/src/database/app_database.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/in_memory_server_config_source.h"
#include "server/rest/http_server.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kelmor;
using kelmor::test::HttpTestClient;

namespace {
struct Shell {
    test::TempDir dir;
    std::shared_ptr<InMemoryServerConfigSource> source =
        std::make_shared<InMemoryServerConfigSource>(test::loopbackConfig());
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [path = dir.file("kelmor_pos.db")] { return path; }, db::SchemaHooks{});
    ServiceContainer container;
    Shell() {
        container.provide<ServerConfigSource>(serverConfigSourceProvider(), source);
        container.provide<db::AppDatabase>(databaseProvider(), database);
    }
    std::shared_ptr<RestServerController> controller() {
        return test::runTask(container.get(restServerControllerProvider()));
    }
    std::string config(quint16 port) {
        HttpTestClient client(port);
        return client.request("GET", "/api/v1/pos/config").body;
    }
    ~Shell() {
        if (auto c = container.peek(restServerControllerProvider())) {
            if (auto s = c->takeServer()) test::runTask(s->stop());
        }
        if (!database->isClosed()) test::runTask(database->close());
    }
};
}  // namespace

TEST(RestServerController, RebuildsTheServerWhenTheConfigurationIsReloaded) {
    Shell shell;
    std::vector<quint16> bound;
    shell.container.listen<RestServerController>(
        restServerControllerProvider(),
        [&](std::shared_ptr<RestServerController> c, std::exception_ptr) {
            bound.push_back(c ? c->port() : 0);
        });
    ASSERT_TRUE(test::spinUntil([&] { return bound.size() == 1; }));
    const auto limiter = shell.container.peek(rateLimiterProvider());
    EXPECT_NE(shell.config(bound[0]).find("\"onlyPin\":false"), std::string::npos);

    ServerConfig changed = shell.source->current();
    changed.onlyPin = true;
    shell.source->set(changed);
    shell.container.invalidate(serverConfigProvider());
    ASSERT_TRUE(test::spinUntil([&] { return bound.size() == 2; }));
    ASSERT_NE(bound[1], 0);
    EXPECT_NE(shell.config(bound[1]).find("\"onlyPin\":true"), std::string::npos);
    // The old listener is gone; the limiter survived the rebuild.
    ASSERT_TRUE(test::spinUntil([&] { return !HttpTestClient(bound[0]).connected(); }));
    EXPECT_EQ(shell.container.peek(rateLimiterProvider()), limiter);
}

TEST(RestServerController, RestartAnswersTheNewServer) {
    Shell shell;
    const auto first = shell.controller();
    const quint16 oldPort = first->port();
    const auto second = test::runTask(RestServerController::restart(shell.container));
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->server());
    EXPECT_NE(second->port(), 0);
    EXPECT_NE(shell.config(second->port()), "");
    EXPECT_FALSE(HttpTestClient(oldPort).connected());
}

TEST(RestServerController, KeepsTheBindErrorUntilRestarted) {
    test::RestServerFixture holder;
    const quint16 taken = holder.start();
    Shell shell;
    ServerConfig config = test::loopbackConfig();
    config.port = taken;
    shell.source->set(config);
    EXPECT_THROW(shell.controller(), HttpBindError);
    EXPECT_THROW(shell.controller(), HttpBindError);  // no new attempt until a rebuild

    config.port = 0;
    shell.source->set(config);
    shell.container.invalidate(serverConfigProvider());
    EXPECT_NE(shell.controller()->port(), 0);
}
