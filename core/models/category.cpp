/*
 * Describes Category once as a table of JSON keys and member pointers, on which the record
 * functions at the end are built.
 */
#include "core/models/category.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<Category> {
    using R = Category;
    static constexpr std::string_view name = "Category";
    // Kept in the struct's declaration order, since toJson promises its keys in that order.
    // isActive is defaulted because the struct gives it a value of its own, true.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("deviceId", &R::deviceId),
        record::required("name", &R::name),
        record::optional("nameEn", &R::nameEn),
        record::optional("nameRu", &R::nameRu),
        record::optional("icon", &R::icon),
        record::optional("image", &R::image),
        record::optional("sortOrder", &R::sortOrder),
        record::defaulted("isActive", &R::isActive),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

// Stays below the specialisation, because a template must be specialised before its first use
// instantiates it.
KELMOR_RECORD_FUNCTIONS(Category)

}  // namespace kelmor
