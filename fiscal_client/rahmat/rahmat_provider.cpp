/*
 * Carries a receipt from the caller to the module and sorts the failures. The receipt passes
 * through prepare unchanged, commit turns it into a request, awaits the client once and gives back
 * either a complete result or an exception. That exception keeps the client's outcome and refusal
 * flag, which isPermanentError later reads together with the text.
 */
#include "fiscal_client/rahmat/rahmat_provider.h"

#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/rahmat/rahmat_receipt_mapper.h"

#include <QString>

#include <array>

namespace kelmor {

namespace {

// Sending the same receipt again cannot cure these: a wrong or missing classification or
// package code, an invalid value, a marking the tax system does not know, a miscalculation
// (the module spells it both ways).
constexpr std::array<std::string_view, 14> kPermanentMarkers{
    "не найден",
    "не найдена",
    "not found",
    "norin",
    "код упаковки",
    "паркинг",
    "mxik",
    "икпу",
    "недопустим",
    "неверн",
    "invalid",
    "malformed",
    "illegal calculaton",
    "illegal calculation",
};

}  // namespace

RahmatProvider::RahmatProvider(std::shared_ptr<RahmatClient> client,
                               std::shared_ptr<FiscalConfigService> config)
    : client_(std::move(client)), config_(std::move(config)) {}

QCoro::Task<FiscalSubmission> RahmatProvider::prepare(FiscalReceipt receipt) {
    co_return FiscalSubmission{.token = std::nullopt, .receipt = std::move(receipt)};
}

QCoro::Task<FiscalResult> RahmatProvider::commit(FiscalSubmission submission) {
    // The submission is held by value in the coroutine frame, so this reference stays valid across
    // the co_await.
    const FiscalReceipt& receipt = submission.receipt;
    // Looked up anew at each call: once for a mapped request and again after the answer, so an
    // identity learned meanwhile reaches the result.
    const auto terminalId = [this]() -> std::optional<std::string> {
        if (const auto& known = config_->contragents()) return known->moduleGnkTerminalId;
        return std::nullopt;
    };
    RahmatOperationRequest request =
        receipt.rahmatPassthrough ? RahmatOperationRequest::fromJson(*receipt.rahmatPassthrough)
                                  : RahmatReceiptMapper::toOperationRequest(receipt, terminalId());
    // Taken before the request is moved away; the message for an incomplete answer needs it, as in
    // "operation 3: ...".
    const std::string type = std::to_string(request.moduleOperationType);
    const RahmatResponse<RahmatReceiptResult> response =
        co_await client_->operationWithReceipt(std::move(request));
    // A success without data fails too, since the result is built from the data.
    if (!response.success || !response.data) {
        throw RahmatProviderException(response.message.value_or("Noma'lum xato"), response.outcome,
                                      response.refusedByModule);
    }
    const RahmatReceiptResult& result = *response.data;
    // An answer without them registered nothing we could print or report: never a result,
    // and worth another attempt.
    if (result.fiscalSign.empty() || result.receiptSeq.empty()) {
        // The false flag makes isPermanentError give false whatever the text says.
        throw RahmatProviderException("operation " + type +
                                          ": javobda fiskal belgi yoki chek raqami yo'q",
                                      FiscalCallOutcome::answered, false);
    }
    co_return FiscalResult{.fiscalSign = result.fiscalSign,
                           .receiptSeq = result.receiptSeq,
                           .qrUrl = result.qrCodeUrl,
                           .terminalId = terminalId()};
}

QCoro::Task<void> RahmatProvider::flushToOfd() {
    co_return;
}

bool RahmatProvider::isPermanentError(const std::exception& error) const {
    const auto* failed = dynamic_cast<const FiscalProviderError*>(&error);
    return failed && failed->refusedByModule() && hasPermanentMarker(failed->what());
}

bool RahmatProvider::hasPermanentMarker(std::string_view text) {
    // Lowering goes through QString because the markers include Cyrillic, which bytewise ASCII
    // lowering would leave alone: "НЕ НАЙДЕН" becomes "не найден" and matches. New markers must
    // therefore be lower case.
    const std::string lower =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
    for (const std::string_view marker : kPermanentMarkers) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

}  // namespace kelmor
