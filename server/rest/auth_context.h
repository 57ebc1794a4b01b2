// Who a request speaks for, as the auth stage of the pipeline worked it out.
#pragma once

#include <optional>
#include <string>

namespace kelmor {

struct AuthContext {
    std::string branchId;                 // "X-Branch-Id", else the server's configured branch
    std::optional<std::string> deviceId;  // "X-Device-Id" as sent; none when absent
    bool operator==(const AuthContext&) const = default;
};

}  // namespace kelmor
