// A stage of the request pipeline: it wraps the next handler. Stages keep their state in
// shared objects so that a request in flight keeps them alive after the server was rebuilt.
#pragma once

#include "server/rest/router.h"

#include <functional>
#include <vector>

namespace kelmor {

using Middleware = std::function<Handler(Handler)>;

// Wraps `inner` in the stages, the first of the list outermost.
inline Handler applyPipeline(Handler inner, const std::vector<Middleware>& outermostFirst) {
    for (auto it = outermostFirst.rbegin(); it != outermostFirst.rend(); ++it) {
        inner = (*it)(std::move(inner));
    }
    return inner;
}

}  // namespace kelmor
