// A guest of the branch with contact data and visit statistics, pulled from the cloud or
// created at a terminal.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelmor {

struct Customer {
    std::string id;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
    std::optional<std::string> notes;
    std::int64_t visitCount = 0;
    double totalSpent = 0.0;
    std::optional<std::string> customerGroup;  // name of the customer's group
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;

    // Throws DecodingError; keys the schema does not name are ignored.
    static Customer fromJson(const OrderedJson& json);
    // Every key in declaration order, absent values as null; throws EncodingError when
    // totalSpent is NaN or infinite.
    OrderedJson toJson() const;
    // "Customer(id: ..., ...)": log lines and error texts only.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const Customer& other) const;
};

void to_json(OrderedJson& json, const Customer& value);
void from_json(const OrderedJson& json, Customer& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::Customer> {
    std::size_t operator()(const kelmor::Customer& v) const { return v.hashCode(); }
};
