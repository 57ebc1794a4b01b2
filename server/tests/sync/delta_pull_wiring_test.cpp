// The delta pull as the service container wires it: a real database file, the LAN server on a
// loopback port with a terminal on its WebSocket, the stored sign-in and the cloud client
// pointed at the fake cloud's fixture branch; the container's timers are fake.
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
#include "server/core/config/server_config_controller.h"
#include "server/core/config/server_config_keys.h"
#include "server/sync/bootstrap_pull_controller.h"
#include "server/sync/delta_pull_scheduler.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/tests/sync/sync_wiring_rig.h"
#include "server/tests/ws_test_client.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::runTask;

struct DeltaPullWiringServer : test::SyncWiringRig {
    // `beforeUse` replaces services before anything is built from them.
    explicit DeltaPullWiringServer(std::function<void(ServiceContainer&)> beforeUse = {}) {
        cloudBranch.addPullRoutes(cloud);
        wire({.preferences = {{config_keys::kBranchId, "branch-1"}},
              .beforeUse = std::move(beforeUse)});
        keepLanServerBuilt();
    }

    // As the warm-up step "deltaPullScheduler" does: built, and built again after each reload.
    void warmDeltaPull() {
        container.listen<DeltaPullScheduler>(
            deltaPullSchedulerProvider(),
            [](std::shared_ptr<DeltaPullScheduler>, std::exception_ptr) {});
        runTask(container.get(deltaPullSchedulerProvider()));
    }
    std::int64_t scalar(const std::string& sql) {
        return runTask(database->read([sql](db::Db& c) {
            auto st = c.query(sql);
            return st.step() ? st.int64At(0) : std::int64_t{-1};
        }));
    }
    quint16 lanPort() { return runTask(container.get(restServerControllerProvider()))->port(); }
    std::size_t pullRequests() {
        return cloud.requestsTo("GET", "/api/v1/pos/menu/categories").size();
    }
    // One interval on: the tick runs, and its pull ends.
    void tickAndWait(std::chrono::seconds interval = std::chrono::seconds(10)) {
        const std::size_t before = pullRequests();
        timers.advance(interval);
        ASSERT_TRUE(test::waitUntil([&] { return pullRequests() > before; }));
        ASSERT_TRUE(test::waitUntil(
            [&] {
                auto s = container.peek(deltaPullSchedulerProvider());
                return s && !s->state().running;
            },
            60'000));
    }
};

std::vector<nlohmann::ordered_json> pullFramesOf(test::WsTestClient& terminal,
                                                 const std::string& type) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& f : terminal.frames()) {
        if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
}

TEST(DeltaPullWiring, ATerminalHearsWhatTheDeltaPullChanged) {
    DeltaPullWiringServer server;
    test::LogCapture log("delta_pull");
    server.warmDeltaPull();
    EXPECT_EQ(log.messages(LogLevel::Info, "delta pull started (interval=10s)").size(), 1u);
    EXPECT_EQ(server.pullRequests(), 0u);  // the first tick comes one interval later

    test::WsTestClient terminal;
    ASSERT_TRUE(terminal.open(
        QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=pos-1&role=cashier").arg(server.lanPort()))));
    const std::size_t profileReads = server.cloud.requestsTo("GET", "/api/v1/pos/me").size();
    server.tickAndWait();
    // The first pull brings the stock of every product too; its frames must all be in before
    // the second pull's are looked at.
    ASSERT_TRUE(test::spinUntil([&] {
        return !pullFramesOf(terminal, "catalog.updated").empty() &&
               !pullFramesOf(terminal, "stock.updated").empty();
    }));
    // The probe, then the profile refresh after the pull: the names printed on receipts.
    EXPECT_TRUE(test::waitUntil([&] {
        return server.cloud.requestsTo("GET", "/api/v1/pos/me").size() >= profileReads + 2;
    }));

    OrderedJson products = server.cloudBranch.pullData("products");
    products[0]["stock"] = 80;  // a rise: a fall changes nothing locally
    server.cloudBranch.setPullData("products", products);
    terminal.frames().clear();
    server.tickAndWait();
    ASSERT_TRUE(test::spinUntil([&] { return !pullFramesOf(terminal, "stock.updated").empty(); }));
    EXPECT_EQ(pullFramesOf(terminal, "stock.updated")[0]["payload"]["productIds"],
              nlohmann::ordered_json::array({"p-0"}));
}

TEST(DeltaPullWiring, ANewIntervalRestartsTheSchedulerAndShutdownStopsIt) {
    DeltaPullWiringServer server;
    server.warmDeltaPull();
    std::shared_ptr<DeltaPullScheduler> first = server.container.peek(deltaPullSchedulerProvider());
    ASSERT_TRUE(first);
    test::LogCapture log("delta_pull");
    auto controller = runTask(server.container.get(serverConfigControllerProvider()));
    runTask(controller->updateCloudPullSeconds(20));
    ASSERT_TRUE(test::waitUntil([&] {
        auto now = server.container.peek(deltaPullSchedulerProvider());
        return now && now != first;
    }));
    EXPECT_EQ(server.container.peek(deltaPullSchedulerProvider())->interval(),
              std::chrono::seconds(20));
    EXPECT_EQ(log.messages(LogLevel::Info, "delta pull started (interval=20s)").size(), 1u);
    first.reset();

    // Ten seconds no longer tick; twenty do.
    server.timers.advance(std::chrono::seconds(10));
    test::spinFor(50);
    EXPECT_EQ(server.pullRequests(), 0u);
    server.tickAndWait(std::chrono::seconds(10));

    runTask(server.shutdown->run(), 20000);
    const std::size_t after = server.pullRequests();
    server.timers.advance(std::chrono::seconds(60));
    test::spinFor(50);
    EXPECT_EQ(server.pullRequests(), after);
}

TEST(DeltaPullWiring, TheOperatorsPullLeavesTheSelectedBranchAsItWas) {
    DeltaPullWiringServer server;
    auto controller = runTask(server.container.get(bootstrapPullControllerProvider()));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        runTask(controller->run(), 60'000);
        EXPECT_EQ(controller->state().kind, BootstrapPullControllerState::Kind::data)
            << controller->state().error;
        auto config = runTask(server.container.get(serverConfigProvider()));
        EXPECT_EQ(config->branchId, std::optional<std::string>("branch-1"));
    }
}

// ---- the identity refresh after a pull, and a branch change during a pull ----

TEST(DeltaPullWiring, AfterAPullTheProfileAndTheCachedBranchesAreReadAgain) {
    DeltaPullWiringServer server;
    server.warmDeltaPull();
    EXPECT_EQ(runTask(server.container.get(cachedBranchesProvider()))->size(), 0u);
    server.tickAndWait();
    // The probe reads the profile before the pull; the refresh reads it again after it.
    ASSERT_TRUE(test::waitUntil([&] {
        const auto all = server.cloud.requests();
        std::optional<std::size_t> branches;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].path == "/api/v1/pos/branches") branches = i;
            if (branches && i > *branches && all[i].method == "GET" &&
                all[i].path == "/api/v1/pos/me")
                return true;
        }
        return false;
    }));
    EXPECT_EQ(server.cloud.requestsTo("GET", "/api/v1/pos/branches").size(), 1u);
    // The cache provider was dropped after the pull: read again, it holds what the cloud listed.
    ASSERT_TRUE(test::waitUntil([&] {
        return runTask(server.container.get(cachedBranchesProvider()))->size() ==
               server.cloudBranch.pullData("branches").size();
    }));
}

