/*
 * Gives product variants their JSON form, equality, hash and text from one field table; Product
 * calls these functions for each element of its variants list.
 */
#include "core/models/product_variant.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<ProductVariant> {
    using R = ProductVariant;
    static constexpr std::string_view name = "ProductVariant";
    // price must be present, with no fallback to the product's own price, while a missing or null
    // isAvailable keeps its initializer, true.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("name", &R::name),
        record::optional("nameEn", &R::nameEn),
        record::required("price", &R::price),
        record::defaulted("isAvailable", &R::isAvailable),
        record::optional("mxik", &R::mxik),
        record::optional("packageCode", &R::packageCode),
        record::optional("barcode", &R::barcode),
        record::optional("ownerType", &R::ownerType),
        record::optional("commitentTin", &R::commitentTin),
        record::optional("commitentPinfl", &R::commitentPinfl),
        record::optional("soliqOwnerType", &R::soliqOwnerType),
    };
};

KELMOR_RECORD_FUNCTIONS(ProductVariant)

}  // namespace kelmor
