/*
 * Builds a product record from a cloud product and its separately listed modifier groups. fromDto
 * settles the product type first, since the weighing fields depend on it, and fills the plain
 * fields; then variantOf prices each variant from the product's base price and groupOf converts
 * each group with its options. Lists keep the order they came in, and unavailable variants and
 * options are kept with their flag off.
 */
#include "sync_engine/src/mappers/product_mapper.h"

#include "sync_engine/src/mappers/cloud_wire_words.h"

namespace kelmor {

namespace {

// The cloud gives a variant as a difference from the base price, the record holds the full price:
// base 30000 with an adjustment of -5000 gives 25000. A change of the base price therefore means
// mapping the variants again.
ProductVariant variantOf(const ProductVariantDto& dto, double basePrice) {
    return ProductVariant{
        .id = dto.id,
        .name = dto.variantName,
        .price = basePrice + dto.priceAdjustment,
        .isAvailable = dto.active,
        .mxik = dto.mxik,
        .packageCode = dto.packageCode,
        .barcode = dto.barcode,
        .ownerType = dto.ownerType,
        .commitentTin = dto.commitentTin,
        .commitentPinfl = dto.commitentPinfl,
        .soliqOwnerType = dto.soliqOwnerType,
    };
}

// The type follows from maxSelection alone: 1 gives "single", 3 gives "multiple", and 0 or less
// also counts as "single". An option's price stays the bare adjustment; unlike a variant's, it
// does not include the base price.
ModifierGroup groupOf(const ModifierGroupDto& dto) {
    ModifierGroup group{
        .id = dto.id,
        .name = dto.name,
        .type = dto.maxSelection <= 1 ? "single" : "multiple",
        .required = dto.required,
        .maxSelection = dto.maxSelection,
    };
    group.options.reserve(dto.modifiers.size());
    for (const ModifierDto& m : dto.modifiers) {
        group.options.push_back(ModifierOption{
            .id = m.id,
            .name = m.name,
            .price = m.priceAdjustment,
            .isAvailable = m.active,
            .isDefault = m.isDefault,
        });
    }
    return group;
}

}  // namespace

Product ProductMapper::fromDto(const PosProductDto& dto, const std::string& deviceId,
                               const std::vector<ModifierGroupDto>& modifierGroups,
                               const DateTime& now) {
    const ProductType type = productTypeFromWire(dto.productType);
    const bool weighted = type == ProductType::weighted;
    // pricePerKg and weighLater are set only for a weighted product, whatever the cloud sends for
    // other types, while minWeight and maxWeight are copied for every type. isPopular is not read
    // from the DTO and starts as false.
    Product product{
        .id = dto.id,
        .deviceId = deviceId,
        .name = dto.name,
        .description = dto.description,
        .price = dto.basePrice,
        .categoryId = dto.categoryId,
        .image = dto.imageUrl,
        .productType = type,
        .isAvailable = dto.active,
        .isPopular = false,
        .pricePerKg = weighted ? dto.pricePerUnit : std::nullopt,
        .minWeight = dto.minWeight,
        .maxWeight = dto.maxWeight,
        .weighLater = weighted && dto.weighLater,
        .sortOrder = dto.displayOrder,
        .createdAt = dto.createdAt.value_or(now),
        .updatedAt = now,
        .syncedAt = now,
        .mxik = dto.mxik,
        .packageCode = dto.packageCode,
        .vatPercent = dto.vatPercent,
        .barcode = dto.barcode,
        .plu = dto.plu,
        .requiresMarking = dto.requiresMarking,
        .isDispenseSale = dto.isDispenseSale,
        .fixedPortionMl = dto.fixedPortionMl,
        .isVatExempt = dto.isVatExempt,
        .ownerType = dto.ownerType,
        .commitentTin = dto.commitentTin,
        .commitentPinfl = dto.commitentPinfl,
        .soliqOwnerType = dto.soliqOwnerType,
        .stock = dto.stock,
        .trackStock = dto.trackStock,
    };
    // Variants are assigned only when there are some, so a product without them keeps the member's
    // initial state; the modifier groups below follow the same rule.
    if (!dto.variants.empty()) {
        std::vector<ProductVariant> variants;
        variants.reserve(dto.variants.size());
        for (const ProductVariantDto& v : dto.variants)
            variants.push_back(variantOf(v, dto.basePrice));
        product.variants = std::move(variants);
    }
    if (!modifierGroups.empty()) {
        std::vector<ModifierGroup> groups;
        groups.reserve(modifierGroups.size());
        for (const ModifierGroupDto& g : modifierGroups)
            groups.push_back(groupOf(g));
        product.modifiers = std::move(groups);
    }
    return product;
}

}  // namespace kelmor
