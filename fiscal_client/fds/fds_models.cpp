/*
 * Turns the FDS service's JSON answers into records and builds the GetTXID body from the receipt
 * records. Each reader first demands an object, then takes its fields through shared helpers: a
 * field that is not there becomes "" or 0, while one of the wrong type throws DecodingError with
 * its key. The writers fill ordered objects, so the order of the statements is the order of the
 * keys sent. FdsReceiptRequest::toJson calls the nested writers, and an EncodingError from one
 * item or the location abandons the whole body.
 */
#include "fiscal_client/fds/fds_models.h"

#include "core/utils/decoding_error.h"
#include "core/utils/encoding_error.h"
#include "fiscal_client/core/json_text_form.h"

#include <cmath>
#include <limits>

namespace kelmor {

namespace {

// Wording for error messages only. The default branch groups the signed, unsigned and float kinds
// that nlohmann keeps apart.
const char* fdsJsonKindName(const OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::array: return "a list";
        case OrderedJson::value_t::object: return "an object";
        case OrderedJson::value_t::string: return "a text";
        case OrderedJson::value_t::boolean: return "a boolean";
        default: return "a number";
    }
}

// A text field: scalars in their text form; a list or an object is not a text.
std::string fdsTextAt(const OrderedJson& object, const char* key) {
    const OrderedJson* member = memberAt(object, key);
    if (!member) return "";
    // True for arrays and objects only, so a terminal id sent as a bare number goes on to
    // jsonTextForm instead of failing the whole answer.
    if (member->is_structured()) {
        throw DecodingError(std::string(key) + " must be a text, not " + fdsJsonKindName(*member),
                            key);
    }
    // A value without a text form ends as "", so callers cannot tell it from a field that was not
    // there.
    return jsonTextForm(*member).value_or("");
}

// A whole number from any JSON number (a fraction is cut); anything else is not one.
std::int64_t fdsWholeAt(const OrderedJson& object, const char* key) {
    const OrderedJson* member = memberAt(object, key);
    if (!member) return 0;
    if (member->is_number_integer()) return member->get<std::int64_t>();
    if (member->is_number_unsigned()) {
        const auto value = member->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DecodingError(std::string(key) + " is out of range", key);
        }
        return static_cast<std::int64_t>(value);
    }
    if (member->is_number_float()) {
        // Cuts toward zero: 12.9 gives 12 and -12.9 gives -12.
        const double value = std::trunc(member->get<double>());
        // Must come before the cast, since converting a double outside the int64 range is
        // undefined behaviour. The limit lies a little under the int64 maximum of about 9.22e18,
        // which a double cannot hold exactly.
        if (!std::isfinite(value) || std::fabs(value) > 9.0e18) {
            throw DecodingError(std::string(key) + " is out of range", key);
        }
        return static_cast<std::int64_t>(value);
    }
    // A number written as text, such as "12", is refused here rather than parsed.
    throw DecodingError(std::string(key) + " must be a number, not " + fdsJsonKindName(*member),
                        key);
}

// Called first by every reader, so a list or a bare value fails as a whole. An empty object passes
// and is read field by field.
void fdsRequireObject(const OrderedJson& object) {
    if (!object.is_object()) throw DecodingError("an FDS answer must be an object");
}

// JSON has no NaN or infinity and nlohmann would write them as null, so without this check the
// service would get null in place of a quantity or coordinate.
double finiteOrThrow(double value, const char* what) {
    if (!std::isfinite(value)) throw EncodingError(std::string(what) + " is not a finite number");
    return value;
}

}  // namespace

FdsDeviceInfo FdsDeviceInfo::fromJson(const OrderedJson& object) {
    fdsRequireObject(object);
    // An entry without an id is not refused here; FdsProvider treats an empty id as no drive.
    return FdsDeviceInfo{.factoryId = fdsTextAt(object, "FactoryID")};
}

FdsFiscalModuleInfo FdsFiscalModuleInfo::fromJson(const OrderedJson& object) {
    fdsRequireObject(object);
    // The flags are read independently; nothing checks that POSAuth comes together with POSLocked.
    return FdsFiscalModuleInfo{.appletVersion = fdsTextAt(object, "AppletVersion"),
                               .terminalId = fdsTextAt(object, "TerminalID"),
                               .locked = isTrueAt(object, "Locked"),
                               .posLocked = isTrueAt(object, "POSLocked"),
                               .posAuth = isTrueAt(object, "POSAuth")};
}

