// A priced variant of a menu product as the cloud sends it.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct ProductVariantDto {
    std::string id;
    std::string variantName;
    double priceAdjustment = 0.0;  // added to the product's base price
    bool active = true;
    std::optional<std::string> mxik;
    std::optional<std::string> packageCode;
    std::optional<std::string> barcode;
    std::optional<std::string> ownerType;
    std::optional<std::string> commitentTin;
    std::optional<std::string> commitentPinfl;
    std::optional<std::int64_t> soliqOwnerType;

    // Throws DecodingError for a missing "id" or "variantName" and for a key of another JSON
    // kind ("productId", "isDefault" and "sortOrder" are held to their kind, not kept).
    static ProductVariantDto fromJson(const OrderedJson& json);
    bool operator==(const ProductVariantDto&) const = default;
};

}  // namespace kelmor
