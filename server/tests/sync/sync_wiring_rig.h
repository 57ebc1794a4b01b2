// A branch server as the service container wires it, for the sync wiring tests: a real database
// file, the stored sign-in (tokens far from their expiry) and the cloud client pointed at a fake
// cloud branch that knows the signed-in user, the LAN server on a port the system picks, the
// container's reconciliation timers fake ones the test moves, and the shutdown registered.
// A test's server derives from it and calls wire() once its own members exist.
#pragma once

#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_shutdown.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/tests/cloud_endpoint_override.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/temp_dir.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kelmor::test {

class SyncWiringRig {
public:
    TempDir dir;
    std::string file = dir.file("kelmor_pos.db");
    std::shared_ptr<db::AppDatabase> database =
        std::make_shared<db::AppDatabase>([f = file] { return f; }, db::appSchemaHooks());
    FakeCloud cloud;
    FakeCloudBranch cloudBranch{cloud};
    FakeTimerSource timers;
    ServiceContainer container;
    std::shared_ptr<ServerShutdown> shutdown = std::make_shared<ServerShutdown>(container);

    SyncWiringRig() = default;
    SyncWiringRig(const SyncWiringRig&) = delete;
    SyncWiringRig& operator=(const SyncWiringRig&) = delete;
    ~SyncWiringRig() { shutDown(); }

    // The shutdown's run, unless something ran it already. A test's server calls it from its
    // own destructor when its members (a fake socket, say) must outlive the run.
    void shutDown() {
        if (!shutdown->hasStarted()) runTask(shutdown->run(), 20000);
    }

protected:
    struct Wiring {
        // What GET "/api/v1/pos/me" answers.
        std::string profile = R"({"id":"u-1"})";
        std::string accessToken = "access-1";
        // Beside the LAN server's host 127.0.0.1 and port 0.
        std::map<std::string, PreferenceValue> preferences;
        // The container's reconciliation timing on `timers`; false leaves the real one.
        bool fakeTimers = true;
        // Replaces services before anything is built from them.
        std::function<void(ServiceContainer&)> beforeUse;
    };

    void wire(Wiring wiring) {
        cloud.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, wiring.profile)});
        auto secure = std::make_shared<InMemorySecureStorage>();
        runTask(secure->write(token_keys::kAccessToken, wiring.accessToken));
        runTask(secure->write(token_keys::kRefreshToken, "refresh-1"));
        runTask(secure->write(token_keys::kAccessExpiry, "2099-01-01T00:00:00.000Z"));
        wiring.preferences.emplace(config_keys::kHost, "127.0.0.1");
        wiring.preferences.emplace(config_keys::kPort, "0");
        usePlatformStores(container, std::make_shared<InMemoryPreferences>(wiring.preferences),
                          secure);
        container.provide<db::AppDatabase>(databaseProvider(), database);
        useCloudAt(container, cloud.baseUrl());
        if (wiring.fakeTimers) {
            const TimerSource* fakeTimers = &timers;
            container.override<ReconciliationTiming>(
                reconciliationTimingProvider(),
                [fakeTimers](ServiceScope&) -> QCoro::Task<std::shared_ptr<ReconciliationTiming>> {
                    auto timing = std::make_shared<ReconciliationTiming>();
                    timing->timers = fakeTimers;
                    co_return timing;
                });
        }
        if (wiring.beforeUse) wiring.beforeUse(container);
        registerServerShutdown(container, shutdown);
    }

    // As the warm-up does: the LAN server built, and built again at once after each reload.
    void keepLanServerBuilt() {
        container.listen<RestServerController>(
            restServerControllerProvider(),
            [](std::shared_ptr<RestServerController>, std::exception_ptr) {});
        runTask(container.get(restServerControllerProvider()));
    }
};

}  // namespace kelmor::test
