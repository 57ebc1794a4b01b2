/*
 * Converts a fiscal receipt to and from its stored JSON, and wraps a stored Rahmat body as a
 * receipt. The writers always emit the required keys and leave out optional ones that are unset;
 * the readers fill absent required keys with empty text, zero or false, so an empty object reads
 * as a default purchase and sale. Small helpers fetch and check one member each, and the struct
 * readers build on them from the receipt down to its lines. A value of the wrong kind mostly
 * raises DecodingError, whose path grows as it passes up through nested(), while a location with
 * an unusable coordinate is dropped instead.
 */
#include "fiscal_client/core/fiscal_receipt.h"

#include "core/utils/decoding_error.h"
#include "core/utils/json_values.h"
#include "fiscal_client/core/json_text_form.h"

#include <cstdio>
#include <string_view>

namespace kelmor {

namespace {

// The readers of the stored receipt: absent and null read alike; a value of the wrong kind is
// a DecodingError naming the key.

std::optional<std::string> optionalText(const OrderedJson& object, std::string_view key) {
    return textFormAt(object, key);
}

std::string text(const OrderedJson& object, std::string_view key) {
    // An absent key becomes empty text, so callers cannot tell it from a stored empty string;
    // fields where that matters use optionalText.
    return textFormAt(object, key).value_or("");
}

std::optional<std::int64_t> optionalInteger(const OrderedJson& object, std::string_view key) {
    const OrderedJson* v = memberAt(object, key);
    if (!v) return std::nullopt;
    return json::readInteger(*v, key);
}

std::int64_t integer(const OrderedJson& object, std::string_view key) {
    // Zero for an absent key is also what the wire readers take as purchase and sale, so a receipt
    // without those keys still gets valid enum values.
    return optionalInteger(object, key).value_or(0);
}

double real(const OrderedJson& object, std::string_view key) {
    const OrderedJson* v = memberAt(object, key);
    return v ? json::readAmount(*v, key) : 0.0;
}

// The member as an object, none when absent; anything but an object is refused.
const OrderedJson* object(const OrderedJson& parent, std::string_view key) {
    const OrderedJson* v = memberAt(parent, key);
    if (v && !v->is_object()) json::throwWrongType(key, "an object", *v);
    return v;
}

void requireObject(const OrderedJson& value, std::string_view what) {
    if (!value.is_object()) json::throwWrongType(what, "an object", value);
}

// Runs a nested reader and names where its error sits.
template <class Read> auto nested(std::string_view segment, Read&& read) {
    try {
        return read();
    } catch (DecodingError& e) {
        // The caught object is changed in place and rethrown with a bare throw, so each level adds
        // its own segment in front. An error inside the commission info of the third line first
        // gains "commissionInfo" and then, one level up, "items[2]".
        e.prependPath(segment);
        throw;
    }
}

}  // namespace

std::string fiscalTimeText(const DateTime& localTime) {
    // Converted to local time before the fields are taken, so a time held in another zone still
    // prints as the local clock shows it.
    const DateTimeFields f = fieldsOf(localTime.toLocal());
    // The text takes 19 characters and a terminator for a four-digit year, for example "2024-03-05
    // 07:08:09"; snprintf cuts longer output to the buffer instead of writing past it.
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return out;
}

std::int64_t fiscalOperationWire(FiscalOperation operation) {
    return operation == FiscalOperation::refund ? 1 : 0;
}

FiscalOperation fiscalOperationFromWire(std::int64_t wire) {
    // Unknown integers fall back instead of failing: 0, 2 and -1 all read as a sale.
    return wire == 1 ? FiscalOperation::refund : FiscalOperation::sale;
}

std::int64_t fiscalReceiptTypeWire(FiscalReceiptType type) {
    switch (type) {
        case FiscalReceiptType::purchase: return 0;
        case FiscalReceiptType::advance: return 1;
        case FiscalReceiptType::credit: return 2;
    }
    // Reached only by a value outside the enumerators, which is written as a purchase.
    return 0;
}

// Must stay the inverse of fiscalReceiptTypeWire: a new type needs its integer in both, or it
// would be stored and then read back as a purchase.
FiscalReceiptType fiscalReceiptTypeFromWire(std::int64_t wire) {
    if (wire == 1) return FiscalReceiptType::advance;
    if (wire == 2) return FiscalReceiptType::credit;
    return FiscalReceiptType::purchase;
}

OrderedJson FiscalCommissionInfo::toJson() const {
    OrderedJson out = OrderedJson::object();
    putTextIfPresent(out, "tin", tin);
    putTextIfPresent(out, "pinfl", pinfl);
    return out;
}

std::optional<FiscalCommissionInfo> FiscalCommissionInfo::fromJson(const OrderedJson& value) {
    requireObject(value, "commissionInfo");
    FiscalCommissionInfo info{.tin = optionalText(value, "tin"),
                              .pinfl = optionalText(value, "pinfl")};
    // Presence is tested before the text is looked at, so empty() is never called on an unset
    // optional.
    const auto blank = [](const std::optional<std::string>& v) { return !v || v->empty(); };
    // One filled value is enough to keep the object; an empty one beside it is kept as it was
    // read.
    if (blank(info.tin) && blank(info.pinfl)) return std::nullopt;
    return info;
}

OrderedJson FiscalOriginalReceipt::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["terminalId"] = terminalId;
    out["receiptSeq"] = receiptSeq;
    out["dateTime"] = dateTime;
    out["fiscalSign"] = fiscalSign;
    return out;
}

