// The branch's debt ledger (debt_transactions): charges of sales on credit, repayments,
// reversals and payroll deductions of customers and employees. Appends entries without
// duplicates, reads a debtor's history and balance, folds the ledger into one row per debtor,
// merges the cloud's copy of the ledger and keeps the marks with which repayments reach the
// cloud. The operations return rows; debtRowToModel makes the record. Holds only the clock
// that stamps the entries it writes; methods run on the database worker with the connection
// the closure received.
#pragma once

#include "core/enums/debtor_status.h"
#include "core/models/debt_transaction.h"
#include "core/models/debtor_summary.h"
#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "local_db/src/tables/debt_transactions_table.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kelmor::db {

// The record of a row: direction and debtor type read leniently (an unknown direction is a
// charge, an unknown debtor type a customer, a NULL debtor type none). device_id, cloud_lsn,
// created_at, synced_at and deleted have no place in it.
DebtTransaction debtRowToModel(const DebtTransactionRow& row);

// The row of a ledger entry, the one place entries are made (the till's charges and repayments,
// the cloud's ledger): the direction and debtor type as upper-case wire words, the method in
// lower case, stored for `deviceId` at `createdAt`; `syncedAt` marks an entry the cloud knows.
DebtTransactionsCompanion debtEntryRow(const DebtTransaction& entry, std::string_view deviceId,
                                       const DateTime& createdAt,
                                       std::optional<DateTime> syncedAt = std::nullopt);

// The result of recordRepayment: the stored entry, and whether this call wrote it (false for a
// retry of a repayment stored before).
struct RecordedRepayment {
    DebtTransactionRow row;
    bool created = false;
};

class DebtTransactionsDao {
public:
    // The clock must outlive the object (systemClock() does).
    explicit DebtTransactionsDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // The stored entry with the value set's id, deleted or not; when there is none, the value
    // set inserted now. Fails with InvalidDataError without an id, and with StateError when the
    // insert is refused because another entry already holds its payment id.
    DebtTransactionRow insertIfAbsent(Db& db, const DebtTransactionsCompanion& entry) const;

    // Records a repayment at a terminal, in one transaction (a savepoint in the caller's, which
    // also queues it for the cloud):
    // - an entry with its id exists: the same content (direction, debtor, amount, method,
    //   employee, note) is a retry and gets the stored entry; other content raises
    //   RepaymentConflict;
    // - otherwise the debtor's balance is read here, inside the transaction, so that repayments
    //   racing each other can never together exceed the debt (checkRepayable);
    // - otherwise the entry is inserted.
    // The value set needs id, debtorId and amount (InvalidDataError).
    RecordedRepayment recordRepayment(Db& db, const DebtTransactionsCompanion& repayment) const;

    // Raises RepaymentRefused when the debtor's live balance does not allow the amount: no debt
    // (balance not above zero) or an amount above the balance by more than one tiyin. Decided in
    // tiyin, each entry rounded on its own, so that the answer never depends on how the debt was
    // split into entries. Call it inside the transaction that writes the repayment.
    void checkRepayable(Db& db, std::string_view debtorId, double amount) const;

    // Deleted or not.
    std::optional<DebtTransactionRow> findById(Db& db, std::string_view id) const;
    // Live entries only; a payment has at most one entry.
    std::optional<DebtTransactionRow> findByPaymentId(Db& db, std::string_view paymentId) const;

    // ---- live entries (deleted = 0) ----
    // Newest first, same second by descending id; at most maxCount.
    std::vector<DebtTransactionRow> historyOf(Db& db, std::string_view debtorId,
                                              int maxCount) const;
    // Charges minus every other entry; 0.0 without live entries.
    double balanceOf(Db& db, std::string_view debtorId) const;
    // One row per debtor, folded in memory over the whole ledger, newest activity first (ties
    // by debtor id). `from`/`to` keep only debtors with a charge in [from, to) without changing
    // any sum; status keeps open (at least 0.01 away from zero), settled or all debtors.
    std::vector<DebtorSummary> debtorBalances(Db& db, const std::optional<DateTime>& from,
                                              const std::optional<DateTime>& to,
                                              DebtorStatus status) const;
    // No particular order.
    std::vector<DebtTransactionRow> listBySession(Db& db, std::string_view sessionId) const;
    // Direction exactly "REPAYMENT", neither synced nor acknowledged: oldest first (ties by
    // id), 500 at most.
    std::vector<DebtTransactionRow> listUnpushedRepayments(Db& db) const;

    // Merges the cloud's ledger in one transaction and returns the number of entries it
    // inserted, brought back or pruned. Each cloud entry is matched to a local one by payment id
    // (when it has one) or by id, deleted rows included:
    // - no local entry: inserted as synced (an insert the database drops is logged, not counted);
    // - a local entry made here and not yet acknowledged: taken as delivered (synced_at = now);
    // - a local entry deleted earlier: the cloud lists it again, so it is live again;
    // - any other: left as it is.
    // With `prune`, live entries known to the cloud (synced or acknowledged) that the list does
    // not name are soft-deleted. An empty list does nothing, pruning included: an empty answer
    // never empties the ledger.
    int importFromCloud(Db& db, const std::vector<DebtTransaction>& entries,
                        std::string_view deviceId, bool prune) const;

    void markSynced(Db& db, std::string_view id, const DateTime& at) const;
    void softDelete(Db& db, std::string_view id) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
