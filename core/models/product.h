// One item of the branch's menu as the cloud defines it, with its variants, modifier groups,
// weighing limits, fiscal classification and stock tracking. The products table keeps its
// JSON whole; the menu routes hand it to the terminals.
#pragma once

#include "core/enums/product_type.h"
#include "core/models/field_change.h"
#include "core/models/modifier_group.h"
#include "core/models/product_variant.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// The only fields a product copy may change: availability and stock when a product is read
// back over its stock columns, and the variants fetched later for a product that had none.
// `stock` and `variants` given as std::nullopt clear the field.
struct ProductChanges {
    FieldChange<bool> isAvailable;
    FieldChange<bool> trackStock;
    FieldChange<std::optional<double>> stock;
    FieldChange<std::optional<std::vector<ProductVariant>>> variants;
};

struct Product {
    std::string id;
    std::string deviceId;  // the branch server that took the product from the cloud
    std::string name;
    std::optional<std::string> nameEn;
    std::optional<std::string> nameRu;
    std::optional<std::string> description;
    std::optional<std::string> descriptionEn;
    std::optional<std::string> descriptionRu;
    double price = 0.0;
    std::string categoryId;
    std::optional<std::string> image;
    ProductType productType = ProductType::simple;
    bool isAvailable = true;
    bool isPopular = false;
    // Absent (not empty) when the product has none; "variants": [] stays an empty list.
    std::optional<std::vector<ProductVariant>> variants;
    std::optional<double> pricePerKg;
    std::optional<double> minWeight;
    std::optional<double> maxWeight;
    bool weighLater = false;  // may be ordered first and weighed later
    std::optional<std::vector<ModifierGroup>> modifiers;
    std::optional<std::int64_t> sortOrder;  // absent sorts after every product that has one
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;
    // Fiscal classification, carried from the cloud to the terminals unchanged.
    std::optional<std::string> mxik;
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
    std::optional<double> stock;  // with trackStock, absent counts as nothing in stock
    bool trackStock = false;

    // Throws DecodingError, also when a variant or modifier group inside does not read; keys the
    // schema does not name are ignored.
    static Product fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null, variants and modifier groups as
    // nested objects; throws EncodingError when an amount is NaN or infinite.
    OrderedJson toJson() const;
    // "Product(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Product& other) const;

    // A copy in which the given fields take their new values: `p.copyWith({.stock = 3.0})`.
    Product copyWith(const ProductChanges& changes = {}) const;
};

void to_json(OrderedJson& json, const Product& value);
void from_json(const OrderedJson& json, Product& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Product> {
    std::size_t operator()(const kelmor::Product& v) const { return v.hashCode(); }
};
