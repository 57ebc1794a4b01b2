/*
 * Describes ModifierGroup as a table of JSON keys and members for its record functions, with the
 * options nested as records.
 */
#include "core/models/modifier_group.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<ModifierGroup> {
    using R = ModifierGroup;
    static constexpr std::string_view name = "ModifierGroup";
    // options is required, so a group must send the list even when it is empty. In the "required"
    // row the helper and the member merely share a name.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("name", &R::name),
        record::optional("nameEn", &R::nameEn),
        record::optional("nameRu", &R::nameRu),
        record::defaulted("type", &R::type),
        record::defaulted("required", &R::required),
        record::optional("maxSelection", &R::maxSelection),
        record::required("options", &R::options),
    };
};

KELMOR_RECORD_FUNCTIONS(ModifierGroup)

}  // namespace kelmor
