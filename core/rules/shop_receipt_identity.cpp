/*
 * Builds the shop block of a receipt from loosely typed settings and writes it as log text or as
 * payload keys. Values pass through nonEmptyForm, which reduces null and blank input to absent, so
 * the writers only have to test for presence. A caller can pick the branch with findActiveBranch
 * first and hand it to buildShopReceiptIdentity.
 */
#include "core/rules/shop_receipt_identity.h"

#include "core/utils/text.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

// A number 42 becomes "42". The replace handler swaps invalid UTF-8 for a replacement character
// where dump would otherwise throw.
std::optional<std::string> nonEmptyForm(const OrderedJson& value) {
    if (value.is_null()) return std::nullopt;
    const std::string text =
        value.is_string() ? value.get<std::string>()
                          : value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    const std::string_view trimmed = trimWhitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The shared static null gives a missing key, or a value that is no object, something valid to
// refer to. Otherwise the reference points into `object` and lives no longer than it does.
const OrderedJson& member(const OrderedJson& object, const char* key) {
    static const OrderedJson null;
    if (!object.is_object()) return null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

void appendField(std::string& out, const char* label, const std::optional<std::string>& value) {
    out += label;
    out += value ? *value : std::string("null");
}

}  // namespace

std::string ShopReceiptIdentity::toString() const {
    std::string out;
    appendField(out, "ShopReceiptIdentity(name: ", name);
    appendField(out, ", address: ", address);
    appendField(out, ", phone: ", phone);
    out += ')';
    return out;
}

OrderedJson ShopReceiptIdentity::toPayload() const {
    OrderedJson out = OrderedJson::object();
    if (name) out["shopName"] = *name;
    if (address) out["shopAddress"] = *address;
    if (phone) out["shopPhone"] = *phone;
    return out;
}

ShopReceiptIdentity buildShopReceiptIdentity(const OrderedJson& activeBranch,
                                             const OrderedJson& organisationName,
                                             const OrderedJson& shopPhone) {
    ShopReceiptIdentity identity;
    identity.name = nonEmptyForm(organisationName);
    // An organisation name of spaces is already absent here, so it falls back to the branch too.
    if (!identity.name) identity.name = nonEmptyForm(member(activeBranch, "name"));
    identity.address = nonEmptyForm(member(activeBranch, "address"));
    identity.phone = nonEmptyForm(shopPhone);
    return identity;
}

const OrderedJson* findActiveBranch(const OrderedJson& branches,
                                    const std::optional<std::string>& branchId) {
    if (!branchId || !branches.is_array()) return nullptr;
    for (const OrderedJson& branch : branches) {
        const OrderedJson& id = member(branch, "id");
        // Only string ids match: a numeric 5 is not "5". An element that is no object yields a
        // null id and is passed over.
        if (id.is_string() && id.get_ref<const std::string&>() == *branchId) return &branch;
    }
    return nullptr;
}

}  // namespace kelmor
