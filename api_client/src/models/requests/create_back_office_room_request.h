// The body that creates a room of the back office's floor plan (the legacy-data migration
// makes the one room its imported tables go into).
#pragma once

#include "core/utils/json_fwd.h"

#include <string>

namespace kelmor {

struct CreateBackOfficeRoomRequest {
    std::string name;

    OrderedJson toJson() const;
};

}  // namespace kelmor
