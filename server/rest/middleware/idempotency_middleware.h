// Replay of retried writes: a POST, PATCH, PUT or DELETE with an "Idempotency-Key" runs its
// handler once per scope (device, method, path, key); a retry gets the first answer again, its
// headers included, with "X-Idempotent-Replay: true", and a concurrent twin waits for it instead
// of writing twice.
#pragma once

#include "server/core/services/idempotency_store.h"
#include "server/rest/middleware/middleware.h"

#include <chrono>
#include <memory>
#include <string>

namespace kelmor {

Middleware idempotencyMiddleware(std::shared_ptr<IdempotencyStore> store,
                                 std::chrono::seconds lifetime);

// Whether an answer of this status may be kept for replay: final answers from 200 to 499, but
// not the refusals that a retry may overcome (401, 403, 409, 412, 423, 429).
bool isReplayableStatus(int status);

}  // namespace kelmor
