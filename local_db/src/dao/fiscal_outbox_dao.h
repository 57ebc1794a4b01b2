// The durable queue of fiscal receipts: one job per payment and operation (a sale, a refund),
// stored before the fiscal module is called and retried until it succeeds or is given up.
// Works on rows only; the receipt JSON is the caller's text.
#pragma once

#include "core/utils/clock.h"
#include "local_db/src/tables/fiscal_outbox_entries_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// A receipt to queue.
struct FiscalJobRequest {
    std::int64_t operationType = fiscal_outbox::kSaleOperation;
    std::string paymentId;
    std::string requestJson;             // the canonical receipt
    std::optional<std::string> shiftId;  // the module's fiscal shift, when known
    std::string provider;                // the provider of the tenant that made the sale
};

// The fiscal module's answer to a committed receipt.
struct FiscalAnswer {
    std::string fiscalSign;
    std::string receiptSeq;  // as the module wrote it, never a number
    std::optional<std::string> qrUrl;
    std::optional<std::string> terminalId;  // the fiscal terminal that registered it
};

class FiscalOutboxDao {
public:
    // The clock must outlive the object (systemClock() does).
    explicit FiscalOutboxDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // The job of the payment and operation: the stored one, whatever its status, or else a new
    // PENDING job with the caller's provider in the canonical format. Finding and inserting are
    // one transaction, so two submissions of one payment (a double tap) store one job.
    FiscalOutboxRow enqueue(Db& db, const FiscalJobRequest& job) const;
    std::optional<FiscalOutboxRow> findByPaymentAndOperation(Db& db, std::string_view paymentId,
                                                             std::int64_t operationType) const;
    // The payment's first job (its sale when it has one), or nothing.
    std::optional<FiscalOutboxRow> findByPayment(Db& db, std::string_view paymentId) const;
    std::optional<FiscalOutboxRow> findById(Db& db, std::int64_t id) const;

    // Providers that have PENDING jobs, in no particular order.
    std::vector<std::string> pendingProviders(Db& db) const;
    // The oldest PENDING job of the providers (created_at, then id) whose id is not in `skip`;
    // an empty list of providers gives nothing without a query.
    std::optional<FiscalOutboxRow>
    nextPendingForProviders(Db& db, const std::vector<std::string>& providers,
                            const std::vector<std::int64_t>& skip = {}) const;
    // PENDING jobs whose commit was started and whose outcome was never recorded, oldest first.
    std::vector<FiscalOutboxRow> pendingWithCommitStarted(Db& db) const;

    // ---- one job; each returns the rows changed (0 for an unknown id) ----
    // The job is about to be handed to the module for registration: commit_started_at = now.
    // Each of the three writes below records an outcome and clears it.
    int markCommitStarted(Db& db, std::int64_t id) const;
    // SUCCESS with the answer, no error; attempt_count stays.
    int markSuccess(Db& db, std::int64_t id, const FiscalAnswer& answer) const;
    // A retryable failure: stores the count the caller gives; the status stays.
    int markFailedAttempt(Db& db, std::int64_t id, std::int64_t attemptCount,
                          std::string_view error) const;
    // Given up: FAILED with the error; attempt_count stays.
    int markDead(Db& db, std::int64_t id, std::string_view error) const;
    // The token of a prepared receipt, so that a retry commits without preparing again.
    int recordSubmissionToken(Db& db, std::int64_t id, std::string_view token) const;

    // ---- statistics and clearing; status texts are not checked ----
    std::int64_t countByStatus(Db& db, std::string_view status) const;
    // Deletes the jobs of that status (of every status without one) that the module cannot
    // hold, and answers their payment ids, oldest first. Never deleted: a SUCCESS job (its
    // receipt is in the module, and a refund finds it by the job), a job held in doubt, a job
    // whose commit was started. Without its job a payment submitted again would be registered
    // a second time.
    std::vector<std::string> purge(Db& db, std::optional<std::string_view> status) const;

    // ---- jobs given up in doubt (FAILED with the in-doubt error) ----
    std::int64_t countInDoubt(Db& db) const;
    // Their payment ids, oldest first.
    std::vector<std::string> inDoubtPaymentIds(Db& db) const;
    // Those of the payments PENDING again, their error and attempts cleared, as if new: the
    // operator found them missing from the module's journal. Answers the rows changed.
    int requeueInDoubt(Db& db, const std::vector<std::string>& paymentIds) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
