/*
 * Copies a receipt into a request field by field, with no calls and no state of its own.
 * toOperationRequest fills the head and passes each line through toRahmatItem, keeping their
 * order. Amounts are taken over without conversion, and optional fields that have no source stay
 * absent.
 */
#include "fiscal_client/rahmat/rahmat_receipt_mapper.h"

namespace kelmor {

RahmatOperationRequest
RahmatReceiptMapper::toOperationRequest(const FiscalReceipt& receipt,
                                        const std::optional<std::string>& terminalId) {
    RahmatOperationRequest r;
    // Anything that is not a refund goes out as a sale.
    r.moduleOperationType =
        receipt.operation == FiscalOperation::refund ? kRahmatRefund : kRahmatSale;
    // The sum comes from the payments, not from the lines: 150000 cash and 50000 card give 200000
    // tiyin.
    r.receiptSum = receipt.receivedCash + receipt.receivedCard;
    r.receiptCashierName = receipt.cashierName.value_or("");
    r.receiptGnkReceivedCash = receipt.receivedCash;
    r.receiptGnkReceivedCard = receipt.receivedCard;
    r.receiptGnkTime = receipt.time;
    r.terminalId = terminalId;
    r.shiftId = receipt.shiftId;
    r.queueNumber = receipt.queueNumber;
    // A sale id alone is enough for toJson to write "RefundInfo", even when originalReceipt is
    // absent.
    r.receiptSaleId = receipt.originalSaleId;
    std::vector<RahmatReceiptItem> items;
    items.reserve(receipt.items.size());
    for (const FiscalReceiptItem& item : receipt.items)
        items.push_back(toRahmatItem(item));
    r.items = std::move(items);
    if (receipt.location) {
        r.location = RahmatLocation{.latitude = receipt.location->latitude,
                                    .longitude = receipt.location->longitude};
    }
    if (receipt.originalReceipt) {
        r.refundInfo = RahmatRefundInfo{.terminalId = receipt.originalReceipt->terminalId,
                                        .receiptSeq = receipt.originalReceipt->receiptSeq,
                                        .dateTime = receipt.originalReceipt->dateTime,
                                        .fiscalSign = receipt.originalReceipt->fiscalSign};
    }
    return r;
}

RahmatReceiptItem RahmatReceiptMapper::toRahmatItem(const FiscalReceiptItem& item) {
    RahmatReceiptItem r;
    r.productId = item.productId;
    r.productName = item.name;
    // One code fills both fields; toRahmatItem has no other source for either.
    r.classifierClassCode = item.spic;
    r.ikpu = item.spic;
    // Only the first label is carried, under both keys; when it is missing or empty, both stay
    // unset.
    if (!item.labels.empty() && !item.labels.front().empty()) {
        r.productMark = item.labels.front();
        r.productLabel = item.labels.front();
    }
    r.productBarcode = item.barcode;
    // The plain barcode above is copied even when empty, but the list needs a real one: "123"
    // gives [{"type":null,"barcode":"123"}].
    if (item.barcode && !item.barcode->empty()) {
        OrderedJson entry = OrderedJson::object();
        entry["type"] = nullptr;
        entry["barcode"] = *item.barcode;
        r.productBarcodes = std::vector<OrderedJson>{std::move(entry)};
    }
    r.isBottling = item.isBottling;
    r.noCheckMark = item.noCheckMark;
    r.productWithoutVat = item.withoutVat;
    r.fixedQty = item.fixedPortionMl;
    r.packageCode = item.packageCode;
    r.productPackage = item.packageCode;
    r.productPackageName = "dona";
    // The source names differ from the target ones: goodPrice feeds productPrice, while price
    // feeds totalProductPrice. Nothing is recomputed from the count.
    r.productPrice = item.goodPrice;
    r.totalProductPrice = item.price;
    r.productDiscount = item.discount;
    r.other = item.other;
    r.count = item.amount;
    r.productVatPercent = item.vatPercent;
    if (item.commissionInfo) r.commitentTin = item.commissionInfo->tin;
    return r;
}

}  // namespace kelmor
