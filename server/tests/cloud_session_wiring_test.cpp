// The cloud session as the service container wires it, over in-memory platform stores, a real
// database file and the REST server on a loopback port, with the configuration pointing the
// cloud client at a fake cloud: the operator's sign-in answered by "/api/v1/pos/me" over the
// LAN, a restart with the cloud gone, a new branch reaching the cloud calls, and a start-up with
// a token about to expire.
#include "server/bootstrap/shell_providers.h"

#include "api_client/tests/cloud_client_fixture.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/cloud_auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/connectivity_service.h"
#include "server/tests/cloud_endpoint_override.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/http_test_client.h"
#include "tests/support/lan_address.h"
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

const std::string kProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":true})";

std::string tokensJson(const std::string& access, const std::string& refresh) {
    return R"({"accessToken":")" + access + R"(","refreshToken":")" + refresh +
           R"(","expiresIn":3600})";
}

std::string closedBaseUrl() {
    return "http://127.0.0.1:" + std::to_string(test::closedPort());
}

// What the platform keeps across starts of the server.
struct Machine {
    test::TempDir dir;
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{keys::kHost, "127.0.0.1"}, {keys::kPort, "0"}});
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
};

// One start of the server, its cloud at `cloudBaseUrl`.
struct Server {
    std::shared_ptr<db::AppDatabase> database;
    ServiceContainer container;

    Server(Machine& machine, std::string cloudBaseUrl)
        : database(std::make_shared<db::AppDatabase>(
              [file = machine.dir.file("kelmor_pos.db")] { return file; }, db::appSchemaHooks())) {
        usePlatformStores(container, machine.prefs, machine.secure);
        container.provide<db::AppDatabase>(databaseProvider(), database);
        test::useCloudAt(container, std::move(cloudBaseUrl));
    }
    ~Server() {
        if (auto c = container.peek(restServerControllerProvider())) {
            if (auto s = c->takeServer()) runTask(s->stop());
        }
        container.dispose();
        if (!database->isClosed()) runTask(database->close());
    }

    quint16 lanPort() { return runTask(container.get(restServerControllerProvider()))->port(); }
    test::RawResponse lanGet(const std::string& path,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpTestClient client(lanPort());
        return client.request("GET", path, headers);
    }
    std::shared_ptr<AuthService> auth(int timeoutMs = 10000) {
        return runTask(container.get(authServiceProvider()), timeoutMs);
    }
};

}  // namespace

TEST(CloudSessionWiring, TheOperatorsSignInIsAnsweredByMeOverTheLanAndSurvivesARestart) {
    Machine machine;
    {
        test::FakeCloud cloud;
        cloud.script("POST", "/api/v1/pos/auth/login",
                     {FakeAnswer::json(200, tokensJson("access-1", "refresh-1"))});
        cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kProfile)});
        Server server(machine, cloud.baseUrl());

        const auto before = server.lanGet("/api/v1/pos/me");
        EXPECT_EQ(before.status, 401);
        EXPECT_NE(before.body.find("Profile not loaded — login required (cold start)"),
                  std::string::npos)
            << before.body;

        runTask(server.auth()->login("aziza@kelmor.uz", "pa55-word"));
        const auto me = server.lanGet("/api/v1/pos/me");
        ASSERT_EQ(me.status, 200) << me.body;
        EXPECT_EQ(me.body, OrderedJson::parse(kProfile).dump());

        // The session is in the platform's stores, and a terminal holding the server's token is
        // recognised by the LAN server through the same store.
        EXPECT_EQ(machine.secure->items().at(token_keys::kAccessToken), "access-1");
        EXPECT_EQ(machine.secure->items().at(token_keys::kRefreshToken), "refresh-1");
        EXPECT_TRUE(machine.secure->items().count(token_keys::kAccessExpiry));
        EXPECT_EQ(server.lanGet("/api/v1/pos/me", {{"Authorization", "Bearer access-1"}}).status,
                  200);
        EXPECT_EQ(server.lanGet("/api/v1/pos/me", {{"Authorization", "Bearer other"}}).status, 401);
    }
    // Started again with the cloud gone: the cached profile is answered at once.
    Server again(machine, closedBaseUrl());
    again.auth(2000);
    const auto me = again.lanGet("/api/v1/pos/me");
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(nlohmann::json::parse(me.body)["fullName"], "Aziza Karimova");
}

