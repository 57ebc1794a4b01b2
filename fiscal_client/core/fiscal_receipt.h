// The provider-neutral fiscal receipt of one sale or refund: what the fiscal outbox stores (as
// the JSON below) and hands to whichever fiscal-module provider registers it. Receipt-level
// money is in tiyin; the lines keep the cart's sums as reals, and each provider converts them
// as its service wants.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// The JSON holds the `wire` integer: sale 0, refund 1.
enum class FiscalOperation { sale, refund };
std::int64_t fiscalOperationWire(FiscalOperation operation);
// Any integer but 1 is a sale.
FiscalOperation fiscalOperationFromWire(std::int64_t wire);

// The JSON holds the `wire` integer: purchase 0, advance 1, credit 2. This system only makes
// purchases.
enum class FiscalReceiptType { purchase, advance, credit };
std::int64_t fiscalReceiptTypeWire(FiscalReceiptType type);
// Any integer but 1 and 2 is a purchase.
FiscalReceiptType fiscalReceiptTypeFromWire(std::int64_t wire);

// A local time as the fiscal modules take it: "YYYY-MM-DD HH:MM:SS".
std::string fiscalTimeText(const DateTime& localTime);

// The readers below throw DecodingError (with the path of the bad value) for a value of the
// wrong kind: a text where a number or an object belongs, "items" that is not a list.

// The principal of a commission sale.
struct FiscalCommissionInfo {
    std::optional<std::string> tin;
    std::optional<std::string> pinfl;

    bool operator==(const FiscalCommissionInfo&) const = default;
    OrderedJson toJson() const;
    // None when both values are absent or empty.
    static std::optional<FiscalCommissionInfo> fromJson(const OrderedJson& value);
};

// The earlier receipt that a refund reverses.
struct FiscalOriginalReceipt {
    std::string terminalId;
    std::int64_t receiptSeq = 0;
    std::string dateTime;
    std::string fiscalSign;

    bool operator==(const FiscalOriginalReceipt&) const = default;
    OrderedJson toJson() const;
    static FiscalOriginalReceipt fromJson(const OrderedJson& value);
};

struct FiscalExtraInfo {
    std::optional<std::string> cardType;
    std::optional<std::string> cardNumber;
    std::optional<std::string> pptid;
    std::optional<std::string> qrPaymentId;

    bool operator==(const FiscalExtraInfo&) const = default;
    OrderedJson toJson() const;
    // None when all four are absent; an empty text counts as present.
    static std::optional<FiscalExtraInfo> fromJson(const OrderedJson& value);
};

struct FiscalLocation {
    double latitude = 0;
    double longitude = 0;

    bool operator==(const FiscalLocation&) const = default;
    OrderedJson toJson() const;
    // None unless both are numbers.
    static std::optional<FiscalLocation> fromJson(const OrderedJson& value);
};

// One line. Money in sum, as the cart gave it.
struct FiscalReceiptItem {
    std::string name;
    std::string spic;  // product classification code (MXIK)
    std::string packageCode;
    double goodPrice = 0;  // unit price
    double price = 0;      // unit price x quantity, before discount
    double amount = 0;     // quantity
    std::int64_t vatPercent = 0;
    double vat = 0;
    double discount = 0;
    double other = 0;  // paid otherwise (loyalty)
    double voucher = 0;
    std::optional<std::string> barcode;
    std::vector<std::string> labels;  // marking codes
    std::optional<std::int64_t> units;
    std::optional<std::int64_t> ownerType;
    std::optional<FiscalCommissionInfo> commissionInfo;
    bool withoutVat = false;
    bool isBottling = false;
    bool noCheckMark = false;
    std::optional<std::int64_t> fixedPortionMl;
    std::optional<std::string> productId;

    bool operator==(const FiscalReceiptItem&) const = default;
    // Throws EncodingError for an amount that is NaN or infinite.
    OrderedJson toJson() const;
    static FiscalReceiptItem fromJson(const OrderedJson& value);
};

struct FiscalReceipt {
    std::string time;  // local "YYYY-MM-DD HH:MM:SS"
    FiscalReceiptType receiptType = FiscalReceiptType::purchase;
    FiscalOperation operation = FiscalOperation::sale;
    std::int64_t receivedCash = 0;  // tiyin
    std::int64_t receivedCard = 0;  // tiyin
    std::int64_t totalVat = 0;      // tiyin
    std::vector<FiscalReceiptItem> items;
    std::optional<FiscalLocation> location;
    std::optional<FiscalExtraInfo> extraInfo;
    std::optional<std::string> cashierName;
    std::optional<std::string> shiftId;  // the module's fiscal shift
    std::optional<FiscalOriginalReceipt> originalReceipt;
    std::optional<std::string> queueNumber;
    std::optional<std::string> originalSaleId;
    // A stored Rahmat operation body, sent as it is (only the Rahmat provider can).
    std::optional<OrderedJson> rahmatPassthrough;

    bool operator==(const FiscalReceipt&) const = default;
    // The seven required keys always, in order, then each optional one only when present.
    // Throws EncodingError for an amount that is NaN or infinite.
    OrderedJson toJson() const;
    static FiscalReceipt fromJson(const OrderedJson& value);

    // Wraps a stored Rahmat operation body: refund when "module_operation_type" is 4, cash,
    // card, time, cashier and shift taken from the body, no items, the whole body kept.
    static FiscalReceipt legacyRahmatPassthrough(const OrderedJson& body);
};

}  // namespace kelmor
