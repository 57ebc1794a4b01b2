// The end of the cloud session as the service container wires the services that call the cloud
// on their own: the delta pull, the inbound status and session passes, the aggregator queue, the
// drain and the cloud WebSocket, on timers the test moves, against a fake cloud branch and a fake
// cloud socket. The cloud revokes the session (every call with its token and the refresh refused):
// from then on nothing carries the old token, nothing that needs a session is asked and the
// socket is closed; a sign-in over the LAN brings every one of them back with the new token.
#include "server/bootstrap/sync_providers.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/cloud_auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/connectivity_service.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/tests/sync/sync_wiring_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fake_cloud_socket.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::FakeRequest;
using test::runTask;

const char* const kSessionEndProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":null,"role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":false})";

// The server signed in as "access-1", branch "b-1" selected, its cloud services built as the
// warm-up builds them.
struct SessionEndServer : test::SyncWiringRig {
    test::FakeCloudSocket socket;

    SessionEndServer() {
        cloudBranch.addPullRoutes(cloud);
        cloud.script("POST", "/api/v1/pos/auth/login",
                     {FakeAnswer::json(200, R"({"accessToken":"access-2",)"
                                            R"("refreshToken":"refresh-2","expiresIn":86400})")});
        wire({.profile = kSessionEndProfile,
              .preferences = {{config_keys::kBranchId, "b-1"},
                              {config_keys::kCloudPullSec, "10"},
                              {config_keys::kCloudWsUrl, socket.url()},
                              {config_keys::kCacheProfile, kSessionEndProfile}}});
        keepLanServerBuilt();
        runTask(container.get(cloudAuthServiceProvider()));
        runTask(container.get(connectivityServiceProvider()));
        runTask(container.get(outboxDrainerProvider()));
        runTask(container.get(reconciliationSweeperProvider()));
        runTask(container.get(deltaPullSchedulerProvider()));
        runTask(container.get(aggregatorOrderPollerProvider()));
        runTask(container.get(cloudWsClientProvider()));
    }
    ~SessionEndServer() { shutDown(); }

    // Moves the timers on a second at a time, letting the calls each second starts end.
    void live(std::chrono::seconds span) {
        for (std::chrono::seconds s{0}; s < span; ++s) {
            timers.advance(std::chrono::seconds(1));
            test::spinFor(25);
        }
    }
    std::vector<FakeRequest> requestsSince(std::size_t from) const {
        std::vector<FakeRequest> all = cloud.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    bool signedIn() { return runTask(container.get(cloudAuthServiceProvider()))->signedIn(); }
    quint16 lanPort() { return runTask(container.get(restServerControllerProvider()))->port(); }
};

// The routes of the services that run on their own, as "METHOD path", each once.
std::set<std::string> routesOf(const std::vector<FakeRequest>& requests,
                               const std::string& bearer) {
    std::set<std::string> routes;
    for (const FakeRequest& r : requests) {
        if (r.header("Authorization").value_or("") == bearer)
            routes.insert(r.method + " " + r.path);
    }
    return routes;
}

TEST(CloudSessionEnd, ARevokedSessionStopsEveryCloudCallAndTheSocketUntilTheNextSignIn) {
    SessionEndServer server;
    server.live(std::chrono::seconds(31));
    ASSERT_TRUE(server.socket.isConnected());
    const std::set<std::string> signedInRoutes =
        routesOf(server.cloud.requests(), "Bearer access-1");
    for (const char* route :
         {"GET /api/v1/pos/menu/categories", "GET /api/v1/pos/sync/manifest",
          "GET /api/v1/pos/sessions/active", "GET /api/v1/pos/aggregator/orders/pending"}) {
        EXPECT_TRUE(signedInRoutes.contains(route)) << route << " never ran while signed in";
    }

    // The cloud ends the session: its token and its refresh token are refused from now on.
    server.cloud.revokeToken("access-1");
    server.cloud.script("POST", "/api/v1/pos/auth/refresh",
                        {FakeAnswer::json(401, R"({"error":"revoked"})")});
    const std::size_t revokedAt = server.cloud.requests().size();
    server.live(std::chrono::seconds(30));
    EXPECT_FALSE(server.signedIn());
    EXPECT_FALSE(server.socket.isConnected());
    const std::size_t quietFrom = server.cloud.requests().size();
    server.live(std::chrono::seconds(60));
    for (const FakeRequest& r : server.requestsSince(quietFrom)) {
        // Only the reachability probe, which needs no session, still goes, without a token.
        EXPECT_EQ(r.method + " " + r.path, "GET /api/v1/pos/me");
        EXPECT_FALSE(r.header("Authorization")) << r.path;
    }
    EXPECT_FALSE(server.socket.isConnected());
    std::size_t withOldToken = 0;
    for (const FakeRequest& r : server.requestsSince(revokedAt))
        withOldToken += r.header("Authorization") == "Bearer access-1" ? 1 : 0;
    EXPECT_LE(withOldToken, 8u) << "only the calls under way when the session ended";

    // A sign-in over the LAN brings every service back, with the new token.
    const std::size_t signInAt = server.cloud.requests().size();
    test::HttpTestClient lan(server.lanPort());
    const auto login =
        lan.request("POST", "/api/v1/pos/auth/login", {{"Content-Type", "application/json"}},
                    R"({"email":"aziza@kelmor.uz","password":"pw"})");
    ASSERT_EQ(login.status, 200) << login.body;
    ASSERT_TRUE(test::spinUntil([&] { return server.socket.isConnected(); }));
    EXPECT_EQ(server.socket.handshakeTokens().back(), "access-2");
    server.live(std::chrono::seconds(31));
    const std::set<std::string> resumed =
        routesOf(server.requestsSince(signInAt), "Bearer access-2");
    for (const char* route :
         {"GET /api/v1/pos/menu/categories", "GET /api/v1/pos/sync/manifest",
          "GET /api/v1/pos/sessions/active", "GET /api/v1/pos/aggregator/orders/pending"}) {
        EXPECT_TRUE(resumed.contains(route)) << route << " did not resume";
    }
    EXPECT_TRUE(routesOf(server.requestsSince(signInAt), "Bearer access-1").empty());
}

}  // namespace
}  // namespace kelmor
