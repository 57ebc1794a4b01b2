/*
 * Keeps a ledger in which a debt is not stored but summed from a debtor's entries that are not
 * deleted. insertIfAbsent adds an entry once per id; recordRepayment builds on it, first
 * recognising a repeated request, then letting checkRepayable measure the amount against the debt.
 * debtorBalances folds the ledger into one summary per debtor in a single pass. importFromCloud
 * merges the cloud's entries and, like listUnpushedRepayments, relies on synced_at and cloud_lsn
 * to tell whether the cloud knows a row.
 */
#include "local_db/src/dao/debt_transactions_dao.h"

#include "core/models/debt_charge.h"
#include "core/rules/money.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/repayment_conflict.h"
#include "local_db/src/dao/repayment_refused.h"
#include "local_db/src/dao/required_values.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/sqlite/db.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace kelmor::db {

namespace {

const Logger kLog{"debt_transactions_dao"};

// A debtor is settled while the balance is within this of zero.
constexpr double kCent = 0.01;

bool isCharge(std::string_view direction) {
    return parseDebtDirection(direction) == DebtDirection::charge;
}

// A charge of 50 and a repayment of 20 become 50 and -20, which sum to a debt of 30. Whatever does
// not parse as a charge lowers the debt.
double signedAmount(std::string_view direction, double amount) {
    return isCharge(direction) ? amount : -amount;
}

// Changes only A to Z, so the bytes of other scripts pass through and the locale plays no part.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return lower;
}

// Whole seconds, as stored times are: a bound with a fraction compares like its second.
DateTime wholeSeconds(const DateTime& t) {
    return DateTime::fromEpochSeconds(t.epochSeconds(), t.utc);
}

// What a terminal sends for a repayment and sends again, unchanged, when it retries. The
// session and the times may be filled in by the server on each request and are not compared.
bool sameRepayment(const DebtTransactionRow& stored, const DebtTransactionsCompanion& incoming) {
    return stored.direction == incoming.direction.value() &&
           stored.debtorType == incoming.debtorType.toOptional() &&
           stored.debtorId == incoming.debtorId.toOptional() &&
           stored.amount == incoming.amount.value() &&
           stored.method == incoming.method.toOptional() &&
           stored.employeeId == incoming.employeeId.toOptional() &&
           stored.note == incoming.note.toOptional();
}

// The latest entry that lowered a debt (greatest occurred time, then greatest id).
struct Lowering {
    // Serves only to choose between entries of the same time; it does not reach the summary.
    std::string id;
    std::optional<std::string> employeeId;
    DateTime time;
};

// One debtor's entries folded in ledger order.
struct DebtorFold {
    double balance = 0.0;
    DebtorType type = DebtorType::customer;
    std::optional<DateTime> lastActivity;
    double charged = 0.0;
    double repaid = 0.0;
    std::optional<Lowering> latestLowering;
    std::vector<DebtCharge> charges;
    bool chargedInRange = false;
};

}  // namespace

DebtTransactionsCompanion debtEntryRow(const DebtTransaction& e, std::string_view deviceId,
                                       const DateTime& createdAt,
                                       std::optional<DateTime> syncedAt) {
    std::optional<std::string> debtorType;
    if (e.debtorType) debtorType = std::string(wireWord(*e.debtorType));
    std::optional<std::string> method;
    // Lower case because sameRepayment compares the stored text exactly: a retry that spells the
    // method CASH instead of cash still matches when both rows were built here.
    if (e.method) method = asciiLower(*e.method);
    DebtTransactionsCompanion row = DebtTransactionsCompanion::insert({
        .id = e.id,
        .deviceId = std::string(deviceId),
        .direction = std::string(wireWord(e.direction)),
        .debtorType = debtorType,
        .debtorId = e.debtorId,
        .amount = e.amount,
        .orderId = e.orderId,
        .paymentId = e.paymentId,
        .method = method,
        .cashierSessionId = e.cashierSessionId,
        .employeeId = e.employeeId,
        .occurredAt = e.occurredAt,
        .dueDate = e.dueDate,
        .note = e.note,
        .createdAt = createdAt,
    });
    if (syncedAt) row.syncedAt = *syncedAt;
    return row;
}

// The device id, creation time, sync marks and deleted flag are not carried over, so turning the
// record back into a row takes the device id and creation time as arguments again.
DebtTransaction debtRowToModel(const DebtTransactionRow& row) {
    std::optional<DebtorType> debtorType;
    if (row.debtorType) debtorType = parseDebtorType(*row.debtorType);
    return DebtTransaction{
        .id = row.id,
        .direction = parseDebtDirection(row.direction),
        .debtorId = row.debtorId,
        .debtorType = debtorType,
        .amount = row.amount,
        .orderId = row.orderId,
        .paymentId = row.paymentId,
        .method = row.method,
        .cashierSessionId = row.cashierSessionId,
        .employeeId = row.employeeId,
        .occurredAt = row.occurredAt,
        .dueDate = row.dueDate,
        .note = row.note,
    };
}

