// The LAN server's service definitions. The registry and the limiters are services of their
// own so that they outlive every rebuild of the REST server.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/core/services/connection_registry.h"
#include "server/core/services/idempotency_store.h"
#include "server/core/services/pin_rate_limiter.h"
#include "server/core/services/rate_limiter.h"

namespace kelmor {

class PinCheckPool;
class RestServerController;

const ServiceDef<ConnectionRegistry>& connectionRegistryProvider();
// Capacity 100, refill 100 a second.
const ServiceDef<RateLimiter>& rateLimiterProvider();
// 5 attempts, 30 s lock-out.
const ServiceDef<PinRateLimiter>& pinRateLimiterProvider();
// Sign-in attempts of "/auth/login" per TCP peer.
const ServiceDef<RateLimiter>& loginRateLimiterProvider();
// The threads of the PIN hash checks, one set for the process.
const ServiceDef<PinCheckPool>& pinCheckPoolProvider();
// Where replayable answers are kept: the database, so they survive a restart.
const ServiceDef<IdempotencyStore>& idempotencyStoreProvider();
// The bound REST server; an error value when building or binding failed.
const ServiceDef<RestServerController>& restServerControllerProvider();

}  // namespace kelmor
