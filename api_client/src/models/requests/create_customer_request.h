// The body that creates a customer in the cloud. Visit counts and totals are the cloud's to
// keep, so they are not sent.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct CreateCustomerRequest {
    std::string id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
    std::optional<std::string> notes;
    std::optional<std::string> customerGroup;
    DateTime createdAt;

    OrderedJson toJson() const;
};

}  // namespace kelmor