// The sign-in route is open without a token, so that a terminal can set a new server up; once
// the server holds a session, a device of the network can renew it but not hand the branch to
// another account. This machine itself still can.
TEST(CloudSessionWiring, ADeviceOfTheNetworkCannotMoveASignedInServerToAnotherAccount) {
    const auto lan = test::lanAddress();
    if (!lan) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    Machine machine;
    machine.prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{keys::kHost, "0.0.0.0"}, {keys::kPort, "0"}});
    test::FakeCloud cloud;
    cloud.script("POST", "/api/v1/pos/auth/login",
                 {FakeAnswer::json(200, tokensJson("access-a", "refresh-a")),
                  FakeAnswer::json(200, tokensJson("access-a2", "refresh-a2")),
                  FakeAnswer::json(200, tokensJson("access-b", "refresh-b"))});
    std::string otherProfile = kProfile;
    otherProfile.replace(otherProfile.find("aziza@kelmor.uz"), 15, "bobur@kelmor.uz");
    cloud.script("GET", "/api/v1/pos/me",
                 {FakeAnswer::json(200, kProfile), FakeAnswer::json(200, kProfile),
                  FakeAnswer::json(200, otherProfile)});
    Server server(machine, cloud.baseUrl());
    server.auth();
    const quint16 port = server.lanPort();
    const auto login = [&](const QHostAddress& host, const std::string& email) {
        HttpTestClient client(host, port);
        return client.request("POST", "/api/v1/pos/auth/login",
                              {{"Content-Type", "application/json"}},
                              nlohmann::json{{"email", email}, {"password", "pa55"}}.dump());
    };
    const auto loginsAsked = [&] {
        return cloud.requestsTo("POST", "/api/v1/pos/auth/login").size();
    };

    // A cold server is signed in from a terminal.
    const auto cold = login(*lan, "aziza@kelmor.uz");
    ASSERT_EQ(cold.status, 200) << cold.body;
    EXPECT_EQ(machine.secure->items().at(token_keys::kAccessToken), "access-a");

    const auto other = login(*lan, "bobur@kelmor.uz");
    EXPECT_EQ(other.status, 409) << other.body;
    EXPECT_NE(other.body.find("signed in to another cloud account"), std::string::npos)
        << other.body;
    EXPECT_EQ(loginsAsked(), 1u);
    EXPECT_EQ(machine.secure->items().at(token_keys::kAccessToken), "access-a");
    EXPECT_EQ(server.auth()->profile()->email, "aziza@kelmor.uz");

    // The same account, whatever its letter case, renews the session from the network.
    const auto same = login(*lan, "Aziza@Kelmor.uz");
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(machine.secure->items().at(token_keys::kAccessToken), "access-a2");

    const auto here = login(QHostAddress::LocalHost, "bobur@kelmor.uz");
    ASSERT_EQ(here.status, 200) << here.body;
    EXPECT_EQ(machine.secure->items().at(token_keys::kAccessToken), "access-b");
    EXPECT_EQ(loginsAsked(), 3u);
}

TEST(CloudSessionWiring, AnotherBranchReachesTheCloudCallsAfterTheReload) {
    Machine machine;
    test::FakeCloud cloud;
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(401)});
    Server server(machine, cloud.baseUrl());

    runTask(server.container.get(connectivityServiceProvider()));
    ASSERT_TRUE(test::spinUntil([&] { return cloud.requests().size() == 1; }));
    EXPECT_FALSE(cloud.requests()[0].header("X-Branch-Id"));

    auto controller = runTask(server.container.get(serverConfigControllerProvider()));
    runTask(controller->selectBranch("b-2"));
    auto probe = runTask(server.container.get(connectivityServiceProvider()));
    ASSERT_TRUE(test::spinUntil([&] { return cloud.requests().size() == 2; }));
    EXPECT_EQ(cloud.requests()[1].header("X-Branch-Id"), "b-2");
    ASSERT_TRUE(
        test::spinUntil([&] { return probe->lastState().status == ConnectivityStatus::online; }));
}

TEST(CloudSessionWiring, AStartWithATokenAboutToExpireRefreshesThroughTheSessionBeingBuilt) {
    Machine machine;
    test::FakeCloud cloud;
    cloud.script("POST", "/api/v1/pos/auth/refresh",
                 {FakeAnswer::json(200, tokensJson("access-2", "refresh-2"))});
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kProfile)});
    // Within the client's 30 s margin, not yet expired, and no cached profile: the start waits
    // for the profile, whose call first refreshes through the session still being built.
    runTask(std::make_shared<SecureTokenStorage>(machine.secure)
                ->writeTokens("access-1", "refresh-1", DateTime::now().addSeconds(10)));
    Server server(machine, cloud.baseUrl());

    auto auth = server.auth(5000);
    ASSERT_TRUE(auth->profile());
    EXPECT_EQ(cloud.requestsTo("POST", "/api/v1/pos/auth/refresh").size(), 1u);
    const auto me = cloud.requestsTo("GET", "/api/v1/pos/me");
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(me[0].header("Authorization"), "Bearer access-2");
}

TEST(CloudSessionWiring, ACallStillRefusedAfterARefreshSignsTheServerOut) {
    Machine machine;
    test::FakeCloud cloud;
    cloud.script("POST", "/api/v1/pos/auth/login",
                 {FakeAnswer::json(200, tokensJson("access-1", "refresh-1"))});
    cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kProfile), FakeAnswer::json(401)});
    cloud.script("POST", "/api/v1/pos/auth/refresh",
                 {FakeAnswer::json(200, tokensJson("access-2", "refresh-2"))});
    Server server(machine, cloud.baseUrl());
    const std::shared_ptr<AuthService> auth = server.auth();
    runTask(auth->login("aziza@kelmor.uz", "pw-1"));
    ASSERT_TRUE(auth->profile());

    // The cloud refuses the account even with the tokens a refresh just gave.
    auto client = runTask(server.container.get(cloudClientProvider()));
    EXPECT_EQ(runTask(client->http().get("/api/v1/pos/me")).status, 401);
    ASSERT_TRUE(test::spinUntil([&] { return !auth->profile(); }));
    const auto me = cloud.requestsTo("GET", "/api/v1/pos/me");
    ASSERT_EQ(me.size(), 3u);
    EXPECT_EQ(me[1].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(me[2].header("Authorization"), "Bearer access-2");
    EXPECT_FALSE(runTask(machine.secure->read(token_keys::kAccessToken)));
    EXPECT_EQ(server.lanGet("/api/v1/pos/me").status, 401);
}
