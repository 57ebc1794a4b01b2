// The body that creates a table reservation in the cloud. Its status and pre-ordered lines
// travel separately or not at all.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct CreateReservationRequest {
    std::string id;
    std::vector<std::string> tableIds;
    std::string guestName;
    std::string guestPhone;  // may be empty
    std::optional<std::string> guestEmail;
    std::int64_t partySize = 0;
    DateTime reservedAt;        // start of the reservation
    std::int64_t duration = 0;  // minutes
    std::optional<std::string> notes;
    std::int64_t deposit = 0;  // whole sum
    std::string deviceId;
    DateTime createdAt;

    OrderedJson toJson() const;
};

}  // namespace kelmor
