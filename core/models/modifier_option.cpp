/*
 * Describes ModifierOption as a table of JSON keys and members for its record functions.
 */
#include "core/models/modifier_option.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<ModifierOption> {
    using R = ModifierOption;
    static constexpr std::string_view name = "ModifierOption";
    // The defaulted fields fall back to the struct's values, so an option with just an id and a
    // name is free, available and not chosen in advance.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("name", &R::name),
        record::optional("nameEn", &R::nameEn),
        record::optional("nameRu", &R::nameRu),
        record::defaulted("price", &R::price),
        record::defaulted("isAvailable", &R::isAvailable),
        record::defaulted("isDefault", &R::isDefault),
    };
};

KELMOR_RECORD_FUNCTIONS(ModifierOption)

}  // namespace kelmor
