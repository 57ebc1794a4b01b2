// The push side as the service container wires it, with the container's timers and clock
// replaced so that the drainer's, the probe's and the housekeeping's intervals pass when the
// test says: a real database file, the LAN server on a loopback port and a fake cloud branch.
#include "server/bootstrap/sync_providers.h"

#include "server/tests/sync/push_wiring_rig.h"

#include "core/models/restaurant_table.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/auth_service.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_controller.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/event_bus.h"
#include "server/sync/outbox_drainer.h"
#include "server/sync/outbox_reconnect_service.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>

using namespace kelmor;
using test::HttpTestClient;
using test::PushWiringBranch;
using test::PushWiringLog;
using test::runTask;
using test::spinFor;
using test::spinUntil;

TEST(PushWiring, HousekeepingRunsBeforeTheDrainerStartsAndThenOnItsTwoTimers) {
    PushWiringBranch branch;
    PushWiringLog log({"sync_providers", "outbox_drainer", "outbox_reconnect"});
    branch.seedPaidOpenOrder("o-boot");

    runTask(branch.container.get(outboxReconnectServiceProvider()), 20000);
    ASSERT_NE(branch.container.peek(outboxDrainerProvider()), nullptr);
    EXPECT_EQ(branch.orderStatus("o-boot"), OrderStatus::completed);
    const int closedAt = log.indexOf("to'langan, lekin yopilmagan 1 ta buyurtma yopildi");
    const int startedAt = log.indexOf("outbox drainer started (interval=2s)");
    ASSERT_GE(closedAt, 0);
    ASSERT_GE(startedAt, 0);
    EXPECT_LT(closedAt, startedAt);
    EXPECT_GT(log.indexOf("outbox reconnect listener started"), startedAt);

    // An occupied table without an order, changed now: kept through its grace, freed by the
    // first 20 s expiry after it.
    branch.seedOrphanTable("t-1", branch.clock.now());
    branch.pass(std::chrono::seconds(100));
    spinFor(100);
    EXPECT_EQ(branch.tableStatus("t-1"), TableStatus::occupied);
    branch.pass(std::chrono::seconds(40));
    EXPECT_TRUE(spinUntil([&] { return branch.tableStatus("t-1") == TableStatus::free; }, 5000));

    // A paid open order appears; the 600 s timer completes it.
    branch.seedPaidOpenOrder("o-late");
    branch.pass(std::chrono::seconds(400));
    spinFor(100);
    EXPECT_EQ(branch.orderStatus("o-late"), OrderStatus::confirmed);
    branch.pass(std::chrono::seconds(60));
    EXPECT_TRUE(
        spinUntil([&] { return branch.orderStatus("o-late") == OrderStatus::completed; }, 5000));
}

TEST(PushWiring, ADrainIntervalChangeStopsTheOldDrainerAndBuildsANewOneAfterTheRepairs) {
    PushWiringBranch branch;
    PushWiringLog log({"sync_providers", "outbox_reconciler", "outbox_drainer"});
    const std::shared_ptr<OutboxDrainer> old = branch.keepDrainerBuilt();
    ASSERT_NE(old, nullptr);
    const std::size_t timersBefore = branch.timers.pendingCount();

    // What the next build must repair: a dead letter worth another try, a paid open order.
    const std::int64_t tired = branch.enqueueSessionOpen("sh-tired", "pos-9");
    branch.run([tired](db::Db& c) {
        db::OutboxDao{}.markDeadLetter(c, tired, db::outbox::maxAttemptsReason(25, "503"));
    });
    branch.seedPaidOpenOrder("o-reload");

    auto controller = runTask(branch.container.get(serverConfigControllerProvider()));
    runTask(controller->updateOutboxDrainSeconds(5), 20000);
    ASSERT_TRUE(spinUntil(
        [&] {
            auto now = branch.container.peek(outboxDrainerProvider());
            return now && now != old;
        },
        10000));
    // The old drainer is stopped: its ticks do nothing, and its timers are gone with it.
    EXPECT_EQ(runTask(old->tick()), OutboxDrainerTickResult{});
    EXPECT_EQ(branch.timers.pendingCount(), timersBefore);
    EXPECT_EQ(branch.orderStatus("o-reload"), OrderStatus::completed);
    EXPECT_GE(log.indexOf("outbox reconcile: 1 dead-letter resurrected"), 0);
    EXPECT_GE(log.indexOf("outbox drainer started (interval=5s)"), 0);

    // The new drainer ticks every 5 s: nothing at 4 s, the entry at 5 s.
    branch.pass(std::chrono::seconds(4));
    spinFor(200);
    EXPECT_FALSE(branch.cloudBranch.record(test::FakeCloudBranch::kSessions, "sh-tired"));
    branch.pass(std::chrono::seconds(1));
    EXPECT_TRUE(spinUntil(
        [&] {
            return branch.cloudBranch.record(test::FakeCloudBranch::kSessions, "sh-tired")
                .has_value();
        },
        10000));
}