DebtTransactionRow
DebtTransactionsDao::insertIfAbsent(Db& db, const DebtTransactionsCompanion& entry) const {
    requireValues<DebtTransactionsCompanion>("id", entry.id);
    const std::string& id = entry.id.value();
    return db.transaction([&](Db& c) {
        // The id alone decides: the stored row is returned even if its other fields differ from
        // the entry or it is deleted. Callers that care compare it themselves, as recordRepayment
        // does.
        if (std::optional<DebtTransactionRow> stored = findById(c, id)) return std::move(*stored);
        DebtTransactionsTable::insertOrIgnore(c, entry);
        if (std::optional<DebtTransactionRow> stored = findById(c, id)) return std::move(*stored);
        const std::optional<std::string> paymentId = entry.paymentId.toOptional();
        // The insert was dropped although the id is free. The entry of the other payment row is
        // not returned in its place, because the caller would take it for its own.
        throw StateError("Debt entry " + id + " was not stored: payment " +
                         paymentId.value_or("(none)") + " already has an entry");
    });
}

RecordedRepayment
DebtTransactionsDao::recordRepayment(Db& db, const DebtTransactionsCompanion& repayment) const {
    requireValues<DebtTransactionsCompanion>("id", repayment.id, "direction", repayment.direction,
                                             "debtorId", repayment.debtorId, "amount",
                                             repayment.amount);
    return db.transaction([&](Db& c) -> RecordedRepayment {
        // The repeat has to be recognised before the debt is checked. If 100 is owed and a
        // repayment of 100 is stored, its retry meets a balance of 0 and would be refused, though
        // the first request succeeded.
        if (std::optional<DebtTransactionRow> stored = findById(c, repayment.id.value())) {
            // The same id with other contents is a different repayment, not a retry, and must not
            // be answered as if it had been recorded.
            if (!sameRepayment(*stored, repayment)) throw RepaymentConflict(stored->id);
            return {std::move(*stored), false};
        }
        // Checked in the transaction that inserts, so no other write can change the balance
        // between the two steps. The transaction inside insertIfAbsent becomes a savepoint of this
        // one.
        checkRepayable(c, repayment.debtorId.value(), repayment.amount.value());
        return {insertIfAbsent(c, repayment), true};
    });
}

void DebtTransactionsDao::checkRepayable(Db& db, std::string_view debtorId, double amount) const {
    Statement st = db.query(
        "SELECT direction, amount FROM debt_transactions WHERE debtor_id = ? AND deleted = 0",
        debtorId);
    double balance = 0.0;  // for the message: the sum of reals the debtor list shows
    std::int64_t balanceTiyin = 0;
    while (st.step()) {
        const double signedEntry = signedAmount(st.textViewAt(0), st.doubleAt(1));
        balance += signedEntry;
        // Each entry is converted to an integer before it is added, so the small errors of binary
        // fractions do not pile up and tip the comparisons below.
        balanceTiyin += toTiyin(signedEntry);
    }
    // A debtor without entries sums to 0 and is refused here too, as is one who has already
    // overpaid.
    if (balanceTiyin <= 0) throw RepaymentRefused::noDebt(amount, balance);
    // One tiyin of tolerance: against a debt of 500 tiyin, 501 is accepted and 502 is refused.
    if (toTiyin(amount) > balanceTiyin + 1) throw RepaymentRefused::exceedsDebt(amount, balance);
}

std::optional<DebtTransactionRow> DebtTransactionsDao::findById(Db& db, std::string_view id) const {
    return DebtTransactionsTable::findByKey(db, id);
}

std::optional<DebtTransactionRow>
DebtTransactionsDao::findByPaymentId(Db& db, std::string_view paymentId) const {
    // Deleted entries are passed over here, while importFromCloud looks up a payment with them
    // included.
    return DebtTransactionsTable::selectOne(db, "WHERE payment_id = ? AND deleted = 0", paymentId);
}

std::vector<DebtTransactionRow> DebtTransactionsDao::historyOf(Db& db, std::string_view debtorId,
                                                               int maxCount) const {
    // The id orders entries of the same second, so the cut at maxCount is repeatable. SQLite reads
    // a negative LIMIT as no limit.
    return DebtTransactionsTable::select(
        db, "WHERE debtor_id = ? AND deleted = 0 ORDER BY occurred_at DESC, id DESC LIMIT ?",
        debtorId, std::int64_t{maxCount});
}

