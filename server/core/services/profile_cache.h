// The cached cloud profile data the LAN routes read: the branches and the branch's POS settings.
// The application shell provides the preferences-backed cache.
#pragma once

#include "core/utils/json_fwd.h"

#include <optional>

namespace kelmor {

class ProfileCache {
public:
    virtual ~ProfileCache() = default;
    // The cached branch list (objects), empty when absent or not a list.
    virtual OrderedJson readBranches() const = 0;
    // The cached POS settings object, none when absent or not an object.
    virtual std::optional<OrderedJson> readSettings() const = 0;
};

}  // namespace kelmor