TEST(PushWiring, WithoutASweeperTheReconnectServiceStillWakesTheDrainerOnWrites) {
    PushWiringBranch branch;
    test::LogCapture log("sync_providers");
    branch.container.override<ReconciliationSweeper>(
        reconciliationSweeperProvider(),
        [](ServiceScope&) -> QCoro::Task<std::shared_ptr<ReconciliationSweeper>> {
            throw std::runtime_error("manifest client unavailable");
            co_return std::shared_ptr<ReconciliationSweeper>();
        });
    const std::int64_t entry = branch.enqueueSessionOpen("sh-1", "pos-1");
    branch.run([entry](db::Db& c) { db::OutboxDao{}.defer(c, entry, std::chrono::seconds(300)); });

    runTask(branch.container.get(outboxReconnectServiceProvider()), 20000);
    EXPECT_EQ(log.messages(LogLevel::Warning, "reconciliation sweeper unavailable at boot: "),
              std::vector<std::string>{
                  "reconciliation sweeper unavailable at boot: manifest client unavailable"});
    auto bus = runTask(branch.container.get(eventBusProvider()));
    bus->emitEvent(WsEventType::orderCreated);
    EXPECT_TRUE(spinUntil(
        [&] {
            return branch.cloudBranch.record(test::FakeCloudBranch::kSessions, "sh-1").has_value();
        },
        10000));
}

TEST(PushWiring, ThePushContextPrefersTheEntrysDeviceThenTheEarliestShift) {
    PushWiringBranch branch;
    auto contextOf = [&](const std::string& payload) {
        db::OutboxEntryRow entry;
        entry.entityType = "order";
        entry.entityId = "o-1";
        entry.payload = payload;
        return runTask(outboxPushContext(branch.container, entry));
    };
    // Nobody signed in, no open shift.
    EXPECT_EQ(contextOf(R"({"deviceId":"pos-B"})"), OutboxPushContext{});

    // Three terminals with open shifts; the one that started first is stored last.
    const DateTime noon = branch.clock.now();
    auto shiftOf = [&](const std::string& id, const std::string& device, int startedAgo,
                       const std::string& user) {
        Shift shift = test::sampleShift(id, device);
        shift.startTime = noon.addSeconds(-startedAgo);
        shift.userId = user;
        branch.run([shift](db::Db& c) { db::ShiftsDao{}.upsert(c, shift); });
    };
    shiftOf("sh-Z", "pos-Z", 600, "u-z");
    shiftOf("sh-B", "pos-B", 1800, "u-b");
    shiftOf("sh-A", "pos-A", 3600, "u-a");
    struct Case {
        const char* payload;
        OutboxPushContext expected;
    };
    for (const Case& c : {
             Case{R"({"deviceId":"pos-B","cashierSessionId":null})", {"sh-B", "u-b"}},
             Case{R"({"deviceId":"pos-C"})", {"sh-A", "u-a"}},
             Case{R"({"items":[]})", {"sh-A", "u-a"}},
             Case{"not json", {"sh-A", "u-a"}},
         }) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(contextOf(c.payload), c.expected);
    }
}

