// The push side as the container wires it, for the wiring and outage tests: a real database
// file, the LAN server on a loopback port, a fake cloud branch, and the container's timers and
// clock replaced so that hours pass when the test says.
#pragma once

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
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/sync/outbox_drainer.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::test {

inline const std::string kPushWiringProfile =
    R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
    R"("email":"aziza@kelmor.uz","phone":"+998901234567","role":"ADMIN",)"
    R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
    R"("organizationName":"Kelmor Cafe","branchId":"b-1","taxIntegrationEnabled":true})";

// Every record of the named loggers, in the order written.
class PushWiringLog {
public:
    explicit PushWiringLog(std::vector<std::string> loggers) : loggers_(std::move(loggers)) {
        sink_ = logging::subscribe([this](const LogRecord& r) {
            for (const std::string& name : loggers_)
                if (r.logger == name) lines_.push_back(r.message);
        });
    }
    ~PushWiringLog() { logging::unsubscribe(sink_); }
    std::vector<std::string> lines() {
        spinFor(20);
        return lines_;
    }
    // The position of the first line that begins with the prefix; -1 when none does.
    int indexOf(std::string_view prefix) {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].starts_with(prefix)) return static_cast<int>(i);
        return -1;
    }

private:
    std::vector<std::string> loggers_;
    logging::SinkId sink_ = 0;
    std::vector<std::string> lines_;
};

// What the LAN server answered a terminal's write: the status and the JSON body (discarded when
// the body is not JSON).
struct LanAnswer {
    int status = 0;
    nlohmann::json body;
};

// A terminal's write over the LAN: its device header, a fresh idempotency key, and "If-Match"
// when a version is given.
inline LanAnswer lanWrite(quint16 port, const std::string& device, const std::string& method,
                          const std::string& path, const nlohmann::json& body,
                          std::optional<std::int64_t> version = {}) {
    HttpTestClient client(port);
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/json"},
        {"X-Device-Id", device},
        {"Idempotency-Key", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}};
    if (version) headers.emplace_back("If-Match", std::to_string(*version));
    const auto answer = client.request(method, path, headers, body.dump());
    return LanAnswer{answer.status, nlohmann::json::parse(answer.body, nullptr, false)};
}

struct PushWiringBranch {
    test::TempDir dir;
    std::string file = dir.file("kelmor_pos.db");
    std::shared_ptr<db::AppDatabase> database =
        std::make_shared<db::AppDatabase>([f = file] { return f; }, db::appSchemaHooks());
    test::FakeCloud cloud;
    test::FakeCloudBranch cloudBranch{cloud};
    test::FakeTimerSource timers;
    test::FixedClock clock{DateTime::now()};
    ServiceContainer container;
    std::shared_ptr<ServerShutdown> shutdown = std::make_shared<ServerShutdown>(container);
    quint16 lanPort = 0;

    template <typename F> auto run(F action) { return runTask(database->run(std::move(action))); }

    explicit PushWiringBranch(const std::string& drainSeconds = "2",
                              std::map<std::string, PreferenceValue> prefs = {}) {
        prefs[config_keys::kHost] = std::string("127.0.0.1");
        prefs[config_keys::kPort] = std::string("0");
        prefs[config_keys::kOutboxDrainSec] = drainSeconds;
        cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, kPushWiringProfile)});
        auto secure = std::make_shared<InMemorySecureStorage>();
        runTask(secure->write(token_keys::kAccessToken, "access-1"));
        runTask(secure->write(token_keys::kRefreshToken, "refresh-1"));
        runTask(secure->write(token_keys::kAccessExpiry, "2099-01-01T00:00:00.000Z"));
        usePlatformStores(container, std::make_shared<InMemoryPreferences>(std::move(prefs)),
                          secure);
        container.provide<db::AppDatabase>(databaseProvider(), database);
        // Built, as the running server has it: the push context only peeks at it.
        runTask(container.get(databaseProvider()));
        test::useCloudAt(container, cloud.baseUrl());
        auto timing = std::make_shared<ReconciliationTiming>();
        timing->timers = &timers;
        timing->clock = &clock;
        timing->cloudRetry = RetryPolicy{.maxRetries = 0};
        container.provide(reconciliationTimingProvider(), timing);
        registerServerShutdown(container, shutdown);
        run([](db::Db& c) {
            db::UsersDao{}.upsert(
                c, User{.id = "u-1", .deviceId = "server", .name = "Aziza", .isActive = true});
        });
    }
    ~PushWiringBranch() {
        // The flush waits for a tick in flight on the test's timers, which only the test moves.
        if (auto drainer = container.peek(outboxDrainerProvider()))
            spinUntil([&] { return !drainer->inFlight(); }, 10000);
        if (!shutdown->hasStarted()) runTask(shutdown->run(), 20000);
    }

    void startLan() { lanPort = runTask(container.get(restServerControllerProvider()))->port(); }
    // Kept built, as the warm-up keeps it: a reload builds the next one at once.
    std::shared_ptr<OutboxDrainer> keepDrainerBuilt() {
        container.listen<OutboxDrainer>(outboxDrainerProvider(),
                                        [](std::shared_ptr<OutboxDrainer>, std::exception_ptr) {});
        return runTask(container.get(outboxDrainerProvider()), 20000);
    }
    // Moves the clock and the timers together.
    void pass(std::chrono::seconds step) {
        clock.set(clock.now().addSeconds(step.count()));
        timers.advance(step);
    }

    void seedOrphanTable(const std::string& id, DateTime changedAt) {
        RestaurantTable t;
        t.id = id;
        t.deviceId = "dev-1";
        t.number = 1;
        t.section = "hall";
        t.capacity = 4;
        t.status = TableStatus::occupied;
        t.currentOrderId = "gone";
        t.occupiedAt = changedAt;
        t.createdAt = changedAt;
        t.updatedAt = changedAt;
        run([t](db::Db& c) { db::RestaurantTablesDao{}.upsert(c, t); });
    }
    std::optional<TableStatus> tableStatus(const std::string& id) {
        return run([id](db::Db& c) -> std::optional<TableStatus> {
            auto t = db::RestaurantTablesDao{}.findById(c, id);
            if (!t) return std::nullopt;
            return t->status;
        });
    }
    // A confirmed dine-in order with one payment that covers it.
    void seedPaidOpenOrder(const std::string& id) {
        Order order = test::sampleOrder(id, std::nullopt);
        order.createdAt = order.updatedAt = clock.now();
        const Payment payment = test::samplePayment("pay-" + id, id, std::nullopt);
        const Clock* c = &clock;
        run([order, payment, c](db::Db& db) {
            db::OrdersDao(*c).insertNew(db, order);
            db::PaymentsDao{}.upsert(db, payment);
        });
    }
    std::optional<OrderStatus> orderStatus(const std::string& id) {
        return run([id](db::Db& c) -> std::optional<OrderStatus> {
            auto o = db::OrdersDao{}.findById(c, id);
            if (!o) return std::nullopt;
            return o->status;
        });
    }
    std::int64_t enqueueSessionOpen(const std::string& shiftId, const std::string& device) {
        const Shift shift = test::sampleShift(shiftId, device);
        const Clock* c = &clock;
        return run([shift, c](db::Db& db) {
            db::ShiftsDao{}.upsert(db, shift);
            return db::OutboxDao(*c).enqueue(db, "session_open", shift.id, "create",
                                             shift.toJson().dump());
        });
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
};

}  // namespace kelmor::test
