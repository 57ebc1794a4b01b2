// The shop block at the head of receipts: name, address and phone, each either absent or a
// non-empty text without white space at either end.
#pragma once

#include "core/utils/json_fwd.h"

#include <optional>
#include <string>

namespace kelmor {

struct ShopReceiptIdentity {
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::optional<std::string> phone;

    bool operator==(const ShopReceiptIdentity&) const = default;
    // "ShopReceiptIdentity(name: ..., address: ..., phone: ...)", absent as null.
    std::string toString() const;
    // "shopName", "shopAddress", "shopPhone" in this order, each only when present.
    OrderedJson toPayload() const;
};

// The name is the organisation's name, else the active branch's "name"; the address is the
// branch's "address"; the phone is the configured shop phone. Each value is taken by its text
// (a number by its JSON text), trimmed, and absent when empty or null. `activeBranch` is a
// branch object or null.
ShopReceiptIdentity buildShopReceiptIdentity(const OrderedJson& activeBranch,
                                             const OrderedJson& organisationName,
                                             const OrderedJson& shopPhone);

// The first object of `branches` whose "id" is the string `branchId`; null `branches`, an
// absent id or no match give nullptr. The pointer is into `branches`.
const OrderedJson* findActiveBranch(const OrderedJson& branches,
                                    const std::optional<std::string>& branchId);

}  // namespace kelmor
