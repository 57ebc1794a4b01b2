// Reconciliation as the service container wires it: a real database file, the LAN server on a
// loopback port, the stored sign-in and the cloud client pointed at a fake cloud branch. Without
// a branch there is no sweeper; selecting one builds it through the branch re-warm, and the LAN's
// session close and sync health reach it.
#include "server/bootstrap/sync_providers.h"

#include "core/models/order.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/reconciliation_state_dao.h"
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
#include "server/bootstrap/warm_up.h"
#include "server/core/config/server_config_controller.h"
#include "server/core/config/server_config_keys.h"
#include "server/sync/reconciliation_sweeper.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/tests/sync/sync_wiring_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::HttpTestClient;
using test::runTask;

struct ReconciliationWiringServer : test::SyncWiringRig {
    ReconciliationWiringServer() {
        wire({});
        seedCashier();
        keepLanServerBuilt();
        rewarmOnBranchSelected(container);
    }

    // Selecting a branch wipes its staff: the cashier comes again with the branch's pull.
    void seedCashier() {
        runTask(database->run([](db::Db& c) {
            db::UsersDao{}.upsert(
                c, User{.id = "u-1", .deviceId = "server", .name = "Aziza", .isActive = true});
        }));
    }

    quint16 lanPort() { return runTask(container.get(restServerControllerProvider()))->port(); }

    test::RawResponse post(const std::string& path, const std::string& device,
                           const std::string& body) {
        HttpTestClient terminal(lanPort());
        return terminal.request("POST", path,
                                {{"X-Device-Id", device},
                                 {"Idempotency-Key", "key-" + path},
                                 {"Content-Type", "application/json"}},
                                body);
    }
    // A cashier session opened and closed over the LAN.
    void openAndCloseSession(const std::string& device) {
        const auto opened =
            post("/api/v1/pos/sessions/open", device, R"({"employeeId":"u-1","openingCash":100})");
        ASSERT_EQ(opened.status, 201) << opened.body;
        const std::string id = nlohmann::json::parse(opened.body).value("id", "");
        const auto closed =
            post("/api/v1/pos/sessions/" + id + "/close", device, R"({"actualCash":100})");
        ASSERT_EQ(closed.status, 200) << closed.body;
    }
    nlohmann::json health() {
        HttpTestClient client(lanPort());
        const auto answer = client.request("GET", "/api/v1/pos/sync/health");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return nlohmann::json::parse(answer.body, nullptr, false);
    }
    std::vector<std::string> manifestQueries() {
        std::vector<std::string> out;
        for (const test::FakeRequest& r : cloud.requestsTo("GET", "/api/v1/pos/sync/manifest"))
            out.push_back(r.query);
        return out;
    }
};

const char* const kReconciliationFigures[] = {"reconciliationOrdersEnqueued",
                                              "reconciliationPaymentsEnqueued",
                                              "reconciliationPulled",
                                              "reconciliationPaymentsPulled",
                                              "reconciliationCloudOnlyDetected",
                                              "reconciliationResurrected",
                                              "reconciliationDebtsEnqueued",
                                              "reconciliationDebtsResurrected",
                                              "deepReconciliationDebtsEnqueued",
                                              "deepReconciliationDebtsResurrected",
                                              "deepReconciliationDebtsPulled"};

TEST(ReconciliationWiring, ABranchSelectedLaterBringsTheSweeperToTheLanServer) {
    ReconciliationWiringServer server;

    // No branch: no sweeper, a close runs no pass and every figure is 0.
    server.openAndCloseSession("pos-1");
    EXPECT_EQ(server.container.peek(reconciliationSweeperProvider()), nullptr);
    nlohmann::json before = server.health();
    EXPECT_TRUE(before["reconciliationLastRunAt"].is_null());
    for (const char* key : kReconciliationFigures)
        EXPECT_EQ(before.value(key, -1), 0) << key;
    EXPECT_TRUE(server.manifestQueries().empty());

    // Selecting a branch builds the sweeper through the re-warm.
    auto controller = runTask(server.container.get(serverConfigControllerProvider()));
    runTask(controller->selectBranch("b-1", true));
    ASSERT_TRUE(test::spinUntil(
        [&] { return server.container.peek(reconciliationSweeperProvider()) != nullptr; }));
    const auto sweeper = server.container.peek(reconciliationSweeperProvider());
    server.seedCashier();
    EXPECT_EQ(sweeper->branchId(), "b-1");

    // The incremental pass reads from its watermark, the deep one from 0; one order is missing
    // on the cloud.
    const DateTime now = DateTime::now();
    runTask(server.database->run([now](db::Db& c) {
        db::ReconciliationStateDao{}.setWatermark(c, "b-1", 7, now);
        db::OrdersDao{}.insertNew(c, Order{.id = "o-lost",
                                           .orderNumber = "001",
                                           .deviceId = "pos-1",
                                           .status = OrderStatus::completed,
                                           .createdAt = now,
                                           .updatedAt = now});
    }));
    server.openAndCloseSession("pos-2");
    EXPECT_EQ(server.manifestQueries(),
              (std::vector<std::string>{"branchId=b-1&sinceLsn=7&limit=500",
                                        "branchId=b-1&sinceLsn=0&limit=500"}));

    const nlohmann::json after = server.health();
    EXPECT_TRUE(after["reconciliationLastRunAt"].is_string());
    EXPECT_EQ(after.value("reconciliationOrdersEnqueued", -1), 1);
    EXPECT_EQ(sweeper->lastResult().ordersEnqueued, 1);
    EXPECT_EQ(sweeper->lastDeepResult(), ReconciliationResult{});

    // The sweeper's own timers run on the container's timer source (the inbound passes read
    // the manifest from their own cursor).
    const auto incrementalReads = [&] {
        const auto queries = server.manifestQueries();
        return std::count(queries.begin(), queries.end(), "branchId=b-1&sinceLsn=7&limit=500");
    };
    server.timers.advance(std::chrono::seconds(300));
    EXPECT_TRUE(test::spinUntil([&] { return incrementalReads() == 2; }));
    // Beside it, the session mirror asks for the cloud's active session.
    EXPECT_TRUE(test::spinUntil(
        [&] { return !server.cloud.requestsTo("GET", "/api/v1/pos/sessions/active").empty(); }));

    // Another branch: the old sweeper is disposed with its timers, a new one takes its place.
    runTask(controller->selectBranch("b-2", true));
    EXPECT_TRUE(sweeper->isDisposed());
    ASSERT_TRUE(test::spinUntil([&] {
        const auto current = server.container.peek(reconciliationSweeperProvider());
        return current && current->branchId() == "b-2";
    }));
    const std::size_t readsBefore = server.manifestQueries().size();
    server.timers.advance(std::chrono::seconds(300));
    ASSERT_TRUE(test::spinUntil([&] {
        const auto queries = server.manifestQueries();
        return std::count(queries.begin(), queries.end(), "branchId=b-2&sinceLsn=0&limit=500") > 0;
    }));
    for (std::size_t i = readsBefore; i < server.manifestQueries().size(); ++i)
        EXPECT_EQ(server.manifestQueries()[i].find("branchId=b-1"), std::string::npos);
}

}  // namespace
}  // namespace kelmor
