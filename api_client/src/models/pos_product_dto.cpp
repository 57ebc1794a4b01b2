/*
 * Reads one menu product with its variants and its kitchen stations. Most keys map straight to a
 * member; stationIdsOf settles the several ways a station can be named, and
 * ProductVariantDto::fromJson reads each variant. An unreadable variant fails the whole product,
 * while an unusable element in the station list is just dropped.
 */
#include "api_client/src/models/pos_product_dto.h"

#include "api_client/src/models/dto_fields_p.h"

namespace kelmor {

namespace {

// A list of station ids wins over the single-id keys even when it holds no text at all, so
// a product the cloud unbound from every station stays unbound.
std::vector<std::string> stationIdsOf(const dto::Fields& f) {
    std::vector<std::string> ids;
    if (const OrderedJson* list = f.find("stationIds"); list && list->is_array()) {
        for (const OrderedJson& element : *list) {
            // Other kinds are passed over: a list of "a" and 7 gives just "a", and a list of only
            // 7 gives no station.
            if (element.is_string()) ids.push_back(element.get<std::string>());
        }
        return ids;
    }
    // Reached when "stationIds" is absent or not an array. Both keys are read before the choice,
    // so a "stationId" of the wrong kind throws even when "effectiveStationId" would win.
    const std::optional<std::string> effective = f.optionalText("effectiveStationId");
    const std::optional<std::string> single = f.optionalText("stationId");
    // At most one id is taken: with "x" as the effective station and "y" as the single one, the
    // result is "x".
    if (effective) {
        ids.push_back(*effective);
    } else if (single) {
        ids.push_back(*single);
    }
    return ids;
}

}  // namespace

PosProductDto PosProductDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "PosProductDto");
    PosProductDto p;
    p.id = f.text("id");
    p.name = f.text("name");
    p.categoryId = f.text("categoryId");
    p.description = f.optionalText("description");
    // Required, unlike the optional prices and weights below, so a product without a base price is
    // refused rather than sold at 0.
    p.basePrice = f.real("basePrice");
    // Kept as text and not compared with a list of known types, so a new word from the cloud
    // passes through.
    p.productType = f.textOr("productType", "SIMPLE");
    f.check("unitMeasure", dto::Kind::text);
    p.pricePerUnit = f.optionalReal("pricePerUnit");
    p.minWeight = f.optionalReal("minWeight");
    p.maxWeight = f.optionalReal("maxWeight");
    p.imageUrl = f.optionalText("imageUrl");
    p.stationIds = stationIdsOf(f);
    p.active = f.flagOr("active", true);
    if (const OrderedJson* variants = f.find("variants"); variants && variants->is_array())
        p.variants = dto::readObjects<ProductVariantDto>(*variants, "variants",
                                                         &ProductVariantDto::fromJson);
    p.mxik = f.optionalText("mxik");
    p.packageCode = f.optionalText("packageCode");
    p.vatPercent = f.optionalInteger("vatPercent");
    p.barcode = f.optionalText("barcode");
    p.plu = f.optionalInteger("plu");
    p.requiresMarking = f.flagOr("requiresMarking", false);
    p.isDispenseSale = f.flagOr("isDispenseSale", false);
    p.fixedPortionMl = f.optionalInteger("fixedPortionMl");
    p.isVatExempt = f.flagOr("isVatExempt", false);
    p.ownerType = f.optionalText("ownerType");
    p.commitentTin = f.optionalText("commitentTin");
    p.commitentPinfl = f.optionalText("commitentPinfl");
    p.soliqOwnerType = f.optionalInteger("soliqOwnerType");
    p.createdAt = f.lenientTime("createdAt");
    p.trackStock = f.flagOr("trackStock", false);
    // Read independently of trackStock, so either may be set without the other; empty means no
    // amount was sent, not 0.
    p.stock = f.optionalReal("stock");
    p.displayOrder = f.integerOr("displayOrder", 0);
    p.weighLater = f.flagOr("weighLater", false);
    return p;
}

}  // namespace kelmor
