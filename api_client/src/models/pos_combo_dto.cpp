/*
 * Converts a combo offer to and from JSON on three nested levels: combo, slot and product option.
 * Each level reads its own keys and hands its list to the level below, so one unreadable option
 * fails its slot and with it the whole combo. Writing walks the same tree. A key added to a
 * fromJson must also be added to the matching toJson and to the struct, or the round trip loses
 * it.
 */
#include "api_client/src/models/pos_combo_dto.h"

#include "api_client/src/models/dto_fields_p.h"

// Qt makes "slots" a macro; the combo's member keeps its name (see core/models/combo.h).
#pragma push_macro("slots")
#undef slots

namespace kelmor {

PosComboOptionDto PosComboOptionDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "PosComboOptionDto");
    PosComboOptionDto o;
    o.id = f.text("id");
    o.productId = f.text("productId");
    o.variantId = f.optionalText("variantId");
    o.productName = f.textOr("productName", "");
    o.isDefault = f.flagOr("isDefault", false);
    // A missing delta means the option does not change the price.
    o.priceDelta = f.realOr("priceDelta", 0.0);
    o.sortOrder = f.integerOr("sortOrder", 0);
    return o;
}

OrderedJson PosComboOptionDto::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["productId"] = productId;
    // Left out rather than written as null, so the key's absence carries the missing value back
    // through fromJson.
    if (variantId) out["variantId"] = *variantId;
    out["productName"] = productName;
    out["isDefault"] = isDefault;
    out["priceDelta"] = json::writeAmount(priceDelta, "priceDelta");
    out["sortOrder"] = sortOrder;
    return out;
}

PosComboSlotDto PosComboSlotDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "PosComboSlotDto");
    PosComboSlotDto s;
    s.id = f.text("id");
    s.name = f.textOr("name", "");
    // A slot that names no quantity asks for one item, not none.
    s.quantity = f.integerOr("quantity", 1);
    s.weight = f.optionalReal("weight");
    s.sharePercent = f.realOr("sharePercent", 0.0);
    s.sortOrder = f.integerOr("sortOrder", 0);
    // Only elements that are not objects are dropped; an object that lacks a required key still
    // throws.
    s.options = f.objectsDroppingOthers<PosComboOptionDto>("options", &PosComboOptionDto::fromJson);
    return s;
}

OrderedJson PosComboSlotDto::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["name"] = name;
    out["quantity"] = quantity;
    if (weight) out["weight"] = json::writeAmount(*weight, "weight");
    out["sharePercent"] = json::writeAmount(sharePercent, "sharePercent");
    out["sortOrder"] = sortOrder;
    OrderedJson list = OrderedJson::array();
    // Options go out in the order of the vector; sortOrder is written as data and does not
    // rearrange them.
    for (const PosComboOptionDto& o : options)
        list.push_back(o.toJson());
    out["options"] = std::move(list);
    return out;
}

PosComboDto PosComboDto::fromJson(const OrderedJson& json) {
    const dto::Fields f(json, "PosComboDto");
    PosComboDto c;
    c.id = f.text("id");
    c.name = f.text("name");
    c.description = f.optionalText("description");
    c.imageUrl = f.optionalText("imageUrl");
    c.categoryId = f.text("categoryId");
    // The price has no default, so a combo sent without one fails to read instead of becoming
    // free.
    c.comboPrice = f.real("comboPrice");
    c.displayOrder = f.integerOr("displayOrder", 0);
    // Empty means the cloud named no limit, which differs from a limit of 0.
    c.maxPerOrder = f.optionalInteger("maxPerOrder");
    c.slots = f.objectsDroppingOthers<PosComboSlotDto>("slots", &PosComboSlotDto::fromJson);
    return c;
}

// Writes what fromJson kept. List elements it dropped and keys it does not read do not come back.
OrderedJson PosComboDto::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["name"] = name;
    if (description) out["description"] = *description;
    if (imageUrl) out["imageUrl"] = *imageUrl;
    out["categoryId"] = categoryId;
    out["comboPrice"] = json::writeAmount(comboPrice, "comboPrice");
    out["displayOrder"] = displayOrder;
    if (maxPerOrder) out["maxPerOrder"] = *maxPerOrder;
    // The array exists before the loop, so a combo without slots still writes "slots" as an empty
    // list.
    OrderedJson list = OrderedJson::array();
    for (const PosComboSlotDto& s : slots)
        list.push_back(s.toJson());
    out["slots"] = std::move(list);
    return out;
}

}  // namespace kelmor

#pragma pop_macro("slots")
