// The dependencies of a REST server under load in a benchmark: a loopback listener on a free
// port, in-memory token storage and profile, and the stores the server keeps state in.
#pragma once

#include "core/utils/date_time.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/in_memory_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/rest/rest_server.h"

#include <memory>
#include <string>

namespace kelmor::bench {

// With a database the idempotency answers are kept in it, as the running server keeps them;
// without one (routes that write nothing) in memory. The database is borrowed, not owned.
inline RestServerDeps loopbackRestDeps(const std::string& deviceId,
                                       db::AppDatabase* database = nullptr,
                                       std::shared_ptr<EventBus> bus = nullptr,
                                       DateTime startTime = DateTime::now()) {
    ServerConfig config = ServerConfig::defaults(deviceId);
    config.host = "127.0.0.1";
    config.port = 0;
    RestServerDeps deps;
    deps.config = std::make_shared<const ServerConfig>(config);
    if (database)
        deps.database = std::shared_ptr<db::AppDatabase>(database, [](db::AppDatabase*) {});
    deps.tokenStorage = std::make_shared<InMemoryTokenStorage>();
    deps.profileCache = std::make_shared<InMemoryProfileCache>();
    deps.connectionRegistry = std::make_shared<ConnectionRegistry>();
    deps.pinRateLimiter = std::make_shared<PinRateLimiter>();
    deps.rateLimiter = std::make_shared<RateLimiter>();
    if (deps.database) {
        deps.idempotencyStore = std::make_shared<DatabaseIdempotencyStore>(deps.database);
    } else {
        deps.idempotencyStore = std::make_shared<InMemoryIdempotencyStore>();
    }
    deps.startTime = startTime;
    deps.eventBus = std::move(bus);
    return deps;
}

}  // namespace kelmor::bench