namespace {

class SignedInAuth final : public AuthService {
public:
    QCoro::Task<void> login(std::string, std::string) override { co_return; }
    QCoro::Task<bool> refresh() override { co_return true; }
    QCoro::Task<void> logout() override { co_return; }
    std::optional<ProfileDto> profile() const override {
        ProfileDto p;
        p.id = "u-profile";
        return p;
    }
};

}  // namespace

TEST(PushWiring, TheSignedInProfileIsThePushsEmployeeWithOrWithoutAShift) {
    PushWiringBranch branch;
    branch.container.provide<AuthService>(authServiceProvider(), std::make_shared<SignedInAuth>());
    runTask(branch.container.get(authServiceProvider()));
    db::OutboxEntryRow entry;
    entry.payload = R"({"deviceId":"pos-A"})";
    EXPECT_EQ(runTask(outboxPushContext(branch.container, entry)),
              (OutboxPushContext{std::nullopt, "u-profile"}));
    branch.run([](db::Db& c) { db::ShiftsDao{}.upsert(c, test::sampleShift("sh-A", "pos-A")); });
    EXPECT_EQ(runTask(outboxPushContext(branch.container, entry)),
              (OutboxPushContext{"sh-A", "u-profile"}));
}

TEST(PushWiring, ShutdownFlushesWhatIsDueBeforeTheLanServerStops) {
    PushWiringBranch branch;
    branch.startLan();
    branch.keepDrainerBuilt();
    for (int i = 0; i < 30; ++i)
        branch.enqueueSessionOpen("sh-" + std::to_string(i), "pos-" + std::to_string(i));
    // What the cloud holds when the LAN server is about to stop.
    std::optional<std::size_t> heldAtRestStop;
    const logging::SinkId sink = logging::subscribe([&](const LogRecord& r) {
        if (r.logger == "server_shutdown" && r.message == "shutdown step \"stop REST server\"")
            heldAtRestStop = branch.cloudBranch.size(test::FakeCloudBranch::kSessions);
    });
    PushWiringLog log({"server_shutdown"});
    runTask(branch.shutdown->run(), 30000);
    logging::unsubscribe(sink);
    EXPECT_EQ(heldAtRestStop, 30u);
    const int paused = log.indexOf("shutdown step \"pause drainer\"");
    const int flushed = log.indexOf("shutdown step \"flush outbox\"");
    const int stopped = log.indexOf("shutdown step \"stop drainer\"");
    const int restStopped = log.indexOf("shutdown step \"stop REST server\"");
    EXPECT_GE(paused, 0);
    EXPECT_LT(paused, flushed);
    EXPECT_LT(flushed, stopped);
    EXPECT_LT(stopped, restStopped);
}

TEST(PushWiring, TheLanHealthAndMetricsShowTheLiveDrainer) {
    PushWiringBranch branch;
    branch.startLan();
    branch.keepDrainerBuilt();
    EXPECT_TRUE(branch.lanJson("/api/v1/pos/sync/health")["lastTickAt"].is_null());

    branch.cloud.setMode(test::FakeMode::refusing());
    branch.enqueueSessionOpen("sh-1", "pos-1");
    branch.pass(std::chrono::seconds(2));
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto health = branch.lanJson("/api/v1/pos/sync/health");
            return health.value("unreachableDeferred", 0) > 0 && !health["lastTickAt"].is_null();
        },
        10000));

    branch.cloud.setMode(test::FakeMode::answering());
    branch.pass(std::chrono::seconds(60));
    EXPECT_TRUE(spinUntil(
        [&] {
            return branch.lanText("/metrics").find("kelmor_drainer_last_pushed 1") !=
                   std::string::npos;
        },
        10000));
    EXPECT_EQ(branch.lanJson("/api/v1/pos/sync/health").value("pending", -1), 0);
}
