/*
 * Defines how the container builds what the LAN server runs on: the connection registry, the
 * limiters, the PIN check pool, the idempotency store and the server controller itself. Each
 * function returns a reference to one function-local static definition, and the container keys its
 * entries by that object's address, so all callers reach the same service. The registry, the
 * limiters and the pool watch no other service, so a change elsewhere does not reset them.
 */
#include "server/bootstrap/server_providers.h"

#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/features/employees/pin_check_pool.h"
#include "server/rest/routes/auth_routes.h"

namespace kelmor {

const ServiceDef<ConnectionRegistry>& connectionRegistryProvider() {
    static const ServiceDef<ConnectionRegistry> def(
        "connectionRegistry",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<ConnectionRegistry>> {
            auto registry = std::make_shared<ConnectionRegistry>();
            scope.onDispose([registry] { registry->dispose(); });
            co_return registry;
        });
    return def;
}

const ServiceDef<RateLimiter>& rateLimiterProvider() {
    static const ServiceDef<RateLimiter> def(
        "rateLimiter", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<RateLimiter>> {
            co_return std::make_shared<RateLimiter>(100, 100.0);
        });
    return def;
}

const ServiceDef<PinRateLimiter>& pinRateLimiterProvider() {
    static const ServiceDef<PinRateLimiter> def(
        "pinRateLimiter", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<PinRateLimiter>> {
            co_return std::make_shared<PinRateLimiter>(5, std::chrono::seconds(30));
        });
    return def;
}

const ServiceDef<RateLimiter>& loginRateLimiterProvider() {
    // Same service type as rateLimiterProvider but a definition of its own; the address differs,
    // so the container keeps a separate limiter and sign-in attempts do not use up the general
    // allowance.
    static const ServiceDef<RateLimiter> def(
        "loginRateLimiter", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<RateLimiter>> {
            co_return makeLoginRateLimiter();
        });
    return def;
}

const ServiceDef<PinCheckPool>& pinCheckPoolProvider() {
    static const ServiceDef<PinCheckPool> def(
        "pinCheckPool", [](ServiceScope&) -> QCoro::Task<std::shared_ptr<PinCheckPool>> {
            co_return std::make_shared<PinCheckPool>();
        });
    return def;
}

const ServiceDef<IdempotencyStore>& idempotencyStoreProvider() {
    static const ServiceDef<IdempotencyStore> def(
        "idempotencyStore",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<IdempotencyStore>> {
            // Watched, so a rebuilt database also rebuilds the store instead of leaving it on the
            // old one.
            auto database = co_await scope.watch(databaseProvider());
            co_return std::make_shared<DatabaseIdempotencyStore>(std::move(database));
        });
    return def;
}

const ServiceDef<RestServerController>& restServerControllerProvider() {
    // A bind error thrown by build leaves the service in the failed state, and later gets rethrow
    // it until the service is invalidated.
    static const ServiceDef<RestServerController> def(
        "restServerController",
        [](ServiceScope& scope) { return RestServerController::build(scope); });
    return def;
}

}  // namespace kelmor
