// A member of staff as the cloud sends it, with the PIN data the branch checks sign-ins with.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct EmployeeDto {
    std::string id;
    std::string firstName;
    std::string lastName;
    std::string position = "WAITER";
    std::string status = "ACTIVE";
    bool active = true;
    std::optional<std::string> pinHash;
    std::optional<std::string> pinLookup;
    std::optional<DateTime> pinUpdatedAt;  // none when the text is not a time
    std::vector<std::string> permissions;

    // Throws DecodingError for a missing "id", a key of another JSON kind (the contact and
    // branch keys are held to their kind, not kept) and a permission that is not text.
    static EmployeeDto fromJson(const OrderedJson& json);

    // First and last name, each trimmed, joined by one space; either alone when the other is
    // empty.
    std::string fullName() const;

    bool operator==(const EmployeeDto&) const = default;
};

}  // namespace kelmor