FiscalOriginalReceipt FiscalOriginalReceipt::fromJson(const OrderedJson& value) {
    requireObject(value, "originalReceipt");
    return FiscalOriginalReceipt{.terminalId = text(value, "terminalId"),
                                 .receiptSeq = integer(value, "receiptSeq"),
                                 .dateTime = text(value, "dateTime"),
                                 .fiscalSign = text(value, "fiscalSign")};
}

OrderedJson FiscalExtraInfo::toJson() const {
    OrderedJson out = OrderedJson::object();
    putTextIfPresent(out, "cardType", cardType);
    putTextIfPresent(out, "cardNumber", cardNumber);
    putTextIfPresent(out, "pptid", pptid);
    putTextIfPresent(out, "qrPaymentId", qrPaymentId);
    return out;
}

std::optional<FiscalExtraInfo> FiscalExtraInfo::fromJson(const OrderedJson& value) {
    requireObject(value, "extraInfo");
    FiscalExtraInfo info{.cardType = optionalText(value, "cardType"),
                         .cardNumber = optionalText(value, "cardNumber"),
                         .pptid = optionalText(value, "pptid"),
                         .qrPaymentId = optionalText(value, "qrPaymentId")};
    // Only presence counts here, unlike the commission info above, where empty texts are treated
    // as absent.
    if (!info.cardType && !info.cardNumber && !info.pptid && !info.qrPaymentId) {
        return std::nullopt;
    }
    return info;
}

OrderedJson FiscalLocation::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["latitude"] = json::writeAmount(latitude, "latitude");
    out["longitude"] = json::writeAmount(longitude, "longitude");
    return out;
}

std::optional<FiscalLocation> FiscalLocation::fromJson(const OrderedJson& value) {
    requireObject(value, "location");
    const OrderedJson* lat = memberAt(value, "latitude");
    const OrderedJson* lon = memberAt(value, "longitude");
    // Half a location is useless, so one missing or non-numeric coordinate discards both without
    // an error. A latitude stored as the text "41.3" therefore gives none. No range is checked.
    if (!lat || !lon || !lat->is_number() || !lon->is_number()) return std::nullopt;
    return FiscalLocation{.latitude = json::readAmount(*lat, "latitude"),
                          .longitude = json::readAmount(*lon, "longitude")};
}