double DebtTransactionsDao::balanceOf(Db& db, std::string_view debtorId) const {
    Statement st = db.query(
        "SELECT direction, amount FROM debt_transactions WHERE debtor_id = ? AND deleted = 0",
        debtorId);
    // Stays 0 for a debtor without entries and goes negative when more was repaid than charged.
    double balance = 0.0;
    while (st.step())
        balance += signedAmount(st.textViewAt(0), st.doubleAt(1));
    return balance;
}

std::vector<DebtorSummary> DebtTransactionsDao::debtorBalances(Db& db,
                                                               const std::optional<DateTime>& from,
                                                               const std::optional<DateTime>& to,
                                                               DebtorStatus status) const {
    const bool ranged = from || to;
    // A missing bound becomes the extreme of the type, so the range test in the loop needs no case
    // for it.
    const std::int64_t start = from ? wholeSeconds(*from).micros : INT64_MIN;
    const std::int64_t end = to ? wholeSeconds(*to).micros : INT64_MAX;
    // Only the columns the fold needs: the debtor list reads the whole ledger on every call.
    Statement st = db.query("SELECT id, direction, debtor_type, debtor_id, amount, employee_id, "
                            "occurred_at, due_date FROM debt_transactions "
                            "WHERE deleted = 0 AND debtor_id IS NOT NULL");
    std::unordered_map<std::string, DebtorFold> folds;
    while (st.step()) {
        // The view points into the current row of the statement and must not be kept past the next
        // step; what outlives the row is copied into strings.
        const std::string_view direction = st.textViewAt(1);
        const double amount = st.doubleAt(4);
        const DateTime occurredAt = st.dateTimeAt(6);
        // The first entry of a debtor creates an empty fold. The query leaves out rows without a
        // debtor id, so the key is present.
        DebtorFold& d = folds[st.textAt(3)];
        d.balance += signedAmount(direction, amount);
        d.type = st.isNull(2) ? DebtorType::customer : parseDebtorType(st.textViewAt(2));
        if (!d.lastActivity || occurredAt.micros > d.lastActivity->micros)
            d.lastActivity = occurredAt;
        if (!isCharge(direction)) {
            d.repaid += amount;
            const std::string_view id = st.textViewAt(0);
            // The query has no ORDER BY, so the latest entry is found by comparison. Of two
            // repayments at the same time with ids a1 and a2, a2 wins whichever is read first.
            if (!d.latestLowering || occurredAt.micros > d.latestLowering->time.micros ||
                (occurredAt.micros == d.latestLowering->time.micros && id > d.latestLowering->id)) {
                d.latestLowering = Lowering{
                    .id = std::string(id),
                    .employeeId = st.isNull(5) ? std::nullopt : std::optional(st.textAt(5)),
                    .time = occurredAt,
                };
            }
            // Repayments stop here, so they neither join the charges nor bring a debtor into the
            // date range.
            continue;
        }
        d.charged += amount;
        d.charges.push_back({
            .id = st.textAt(0),
            .amount = amount,
            .occurredAt = occurredAt,
            .dueDate = st.isNull(7) ? std::nullopt : std::optional(st.dateTimeAt(7)),
        });
        // The range selects debtors but does not limit their sums. A debtor charged in March and
        // in June is listed for June with the balance of both.
        if (occurredAt.micros >= start && occurredAt.micros < end) d.chargedInRange = true;
    }

    std::vector<DebtorSummary> summaries;
    for (const auto& [debtorId, d] : folds) {
        // The comparison is strict and ignores the sign: 0.004 is settled, while 0.01 and an
        // overpayment of -5 both count as open.
        const bool settled = std::fabs(d.balance) < kCent;
        if (status == DebtorStatus::open && settled) continue;
        if (status == DebtorStatus::settled && !settled) continue;
        if (ranged && !d.chargedInRange) continue;
        DebtorSummary summary{
            .debtorId = debtorId,
            .debtorType = d.type,
            .balance = d.balance,
            .lastActivityAt = d.lastActivity,
            .oldestDueDate = oldestUnsettledDueDate(d.balance, d.charges),
            .totalCharged = d.charged,
            .totalRepaid = d.repaid,
        };
        // A settled debtor may have no lowering entry, for example when the only charge is 0; both
        // fields then stay unset.
        if (settled && d.latestLowering) {
            summary.settledAt = d.latestLowering->time;
            summary.settledByEmployeeId = d.latestLowering->employeeId;
        }
        summaries.push_back(std::move(summary));
    }
    // The map yields debtors in no fixed order, so the id decides between equal times and keeps
    // the list stable from call to call.
    std::sort(summaries.begin(), summaries.end(),
              [](const DebtorSummary& a, const DebtorSummary& b) {
                  const std::int64_t ta = a.lastActivityAt ? a.lastActivityAt->micros : 0;
                  const std::int64_t tb = b.lastActivityAt ? b.lastActivityAt->micros : 0;
                  if (ta != tb) return ta > tb;
                  return a.debtorId < b.debtorId;
              });
    return summaries;
}

