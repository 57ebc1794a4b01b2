// The LAN server as the service container wires it, over in-memory platform stores, a real
// database file and a fake cloud: what the route tests, which hand the server their own
// collaborators, cannot see. A product without stored variants gets the signed-in cloud's, and
// "/metrics" shows the print dispatcher's printers and queues.
#include "server/bootstrap/rest_server_controller.h"

#include "api_client/tests/cloud_client_fixture.h"
#include "core/models/product.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "server/auth/cloud_auth_service.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/tests/cloud_endpoint_override.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace kelmor;
namespace keys = kelmor::config_keys;
using test::FakeAnswer;
using test::HttpTestClient;
using test::runTask;

namespace {

// Holds everything one wired server needs, with the directory declared first because the database
// path is taken from it. Members are destroyed in reverse order, so the container goes first and
// the directory last, once nothing uses the database file any more.
struct WiredServer {
    test::TempDir dir;
    // The address is given through stored preferences, as text, so the server reads it the way it
    // reads a saved setting. Port 0 lets the system pick a free port.
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{keys::kHost, "127.0.0.1"}, {keys::kPort, "0"}});
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [file = dir.file("kelmor_pos.db")] { return file; }, db::appSchemaHooks());
    ServiceContainer container;

    // The stores, the database and the cloud address are put in place before any service is
    // requested, so that whatever the container builds later uses these replacements.
    explicit WiredServer(std::string cloudBaseUrl) {
        usePlatformStores(container, prefs, secure);
        container.provide<db::AppDatabase>(databaseProvider(), database);
        test::useCloudAt(container, std::move(cloudBaseUrl));
    }
    // Uses peek() and not get(), so that tearing down does not build a service the test never
    // asked for. Printing and the LAN server are stopped while their collaborators still exist,
    // then the container is disposed, and the database is closed last unless that has already
    // happened.
    ~WiredServer() {
        if (auto printing = container.peek(printDispatcherProvider())) runTask(printing->stop());
        if (auto c = container.peek(restServerControllerProvider())) {
            // The server is taken out of the controller first, so it is stopped here, and a
            // controller without one is simply passed over.
            if (auto s = c->takeServer()) runTask(s->stop());
        }
        container.dispose();
        if (!database->isClosed()) runTask(database->close());
    }

    // Asking the container for the controller brings up the LAN server if it is not running yet,
    // so the first call in a test also decides when it starts.
    test::RawResponse lanGet(const std::string& path) {
        HttpTestClient client(runTask(container.get(restServerControllerProvider()))->port());
        return client.request("GET", path);
    }
};

// Follows one request through both sides: the terminal asks the LAN server, which finds the
// product but no variants in its database, asks the cloud with the signed-in user's token and
// returns the cloud's variant in its own format.
TEST(RestServerWiring, AProductWithoutStoredVariantsGetsTheSignedInCloudsVariants) {
    test::FakeCloud cloud;
    // Signing in is scripted as two answers, the tokens here and the user's profile after it.
    cloud.script("POST", "/api/v1/pos/auth/login",
                 {FakeAnswer::json(200, R"({"accessToken":"access-1","refreshToken":"refresh-1",)"
                                        R"("expiresIn":3600})")});
    cloud.script(
        "GET", "/api/v1/pos/me",
        {FakeAnswer::json(
            200, R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
                 R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
                 R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
                 R"("organizationName":"Kelmor Cafe","branchId":"b-1"})")});
    // The cloud gives a price adjustment and not a full price, so the stored product's price is
    // needed to work out the answer.
    cloud.script("GET", "/api/v1/pos/menu/products/p1/variants",
                 {FakeAnswer::json(200, R"([{"id":"v-big","productId":"p1",)"
                                        R"("variantName":"Katta","priceAdjustment":5000}])")});
    WiredServer server(cloud.baseUrl());
    const DateTime at = DateTime::fromEpochSeconds(1'709'280'000);
    // Stores the product alone, without variants, which is what makes the server turn to the
    // cloud.
    runTask(server.database->transaction([at](db::Db& c) {
        db::ProductsDao().upsert(c, Product{.id = "p1",
                                            .deviceId = "dev-1",
                                            .name = "Choy",
                                            .price = 10000,
                                            .categoryId = "c1",
                                            .createdAt = at,
                                            .updatedAt = at});
    }));
    // The inner runTask gets the service from the container and the outer one runs the login. It
    // has to finish before the request below, which depends on the token it brings.
    runTask(runTask(server.container.get(authServiceProvider()))->login("aziza@kelmor.uz", "pw"));

    const auto answer = server.lanGet("/api/v1/pos/menu/products/p1/variants");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto variants = nlohmann::json::parse(answer.body);
    ASSERT_EQ(variants.size(), 1u) << answer.body;
    EXPECT_EQ(variants[0]["id"], "v-big");
    EXPECT_EQ(variants[0]["name"], "Katta");
    // The stored price of 10000 plus the cloud's adjustment of 5000. The cloud's "variantName" has
    // likewise become "name".
    EXPECT_EQ(variants[0]["price"], 15000.0);
    const auto asked = cloud.requestsTo("GET", "/api/v1/pos/menu/products/p1/variants");
    // Exactly one question to the cloud, carrying the access token from the scripted login.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer access-1");
}

TEST(RestServerWiring, MetricsShowTheConfiguredPrintersQueues) {
    test::FakeTcpPrinter printer;
    // Nothing listens at this cloud address, so the test cannot lean on any cloud answer.
    WiredServer server("http://127.0.0.1:" + std::to_string(test::closedPort()));
    PrinterGroup till{.id = "till", .name = "Till", .kind = PrinterGroupKind::receipt};
    // The quotes in the name are deliberate: they would break the metrics line if they were not
    // escaped in the label.
    till.printers.push_back(PrinterConfig{
        .id = "T1",
        .name = "Till \"front\"",
        .role = PrinterRole::receipt,
        .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = printer.port()}}});
    // Saved to the database before the dispatcher exists, so the dispatcher finds the printer
    // there when it is built.
    runTask(DatabasePrinterGroupStore(server.database).save(till));

    // Before the print dispatcher is built (warm-up builds it after the LAN server) there are
    // no printers to show.
    EXPECT_EQ(server.lanGet("/metrics").body.find("kelmor_print_queue_depth"), std::string::npos);
    auto printing = runTask(server.container.get(printDispatcherProvider()));
    // The dispatcher can be ready before it has loaded its printers, so the test waits for the one
    // saved above.
    ASSERT_TRUE(test::spinUntil([&] { return printing->dispatcher().printers().size() == 1; }));

    // The LAN server was started before the dispatcher, so this also shows that a running server
    // picks up a dispatcher built later.
    const auto metrics = server.lanGet("/metrics");
    ASSERT_EQ(metrics.status, 200);
    // The sample must follow its TYPE line directly, with the quotes in the name escaped by
    // backslashes. The depth is 0 because nothing has been printed.
    EXPECT_NE(
        metrics.body.find("# TYPE kelmor_print_queue_depth gauge\n"
                          "kelmor_print_queue_depth{printer=\"T1\",name=\"Till \\\"front\\\"\","
                          "role=\"receipt\"} 0\n"),
        std::string::npos)
        << metrics.body;
}

}  // namespace