FdsFiscalMemoryInfo FdsFiscalMemoryInfo::fromJson(const OrderedJson& object) {
    fdsRequireObject(object);
    // The accumulators are checked for shape only and their contents are dropped. One that is
    // absent is accepted, but one holding a plain number fails the whole answer.
    for (const char* key : {"CashAccomulator", "CardAccomulator", "VATAccomulator"}) {
        const OrderedJson* member = memberAt(object, key);
        if (member && !member->is_object()) {
            throw DecodingError(
                std::string(key) + " must be an object, not " + fdsJsonKindName(*member), key);
        }
    }
    return FdsFiscalMemoryInfo{.firstUnacknowledgedReceiptTime =
                                   fdsTextAt(object, "FirstUnacknowledgedReceiptTime"),
                               .receiptsCount = fdsWholeAt(object, "ReceiptsCount")};
}

FdsSyncResult FdsSyncResult::fromJson(const OrderedJson& object) {
    fdsRequireObject(object);
    // A missing count reads as 0, which FdsProvider::flushToOfd takes as nothing more to send.
    return FdsSyncResult{.successfulsCount = fdsWholeAt(object, "SuccessfulsCount")};
}

FdsReceiptResult FdsReceiptResult::fromJson(const OrderedJson& object) {
    fdsRequireObject(object);
    // No field is required here: a missing sign or number becomes "" or 0, and FdsProvider::commit
    // rejects such a result.
    return FdsReceiptResult{.terminalId = fdsTextAt(object, "TerminalID"),
                            .receiptSeq = fdsWholeAt(object, "ReceiptSeq"),
                            .fiscalSign = fdsTextAt(object, "FiscalSign"),
                            .qrCodeUrl = fdsTextAt(object, "QRCodeURL")};
}

OrderedJson FdsCommissionInfo::toJson() const {
    // Started as an object because a default JSON value is null: with neither text set, the result
    // is still {}.
    OrderedJson out = OrderedJson::object();
    putTextIfPresent(out, "TIN", tin);
    putTextIfPresent(out, "PINFL", pinfl);
    return out;
}

OrderedJson FdsExtraInfo::toJson() const {
    OrderedJson out = OrderedJson::object();
    putTextIfPresent(out, "QRPaymentID", qrPaymentId);
    // Tests presence, not value, so a card type of 0 is still sent.
    if (cardType) out["CardType"] = *cardType;
    putTextIfPresent(out, "CardNumber", cardNumber);
    putTextIfPresent(out, "PPTID", pptid);
    return out;
}

OrderedJson FdsRefundInfo::toJson() const {
    // Each inner list is a pair led by a string, which makes nlohmann build an object; without the
    // string keys it would build an array.
    return OrderedJson{{"TerminalID", terminalId},
                       {"ReceiptSeq", receiptSeq},
                       {"DateTime", dateTime},
                       {"FiscalSign", fiscalSign}};
}

OrderedJson FdsLocation::toJson() const {
    return OrderedJson{{"Latitude", finiteOrThrow(latitude, "Latitude")},
                       {"Longitude", finiteOrThrow(longitude, "Longitude")}};
}

OrderedJson FdsReceiptItem::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["Name"] = name;
    out["SPIC"] = spic;
    out["Barcode"] = barcode;
    if (!labels.empty()) out["Labels"] = labels;
    if (units > 0) out["Units"] = units;
    // From here on zero and empty values are written too; only the commission may be left out.
    out["PackageCode"] = packageCode;
    out["OwnerType"] = ownerType;
    out["Price"] = price;
    out["Amount"] = finiteOrThrow(amount, "Amount");
    out["Discount"] = discount;
    out["Other"] = other;
    out["VATPercent"] = vatPercent;
    out["VAT"] = vat;
    if (commissionInfo) out["CommissionInfo"] = commissionInfo->toJson();
    return out;
}

OrderedJson FdsReceiptRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["senderInfo"] = OrderedJson{
        {"name", senderInfo.name}, {"sn", senderInfo.sn}, {"version", senderInfo.version}};
    out["ReceivedCash"] = receivedCash;
    out["ReceivedCard"] = receivedCard;
    out["Time"] = time;
    out["Type"] = type;
    out["Operation"] = operation;
    out["Location"] = location.toJson();
    // Created as an array so that a receipt without items sends [] rather than null.
    OrderedJson lines = OrderedJson::array();
    for (const FdsReceiptItem& item : items)
        lines.push_back(item.toJson());
    out["Items"] = std::move(lines);
    if (extraInfo) out["ExtraInfo"] = extraInfo->toJson();
    if (refundInfo) out["RefundInfo"] = refundInfo->toJson();
    return out;
}

}  // namespace kelmor
