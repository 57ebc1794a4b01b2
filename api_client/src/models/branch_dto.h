// One branch of the organisation as the cloud lists it; its JSON form is the cached branch list.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct BranchDto {
    std::string id;
    std::string name;
    std::optional<std::string> address;
    std::optional<std::string> phone;
    bool active = true;
    std::optional<DateTime> createdAt;

    // Throws DecodingError when "id" or "name" is missing or null, when a key holds a value of
    // another JSON kind, or when "createdAt" is text that is not an ISO-8601 time.
    static BranchDto fromJson(const OrderedJson& json);
    // All six keys in declaration order, absent values as null, "createdAt" with milliseconds.
    OrderedJson toJson() const;
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const BranchDto& other) const;
};

void to_json(OrderedJson& json, const BranchDto& value);
void from_json(const OrderedJson& json, BranchDto& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::BranchDto> {
    std::size_t operator()(const kelmor::BranchDto& v) const { return v.hashCode(); }
};
