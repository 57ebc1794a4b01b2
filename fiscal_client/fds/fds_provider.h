// The fiscal provider over the FDS drive: two steps (prepare asks the drive for a transaction
// id, commit registers it, repairing the drive's clock or unsent receipts once when the first
// registration fails), the flush of the drive's receipts to the tax operator in batches, and
// which of the drive's refusals no retry can cure.
#pragma once

#include "fiscal_client/core/fiscal_provider.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

class FdsClient;

// A failed prepare or commit; its text is the message the outbox stores and classifies.
class FdsProviderException : public FiscalProviderError {
public:
    using FiscalProviderError::FiscalProviderError;
    const char* message() const { return what(); }
};

class FdsProvider final : public FiscalProvider {
public:
    // The sender serial sent with every receipt.
    using SerialSource = std::function<std::string()>;
    // A location for receipts that carry none.
    using LocationSource = std::function<std::optional<FiscalLocation>()>;

    static constexpr int kMaxFlushBatches = 10;

    FdsProvider(std::shared_ptr<FdsClient> client, std::string version, SerialSource serial,
                LocationSource location);

    const std::string& version() const { return version_; }
    std::string serial() const { return serial_ ? serial_() : std::string(); }

    // Asks the drive for the receipt's transaction id: the submission's token.
    QCoro::Task<FiscalSubmission> prepare(FiscalReceipt receipt) override;
    // Registers the token's receipt; a first failure is repaired once (clock sync for a
    // "9091"/"DATETIME_SYNC" refusal, else a flush of unsent receipts) and registered again.
    QCoro::Task<FiscalResult> commit(FiscalSubmission submission) override;
    // Up to 10 batches of 32 receipts to the tax operator; the next sweep goes on.
    QCoro::Task<void> flushToOfd() override;
    // A refusal the drive answered whose text names a wrong classification code, package code,
    // marking or VAT; a clock, flush or authentication refusal never is (it wins over those).
    bool isPermanentError(const std::exception& error) const override;

    static bool isPermanentText(std::string_view text);

private:
    QCoro::Task<std::string> requireFactoryId();

    std::shared_ptr<FdsClient> client_;
    std::string version_;
    SerialSource serial_;
    LocationSource location_;
};

}  // namespace kelmor