OrderedJson FiscalReceiptItem::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["name"] = name;
    out["spic"] = spic;
    out["packageCode"] = packageCode;
    // Sums and quantity go through writeAmount, which refuses NaN and infinity; the error leaves
    // this function before any partial line is returned.
    out["goodPrice"] = json::writeAmount(goodPrice, "goodPrice");
    out["price"] = json::writeAmount(price, "price");
    out["amount"] = json::writeAmount(amount, "amount");
    out["vatPercent"] = vatPercent;
    out["vat"] = json::writeAmount(vat, "vat");
    out["discount"] = json::writeAmount(discount, "discount");
    out["other"] = json::writeAmount(other, "other");
    out["voucher"] = json::writeAmount(voucher, "voucher");
    putTextIfPresent(out, "barcode", barcode);
    // An empty list is left out, and the reader leaves labels empty when the key is absent, so
    // both directions agree.
    if (!labels.empty()) out["labels"] = labels;
    // Optional integers are tested for presence, not for value, so a stored 0 is written and stays
    // distinct from an unset field.
    if (units) out["units"] = *units;
    if (ownerType) out["ownerType"] = *ownerType;
    if (commissionInfo) out["commissionInfo"] = commissionInfo->toJson();
    out["withoutVat"] = withoutVat;
    out["isBottling"] = isBottling;
    out["noCheckMark"] = noCheckMark;
    if (fixedPortionMl) out["fixedPortionMl"] = *fixedPortionMl;
    putTextIfPresent(out, "productId", productId);
    return out;
}

FiscalReceiptItem FiscalReceiptItem::fromJson(const OrderedJson& value) {
    requireObject(value, "item");
    // Starts from the member defaults, so labels and commissionInfo keep theirs when their keys
    // are absent.
    FiscalReceiptItem item;
    item.name = text(value, "name");
    item.spic = text(value, "spic");
    item.packageCode = text(value, "packageCode");
    item.goodPrice = real(value, "goodPrice");
    item.price = real(value, "price");
    item.amount = real(value, "amount");
    item.vatPercent = integer(value, "vatPercent");
    item.vat = real(value, "vat");
    item.discount = real(value, "discount");
    item.other = real(value, "other");
    item.voucher = real(value, "voucher");
    item.barcode = optionalText(value, "barcode");
    if (const OrderedJson* labels = memberAt(value, "labels")) {
        // Checked before the loop because iterating a JSON object would walk its values and
        // quietly take them as labels.
        if (!labels->is_array()) json::throwWrongType("labels", "a list", *labels);
        // An entry without a text form becomes an empty string, so the list keeps its length and
        // the other codes keep their positions.
        for (const OrderedJson& label : *labels)
            item.labels.push_back(jsonTextForm(label).value_or(""));
    }
    item.units = optionalInteger(value, "units");
    item.ownerType = optionalInteger(value, "ownerType");
    // The pointer refers into value and is used at once by the lambda, so nothing outlives the
    // JSON it was read from.
    if (const OrderedJson* info = object(value, "commissionInfo")) {
        item.commissionInfo =
            nested("commissionInfo", [&] { return FiscalCommissionInfo::fromJson(*info); });
    }
    item.withoutVat = isTrueAt(value, "withoutVat");
    item.isBottling = isTrueAt(value, "isBottling");
    item.noCheckMark = isTrueAt(value, "noCheckMark");
    item.fixedPortionMl = optionalInteger(value, "fixedPortionMl");
    item.productId = optionalText(value, "productId");
    return item;
}

OrderedJson FiscalReceipt::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["time"] = time;
    out["receiptType"] = fiscalReceiptTypeWire(receiptType);
    out["operation"] = fiscalOperationWire(operation);
    out["receivedCash"] = receivedCash;
    out["receivedCard"] = receivedCard;
    out["totalVat"] = totalVat;
    // Built as an array up front so that a receipt without lines still writes "items" as an empty
    // list rather than null.
    OrderedJson lines = OrderedJson::array();
    for (const FiscalReceiptItem& item : items)
        lines.push_back(item.toJson());
    out["items"] = std::move(lines);
    if (location) out["location"] = location->toJson();
    if (extraInfo) out["extraInfo"] = extraInfo->toJson();
    putTextIfPresent(out, "cashierName", cashierName);
    putTextIfPresent(out, "shiftId", shiftId);
    if (originalReceipt) out["originalReceipt"] = originalReceipt->toJson();
    putTextIfPresent(out, "queueNumber", queueNumber);
    putTextIfPresent(out, "originalSaleId", originalSaleId);
    // The body is nested whole under its own key, beside the descriptive fields, so reading the
    // receipt back restores both.
    if (rahmatPassthrough) out["rahmatPassthrough"] = *rahmatPassthrough;
    return out;
}

