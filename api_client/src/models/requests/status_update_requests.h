// The bodies of a reservation's and of a dining table's status change in the cloud: one key,
// "status", holding the cloud wire word.
#pragma once

#include "core/utils/json_fwd.h"

#include <string>

namespace kelmor {

struct UpdateReservationStatusRequest {
    std::string status;

    OrderedJson toJson() const;
};

struct UpdateTableStatusRequest {
    std::string status;

    OrderedJson toJson() const;
};

}  // namespace kelmor
