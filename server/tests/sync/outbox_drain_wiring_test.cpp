// The outbox drain as the service container wires it: a real database file, the LAN server on a
// loopback port, the stored sign-in of the server and the configuration pointing the cloud
// client at a fake cloud branch. A cashier session opened by a terminal over the LAN reaches the
// cloud on the drainer's own timer, the LAN's sync health and metrics show the tick, and the
// shutdown's flush sends what its timer has not reached yet.
#include "server/bootstrap/sync_providers.h"

#include "core/models/shift.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/sync/outbox_drainer.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/tests/sync/sync_wiring_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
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

const std::string kDrainProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":true})";

struct DrainBranch : test::SyncWiringRig {
    quint16 lanPort = 0;

    explicit DrainBranch(const std::string& drainSeconds) {
        wire({.profile = kDrainProfile,
              .preferences = {{keys::kOutboxDrainSec, drainSeconds}},
              .fakeTimers = false});
        runTask(database->run([](db::Db& c) {
            db::UsersDao{}.upsert(
                c, User{.id = "u-1", .deviceId = "server", .name = "Aziza", .isActive = true});
        }));
        lanPort = runTask(container.get(restServerControllerProvider()))->port();
    }

    // A terminal opens its cashier session over the LAN; answers the session's id.
    std::string openSession(const std::string& device) {
        HttpTestClient terminal(lanPort);
        const auto answer = terminal.request("POST", "/api/v1/pos/sessions/open",
                                             {{"X-Device-Id", device},
                                              {"Idempotency-Key", "open-" + device},
                                              {"Content-Type", "application/json"}},
                                             R"({"employeeId":"u-1","openingCash":100})");
        EXPECT_EQ(answer.status, 201) << answer.body;
        return nlohmann::json::parse(answer.body).value("id", "");
    }
    nlohmann::json lanJson(const std::string& path) {
        HttpTestClient client(lanPort);
        const auto answer = client.request("GET", path);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return nlohmann::json::parse(answer.body, nullptr, false);
    }
    std::string lanText(const std::string& path) {
        HttpTestClient client(lanPort);
        return client.request("GET", path).body;
    }
    std::optional<Shift> shift(const std::string& id) {
        return runTask(database->run([id](db::Db& c) { return db::ShiftsDao{}.findById(c, id); }));
    }
};

}  // namespace

TEST(OutboxDrainWiring, ATerminalsSessionReachesTheCloudOnTheDrainersTimer) {
    DrainBranch branch("1");
    runTask(branch.container.get(outboxDrainerProvider()));

    const std::string id = branch.openSession("pos-1");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(test::spinUntil(
        [&] { return branch.cloudBranch.record(test::FakeCloudBranch::kSessions, id).has_value(); },
        10000));
    const std::vector<test::FakeRequest> sent = branch.cloud.requests();
    const auto open = std::find_if(sent.begin(), sent.end(), [](const test::FakeRequest& r) {
        return r.path == "/api/v1/pos/sessions/open";
    });
    ASSERT_NE(open, sent.end());
    EXPECT_EQ(open->header("Authorization"), "Bearer access-1");
    EXPECT_TRUE(open->header("Idempotency-Key").has_value());

    // The delivery's marks and the entry's removal are in the file; the LAN shows the tick.
    ASSERT_TRUE(test::spinUntil(
        [&] {
            const auto health = branch.lanJson("/api/v1/pos/sync/health");
            return health.is_object() && health.value("pending", -1) == 0 &&
                   branch.lanText("/metrics").find("kelmor_drainer_last_pushed 1") !=
                       std::string::npos;
        },
        10000))
        << branch.lanJson("/api/v1/pos/sync/health").dump() << branch.lanText("/metrics");
    const std::optional<Shift> stored = branch.shift(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->syncedAt.has_value());
}

TEST(OutboxDrainWiring, ShutdownFlushesWhatTheTimerHasNotReached) {
    // An hour between ticks: only the shutdown's flush sends the opening.
    DrainBranch branch("3600");
    runTask(branch.container.get(outboxDrainerProvider()));
    const std::string id = branch.openSession("pos-2");
    ASSERT_FALSE(id.empty());
    test::spinFor(300);
    EXPECT_EQ(branch.cloudBranch.size(test::FakeCloudBranch::kSessions), 0u);

    runTask(branch.shutdown->run(), 20000);
    EXPECT_TRUE(branch.cloudBranch.record(test::FakeCloudBranch::kSessions, id).has_value());
    db::AppDatabase reopened([f = branch.file] { return f; }, db::appSchemaHooks());
    const std::int64_t live =
        runTask(reopened.run([](db::Db& c) { return db::OutboxDao{}.count(c); }));
    EXPECT_EQ(live, 0);
    runTask(reopened.close());
}
