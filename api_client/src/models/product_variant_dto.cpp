/*
 * Reads one variant of a product; PosProductDto::fromJson calls it for the elements of "variants",
 * and an exception here ends that read too.
 */
#include "api_client/src/models/product_variant_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

ProductVariantDto ProductVariantDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "ProductVariantDto");
    ProductVariantDto v;
    v.id = f.text("id");
    f.check("productId", dto::Kind::text);
    v.variantName = f.text("variantName");
    // Without an adjustment the variant costs the base price: 200 plus 0.0 stays 200.
    v.priceAdjustment = f.realOr("priceAdjustment", 0.0);
    f.check("isDefault", dto::Kind::flag);
    f.check("sortOrder", dto::Kind::number);
    v.active = f.flagOr("active", true);
    // The optional codes stay empty when absent; no value from the product is filled in here.
    v.mxik = f.optionalText("mxik");
    v.packageCode = f.optionalText("packageCode");
    v.barcode = f.optionalText("barcode");
    v.ownerType = f.optionalText("ownerType");
    v.commitentTin = f.optionalText("commitentTin");
    v.commitentPinfl = f.optionalText("commitentPinfl");
    v.soliqOwnerType = f.optionalInteger("soliqOwnerType");
    return v;
}

}  // namespace kelmor
