/*
 * Drives a product's JSON, equality, hash and text from one field table, and makes copies in which
 * only a few fields may change. Variants and modifier groups are handled by their own types'
 * functions, so a different price inside one variant makes two products unequal. A new member
 * needs an entry in the table to be kept in JSON or compared.
 */
#include "core/models/product.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<Product> {
    using R = Product;
    static constexpr std::string_view name = "Product";
    // A product sent without isAvailable reads as available and one without trackStock as
    // untracked, because those are the member initializers. An absent stock stays null rather than
    // turning into 0.0.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("deviceId", &R::deviceId),
        record::required("name", &R::name),
        record::optional("nameEn", &R::nameEn),
        record::optional("nameRu", &R::nameRu),
        record::optional("description", &R::description),
        record::optional("descriptionEn", &R::descriptionEn),
        record::optional("descriptionRu", &R::descriptionRu),
        record::required("price", &R::price),
        record::required("categoryId", &R::categoryId),
        record::optional("image", &R::image),
        record::defaulted("productType", &R::productType),
        record::defaulted("isAvailable", &R::isAvailable),
        record::defaulted("isPopular", &R::isPopular),
        record::optional("variants", &R::variants),
        record::optional("pricePerKg", &R::pricePerKg),
        record::optional("minWeight", &R::minWeight),
        record::optional("maxWeight", &R::maxWeight),
        record::defaulted("weighLater", &R::weighLater),
        record::optional("modifiers", &R::modifiers),
        record::optional("sortOrder", &R::sortOrder),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
        record::optional("mxik", &R::mxik),
        record::optional("packageCode", &R::packageCode),
        record::optional("vatPercent", &R::vatPercent),
        record::optional("barcode", &R::barcode),
        record::optional("plu", &R::plu),
        record::defaulted("requiresMarking", &R::requiresMarking),
        record::defaulted("isDispenseSale", &R::isDispenseSale),
        record::optional("fixedPortionMl", &R::fixedPortionMl),
        record::defaulted("isVatExempt", &R::isVatExempt),
        record::optional("ownerType", &R::ownerType),
        record::optional("commitentTin", &R::commitentTin),
        record::optional("commitentPinfl", &R::commitentPinfl),
        record::optional("soliqOwnerType", &R::soliqOwnerType),
        record::optional("stock", &R::stock),
        record::defaulted("trackStock", &R::trackStock),
    };
};

KELMOR_RECORD_FUNCTIONS(Product)

Product Product::copyWith(const ProductChanges& changes) const {
    // The full copy carries over every field not named below, updatedAt included, so a changed
    // copy keeps the old time stamp.
    Product copy = *this;
    changes.isAvailable.applyTo(copy.isAvailable);
    changes.trackStock.applyTo(copy.trackStock);
    // The change wraps an optional, so a stock that is not given differs from one given as
    // std::nullopt, which clears it. The four changes are independent: a stock of 0.0 leaves
    // isAvailable as it was unless that is given too.
    changes.stock.applyTo(copy.stock);
    changes.variants.applyTo(copy.variants);
    return copy;
}

}  // namespace kelmor
