// A profile cache over a preferences store of its own in memory, for tests and benchmarks that
// need one and care for nothing in it.
#pragma once

#include "platform/in_memory_preferences.h"
#include "server/core/services/profile_cache.h"

#include <memory>

namespace kelmor {

class InMemoryProfileCache : public ProfileCache {
public:
    InMemoryProfileCache() : ProfileCache(std::make_shared<InMemoryPreferences>()) {}
};

}  // namespace kelmor
