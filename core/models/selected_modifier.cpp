/*
 * Gives a chosen modifier its JSON form through a schema that the generated record functions
 * share.
 */
#include "core/models/selected_modifier.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<SelectedModifier> {
    static constexpr std::string_view name = "SelectedModifier";
    // The four texts must be present, but a missing price reads as 0. With no optional entry,
    // toJson has no null to write.
    static constexpr auto fields = std::tuple{
        record::required("groupId", &SelectedModifier::groupId),
        record::required("groupName", &SelectedModifier::groupName),
        record::required("optionId", &SelectedModifier::optionId),
        record::required("optionName", &SelectedModifier::optionName),
        record::defaulted("price", &SelectedModifier::price),
    };
};

KELMOR_RECORD_FUNCTIONS(SelectedModifier)

}  // namespace kelmor
