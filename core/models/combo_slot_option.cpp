/*
 * Describes ComboSlotOption, the innermost record of a combo, as a table of JSON keys and members
 * for its record functions.
 */
#include "core/models/combo_slot_option.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<ComboSlotOption> {
    using R = ComboSlotOption;
    static constexpr std::string_view name = "ComboSlotOption";
    // priceDelta is defaulted to the struct's 0.0, so an option that names no surcharge leaves the
    // combo's price as it is.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("productId", &R::productId),
        record::required("productName", &R::productName),
        record::optional("variantId", &R::variantId),
        record::defaulted("isDefault", &R::isDefault),
        record::defaulted("priceDelta", &R::priceDelta),
        record::defaulted("sortOrder", &R::sortOrder),
    };
};

KELMOR_RECORD_FUNCTIONS(ComboSlotOption)

}  // namespace kelmor
