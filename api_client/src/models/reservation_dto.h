// A table reservation as the cloud keeps it.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct ReservationDto {
    std::string id;
    std::vector<std::string> tableIds;  // the text form of each element the cloud sent
    std::string guestName;
    std::optional<std::string> guestPhone;
    std::optional<std::string> guestEmail;
    std::int64_t partySize = 1;
    DateTime reservedAt;             // start of the reservation
    std::int64_t duration = 120;     // minutes
    std::string status = "PENDING";  // the cloud's wire word, as received
    std::optional<std::string> notes;
    std::int64_t deposit = 0;
    std::optional<std::string> deviceId;  // the device that took the reservation
    std::optional<DateTime> createdAt;    // none when absent or not a time
    std::optional<DateTime> updatedAt;    // likewise

    // Throws DecodingError for a missing "id" or "reservedAt", a "reservedAt" that is not an
    // ISO-8601 time, and a key of another JSON kind.
    static ReservationDto fromJson(const OrderedJson& json);
    bool operator==(const ReservationDto&) const = default;
};

}  // namespace kelmor
