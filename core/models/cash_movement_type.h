// A kind of cash movement that the back office configures ("Change fund", "Collection"),
// with the direction every movement of that kind takes. Read from the cloud's list.
#pragma once

#include "core/enums/cash_movement_operation.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelmor {

struct CashMovementType {
    std::string id;
    std::string name;
    CashMovementOperation operation = CashMovementOperation::withdrawal;
    bool isActive = true;
    std::int64_t sortOrder = 0;

    // Missing values take the defaults above. Throws DecodingError for a value of the wrong
    // JSON type and for an operation word that names no operation.
    static CashMovementType fromJson(const OrderedJson& json);
    // Every key in declaration order, the operation as its wire word.
    OrderedJson toJson() const;

    bool operator==(const CashMovementType&) const = default;
    std::size_t hashCode() const;
};

}  // namespace kelmor

template <> struct std::hash<kelmor::CashMovementType> {
    std::size_t operator()(const kelmor::CashMovementType& v) const { return v.hashCode(); }
};
