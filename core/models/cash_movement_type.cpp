/*
 * Reads a cash movement type from JSON, writes it back and hashes it for unordered containers.
 * Only the id must be present when reading; other missing keys take fallback values, while toJson
 * writes all five.
 */
#include "core/models/cash_movement_type.h"

#include "core/models/money_json.h"
#include "core/models/record.h"

namespace kelmor {

CashMovementType CashMovementType::fromJson(const OrderedJson& json) {
    money_json::requireObject(json, "CashMovementType");
    CashMovementType t;
    t.id = money_json::readId(json, "id");
    t.name = money_json::readOptionalText(json, "name").value_or(std::string());
    t.operation = money_json::readWireWord(json, "operation", CashMovementOperation::withdrawal);
    // A missing key makes the left side of the || true, so the type counts as active and readFlag
    // never dereferences a null pointer.
    t.isActive = money_json::atKey("isActive", [&] {
        const OrderedJson* value = json::find(json, "isActive");
        return value == nullptr || json::readFlag(*value, "isActive");
    });
    t.sortOrder = money_json::atKey("sortOrder", [&]() -> std::int64_t {
        const OrderedJson* value = json::find(json, "sortOrder");
        return value == nullptr ? 0 : json::readInteger(*value, "sortOrder");
    });
    return t;
}

OrderedJson CashMovementType::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["name"] = name;
    out["operation"] = wireWord(operation);
    out["isActive"] = isActive;
    out["sortOrder"] = sortOrder;
    return out;
}

// Folds the fields one by one into a seed that starts from the type's name. The header's defaulted
// operator== compares these same five fields, so equal types hash equally. A field added to the
// struct joins the comparison by itself but must be mixed in here by hand to affect the hash.
std::size_t CashMovementType::hashCode() const {
    std::size_t seed = std::hash<std::string_view>{}("CashMovementType");
    seed = record::mixHash(seed, record::hashValue(id));
    seed = record::mixHash(seed, record::hashValue(name));
    seed = record::mixHash(seed, record::hashValue(operation));
    seed = record::mixHash(seed, record::hashValue(isActive));
    seed = record::mixHash(seed, record::hashValue(sortOrder));
    return seed;
}

}  // namespace kelmor
