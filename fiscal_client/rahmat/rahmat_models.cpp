/*
 * Converts the Rahmat answers, and the operation request with its parts, between JSON and structs.
 * Reading is lenient: a missing number becomes 0 or none and a missing text becomes empty or none,
 * so callers must test the values they depend on. Shift sums and counts go through rahmatAsInt,
 * which also accepts numbers in text, while the request side takes only JSON numbers through
 * wholeNumber and realOrZero. The request types have both toJson and fromJson, and a change to one
 * side needs its match on the other.
 */
#include "fiscal_client/rahmat/rahmat_models.h"

#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "fiscal_client/core/json_text_form.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace kelmor {

namespace {

// 2^63 as a double: every double below it and at or above -2^63 converts without overflow.
constexpr double kTwoTo63 = 9223372036854775808.0;

std::optional<std::int64_t> wholePart(double value) {
    const double t = std::trunc(value);
    // The negated form also catches NaN, for which both comparisons are false; converting NaN or
    // an out-of-range double to an integer is undefined. 12.9 gives 12 and -12.9 gives -12.
    if (!(t >= -kTwoTo63 && t < kTwoTo63)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

// A JSON number as a whole number (its whole part); none for anything else.
std::optional<std::int64_t> wholeNumber(const OrderedJson* value) {
    if (!value) return std::nullopt;
    switch (value->type()) {
        case OrderedJson::value_t::number_integer: return value->get<std::int64_t>();
        // The JSON parser stores non-negative whole numbers as unsigned, so ordinary counts and
        // sums arrive here.
        case OrderedJson::value_t::number_unsigned: {
            const auto u = value->get<std::uint64_t>();
            // Above the signed maximum the cast would come out negative, so such a number gives
            // none.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(u);
        }
        case OrderedJson::value_t::number_float: return wholePart(value->get<double>());
        default: return std::nullopt;
    }
}

double realOrZero(const OrderedJson* value) {
    // A number in text, such as "12.5", counts as 0 here.
    return value && value->is_number() ? value->get<double>() : 0.0;
}

std::string text(const OrderedJson& object, std::string_view key) {
    return textFormAt(object, key).value_or("");
}

// The first of the keys that is present.
std::string textEither(const OrderedJson& object, std::string_view first, std::string_view second) {
    // Tests that there is a value, not that it has characters: an empty text read from the first
    // key is returned and the second is not consulted.
    if (auto v = textFormAt(object, first)) return *v;
    return text(object, second);
}

std::optional<std::string> optionalTextEither(const OrderedJson& object, std::string_view first,
                                              std::string_view second) {
    // Keeps absence visible, where textEither would answer empty text when neither key has a
    // value.
    if (auto v = textFormAt(object, first)) return v;
    return textFormAt(object, second);
}

void putAmount(OrderedJson& out, const char* key, double value) {
    // The one place in this code that writes a double to JSON, so all prices, counts and
    // coordinates take the same form.
    out[key] = json::writeAmount(value, key);
}

}  // namespace

// Reads a JSON number or a number in text and answers 0 for everything else, so a caller cannot
// tell a real 0 from a missing or unreadable value.
std::int64_t rahmatAsInt(const OrderedJson* value) {
    if (!value) return 0;
    // A fraction loses its decimals, 12.9 giving 12, and a number outside the 64-bit range gives
    // 0.
    if (value->is_number()) return wholeNumber(value).value_or(0);
    if (!value->is_string()) return 0;
    const std::string_view t = trimWhitespace(value->get_ref<const std::string&>());
    std::string_view digits = t;
    // from_chars accepts a minus sign but not a plus, so a leading plus is dropped: "+15" gives
    // 15.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t whole = 0;
    // Whole numbers are tried first because a double is exact only up to 2^53: "9007199254740993"
    // read as a double would end in 2. The end test sends "150.75" on to the decimal reading
    // instead of stopping at 150.
    if (auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
        ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        return whole;
    }
    double decimal = 0;
    // Reads "150.75" as 150 and "1.5e3" as 1500, while "12abc" is not consumed to its end and
    // gives 0. from_chars also accepts "inf" and "nan", which the isfinite test turns away.
    if (auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), decimal);
        ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        std::isfinite(decimal)) {
        return wholePart(decimal).value_or(0);
    }
    return 0;
}