std::vector<DebtTransactionRow>
DebtTransactionsDao::listBySession(Db& db, std::string_view sessionId) const {
    return DebtTransactionsTable::select(db, "WHERE cashier_session_id = ? AND deleted = 0",
                                         sessionId);
}

std::vector<DebtTransactionRow> DebtTransactionsDao::listUnpushedRepayments(Db& db) const {
    // Charges are left out by the direction, bound as the same wire word that debtEntryRow stores.
    static const std::string clause = "WHERE direction = ? AND " + std::string(kUnpushedCondition) +
                                      " ORDER BY occurred_at ASC, id ASC LIMIT " +
                                      std::to_string(kUnpushedBatch);
    return DebtTransactionsTable::select(db, clause, wireWord(DebtDirection::repayment));
}

int DebtTransactionsDao::importFromCloud(Db& db, const std::vector<DebtTransaction>& entries,
                                         std::string_view deviceId, bool prune) const {
    // With prune set, an empty list would otherwise soft-delete every entry the cloud has
    // acknowledged.
    if (entries.empty()) return 0;
    const DateTime now = clock_->now();
    return db.transaction([&](Db& c) {
        int count = 0;
        // Holds local ids, which can differ from the cloud's. If cloud entry c1 matches local
        // entry l1 through their payment, l1 is noted, and pruning leaves it in place.
        std::set<std::string, std::less<>> seen;
        for (const DebtTransaction& entry : entries) {
            // By payment id deleted rows included: the unique index on payment_id covers them,
            // so an insert next to a deleted entry of the same payment would only be dropped.
            const std::optional<DebtTransactionRow> local =
                entry.paymentId
                    ? DebtTransactionsTable::selectOne(c, "WHERE payment_id = ?", *entry.paymentId)
                    : findById(c, entry.id);
            if (!local) {
                // Noted even if the insert is then ignored: the id belongs to a local entry, which
                // pruning must not remove on that account.
                seen.insert(entry.id);
                // The new row is marked synced from the start, so it is not sent back to the cloud
                // it came from.
                if (DebtTransactionsTable::insertOrIgnore(
                        c, debtEntryRow(entry, deviceId, now, now))) {
                    ++count;
                } else {
                    kLog.warning("Debt entry " + entry.id +
                                 " of the cloud was not stored: its id "
                                 "belongs to a local entry of another payment");
                }
                continue;
            }
            seen.insert(local->id);
            // Only the flag, and where needed the sync mark, is restored; the amount and the other
            // fields stay as stored locally.
            if (local->deleted) {
                DebtTransactionsCompanion revived;
                revived.deleted = false;
                if (!local->syncedAt && !local->cloudLsn) revived.syncedAt = now;
                DebtTransactionsTable::updateByKey(c, revived, local->id);
                kLog.info("Debt entry " + local->id +
                          " is listed by the cloud again and is back "
                          "in the ledger");
                ++count;
            } else if (!local->syncedAt && !local->cloudLsn) {
                // Being listed proves that the cloud has the entry, so it leaves the unpushed
                // list. The ledger itself is unchanged and the count does not rise.
                markSynced(c, local->id, now);
            }
        }
        if (prune) {
            // Limited to acknowledged rows: an entry the cloud has not received yet is missing
            // from its list for that reason alone and must survive.
            for (const DebtTransactionRow& row : DebtTransactionsTable::select(
                     c, "WHERE deleted = 0 AND (synced_at IS NOT NULL OR cloud_lsn IS NOT NULL)")) {
                if (seen.contains(row.id)) continue;
                softDelete(c, row.id);
                ++count;
            }
        }
        return count;
    });
}

void DebtTransactionsDao::markSynced(Db& db, std::string_view id, const DateTime& at) const {
    // The qualifier is needed because the member of the same name hides the helper template.
    db::markSynced<DebtTransactionsTable>(db, id, at);
}

void DebtTransactionsDao::softDelete(Db& db, std::string_view id) const {
    DebtTransactionsCompanion values;
    values.deleted = true;
    // The row and its sync marks remain, which lets importFromCloud find the entry and revive it
    // if the cloud lists it again.
    DebtTransactionsTable::updateByKey(db, values, id);
}

}  // namespace kelmor::db
