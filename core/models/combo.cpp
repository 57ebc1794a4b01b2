/*
 * Describes Combo as a table of JSON keys and members for the record functions, with its slots
 * nested as records of their own.
 */
#include "core/models/combo.h"

#include "core/models/record.h"

// Qt makes "slots" a macro; the combo's member keeps its name (see core/models/combo.h).
#pragma push_macro("slots")
#undef slots

namespace kelmor {

// Has to stand where the macro is undefined: the preprocessor would otherwise replace the name in
// &R::slots, though not the quoted key.
template <> struct RecordSchema<Combo> {
    using R = Combo;
    static constexpr std::string_view name = "Combo";
    // comboPrice is required although the struct starts it at 0.0, while displayOrder and slots
    // are defaulted.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("name", &R::name),
        record::required("categoryId", &R::categoryId),
        record::required("comboPrice", &R::comboPrice),
        record::optional("description", &R::description),
        record::optional("imageUrl", &R::imageUrl),
        record::defaulted("displayOrder", &R::displayOrder),
        record::optional("maxPerOrder", &R::maxPerOrder),
        record::defaulted("slots", &R::slots),
    };
};

KELMOR_RECORD_FUNCTIONS(Combo)

}  // namespace kelmor

#pragma pop_macro("slots")