RahmatContragentInfo RahmatContragentInfo::fromJson(const OrderedJson& object) {
    // The first five fields become empty text when missing and the last four become none. For the
    // name and the tax number the mailbox key is preferred and the plainer key is the fallback.
    return RahmatContragentInfo{
        .moduleId = text(object, "module_id"),
        .moduleName = text(object, "module_name"),
        .moduleGnkId = text(object, "module_gnk_id"),
        .moduleGnkTerminalId = text(object, "module_gnk_terminalid"),
        .moduleTerminalId = text(object, "module_terminalid"),
        .contragentName = optionalTextEither(object, "mailbox_contragent_name", "name"),
        .tinOrPinfl = optionalTextEither(object, "mailbox_tin", "tin_or_pinfl"),
        .tradepointName = textFormAt(object, "tradepoint_name"),
        .tradepointAddress = textFormAt(object, "tradepoint_address"),
    };
}

RahmatShiftInfo RahmatShiftInfo::fromJson(const OrderedJson& object) {
    RahmatShiftInfo s;
    s.shiftId = text(object, "shift_id");
    // These three values can each stand under either of two keys; the first one named wins when
    // both are there.
    s.terminalId = textEither(object, "module_gnk_terminalid", "receipt_gnk_terminalid");
    s.openTime = textEither(object, "opentime", "report_open_time");
    s.closeTime = textEither(object, "closetime", "report_close_time");
    // From here to the counts, a missing field reads as 0 and a sum with decimals keeps its whole
    // part.
    s.zReportNumber = rahmatAsInt(memberAt(object, "receipt_gnk_receiptseq"));
    s.saleCash = rahmatAsInt(memberAt(object, "module_operation_sum_cash"));
    s.refundCash = rahmatAsInt(memberAt(object, "module_operation_sum_cash_ret"));
    s.saleCard = rahmatAsInt(memberAt(object, "module_operation_sum_card"));
    s.refundCard = rahmatAsInt(memberAt(object, "module_operation_sum_card_ret"));
    s.saleCount = rahmatAsInt(memberAt(object, "sale_count"));
    s.refundCount = rahmatAsInt(memberAt(object, "refund_count"));
    const OrderedJson* fiscalData = memberAt(object, "fiscalData");
    // The fiscal number lies two levels down. The null test protects the dereference, and if
    // either level is missing the number is empty text.
    const OrderedJson* result = fiscalData ? memberAt(*fiscalData, "result") : nullptr;
    s.fiscalSn = result ? text(*result, "fiscalSn") : "";
    return s;
}

RahmatReceiptResult RahmatReceiptResult::fromJson(const OrderedJson& object) {
    // Missing fields raise no error: a receipt without a fiscal sign comes back with empty text
    // there, and the caller must check. demo is true only when the field's text form is exactly
    // "true", so a missing field means false.
    return RahmatReceiptResult{
        .receiptId = text(object, "receipt_id"),
        .terminalId = text(object, "receipt_gnk_terminalid"),
        .receiptSeq = text(object, "receipt_gnk_receiptseq"),
        .fiscalSign = text(object, "receipt_gnk_fiscalsign"),
        .dateTime = text(object, "receipt_gnk_datetime"),
        .qrCodeUrl = text(object, "receipt_gnk_qrcodeurl"),
        .moduleGnkId = text(object, "module_gnk_id"),
        .demo = textFormAt(object, "demo") == "true",
    };
}

OrderedJson RahmatLocation::toJson() const {
    OrderedJson out = OrderedJson::object();
    putAmount(out, "Latitude", latitude);
    putAmount(out, "Longitude", longitude);
    return out;
}

RahmatLocation RahmatLocation::fromJson(const OrderedJson& object) {
    // A missing coordinate, or one given as text, becomes 0, which cannot be told from a real 0.
    return RahmatLocation{.latitude = realOrZero(memberAt(object, "Latitude")),
                          .longitude = realOrZero(memberAt(object, "Longitude"))};
}

OrderedJson RahmatRefundInfo::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["TerminalID"] = terminalId;
    out["ReceiptSeq"] = receiptSeq;
    out["DateTime"] = dateTime;
    out["FiscalSign"] = fiscalSign;
    return out;
}

RahmatRefundInfo RahmatRefundInfo::fromJson(const OrderedJson& object) {
    // ReceiptSeq is read only from a JSON number; a sequence given as text becomes 0, unlike the
    // shift's number, which rahmatAsInt reads from either form.
    return RahmatRefundInfo{.terminalId = text(object, "TerminalID"),
                            .receiptSeq = wholeNumber(memberAt(object, "ReceiptSeq")).value_or(0),
                            .dateTime = text(object, "DateTime"),
                            .fiscalSign = text(object, "FiscalSign")};
}

