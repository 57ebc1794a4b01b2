// The records of the FDS fiscal-drive service: what its answers are read into, and the receipt
// body of GetTXID with its keys in the order the service's documents list them.
#pragma once

#include "core/utils/json_fwd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// The readers take texts in their text form, whole numbers from any JSON number and booleans
// only from JSON true; a field of another JSON type throws DecodingError.

struct FdsDeviceInfo {
    std::string factoryId;  // "" when the entry has none

    bool operator==(const FdsDeviceInfo&) const = default;
    static FdsDeviceInfo fromJson(const OrderedJson& object);
};

struct FdsFiscalModuleInfo {
    std::string appletVersion;
    std::string terminalId;
    bool locked = false;
    bool posLocked = false;  // bound to some POS
    bool posAuth = false;    // bound to this POS

    bool operator==(const FdsFiscalModuleInfo&) const = default;
    static FdsFiscalModuleInfo fromJson(const OrderedJson& object);
};

struct FdsFiscalMemoryInfo {
    std::string firstUnacknowledgedReceiptTime;
    std::int64_t receiptsCount = 0;  // not yet acknowledged by the tax operator

    bool operator==(const FdsFiscalMemoryInfo&) const = default;
    // The accumulators, when present, must be objects.
    static FdsFiscalMemoryInfo fromJson(const OrderedJson& object);
};

struct FdsSyncResult {
    std::int64_t successfulsCount = 0;

    bool operator==(const FdsSyncResult&) const = default;
    static FdsSyncResult fromJson(const OrderedJson& object);
};

struct FdsReceiptResult {
    std::string terminalId;
    std::int64_t receiptSeq = 0;
    std::string fiscalSign;
    std::string qrCodeUrl;

    bool operator==(const FdsReceiptResult&) const = default;
    static FdsReceiptResult fromJson(const OrderedJson& object);
};

struct FdsCommissionInfo {
    std::optional<std::string> tin;
    std::optional<std::string> pinfl;

    bool operator==(const FdsCommissionInfo&) const = default;
    OrderedJson toJson() const;
};

struct FdsExtraInfo {
    std::optional<std::string> qrPaymentId;
    std::optional<std::int64_t> cardType;
    std::optional<std::string> cardNumber;
    std::optional<std::string> pptid;

    bool operator==(const FdsExtraInfo&) const = default;
    OrderedJson toJson() const;
};

struct FdsRefundInfo {
    std::string terminalId;
    std::int64_t receiptSeq = 0;
    std::string dateTime;
    std::string fiscalSign;

    bool operator==(const FdsRefundInfo&) const = default;
    OrderedJson toJson() const;
};

struct FdsLocation {
    double latitude = 0;
    double longitude = 0;

    bool operator==(const FdsLocation&) const = default;
    OrderedJson toJson() const;
};

struct FdsReceiptItem {
    std::string name;
    std::string spic;
    std::string barcode;
    std::vector<std::string> labels;  // left out when empty
    std::int64_t units = 0;           // left out unless above 0
    std::string packageCode;
    std::int64_t ownerType = 99;
    std::int64_t price = 0;  // tiyin, the line total
    double amount = 0;
    std::int64_t discount = 0;  // tiyin
    std::int64_t other = 0;     // tiyin
    std::int64_t vatPercent = 0;
    std::int64_t vat = 0;  // tiyin
    std::optional<FdsCommissionInfo> commissionInfo;

    bool operator==(const FdsReceiptItem&) const = default;
    // Throws EncodingError for an amount that is NaN or infinite.
    OrderedJson toJson() const;
};

struct FdsSenderInfo {
    std::string name = "Kelmor";
    std::string sn;
    std::string version;

    bool operator==(const FdsSenderInfo&) const = default;
};

struct FdsReceiptRequest {
    FdsSenderInfo senderInfo;
    std::int64_t receivedCash = 0;  // tiyin
    std::int64_t receivedCard = 0;  // tiyin
    std::string time;
    std::int64_t type = 0;
    std::int64_t operation = 0;
    FdsLocation location;
    std::vector<FdsReceiptItem> items;
    std::optional<FdsExtraInfo> extraInfo;
    std::optional<FdsRefundInfo> refundInfo;

    bool operator==(const FdsReceiptRequest&) const = default;
    OrderedJson toJson() const;
};

}  // namespace kelmor
