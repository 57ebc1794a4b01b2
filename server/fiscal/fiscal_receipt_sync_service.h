// Tells the cloud back office what came of every sale and refund receipt, so that it can list
// the fiscal receipts per payment: one write per report, under a key of the payment, never
// retried here and never failing its caller.
#pragma once

#include "core/utils/json_fwd.h"
#include "fiscal_client/rahmat/rahmat_models.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class CloudClient;
struct FiscalResult;

namespace db {
struct FiscalOutboxRow;
}

enum class FiscalReceiptKind { sale, refund };

// The module's result in the form the terminals and the cloud report read: no receipt id, date
// or module id (the queue keeps none), the terminal when the provider named it.
RahmatReceiptResult rahmatResultOf(const FiscalResult& result);

class FiscalReceiptSyncService {
public:
    explicit FiscalReceiptSyncService(std::shared_ptr<CloudClient> cloud);

    // The outcome of a sale as the sale receipt service knew it when it answered the terminal:
    // "SENT" with a result that carries a receipt number, else "FAILED" with `errorMessage`
    // (or "PENDING" without one). Under "sync-sale-" + payment id.
    QCoro::Task<void> syncSale(std::optional<std::string> errorMessage, std::string paymentId,
                               RahmatOperationRequest request,
                               std::optional<RahmatReceiptResult> result);
    // As syncSale for a refund, under "sync-refund-" + payment id.
    QCoro::Task<void> syncRefund(std::optional<std::string> errorMessage, std::string paymentId,
                                 RahmatOperationRequest request,
                                 std::optional<RahmatReceiptResult> result);
    // A receipt the fiscal queue registered after its first report (a retry or a later
    // submission). Under the first key the cloud would answer what it stored for the first
    // report and keep its status, so this one goes under that key + "-sent".
    QCoro::Task<void> syncFiscalisedLater(FiscalReceiptKind kind, std::string paymentId,
                                          RahmatOperationRequest request,
                                          RahmatReceiptResult result);

    // syncFiscalisedLater of a queued job and the result the module gave it: the request is
    // read back from the job, with the terminal that registered it (else `terminalId`). A job
    // that cannot be read is logged and not reported.
    QCoro::Task<void> syncJobFiscalisedLater(const db::FiscalOutboxRow& job,
                                             const FiscalResult& result,
                                             std::optional<std::string> terminalId);

    // The report's body: "branchId" … "errorMessage", 21 keys in their fixed order.
    static OrderedJson reportBody(FiscalReceiptKind kind, const std::string& paymentId,
                                  const std::optional<std::string>& errorMessage,
                                  const RahmatOperationRequest& request,
                                  const std::optional<RahmatReceiptResult>& result);
    static std::string idempotencyKey(FiscalReceiptKind kind, const std::string& paymentId);

private:
    std::shared_ptr<CloudClient> cloud_;
};

}  // namespace kelmor
