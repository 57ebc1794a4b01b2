// The signed-in cloud user with the organisation, the branch and the tenant's tax-integration
// switch. Its one JSON form is what the profile cache stores and what terminals receive.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct ProfileDto {
    std::string id;
    std::optional<std::string> keycloakUserId;  // the user's id in the cloud's identity service
    std::string fullName;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::string role;  // the role code
    std::optional<std::string> roleDisplayName;
    std::optional<std::string> roleName;
    std::optional<std::string> tenantId;
    std::optional<std::string> organizationName;
    std::optional<std::string> branchId;
    bool taxIntegrationEnabled = false;

    // Throws DecodingError when "id", "fullName" or "role" is missing or null, or when any key
    // holds a value of another JSON kind (a flag written as text included).
    static ProfileDto fromJson(const OrderedJson& json);
    // All twelve keys in declaration order, absent values as null.
    OrderedJson toJson() const;
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const ProfileDto& other) const;
};

void to_json(OrderedJson& json, const ProfileDto& value);
void from_json(const OrderedJson& json, ProfileDto& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::ProfileDto> {
    std::size_t operator()(const kelmor::ProfileDto& v) const { return v.hashCode(); }
};
