// One menu product as the cloud's POS menu sends it, with its variants and the kitchen
// stations that cook it.
#pragma once

#include "api_client/src/models/product_variant_dto.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct PosProductDto {
    std::string id;
    std::string name;
    std::string categoryId;
    std::optional<std::string> description;
    double basePrice = 0.0;
    std::string productType = "SIMPLE";
    std::optional<double> pricePerUnit;
    std::optional<double> minWeight;
    std::optional<double> maxWeight;
    std::optional<std::string> imageUrl;
    // From "stationIds" when it is an array, else the one of "effectiveStationId" or
    // "stationId"; empty when none names a station.
    std::vector<std::string> stationIds;
    bool active = true;
    std::vector<ProductVariantDto> variants;
    std::optional<std::string> mxik;  // the product's classification code
    std::optional<std::string> packageCode;
    std::optional<std::int64_t> vatPercent;
    std::optional<std::string> barcode;
    std::optional<std::int64_t> plu;
    bool requiresMarking = false;
    bool isDispenseSale = false;
    std::optional<std::int64_t> fixedPortionMl;
    bool isVatExempt = false;
    std::optional<std::string> ownerType;
    std::optional<std::string> commitentTin;
    std::optional<std::string> commitentPinfl;
    std::optional<std::int64_t> soliqOwnerType;
    std::optional<DateTime> createdAt;  // none when absent or not a time
    bool trackStock = false;
    std::optional<double> stock;
    std::int64_t displayOrder = 0;
    bool weighLater = false;

    // Throws DecodingError for a missing required key ("id", "name", "categoryId",
    // "basePrice"), a key of another JSON kind, or an unreadable variant; "variants" that is
    // not an array gives no variants.
    static PosProductDto fromJson(const OrderedJson& json);
    bool operator==(const PosProductDto&) const = default;
};

}  // namespace kelmor
