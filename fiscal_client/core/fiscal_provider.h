// The one interface through which the fiscal outbox, the flush to the tax operator and the
// provider lookup drive a fiscal-module provider (Rahmat, FDS), and the error every provider
// raises when a call fails.
#pragma once

#include "fiscal_client/core/fiscal_call_outcome.h"
#include "fiscal_client/core/fiscal_receipt.h"

#include <QCoroTask>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor {

// A receipt ready to commit. `token` is the provider's handle of a receipt prepared in a first
// step (the FDS transaction id); none for a provider that registers in one step.
struct FiscalSubmission {
    std::optional<std::string> token;
    FiscalReceipt receipt;

    bool operator==(const FiscalSubmission&) const = default;
};

// What the module gave for a registered receipt.
struct FiscalResult {
    std::string fiscalSign;
    std::string receiptSeq;
    std::string qrUrl;  // "" when the module gave none
    std::optional<std::string> terminalId;

    bool operator==(const FiscalResult&) const = default;
};

// A failed call of a provider. what() is the text the outbox stores, shows and classifies; it
// is built from the module's answer or from our own words, never from the network layer's text
// (which would carry the whole address). `outcome` says how far the call got, and
// `refusedByModule` that the module itself answered with an error in its own error shape: only
// such an answer can say that sending the receipt again is pointless.
class FiscalProviderError : public std::runtime_error {
public:
    FiscalProviderError(const std::string& message, FiscalCallOutcome outcome, bool refusedByModule)
        : std::runtime_error(message), outcome_(outcome),
          refusedByModule_(refusedByModule && outcome == FiscalCallOutcome::answered) {}

    FiscalCallOutcome outcome() const { return outcome_; }
    bool refusedByModule() const { return refusedByModule_; }

private:
    FiscalCallOutcome outcome_;
    bool refusedByModule_;
};

// How far the call that raised `error` got; none for an error that did not come from a call to
// a module (a stored receipt that cannot be read, say), which sent nothing.
std::optional<FiscalCallOutcome> fiscalCallOutcomeOf(const std::exception& error);

class FiscalProvider {
public:
    virtual ~FiscalProvider() = default;

    // The first of two steps: a provider whose module registers in two steps asks it for a
    // token here; a one-step provider makes no call and gives a submission without one.
    // Raises FiscalProviderError when the module refuses or cannot be reached.
    virtual QCoro::Task<FiscalSubmission> prepare(FiscalReceipt receipt) = 0;

    // Registers the submission's receipt (with its token, when it has one). Every failure is
    // raised, as FiscalProviderError when it came from the call; an answer that lacks the
    // fiscal sign or the receipt number is a failure too, never a result.
    virtual QCoro::Task<FiscalResult> commit(FiscalSubmission submission) = 0;

    // Asks the module to pass on the receipts that the tax operator has not acknowledged; a
    // provider with nothing to flush completes at once.
    virtual QCoro::Task<void> flushToOfd() = 0;

    // True when sending the same receipt again cannot succeed (a wrong classification code, a
    // missing package code, an invalid marking): the outbox then stops retrying it. Only an
    // error the module answered in its own error shape can be permanent; a time-out, a refused
    // connection, a redirect or a page of some other program on the port never is.
    virtual bool isPermanentError(const std::exception& error) const = 0;
};

}  // namespace kelmor