FiscalReceipt FiscalReceipt::fromJson(const OrderedJson& value) {
    requireObject(value, "receipt");
    FiscalReceipt r;
    r.time = text(value, "time");
    r.receiptType = fiscalReceiptTypeFromWire(integer(value, "receiptType"));
    r.operation = fiscalOperationFromWire(integer(value, "operation"));
    r.receivedCash = integer(value, "receivedCash");
    r.receivedCard = integer(value, "receivedCard");
    r.totalVat = integer(value, "totalVat");
    if (const OrderedJson* items = memberAt(value, "items")) {
        if (!items->is_array()) json::throwWrongType("items", "a list", *items);
        // Walked by index because the error path needs the position, counted from zero: a bad
        // third line is reported under "items[2]".
        for (std::size_t i = 0; i < items->size(); ++i) {
            r.items.push_back(nested("items[" + std::to_string(i) + "]",
                                     [&] { return FiscalReceiptItem::fromJson((*items)[i]); }));
        }
    }
    if (const OrderedJson* location = object(value, "location")) {
        // The object check has already passed, so the result can still be none only because of the
        // coordinates; the receipt itself stays readable.
        r.location = FiscalLocation::fromJson(*location);
    }
    if (const OrderedJson* extra = object(value, "extraInfo")) {
        r.extraInfo = FiscalExtraInfo::fromJson(*extra);
    }
    r.cashierName = optionalText(value, "cashierName");
    r.shiftId = optionalText(value, "shiftId");
    if (const OrderedJson* original = object(value, "originalReceipt")) {
        r.originalReceipt =
            nested("originalReceipt", [&] { return FiscalOriginalReceipt::fromJson(*original); });
    }
    r.queueNumber = optionalText(value, "queueNumber");
    r.originalSaleId = optionalText(value, "originalSaleId");
    if (const OrderedJson* passthrough = object(value, "rahmatPassthrough")) {
        // Copied, so the receipt does not depend on the lifetime of the parsed JSON. The contents
        // are not examined beyond being an object.
        r.rahmatPassthrough = *passthrough;
    }
    return r;
}

// The receipt type stays purchase and totalVat stays 0, since neither is read from the body. A
// body that is not an object is still refused with DecodingError.
FiscalReceipt FiscalReceipt::legacyRahmatPassthrough(const OrderedJson& body) {
    requireObject(body, "body");
    // Only the body is ever sent; these fields just describe it, so a value of an odd kind
    // reads as none instead of making the stored receipt unreadable.
    const auto wholeNumber = [&body](std::string_view key) -> std::int64_t {
        const OrderedJson* v = memberAt(body, key);
        // Text is not converted: "500" in quotes gives 0, while the number 500 gives 500. The
        // catch below covers numbers that readInteger refuses.
        if (!v || !v->is_number()) return 0;
        try {
            return json::readInteger(*v, key);
        } catch (const DecodingError&) {
            return 0;
        }
    };
    FiscalReceipt r;
    r.time = text(body, "receipt_gnk_time");
    const OrderedJson* type = memberAt(body, "module_operation_type");
    // Compared as a double so that both 4 and 4.0 mean a refund. The is_number test must come
    // first, because get<double>() throws on a text; a missing type or the text "4" leaves a sale.
    r.operation = type && type->is_number() && type->get<double>() == 4.0 ? FiscalOperation::refund
                                                                          : FiscalOperation::sale;
    r.receivedCash = wholeNumber("receipt_gnk_receivedcash");
    r.receivedCard = wholeNumber("receipt_gnk_receivedcard");
    r.cashierName = optionalText(body, "receipt_cashier_name");
    r.shiftId = optionalText(body, "shift_id");
    // The whole body is kept, including keys not read above, because a provider has to send it
    // unchanged.
    r.rahmatPassthrough = body;
    return r;
}

}  // namespace kelmor
