/*
 * Builds a JSON report about one receipt and posts it to the cloud as a keyed write. The public
 * sync methods choose the kind, the key and the request, and their reports go through sendReport,
 * a free coroutine that owns its arguments and turns any failure into a log line. A queued job
 * takes one step more: its stored JSON is turned back into a request before it joins the path for
 * receipts registered later. The only state is the shared cloud client, so calls don't depend on
 * one another.
 */
#include "server/fiscal/fiscal_receipt_sync_service.h"

#include "api_client/src/cloud_client.h"
#include "core/utils/guarded_call.h"
#include "core/utils/json_parse.h"
#include "core/utils/logger.h"
#include "fiscal_client/core/fiscal_provider.h"
#include "fiscal_client/rahmat/rahmat_receipt_mapper.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

const Logger kFiscalReceiptSyncServiceLog{"fiscal_receipt_sync"};

constexpr const char* kReportPath = "/api/v1/pos/fiscal-receipts";

const char* typeName(FiscalReceiptKind kind) {
    return kind == FiscalReceiptKind::refund ? "REFUND" : "SALE";
}

// An absent text becomes JSON null, while a present but empty one stays "", so the cloud can tell
// the two apart.
OrderedJson textOrNull(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// A finished task for a plain function that has to return one but has nothing to send.
QCoro::Task<void> nothing() {
    co_return;
}

// Everything it sends is its own copy and nothing of the service is touched: the terminal's
// answer never waits for it, and the service may be disposed before the cloud answers.
QCoro::Task<void> sendReport(std::shared_ptr<CloudClient> cloud, FiscalReceiptKind kind,
                             std::string paymentId, std::optional<std::string> errorMessage,
                             RahmatOperationRequest request,
                             std::optional<RahmatReceiptResult> result, std::string key) {
    // The body is built inside the try as well, so a failure while making the JSON is logged like
    // a failed request. Callers may drop the task without awaiting it, so an exception leaving
    // here could go unnoticed.
    try {
        CloudWrite write{.method = "POST",
                         .path = kReportPath,
                         .idempotencyKey = std::move(key),
                         .data = FiscalReceiptSyncService::reportBody(kind, paymentId, errorMessage,
                                                                      request, result)};
        co_await cloud->mutate(std::move(write));
        kFiscalReceiptSyncServiceLog.fine(std::string("fiscal receipt synced: ") + typeName(kind) +
                                          " " + paymentId);
    } catch (...) {
        const std::string error = currentExceptionText();
        kFiscalReceiptSyncServiceLog.warning("fiscal receipt sync failed: " + error, error);
    }
}

}  // namespace

// The target holds the terminal as plain text, so a terminal the provider didn't name becomes ""
// here and not null. The demo flag is fixed to false and says nothing about the provider.
RahmatReceiptResult rahmatResultOf(const FiscalResult& result) {
    return RahmatReceiptResult{.receiptId = "",
                               .terminalId = result.terminalId.value_or(""),
                               .receiptSeq = result.receiptSeq,
                               .fiscalSign = result.fiscalSign,
                               .dateTime = "",
                               .qrCodeUrl = result.qrUrl,
                               .moduleGnkId = "",
                               .demo = false};
}

FiscalReceiptSyncService::FiscalReceiptSyncService(std::shared_ptr<CloudClient> cloud)
    : cloud_(std::move(cloud)) {}

std::string FiscalReceiptSyncService::idempotencyKey(FiscalReceiptKind kind,
                                                     const std::string& paymentId) {
    // The key depends on nothing but kind and payment, so a repeated report carries the same key,
    // while a sale and a refund of the same payment stay apart: "p1" gives "sync-sale-p1" and
    // "sync-refund-p1".
    return (kind == FiscalReceiptKind::refund ? "sync-refund-" : "sync-sale-") + paymentId;
}

