/*
 * Turns a cart and its payment into one fiscal receipt, hands it to the fiscal queue and
 * translates the queue's outcome into a SaleResult. Sales and refunds run their own checks and
 * build the receipt, then share fiscalise, which awaits the queue, starts a cloud report without
 * waiting for it and picks the message. The checks come before the queue, so a refused cart leaves
 * neither a job nor a report. Cash and card are turned into whole tiyin here, and that is the unit
 * in which sums are compared and logged.
 */
#include "server/fiscal/sale_receipt_service.h"

#include "core/rules/money.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_receipt_mapper.h"
#include "fiscal_client/shift_manager.h"
#include "server/fiscal/fiscal_outbox_service.h"
#include "server/fiscal/fiscal_receipt_sync_service.h"

#include <utility>

namespace kelmor {

namespace {

const Logger kSaleReceiptServiceLog{"sale_receipt"};

constexpr const char* kEmptyCart = "Cart bo'sh";
constexpr const char* kEmptyRefund = "Qaytarish ro'yxati bo'sh";
constexpr const char* kNoTerminal = "Terminal ID yo'q (MK Fiskal contragents olinmagan)";
constexpr const char* kSalePending = "Chek yuborilmadi — outbox'da PENDING, retry kutilmoqda";
constexpr const char* kRefundPending = "Qaytarish chek yuborilmadi — outbox'da PENDING";
// A receipt handed to the module once without an answer: sending it again could make a second
// receipt, so the cashier is told to look at the module rather than to try again.
constexpr const char* kInDoubt =
    "Chek holati noaniq — modulga qayta yuborilmadi, MK Fiskal'da tekshiring";
// A receipt the module refused for good, or that failed every attempt: nothing retries it, so
// nothing may call it pending. The job's error follows.
constexpr const char* kSaleGivenUp =
    "Chek fiskallashtirilmadi — outbox'da FAILED, qayta urinilmaydi: ";
constexpr const char* kRefundGivenUp =
    "Qaytarish chek fiskallashtirilmadi — outbox'da FAILED, qayta urinilmaydi: ";
// What the cloud report says of a receipt the queue has no result for: pending only while a
// drain pass will try it again.
constexpr const char* kReportPending = "Outbox PENDING — retry kutilmoqda";
constexpr const char* kReportGivenUp = "Outbox FAILED — qayta urinilmaydi: ";
constexpr const char* kReportInDoubt =
    "Outbox FAILED — natija noaniq, modulga qayta yuborilmaydi (MK Fiskal'da tekshiring)";

// A refusal is an ordinary result with a message to show, not an exception.
SaleResult refused(std::string message) {
    return SaleResult{.ok = false, .message = std::move(message)};
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// The first fee above 0, in the order service charge, room charge, delivery fee. Fees have no
// classification code to put on a receipt line: the module would refuse the whole receipt.
std::optional<std::string> missingFeeConfig(double deliveryFee, double roomCharge,
                                            double serviceCharge) {
    if (serviceCharge > 0) return "Xizmat haqi";
    if (roomCharge > 0) return "Xona haqi";
    if (deliveryFee > 0) return "Yetkazib berish";
    return std::nullopt;
}

// Only logs: an unbalanced receipt is still submitted, and the module decides. The hint separates
// a gap that loyalty money explains from one with an unknown cause.
void warnIfUnbalanced(const char* label, const std::string& paymentId,
                      const std::vector<SaleCartItem>& items, const SalePayment& payment) {
    const FiscalSumReconciliation r = SaleReceiptService::reconcile(items, payment);
    // An exact comparison of integers, so a difference of a single tiyin is enough to warn.
    if (r.receiptSum == r.goodsNet) return;
    const std::string hint =
        r.balancedWithLoyalty()
            ? "loyalty/other receipt_sum ichida emas — receipt_sum loyalty bilan qo'shilishi kerak"
            : "noma'lum nomuvofiqlik (yaxlitlash yoki chegirma taqsimoti?)";
    kSaleReceiptServiceLog.warning(
        std::string(label) + " payment=" + paymentId +
        " chek summasi rosalanmadi → MK Fiskal \"illegal calculaton\" ehtimoli: " + r.text() +
        " — " + hint);
}

// For the log only; the "t" after an amount marks tiyin, as in "payment=p1 items=2 sum=1500000t
// cash=1000000t card=500000t".
std::string amountsText(const std::string& paymentId, const std::vector<SaleCartItem>& items,
                        const SalePayment& payment) {
    return "payment=" + paymentId + " items=" + std::to_string(items.size()) +
           " sum=" + std::to_string(totalTiyin(payment)) +
           "t cash=" + std::to_string(cashTiyin(payment)) +
           "t card=" + std::to_string(cardTiyin(payment)) + "t";
}

}  // namespace

FiscalReceiptItem toCanonicalItem(const SaleCartItem& item) {
    FiscalReceiptItem line;
    line.name = item.productName;
    line.spic = item.mxik;
    line.packageCode = item.packageCode;
    line.productId = item.productId;
    // Line amounts are copied as the cart gives them, without the toTiyin conversion that cash and
    // card get in buildCanonicalReceipt.
    line.goodPrice = item.unitPrice;
    // The price before discount: 2 pieces at 10 000 give 20 000 even with a discount of 1 000,
    // which travels in its own field. Subtracting it here as well would count it twice.
    line.price = item.unitPrice * item.quantity;
    line.amount = item.quantity;
    line.vatPercent = item.vatPercent;
    // The VAT amount is 0 on the line and in the receipt's total; the tax data of the line is its
    // percent and the withoutVat flag.
    line.vat = 0;
    line.discount = item.discount;
    // Loyalty money is kept apart from the discount, because reconcile takes only the discount off
    // the goods.
    line.other = item.loyaltyPaid;
    line.voucher = 0;
    line.barcode = item.barcode;
    // An empty mark code counts as none, so the receipt never carries a blank label. The
    // commitent's TIN below is treated the same way.
    if (item.markCode && !item.markCode->empty()) line.labels = {*item.markCode};
    line.ownerType = item.soliqOwnerType;
    if (item.commitentTin && !item.commitentTin->empty()) {
        line.commissionInfo = FiscalCommissionInfo{.tin = item.commitentTin};
    }
    line.withoutVat = item.withoutVat;
    line.isBottling = item.isBottling;
    line.noCheckMark = item.noCheckMark;
    line.fixedPortionMl = item.fixedPortionMl;
    return line;
}

std::int64_t cashTiyin(const SalePayment& payment) {
    return toTiyin(payment.cash);
}

std::int64_t cardTiyin(const SalePayment& payment) {
    return toTiyin(payment.card);
}

// Each part is converted before adding, so the total always equals the cash and card figures sent
// beside it: 10 000 in cash and 5 000 by card give 1 000 000 + 500 000 = 1 500 000 tiyin.
std::int64_t totalTiyin(const SalePayment& payment) {
    return cashTiyin(payment) + cardTiyin(payment);
}

std::string FiscalSumReconciliation::text() const {
    return "receiptSum=" + std::to_string(receiptSum) + "t goodsNet=" + std::to_string(goodsNet) +
           "t loyalty=" + std::to_string(loyalty) + "t delta=" + std::to_string(delta()) +
           "t balanced=" + boolText(balanced()) +
           " balancedWithLoyalty=" + boolText(balancedWithLoyalty());
}

// The shift manager and the sync source may be empty: receipts then have a blank shift id, or no
// cloud report is made. The outbox and the config are required. The sync service is asked for at
// each receipt rather than kept.
SaleReceiptService::SaleReceiptService(std::shared_ptr<FiscalOutboxService> outbox,
                                       std::shared_ptr<FiscalConfigService> config,
                                       std::shared_ptr<ShiftManager> shifts, SyncSource sync,
                                       const Clock& clock)
    : outbox_(std::move(outbox)), config_(std::move(config)), shifts_(std::move(shifts)),
      sync_(std::move(sync)), clock_(clock) {}

// Compares what was paid with what the goods cost. Two pieces at 10 000 less a discount of 1 000
// make goodsNet 1 900 000 tiyin; with 15 000 in cash and 4 000 of loyalty, receiptSum is 1 500 000
// and loyalty 400 000, so loyalty is the whole gap. An empty cart gives goods and loyalty of 0.
FiscalSumReconciliation SaleReceiptService::reconcile(const std::vector<SaleCartItem>& items,
                                                      const SalePayment& payment) {
    double goods = 0;
    double loyalty = 0;
    for (const SaleCartItem& item : items) {
        goods += item.unitPrice * item.quantity - item.discount;
        loyalty += item.loyaltyPaid;
    }
    // The lines are summed first and converted once, so the conversion doesn't add a small error
    // for each line.
    return FiscalSumReconciliation{
        .receiptSum = totalTiyin(payment), .goodsNet = toTiyin(goods), .loyalty = toTiyin(loyalty)};
}

FiscalReceipt SaleReceiptService::buildCanonicalReceipt(const std::string& cashierName,
                                                        const std::vector<SaleCartItem>& items,
                                                        const SalePayment& payment,
                                                        const std::string& shiftId,
                                                        ReceiptExtras extras) const {
    FiscalReceipt receipt;
    receipt.time = fiscalTimeText(clock_.now());
    // A refund is of type purchase too; it is the operation on the next line that makes it a
    // refund.
    receipt.receiptType = FiscalReceiptType::purchase;
    receipt.operation = extras.operation;
    receipt.receivedCash = cashTiyin(payment);
    receipt.receivedCard = cardTiyin(payment);
    receipt.totalVat = 0;
    receipt.items.reserve(items.size());
    for (const SaleCartItem& item : items)
        receipt.items.push_back(toCanonicalItem(item));
    receipt.cashierName = cashierName;
    receipt.shiftId = shiftId;
    // Filled by submitRefund. A sale leaves the original receipt and the original sale id at their
    // defaults.
    receipt.originalReceipt = std::move(extras.originalReceipt);
    receipt.queueNumber = std::move(extras.queueNumber);
    receipt.originalSaleId = std::move(extras.originalSaleId);
    return receipt;
}

std::string SaleReceiptService::currentShiftId() const {
    // Mixing the optional with nullopt makes the conditional yield a temporary, and binding it to
    // a const reference keeps it alive until the function returns.
    const auto& shift = shifts_ ? shifts_->currentShift() : std::nullopt;
    return shift ? shift->shiftId : std::string();
}

// The arguments are taken by value because a coroutine may outlive the caller's own variables once
// it suspends.
QCoro::Task<SaleResult> SaleReceiptService::submitSale(std::string cashierName,
                                                       std::vector<SaleCartItem> items,
                                                       SalePayment payment, std::string paymentId,
                                                       std::optional<std::string> queueNumber,
                                                       double deliveryFee, double roomCharge,
                                                       double serviceCharge) {
    assertOnEventLoop();
    if (items.empty()) co_return refused(kEmptyCart);
    // Only their presence matters here; the terminal id itself is read in fiscalise, after the
    // queue has answered.
    if (!config_->contragents()) co_return refused(kNoTerminal);
    // One fee is enough to refuse the sale, and only the first is named: a delivery fee of 5 000
    // with a service charge of 2 000 is reported as "Xizmat haqi".
    if (const std::optional<std::string> fee =
            missingFeeConfig(deliveryFee, roomCharge, serviceCharge)) {
        kSaleReceiptServiceLog.warning(
            "payment=" + paymentId + " REFUSED: " + *fee +
            " fiskal sozlanmagan (MXIK/paket kodi) — chek MK Fiskal'da har doim "
            "\"illegal calculaton\" bilan rad etilardi");
        co_return refused(*fee + " uchun fiskal sozlama yo'q (MXIK / paket kodi kiritilmagan) — "
                                 "administratorga murojaat qiling");
    }
    const std::string shiftId = currentShiftId();
    warnIfUnbalanced("submitSale", paymentId, items, payment);
    FiscalReceipt receipt = buildCanonicalReceipt(cashierName, items, payment, shiftId,
                                                  {.queueNumber = std::move(queueNumber)});
    kSaleReceiptServiceLog.fine("submitSale: " + amountsText(paymentId, items, payment));
    // The payment id is moved only now, since the warning and the log line above still read it.
    co_return co_await fiscalise(Kind::sale, std::move(paymentId), std::move(receipt));
}

QCoro::Task<SaleResult> SaleReceiptService::submitRefund(std::string cashierName,
                                                         std::vector<SaleCartItem> items,
                                                         std::optional<std::string> originalSaleId,
                                                         SalePayment payment, std::string paymentId,
                                                         RahmatRefundInfo refundInfo) {
    assertOnEventLoop();
    // There is no fee check as in submitSale, because a refund takes no fees as arguments.
    if (items.empty()) co_return refused(kEmptyRefund);
    if (!config_->contragents()) co_return refused(kNoTerminal);
    const std::string shiftId = currentShiftId();
    warnIfUnbalanced("submitRefund", paymentId, items, payment);
    FiscalReceipt receipt = buildCanonicalReceipt(
        cashierName, items, payment, shiftId,
        {.operation = FiscalOperation::refund,
         .originalReceipt = FiscalOriginalReceipt{.terminalId = refundInfo.terminalId,
                                                  .receiptSeq = refundInfo.receiptSeq,
                                                  .dateTime = refundInfo.dateTime,
                                                  .fiscalSign = refundInfo.fiscalSign},
         .originalSaleId = std::move(originalSaleId)});
    kSaleReceiptServiceLog.fine("submitRefund: " + amountsText(paymentId, items, payment) +
                                " refundReceipt=" + std::to_string(refundInfo.receiptSeq));
    co_return co_await fiscalise(Kind::refund, std::move(paymentId), std::move(receipt));
}

QCoro::Task<SaleResult> SaleReceiptService::fiscalise(Kind kind, std::string paymentId,
                                                      FiscalReceipt receipt) {
    // Holds the service while the queue is awaited, as the caller may let go of it meanwhile. It
    // requires the service to be owned by a shared_ptr; otherwise shared_from_this throws.
    const auto self = shared_from_this();
    // The receipt isn't moved, because the cloud report below is built from the same one.
    const FiscalSubmitOutcome fiscal = co_await outbox_->submit(paymentId, receipt);
    std::optional<RahmatReceiptResult> result;
    if (fiscal.result) result = rahmatResultOf(*fiscal.result);

    // The body the cloud report carries, with the module's identity as it is now.
    std::optional<std::string> terminalId;
    // The contragents were present when the checks ran but are read again after the wait. If they
    // are gone by now, the id stays empty and the mapper gets none.
    if (const auto& known = config_->contragents()) terminalId = known->moduleGnkTerminalId;
    // No source, or a source that returns null, skips the report and leaves the terminal's answer
    // unchanged.
    if (const std::shared_ptr<FiscalReceiptSyncService> sync = sync_ ? sync_() : nullptr) {
        guardedCall(kSaleReceiptServiceLog, "the fiscal receipt report", [&] {
            RahmatOperationRequest request =
                RahmatReceiptMapper::toOperationRequest(receipt, terminalId);
            std::optional<std::string> error;
            if (!result) {
                // Doubt is tested before giving up, in the same order as in the answer below, so
                // the cloud and the cashier are told the same about a job that is both.
                if (fiscal.inDoubt) {
                    error = kReportInDoubt;
                } else if (fiscal.givenUp) {
                    error = kReportGivenUp + *fiscal.givenUp;
                } else {
                    error = kReportPending;
                }
            }
            // Not awaited: the terminal's answer never waits for the cloud.
            if (kind == Kind::sale) {
                // The result and the payment id are copied, not moved: the result is still needed
                // for the answer below.
                sync->syncSale(std::move(error), paymentId, std::move(request), result);
            } else {
                sync->syncRefund(std::move(error), paymentId, std::move(request), result);
            }
        });
    }

    // From here the cases narrow down: a result, then doubt, then given up with the job's error
    // added, and what remains is pending. Testing pending earlier would promise a retry for a job
    // that gets none.
    if (result) co_return SaleResult{.ok = true, .receipt = std::move(result)};
    if (fiscal.inDoubt) co_return refused(kInDoubt);
    if (fiscal.givenUp)
        co_return refused((kind == Kind::sale ? kSaleGivenUp : kRefundGivenUp) + *fiscal.givenUp);
    co_return refused(kind == Kind::sale ? kSalePending : kRefundPending);
}

}  // namespace kelmor