TEST(DeltaPullWiring, AFailingIdentityRefreshIsLoggedAndChangesNothingElse) {
    DeltaPullWiringServer server([](ServiceContainer& container) {
        container.override<CloudAuthService>(
            cloudAuthServiceProvider(),
            [](ServiceScope&) -> QCoro::Task<std::shared_ptr<CloudAuthService>> {
                throw std::runtime_error("auth store unreadable");
                co_return std::shared_ptr<CloudAuthService>();
            });
    });
    server.warmDeltaPull();
    test::LogCapture log("sync_providers");
    server.tickAndWait();
    ASSERT_TRUE(test::waitUntil([&] {
        return !log.messages(LogLevel::Warning,
                             "profil yangilash (chek sarlavhasi) xato: auth store unreadable")
                    .empty();
    }));
    const DeltaPullState state = server.container.peek(deltaPullSchedulerProvider())->state();
    EXPECT_TRUE(state.lastSuccessAt.has_value());
    EXPECT_FALSE(state.lastError.has_value());
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM products WHERE deleted = 0"),
              static_cast<std::int64_t>(server.cloudBranch.pullData("products").size()));
    // The branch list still comes from the pull, whatever the profile did.
    EXPECT_EQ(runTask(server.container.get(cachedBranchesProvider()))->size(),
              server.cloudBranch.pullData("branches").size());
}

TEST(DeltaPullWiring, ABranchChosenDuringAPullGetsNoRowOfTheOldOne) {
    DeltaPullWiringServer server;
    server.warmDeltaPull();
    // The products page is held while the operator picks another branch.
    server.cloudBranch.setPullFault("products", {.delay = std::chrono::milliseconds(1500)});
    server.timers.advance(std::chrono::seconds(10));
    ASSERT_TRUE(test::waitUntil(
        [&] { return !server.cloud.requestsTo("GET", "/api/v1/pos/menu/products").empty(); }));
    auto controller = runTask(server.container.get(serverConfigControllerProvider()));
    runTask(controller->selectBranch("branch-2", true));
    const std::size_t seenAtWipe = server.cloud.requests().size();

    // The held page arrives after the wipe; the old pull stops and writes nothing more.
    std::shared_ptr<PullInFlight> inFlight = server.container.peek(pullInFlightProvider());
    ASSERT_TRUE(inFlight);
    ASSERT_TRUE(test::waitUntil([&] { return !inFlight->held(); }, 20'000));
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM products"), 0);
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM categories"), 0);
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM restaurant_tables"), 0);
    // Nothing more of the old pull goes out. The profile refresh that follows every pull may
    // still read "/api/v1/pos/me", which names no branch.
    const auto sinceWipe = server.cloud.requests();
    for (std::size_t i = seenAtWipe; i < sinceWipe.size(); ++i) {
        EXPECT_NE(sinceWipe[i].header("X-Branch-Id"), std::optional<std::string>("branch-1"))
            << sinceWipe[i].path;
        EXPECT_EQ(sinceWipe[i].path, "/api/v1/pos/me");
    }

    server.cloudBranch.setPullFault("products", {});
    server.tickAndWait();
    const auto all = server.cloud.requests();
    ASSERT_GT(all.size(), seenAtWipe);
    for (std::size_t i = seenAtWipe; i < all.size(); ++i) {
        if (all[i].path == "/api/v1/pos/branches" || all[i].path == "/api/v1/pos/me") continue;
        EXPECT_EQ(all[i].header("X-Branch-Id"), std::optional<std::string>("branch-2"))
            << all[i].path;
    }
    EXPECT_GT(server.scalar("SELECT COUNT(*) FROM products WHERE deleted = 0"), 0);
}

}  // namespace
}  // namespace kelmor