OrderedJson RahmatReceiptItem::toJson() const {
    OrderedJson out = OrderedJson::object();
    // The fields up to no_check_mark are written in every case, even when 0, false or empty; those
    // after it depend on a value being there.
    out["classifier_class_code"] = classifierClassCode;
    out["product_name"] = productName;
    putAmount(out, "product_price", productPrice);
    putAmount(out, "total_product_price", totalProductPrice);
    putAmount(out, "product_discount", productDiscount);
    out["product_without_vat"] = productWithoutVat;
    putAmount(out, "count", count);
    out["product_vat_percent"] = productVatPercent;
    putAmount(out, "other", other);
    out["is_bottling"] = isBottling;
    out["no_check_mark"] = noCheckMark;
    putTextIfPresent(out, "product_id", productId);
    // An empty mark or label is left out like an absent one, so after a round trip through
    // fromJson it comes back as none.
    if (productMark && !productMark->empty()) out["product_mark"] = *productMark;
    if (productLabel && !productLabel->empty()) out["product_label"] = *productLabel;
    putTextIfPresent(out, "product_barcode", productBarcode);
    // The entries are kept as raw JSON objects and written back unchanged, whatever keys they
    // hold.
    if (productBarcodes) out["product_barcodes"] = *productBarcodes;
    if (fixedQty) out["fixed_qty"] = *fixedQty;
    putTextIfPresent(out, "ikpu", ikpu);
    putTextIfPresent(out, "packageCode", packageCode);
    putTextIfPresent(out, "product_package", productPackage);
    putTextIfPresent(out, "product_package_name", productPackageName);
    putTextIfPresent(out, "commitent_tin", commitentTin);
    return out;
}

RahmatReceiptItem RahmatReceiptItem::fromJson(const OrderedJson& object) {
    RahmatReceiptItem item;
    item.productId = textFormAt(object, "product_id");
    item.classifierClassCode = text(object, "classifier_class_code");
    item.productMark = textFormAt(object, "product_mark");
    item.productLabel = textFormAt(object, "product_label");
    item.productName = text(object, "product_name");
    item.productBarcode = textFormAt(object, "product_barcode");
    // Entries that are not objects are dropped, so ["a", {"x": 1}] keeps one. If none remain the
    // field stays none, and toJson then leaves the key out.
    if (const OrderedJson* barcodes = memberAt(object, "product_barcodes");
        barcodes && barcodes->is_array()) {
        std::vector<OrderedJson> entries;
        for (const OrderedJson& entry : *barcodes) {
            if (entry.is_object()) entries.push_back(entry);
        }
        if (!entries.empty()) item.productBarcodes = std::move(entries);
    }
    item.isBottling = isTrueAt(object, "is_bottling");
    item.noCheckMark = isTrueAt(object, "no_check_mark");
    // Stays none when missing, so toJson omits it again; product_vat_percent below falls back to 0
    // instead, as it is written in every case.
    item.fixedQty = wholeNumber(memberAt(object, "fixed_qty"));
    item.ikpu = textFormAt(object, "ikpu");
    item.packageCode = textFormAt(object, "packageCode");
    item.productPrice = realOrZero(memberAt(object, "product_price"));
    item.totalProductPrice = realOrZero(memberAt(object, "total_product_price"));
    item.productDiscount = realOrZero(memberAt(object, "product_discount"));
    item.other = realOrZero(memberAt(object, "other"));
    item.productWithoutVat = isTrueAt(object, "product_without_vat");
    item.count = realOrZero(memberAt(object, "count"));
    item.commitentTin = textFormAt(object, "commitent_tin");
    item.productVatPercent = wholeNumber(memberAt(object, "product_vat_percent")).value_or(0);
    item.productPackage = textFormAt(object, "product_package");
    item.productPackageName = textFormAt(object, "product_package_name");
    return item;
}

