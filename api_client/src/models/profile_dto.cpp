/*
 * Pairs every JSON key with its member in one compile-time table, from which the record macro
 * supplies the functions that the header declares.
 */
#include "api_client/src/models/profile_dto.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<ProfileDto> {
    using R = ProfileDto;
    static constexpr std::string_view name = "ProfileDto";
    // The order of entries is the key order of the JSON. A new member needs an entry here to be
    // read or written.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::optional("keycloakUserId", &R::keycloakUserId),
        record::required("fullName", &R::fullName),
        record::optional("email", &R::email),
        record::optional("phone", &R::phone),
        record::required("role", &R::role),
        record::optional("roleDisplayName", &R::roleDisplayName),
        record::optional("roleName", &R::roleName),
        record::optional("tenantId", &R::tenantId),
        record::optional("organizationName", &R::organizationName),
        record::optional("branchId", &R::branchId),
        record::defaulted("taxIntegrationEnabled", &R::taxIntegrationEnabled),
    };
};

// Stands after the schema, because a specialization must be declared before the first use that
// would instantiate it.
KELMOR_RECORD_FUNCTIONS(ProfileDto)

}  // namespace kelmor