OrderedJson FiscalReceiptSyncService::reportBody(FiscalReceiptKind kind,
                                                 const std::string& paymentId,
                                                 const std::optional<std::string>& errorMessage,
                                                 const RahmatOperationRequest& request,
                                                 const std::optional<RahmatReceiptResult>& result) {
    // Having a result isn't enough, it must carry a receipt number. With receiptSeq "15" the
    // status is SENT even if an error text is given; with receiptSeq "" it is FAILED when there is
    // an error text and PENDING when there is none.
    const bool sent = result && !result->receiptSeq.empty();
    // OrderedJson writes keys in the order they are first assigned, so moving an assignment below
    // changes the body that is sent.
    OrderedJson body = OrderedJson::object();
    body["branchId"] = nullptr;
    body["orderId"] = nullptr;
    body["paymentId"] = paymentId;
    body["receiptType"] = typeName(kind);
    body["status"] = sent ? "SENT" : (errorMessage ? "FAILED" : "PENDING");
    body["receiptSeq"] = result ? OrderedJson(result->receiptSeq) : OrderedJson(nullptr);
    body["fiscalModuleNumber"] = textOrNull(request.terminalId);
    // With a result this is the terminal the result names, which may be "". The request's terminal
    // is used only when there is no result, whereas fiscalModuleNumber above always takes the
    // request's.
    body["terminalId"] = result ? OrderedJson(result->terminalId) : textOrNull(request.terminalId);
    body["provider"] = "RAHMAT";
    body["fiscalSign"] = result ? OrderedJson(result->fiscalSign) : OrderedJson(nullptr);
    body["qrUrl"] = result ? OrderedJson(result->qrCodeUrl) : OrderedJson(nullptr);
    // An unknown total stays null, so it can't be mistaken for a receipt of 0. The cash and card
    // parts below do become 0 when absent.
    body["totalAmount"] =
        request.receiptSum ? OrderedJson(*request.receiptSum) : OrderedJson(nullptr);
    body["cashAmount"] = request.receiptGnkReceivedCash.value_or(0);
    body["cardAmount"] = request.receiptGnkReceivedCard.value_or(0);
    body["discountAmount"] = 0;
    body["vatAmount"] = 0;
    body["itemCount"] = request.items ? request.items->size() : 0;
    body["cashierName"] = request.receiptCashierName;
    body["requestPayload"] = request.toJson();
    // The whole result is repeated here as the response, including fields already written above,
    // and the key is present as null when there is no result, so the set of keys is the same for
    // each report.
    if (result) {
        body["responsePayload"] = OrderedJson{{"receiptId", result->receiptId},
                                              {"receiptSeq", result->receiptSeq},
                                              {"fiscalSign", result->fiscalSign},
                                              {"qrCodeUrl", result->qrCodeUrl},
                                              {"dateTime", result->dateTime},
                                              {"moduleGnkId", result->moduleGnkId},
                                              {"demo", result->demo}};
    } else {
        body["responsePayload"] = nullptr;
    }
    body["errorMessage"] = textOrNull(errorMessage);
    return body;
}

QCoro::Task<void> FiscalReceiptSyncService::syncSale(std::optional<std::string> errorMessage,
                                                     std::string paymentId,
                                                     RahmatOperationRequest request,
                                                     std::optional<RahmatReceiptResult> result) {
    // Made in its own statement because paymentId is moved in the call below, and C++ doesn't fix
    // the order in which arguments are evaluated: building the key inside the call could read an
    // emptied string.
    std::string key = idempotencyKey(FiscalReceiptKind::sale, paymentId);
    return sendReport(cloud_, FiscalReceiptKind::sale, std::move(paymentId),
                      std::move(errorMessage), std::move(request), std::move(result),
                      std::move(key));
}

QCoro::Task<void> FiscalReceiptSyncService::syncRefund(std::optional<std::string> errorMessage,
                                                       std::string paymentId,
                                                       RahmatOperationRequest request,
                                                       std::optional<RahmatReceiptResult> result) {
    std::string key = idempotencyKey(FiscalReceiptKind::refund, paymentId);
    return sendReport(cloud_, FiscalReceiptKind::refund, std::move(paymentId),
                      std::move(errorMessage), std::move(request), std::move(result),
                      std::move(key));
}

QCoro::Task<void> FiscalReceiptSyncService::syncFiscalisedLater(FiscalReceiptKind kind,
                                                                std::string paymentId,
                                                                RahmatOperationRequest request,
                                                                RahmatReceiptResult result) {
    // Sale "p1" is first reported as "sync-sale-p1" and here as "sync-sale-p1-sent". The report
    // goes out with no error text, so it reads SENT as long as the result has a receipt number.
    std::string key = idempotencyKey(kind, paymentId) + "-sent";
    return sendReport(cloud_, kind, std::move(paymentId), std::nullopt, std::move(request),
                      std::move(result), std::move(key));
}

// A plain function, not a coroutine: job and result are read and copied before it returns, so the
// caller may release both at once, even while the report is still under way. Making it a coroutine
// that suspends would leave these references exposed.
QCoro::Task<void>
FiscalReceiptSyncService::syncJobFiscalisedLater(const db::FiscalOutboxRow& job,
                                                 const FiscalResult& result,
                                                 std::optional<std::string> terminalId) {
    // Any operation type other than the refund one counts as a sale.
    const FiscalReceiptKind kind = job.operationType == db::fiscal_outbox::kRefundOperation
                                       ? FiscalReceiptKind::refund
                                       : FiscalReceiptKind::sale;
    RahmatOperationRequest request;
    try {
        const OrderedJson stored = parseJson(job.requestJson);
        // A queued job holds one of two forms. The Rahmat form is already a complete request and
        // is used as stored, so neither terminal is applied to it. Any other format is read as a
        // canonical receipt, which names no terminal of its own here and gets the result's, or
        // else the caller's.
        if (job.payloadFormat == db::fiscal_outbox::kFormatRahmatV1) {
            request = RahmatOperationRequest::fromJson(stored);
        } else {
            request = RahmatReceiptMapper::toOperationRequest(
                FiscalReceipt::fromJson(stored),
                result.terminalId ? result.terminalId : std::move(terminalId));
        }
    } catch (...) {
        const std::string error = currentExceptionText();
        kFiscalReceiptSyncServiceLog.warning("fiscal receipt sync failed: " + error, error);
        // The job itself isn't changed by this; only its cloud report is skipped.
        return nothing();
    }
    return syncFiscalisedLater(kind, job.paymentId, std::move(request), rahmatResultOf(result));
}

}  // namespace kelmor
