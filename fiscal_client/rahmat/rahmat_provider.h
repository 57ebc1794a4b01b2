// The fiscal provider over the Rahmat service: one step (prepare makes no call), commit sends
// the sale or refund and gives the module's fiscal sign, receipt number and QR address, and
// nothing to flush (the module passes receipts to the tax operator itself).
#pragma once

#include "fiscal_client/core/fiscal_provider.h"

#include <memory>
#include <string_view>

namespace kelmor {

class FiscalConfigService;
class RahmatClient;

// A failed commit. Its text is the module's message ("Noma'lum xato" when it gave none), the
// outcome how far the call got.
class RahmatProviderException : public FiscalProviderError {
public:
    using FiscalProviderError::FiscalProviderError;
    const char* message() const { return what(); }
};

class RahmatProvider final : public FiscalProvider {
public:
    RahmatProvider(std::shared_ptr<RahmatClient> client,
                   std::shared_ptr<FiscalConfigService> config);

    QCoro::Task<FiscalSubmission> prepare(FiscalReceipt receipt) override;
    // A receipt in the stored Rahmat form is sent as its body reads back, whatever the
    // module's identity; any other is mapped with the module's terminal id (none while it is
    // unknown). The result carries the terminal id known at that moment, not the answer's.
    // Raises RahmatProviderException for every failure, and for an answer without a fiscal sign
    // or receipt number.
    QCoro::Task<FiscalResult> commit(FiscalSubmission submission) override;
    QCoro::Task<void> flushToOfd() override;
    // A refusal the module answered in its own error shape whose lower-cased text names a
    // missing or invalid classification code, package code or value, or an illegal
    // calculation. Anything else (time-outs, refused connections, redirects, other programs'
    // pages, errors that are not RahmatProviderException) is worth another attempt.
    bool isPermanentError(const std::exception& error) const override;

    // Whether the text, lower-cased with Unicode rules, holds one of the markers of a
    // permanent refusal.
    static bool hasPermanentMarker(std::string_view text);

private:
    std::shared_ptr<RahmatClient> client_;
    std::shared_ptr<FiscalConfigService> config_;
};

}  // namespace kelmor
