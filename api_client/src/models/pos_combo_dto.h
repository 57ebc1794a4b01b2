// A combo offer of the cloud's POS menu with its slots and their product options. Unlike the
// other menu DTOs these have a JSON form, which reads back to the same values.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct PosComboOptionDto {
    std::string id;
    std::string productId;
    std::optional<std::string> variantId;
    std::string productName;
    bool isDefault = false;
    double priceDelta = 0.0;
    std::int64_t sortOrder = 0;

    // Throws DecodingError for a missing "id" or "productId" and for a key of another kind.
    static PosComboOptionDto fromJson(const OrderedJson& json);
    // "variantId" only when present.
    OrderedJson toJson() const;
    bool operator==(const PosComboOptionDto&) const = default;
};

struct PosComboSlotDto {
    std::string id;
    std::string name;
    std::int64_t quantity = 1;
    std::optional<double> weight;
    double sharePercent = 0.0;
    std::int64_t sortOrder = 0;
    std::vector<PosComboOptionDto> options;  // the object elements of "options"

    // Throws DecodingError for a missing "id", a key of another kind or an unreadable option;
    // elements of "options" that are not objects are dropped.
    static PosComboSlotDto fromJson(const OrderedJson& json);
    // "weight" only when present.
    OrderedJson toJson() const;
    bool operator==(const PosComboSlotDto&) const = default;
};

// Qt makes "slots" a macro; the member keeps its name whatever was included first.
#pragma push_macro("slots")
#undef slots
struct PosComboDto {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> imageUrl;
    std::string categoryId;
    double comboPrice = 0.0;
    std::int64_t displayOrder = 0;
    std::optional<std::int64_t> maxPerOrder;
    std::vector<PosComboSlotDto> slots;  // the object elements of "slots"

    // Throws DecodingError for a missing "id", "name", "categoryId" or "comboPrice", a key of
    // another kind or an unreadable slot; elements of "slots" that are not objects are dropped.
    static PosComboDto fromJson(const OrderedJson& json);
    // "description", "imageUrl" and "maxPerOrder" only when present.
    OrderedJson toJson() const;
    bool operator==(const PosComboDto&) const = default;
};
#pragma pop_macro("slots")

}  // namespace kelmor
