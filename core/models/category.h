// A menu category as the cloud defines it; the menu routes hand it to the terminals.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct Category {
    std::string id;
    std::string deviceId;  // the branch server that took the category from the cloud
    std::string name;
    std::optional<std::string> nameEn;
    std::optional<std::string> nameRu;
    std::optional<std::string> icon;
    std::optional<std::string> image;
    std::optional<std::int64_t> sortOrder;  // smaller first
    bool isActive = true;
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;

    // Throws DecodingError; keys the schema does not name are ignored.
    static Category fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null.
    OrderedJson toJson() const;
    // "Category(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Category& other) const;
};

void to_json(OrderedJson& json, const Category& value);
void from_json(const OrderedJson& json, Category& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Category> {
    std::size_t operator()(const kelmor::Category& v) const { return v.hashCode(); }
};
