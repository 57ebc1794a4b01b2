// A REST server on an ephemeral loopback port with in-memory collaborators, for tests that go
// through real sockets.
#pragma once

#include "server/auth/in_memory_token_storage.h"
#include "server/core/services/in_memory_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/rest/rest_server.h"
#include "tests/support/event_loop.h"

#include <memory>

namespace kelmor::test {

// Port 0 lets the system choose a free port, so several servers can run side by side; the real
// number comes from start().
inline ServerConfig loopbackConfig() {
    ServerConfig c = ServerConfig::defaults("00000000-0000-4000-8000-000000000001");
    c.host = "127.0.0.1";
    c.port = 0;
    return c;
}

// The collaborators a test may want to inspect or replace are kept here as shared pointers, and
// the server works on the same objects.
struct RestServerFixture {
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    std::shared_ptr<InMemoryIdempotencyStore> store = std::make_shared<InMemoryIdempotencyStore>();
    std::shared_ptr<RateLimiter> rateLimiter = std::make_shared<RateLimiter>();
    std::unique_ptr<RestServer> server;

    // Copies the pointers as they are at this moment, so a replacement such as another rate
    // limiter must be set before make().
    RestServerDeps deps(ServerConfig config = loopbackConfig(), HttpLimits limits = {}) {
        RestServerDeps d;
        d.config = std::make_shared<const ServerConfig>(std::move(config));
        d.tokenStorage = tokens;
        d.profileCache = std::make_shared<InMemoryProfileCache>();
        d.connectionRegistry = std::make_shared<ConnectionRegistry>();
        d.pinRateLimiter = std::make_shared<PinRateLimiter>();
        d.rateLimiter = rateLimiter;
        d.idempotencyStore = store;
        d.startTime = DateTime::now();
        d.limits = limits;
        return d;
    }

    // Builds the server; routes may be added before start().
    RestServer& make(ServerConfig config = loopbackConfig(), HttpLimits limits = {}) {
        RestServerDeps d = deps(std::move(config), limits);
        server = std::make_unique<RestServer>(std::move(d));
        return *server;
    }
    // Builds a default server only if make() was not called, and returns the port really bound,
    // which differs from a configured 0.
    quint16 start() {
        if (!server) make();
        runTask(server->start());
        return server->port();
    }
    // Stops the server while the collaborators are still alive, and does nothing if none was
    // built.
    ~RestServerFixture() {
        if (server) runTask(server->stop());
    }
};

}  // namespace kelmor::test
