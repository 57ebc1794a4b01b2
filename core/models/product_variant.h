// A priced variant of a product (small, large) with its own fiscal classification fields.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct ProductVariant {
    std::string id;
    std::string name;
    std::optional<std::string> nameEn;  // no Russian name for variants
    double price = 0.0;  // full unit price: the product's price plus the variant's adjustment
    bool isAvailable = true;
    // Fiscal classification, carried from the cloud to the terminals unchanged.
    std::optional<std::string> mxik;
    std::optional<std::string> packageCode;
    std::optional<std::string> barcode;
    std::optional<std::string> ownerType;
    std::optional<std::string> commitentTin;
    std::optional<std::string> commitentPinfl;
    std::optional<std::int64_t> soliqOwnerType;

    // Throws DecodingError; keys the schema does not name are ignored.
    static ProductVariant fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError when the
    // price is NaN or infinite.
    OrderedJson toJson() const;
    // "ProductVariant(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const ProductVariant& other) const;
};

void to_json(OrderedJson& json, const ProductVariant& value);
void from_json(const OrderedJson& json, ProductVariant& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::ProductVariant> {
    std::size_t operator()(const kelmor::ProductVariant& v) const { return v.hashCode(); }
};
