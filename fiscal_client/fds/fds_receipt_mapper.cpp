/*
 * Builds the FDS receipt body from a canonical receipt by copying values, with no I/O and no
 * state. toRequest turns a passthrough receipt away, then fills in the sender, totals, type and
 * location itself, and leaves each line to toItem and the extra data to toExtraInfo. Sums of a
 * line are converted by toTiyin, while receivedCash and receivedCard are copied as they stand.
 */
#include "fiscal_client/fds/fds_receipt_mapper.h"

#include "core/rules/money.h"
#include "core/utils/text.h"

#include <charconv>
#include <stdexcept>

namespace kelmor {

namespace {

// The card type's text read as a whole number, blanks around it ignored; none otherwise.
std::optional<std::int64_t> cardTypeNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trimWhitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // The number must take up the whole trimmed text: " 8 " gives 8, while "8a", "+8" and a value
    // beyond 64 bits give none instead of a partial result.
    if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
    return value;
}

}  // namespace

std::int64_t FdsReceiptMapper::toTiyin(double amount) {
    // The qualified name selects the namespace's free function; an unqualified call would find
    // this method and recurse without end.
    return kelmor::toTiyin(amount);
}

std::optional<FdsExtraInfo>
FdsReceiptMapper::toExtraInfo(const std::optional<FiscalExtraInfo>& extra) {
    if (!extra) return std::nullopt;
    // A card type that cannot be read as a number drops that field alone; the other three are
    // still passed on.
    return FdsExtraInfo{.qrPaymentId = extra->qrPaymentId,
                        .cardType = cardTypeNumber(extra->cardType),
                        .cardNumber = extra->cardNumber,
                        .pptid = extra->pptid};
}

FdsReceiptItem FdsReceiptMapper::toItem(const FiscalReceiptItem& item) {
    FdsReceiptItem out;
    out.name = item.name;
    out.spic = item.spic;
    // Absent optionals get fixed values here: empty text for the barcode, 0 for units and 99 for
    // the owner type.
    out.barcode = item.barcode.value_or("");
    out.labels = item.labels;
    out.units = item.units.value_or(0);
    out.packageCode = item.packageCode;
    out.ownerType = item.ownerType.value_or(99);
    out.price = toTiyin(item.price);
    // Copied without conversion, unlike the sums around it.
    out.amount = item.amount;
    out.discount = toTiyin(item.discount);
    out.other = toTiyin(item.other);
    out.vatPercent = item.vatPercent;
    out.vat = toTiyin(item.vat);
    if (item.commissionInfo) {
        out.commissionInfo =
            FdsCommissionInfo{.tin = item.commissionInfo->tin, .pinfl = item.commissionInfo->pinfl};
    }
    return out;
}

FdsReceiptRequest FdsReceiptMapper::toRequest(const std::string& version,
                                              const FiscalReceipt& receipt,
                                              const std::string& serial) {
    // Checked before anything is built, so a refused receipt never yields a partly filled request.
    if (receipt.rahmatPassthrough) throw std::invalid_argument(kPassthroughRefusal);
    FdsReceiptRequest out;
    out.senderInfo = FdsSenderInfo{.sn = serial, .version = version};
    out.receivedCash = receipt.receivedCash;
    out.receivedCard = receipt.receivedCard;
    out.time = receipt.time;
    out.type = fiscalReceiptTypeWire(receipt.receiptType);
    out.operation = fiscalOperationWire(receipt.operation);
    if (receipt.location) {
        out.location = FdsLocation{.latitude = receipt.location->latitude,
                                   .longitude = receipt.location->longitude};
    }
    out.items.reserve(receipt.items.size());
    for (const FiscalReceiptItem& item : receipt.items)
        out.items.push_back(toItem(item));
    out.extraInfo = toExtraInfo(receipt.extraInfo);
    // Depends only on whether the original receipt is present; the operation is not consulted, so
    // the caller must supply the original for a refund.
    if (receipt.originalReceipt) {
        const FiscalOriginalReceipt& original = *receipt.originalReceipt;
        out.refundInfo = FdsRefundInfo{.terminalId = original.terminalId,
                                       .receiptSeq = original.receiptSeq,
                                       .dateTime = original.dateTime,
                                       .fiscalSign = original.fiscalSign};
    }
    return out;
}

}  // namespace kelmor
