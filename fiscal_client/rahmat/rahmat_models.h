// The JSON bodies of the Rahmat fiscal-module service ("MK Fiskal"): what RahmatClient sends
// (the operation request and its lines) and what it reads (the module's identity, the shift
// and receipt answers). The service sends numbers as texts and texts as numbers at will, so
// the readers take every value by its text form or as a whole number, and never fail on an
// odd value.
#pragma once

#include "core/utils/json_fwd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// "module_operation_type" codes.
inline constexpr std::int64_t kRahmatOpenShift = 1;
inline constexpr std::int64_t kRahmatCloseShift = 2;
inline constexpr std::int64_t kRahmatSale = 3;
inline constexpr std::int64_t kRahmatRefund = 4;

// Whole numbers from any JSON value: absent 0; an integer itself; another number its whole
// part; a text parsed as an integer, else as a decimal whose whole part is taken, else 0;
// anything else 0 (also a number beyond the 64-bit range).
std::int64_t rahmatAsInt(const OrderedJson* value);

// The identity of the fiscal module and its trade point.
struct RahmatContragentInfo {
    std::string moduleId;
    std::string moduleName;
    std::string moduleGnkId;
    // The fiscal terminal id that every operation carries and every result reports.
    std::string moduleGnkTerminalId;
    // The module's own serial (the FDS provider sends it as the sender's serial).
    std::string moduleTerminalId;
    std::optional<std::string> contragentName;
    std::optional<std::string> tinOrPinfl;
    std::optional<std::string> tradepointName;
    std::optional<std::string> tradepointAddress;

    bool operator==(const RahmatContragentInfo&) const = default;
    static RahmatContragentInfo fromJson(const OrderedJson& object);
};

// The fiscal shift as the module reports it after an open or a close.
struct RahmatShiftInfo {
    std::string shiftId;
    std::string terminalId;
    std::string openTime;
    std::string closeTime;
    std::int64_t zReportNumber = 0;
    std::int64_t saleCash = 0;
    std::int64_t refundCash = 0;
    std::int64_t saleCard = 0;
    std::int64_t refundCard = 0;
    std::int64_t saleCount = 0;
    std::int64_t refundCount = 0;
    std::string fiscalSn;  // "fiscalData"."result"."fiscalSn"

    bool operator==(const RahmatShiftInfo&) const = default;
    static RahmatShiftInfo fromJson(const OrderedJson& object);
};

// The module's answer to a sale or a refund.
struct RahmatReceiptResult {
    std::string receiptId;
    std::string terminalId;
    std::string receiptSeq;
    std::string fiscalSign;
    std::string dateTime;
    std::string qrCodeUrl;
    std::string moduleGnkId;
    bool demo = false;  // only when "demo" reads as the text "true"

    bool operator==(const RahmatReceiptResult&) const = default;
    static RahmatReceiptResult fromJson(const OrderedJson& object);
};

struct RahmatLocation {
    double latitude = 0;
    double longitude = 0;

    bool operator==(const RahmatLocation&) const = default;
    OrderedJson toJson() const;
    static RahmatLocation fromJson(const OrderedJson& object);
};

// The earlier receipt that a refund reverses.
struct RahmatRefundInfo {
    std::string terminalId;
    std::int64_t receiptSeq = 0;
    std::string dateTime;
    std::string fiscalSign;

    bool operator==(const RahmatRefundInfo&) const = default;
    // All four keys, always.
    OrderedJson toJson() const;
    static RahmatRefundInfo fromJson(const OrderedJson& object);
};

// One line of a receipt. Money in sum.
struct RahmatReceiptItem {
    std::optional<std::string> productId;
    std::string classifierClassCode;
    std::optional<std::string> productMark;   // written only when not empty
    std::optional<std::string> productLabel;  // written only when not empty
    std::string productName;
    std::optional<std::string> productBarcode;
    std::optional<std::vector<OrderedJson>> productBarcodes;
    bool isBottling = false;
    bool noCheckMark = false;
    std::optional<std::int64_t> fixedQty;
    std::optional<std::string> ikpu;
    std::optional<std::string> packageCode;
    double productPrice = 0;
    double totalProductPrice = 0;
    double productDiscount = 0;
    double other = 0;
    bool productWithoutVat = false;
    double count = 0;
    std::optional<std::string> commitentTin;
    std::int64_t productVatPercent = 0;
    std::optional<std::string> productPackage;
    std::optional<std::string> productPackageName;

    bool operator==(const RahmatReceiptItem&) const = default;
    // The always-written keys first, then the optional ones; throws EncodingError for an
    // amount that is NaN or infinite.
    OrderedJson toJson() const;
    static RahmatReceiptItem fromJson(const OrderedJson& object);
};

// The body of every operation (POST "/api/v1/operations"): open or close the fiscal shift,
// register a sale or a refund. Also the stored form of receipts kept as Rahmat bodies.
struct RahmatOperationRequest {
    std::int64_t moduleOperationType = 0;
    std::optional<std::int64_t> receiptSum;  // tiyin
    std::string receiptCashierName;
    std::optional<std::int64_t> receiptGnkReceivedCash;  // tiyin
    std::optional<std::int64_t> receiptGnkReceivedCard;  // tiyin
    std::string receiptGnkTime;
    // Written under both "receipt_gnk_terminalid" and "module_gnk_terminalid".
    std::optional<std::string> terminalId;
    std::optional<std::string> shiftId;
    std::optional<std::string> moduleGnkId;
    std::optional<std::string> receiptGnkReceiptSeq;
    std::optional<std::string> receiptGnkDateTime;
    std::optional<std::string> queueNumber;
    // Written whenever present, also empty; an empty list reads back as none.
    std::optional<std::vector<RahmatReceiptItem>> items;
    std::optional<RahmatLocation> location;
    std::optional<std::string> receiptSaleId;
    std::optional<RahmatRefundInfo> refundInfo;
    std::optional<std::string> receiptGnkFiscalSign;
    std::optional<std::string> contractorName;
    std::optional<std::string> clientName;
    std::optional<std::string> clientId;

    bool operator==(const RahmatOperationRequest&) const = default;
    // "module_operation_type", "receipt_cashier_name", "receipt_gnk_time", then the others in
    // declaration order when present; "RefundInfo" is written when there is refund information
    // or a sale id, and carries the sale id as "ReceiptSaleId" too. Throws EncodingError for an
    // amount that is NaN or infinite.
    OrderedJson toJson() const;
    // Keys it does not know are dropped; "ReceiptSaleId" is not read back.
    static RahmatOperationRequest fromJson(const OrderedJson& object);
};

}  // namespace kelmor