OrderedJson RahmatOperationRequest::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["module_operation_type"] = moduleOperationType;
    out["receipt_cashier_name"] = receiptCashierName;
    out["receipt_gnk_time"] = receiptGnkTime;
    // Tests whether a sum is set, not whether it is above zero: a sum set to 0 is still sent, and
    // an unset one leaves no key.
    if (receiptSum) out["receipt_sum"] = *receiptSum;
    if (receiptGnkReceivedCash) out["receipt_gnk_receivedcash"] = *receiptGnkReceivedCash;
    if (receiptGnkReceivedCard) out["receipt_gnk_receivedcard"] = *receiptGnkReceivedCard;
    // One terminal id goes out under two keys. fromJson reads it back from receipt_gnk_terminalid
    // alone, so both must keep the same value.
    if (terminalId) {
        out["receipt_gnk_terminalid"] = *terminalId;
        out["module_gnk_terminalid"] = *terminalId;
    }
    putTextIfPresent(out, "shift_id", shiftId);
    putTextIfPresent(out, "module_gnk_id", moduleGnkId);
    putTextIfPresent(out, "receipt_gnk_receiptseq", receiptGnkReceiptSeq);
    putTextIfPresent(out, "receipt_gnk_datetime", receiptGnkDateTime);
    putTextIfPresent(out, "queue_number", queueNumber);
    // An empty list is written as "items": [], while an unset one leaves no key; fromJson reads
    // both back as none.
    if (items) {
        OrderedJson lines = OrderedJson::array();
        for (const RahmatReceiptItem& item : *items)
            lines.push_back(item.toJson());
        out["items"] = std::move(lines);
    }
    if (location) out["location"] = location->toJson();
    putTextIfPresent(out, "receipt_sale_id", receiptSaleId);
    // The sale id is repeated inside RefundInfo, so the object is needed even without refund
    // details: a request with only sale id "77" gets {"ReceiptSaleId": "77"}, and one with both
    // gets the four refund fields and the id.
    if (refundInfo || receiptSaleId) {
        OrderedJson refund = refundInfo ? refundInfo->toJson() : OrderedJson::object();
        if (receiptSaleId) refund["ReceiptSaleId"] = *receiptSaleId;
        out["RefundInfo"] = std::move(refund);
    }
    putTextIfPresent(out, "receipt_gnk_fiscalsign", receiptGnkFiscalSign);
    putTextIfPresent(out, "contractor_name", contractorName);
    putTextIfPresent(out, "client_name", clientName);
    putTextIfPresent(out, "client_id", clientId);
    return out;
}

RahmatOperationRequest RahmatOperationRequest::fromJson(const OrderedJson& object) {
    RahmatOperationRequest r;
    // A missing or non-numeric type reads as 0 and is not rejected here, so the caller has to
    // check it.
    r.moduleOperationType = wholeNumber(memberAt(object, "module_operation_type")).value_or(0);
    r.receiptSum = wholeNumber(memberAt(object, "receipt_sum"));
    r.receiptCashierName = text(object, "receipt_cashier_name");
    r.receiptGnkReceivedCash = wholeNumber(memberAt(object, "receipt_gnk_receivedcash"));
    r.receiptGnkReceivedCard = wholeNumber(memberAt(object, "receipt_gnk_receivedcard"));
    r.receiptGnkTime = text(object, "receipt_gnk_time");
    r.terminalId = textFormAt(object, "receipt_gnk_terminalid");
    r.shiftId = textFormAt(object, "shift_id");
    r.moduleGnkId = textFormAt(object, "module_gnk_id");
    r.receiptGnkReceiptSeq = textFormAt(object, "receipt_gnk_receiptseq");
    r.receiptGnkDateTime = textFormAt(object, "receipt_gnk_datetime");
    r.queueNumber = textFormAt(object, "queue_number");
    if (const OrderedJson* items = memberAt(object, "items"); items && items->is_array()) {
        std::vector<RahmatReceiptItem> lines;
        for (const OrderedJson& entry : *items) {
            // Lines that are not objects are skipped without notice, and the request can therefore
            // hold fewer lines than the JSON did.
            if (entry.is_object()) lines.push_back(RahmatReceiptItem::fromJson(entry));
        }
        if (!lines.empty()) r.items = std::move(lines);
    }
    if (const OrderedJson* location = memberAt(object, "location");
        location && location->is_object()) {
        r.location = RahmatLocation::fromJson(*location);
    }
    // Taken from the top-level key only; the copy that toJson puts inside RefundInfo is not read.
    r.receiptSaleId = textFormAt(object, "receipt_sale_id");
    // TerminalID tells real refund details from the object that toJson writes for a sale id alone.
    // Without this test the latter would come back as a refund with an empty terminal id and
    // sequence 0, and toJson would then send those values.
    if (const OrderedJson* refund = memberAt(object, "RefundInfo");
        refund && refund->is_object() && memberAt(*refund, "TerminalID")) {
        r.refundInfo = RahmatRefundInfo::fromJson(*refund);
    }
    // These four stay none when missing, so toJson leaves their keys out again.
    r.receiptGnkFiscalSign = textFormAt(object, "receipt_gnk_fiscalsign");
    r.contractorName = textFormAt(object, "contractor_name");
    r.clientName = textFormAt(object, "client_name");
    r.clientId = textFormAt(object, "client_id");
    return r;
}

}  // namespace kelmor
