// Turns a terminal's paid cart into a fiscal receipt and gets it fiscalised: refuses what the
// fiscal module would reject anyway, builds the provider-neutral receipt, hands it to the
// fiscal queue under the payment, answers what came of it and reports that to the cloud
// without waiting for the cloud.
#pragma once

#include "core/utils/clock.h"
#include "fiscal_client/core/fiscal_receipt.h"
#include "server/core/ports/fiscal_sales.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class FiscalConfigService;
class FiscalOutboxService;
class FiscalReceiptSyncService;
class ShiftManager;

// The line as the fiscal receipt carries it: sums unconverted, the marking code as the one
// label (none when empty), the principal's TIN as the commission info (none when empty).
FiscalReceiptItem toCanonicalItem(const SaleCartItem& item);

// The payment in tiyin, each part rounded on its own (halves away from zero).
std::int64_t cashTiyin(const SalePayment& payment);
std::int64_t cardTiyin(const SalePayment& payment);
std::int64_t totalTiyin(const SalePayment& payment);

// Whether the payment covers the goods, in tiyin; only ever a warning.
struct FiscalSumReconciliation {
    std::int64_t receiptSum = 0;  // the payment's total
    std::int64_t goodsNet = 0;    // the lines' price x quantity - discount, rounded once
    std::int64_t loyalty = 0;     // the lines' loyalty parts, rounded once

    std::int64_t delta() const { return goodsNet - receiptSum; }
    bool balanced() const { return receiptSum == goodsNet; }
    bool balancedWithLoyalty() const { return receiptSum + loyalty == goodsNet; }
    // "receiptSum=<n>t goodsNet=<n>t loyalty=<n>t delta=<n>t balanced=<b>
    // balancedWithLoyalty=<b>"
    std::string text() const;
};

// What a receipt carries besides the cart: a refund's operation and the receipt it reverses, a
// sale's queue number.
struct ReceiptExtras {
    FiscalOperation operation = FiscalOperation::sale;
    std::optional<FiscalOriginalReceipt> originalReceipt;
    std::optional<std::string> originalSaleId;
    std::optional<std::string> queueNumber;
};

// Lives on the event loop and keeps no state between calls: the module's identity and the open
// fiscal shift are read as they are at each call. Made with std::make_shared: a call under way
// keeps the service alive.
class SaleReceiptService final : public FiscalSales,
                                 public std::enable_shared_from_this<SaleReceiptService> {
public:
    // The cloud report's service; none while the cloud client is not built.
    using SyncSource = std::function<std::shared_ptr<FiscalReceiptSyncService>()>;

    SaleReceiptService(std::shared_ptr<FiscalOutboxService> outbox,
                       std::shared_ptr<FiscalConfigService> config,
                       std::shared_ptr<ShiftManager> shifts, SyncSource sync = {},
                       const Clock& clock = systemClock());

    QCoro::Task<SaleResult> submitSale(std::string cashierName, std::vector<SaleCartItem> items,
                                       SalePayment payment, std::string paymentId,
                                       std::optional<std::string> queueNumber, double deliveryFee,
                                       double roomCharge, double serviceCharge) override;
    QCoro::Task<SaleResult> submitRefund(std::string cashierName, std::vector<SaleCartItem> items,
                                         std::optional<std::string> originalSaleId,
                                         SalePayment payment, std::string paymentId,
                                         RahmatRefundInfo refundInfo) override;

    // A purchase at the local time now, the payment in tiyin, VAT 0, every line in order.
    FiscalReceipt buildCanonicalReceipt(const std::string& cashierName,
                                        const std::vector<SaleCartItem>& items,
                                        const SalePayment& payment, const std::string& shiftId,
                                        ReceiptExtras extras = {}) const;

    static FiscalSumReconciliation reconcile(const std::vector<SaleCartItem>& items,
                                             const SalePayment& payment);

private:
    enum class Kind { sale, refund };
    QCoro::Task<SaleResult> fiscalise(Kind kind, std::string paymentId, FiscalReceipt receipt);
    std::string currentShiftId() const;

    std::shared_ptr<FiscalOutboxService> outbox_;
    std::shared_ptr<FiscalConfigService> config_;
    std::shared_ptr<ShiftManager> shifts_;
    SyncSource sync_;
    const Clock& clock_;
};

}  // namespace kelmor
