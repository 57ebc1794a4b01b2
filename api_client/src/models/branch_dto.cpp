/*
 * Ties each JSON key of a branch to its member in one table and states there whether the key is
 * required, optional or defaulted.
 */
#include "api_client/src/models/branch_dto.h"

#include "core/models/record.h"

namespace kelmor {

// Must stand before the macro below, since a specialisation has to be declared before its first
// use.
template <> struct RecordSchema<BranchDto> {
    using R = BranchDto;
    static constexpr std::string_view name = "BranchDto";
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),           record::required("name", &R::name),
        record::optional("address", &R::address), record::optional("phone", &R::phone),
        record::defaulted("active", &R::active),  record::optional("createdAt", &R::createdAt),
    };
};

KELMOR_RECORD_FUNCTIONS(BranchDto)

}  // namespace kelmor
