/*
 * Describes ComboSlot as a table of JSON keys and members, from which its record functions work,
 * including the nested options.
 */
#include "core/models/combo_slot.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<ComboSlot> {
    using R = ComboSlot;
    static constexpr std::string_view name = "ComboSlot";
    // weight is optional, so an absent weight stays distinct from 0.0, whereas a slot without a
    // quantity takes the struct's 1.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("name", &R::name),
        record::defaulted("quantity", &R::quantity),
        record::optional("weight", &R::weight),
        record::defaulted("sharePercent", &R::sharePercent),
        record::defaulted("sortOrder", &R::sortOrder),
        record::defaulted("options", &R::options),
    };
};

KELMOR_RECORD_FUNCTIONS(ComboSlot)

}  // namespace kelmor
