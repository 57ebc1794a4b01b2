/*
 * Runs the SQL that carries a fiscal job through its life as one table row. A job enters as
 * PENDING, is picked by age among the wanted providers, gets commit_started_at before the
 * hand-over, and then an outcome that clears this stamp. Stamp and status together tell an
 * interrupted hand-over from a job still waiting, and the start of the error text tells a job
 * given up in doubt from one that plainly failed. Purging and requeueing select by these marks, so
 * changing how one method writes them changes which rows the others touch.
 */
#include "local_db/src/dao/fiscal_outbox_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

FiscalOutboxRow FiscalOutboxDao::enqueue(Db& db, const FiscalJobRequest& job) const {
    const DateTime now = clock_->now();
    return db.transaction([&](Db& c) {
        // The stored job wins as it is: a request for the same payment and operation with another
        // receipt text or provider changes nothing in it.
        if (std::optional<FiscalOutboxRow> stored =
                findByPaymentAndOperation(c, job.paymentId, job.operationType)) {
            return std::move(*stored);
        }
        const std::int64_t id = FiscalOutboxEntriesTable::insert(
            c, FiscalOutboxEntriesCompanion::insert({
                   .paymentId = job.paymentId,
                   .shiftId = job.shiftId,
                   .operationType = job.operationType,
                   .requestJson = job.requestJson,
                   .provider = job.provider,
                   .payloadFormat = std::string(fiscal_outbox::kFormatCanonicalV1),
                   .createdAt = now,
                   .updatedAt = now,
               }));
        // Read back because the insert does not name every column, the id and status among them;
        // the row was written in this same transaction, so the lookup finds it.
        return *FiscalOutboxEntriesTable::findByKey(c, id);
    });
}

std::optional<FiscalOutboxRow>
FiscalOutboxDao::findByPaymentAndOperation(Db& db, std::string_view paymentId,
                                           std::int64_t operationType) const {
    return FiscalOutboxEntriesTable::selectOne(
        db, "WHERE payment_id = ? AND operation_type = ? ORDER BY id LIMIT 1", paymentId,
        operationType);
}

std::optional<FiscalOutboxRow> FiscalOutboxDao::findByPayment(Db& db,
                                                              std::string_view paymentId) const {
    return FiscalOutboxEntriesTable::selectOne(db, "WHERE payment_id = ? ORDER BY id LIMIT 1",
                                               paymentId);
}

std::optional<FiscalOutboxRow> FiscalOutboxDao::findById(Db& db, std::int64_t id) const {
    return FiscalOutboxEntriesTable::findByKey(db, id);
}

std::vector<std::string> FiscalOutboxDao::pendingProviders(Db& db) const {
    Statement st = db.query("SELECT DISTINCT provider FROM fiscal_outbox_entries WHERE status = ?",
                            fiscal_outbox::kPending);
    std::vector<std::string> providers;
    while (st.step())
        providers.push_back(st.textAt(0));
    return providers;
}

std::optional<FiscalOutboxRow>
FiscalOutboxDao::nextPendingForProviders(Db& db, const std::vector<std::string>& providers,
                                         const std::vector<std::int64_t>& skip) const {
    if (providers.empty()) return std::nullopt;
    // The placeholders are filled in the order status, providers, skipped ids, the last two as one
    // JSON text each, so the SQL stays the same for lists of any length.
    static const std::string clause = "WHERE status = ? AND provider" + std::string(kInIdList) +
                                      " AND id" + std::string(kNotInIdList) +
                                      " ORDER BY created_at ASC, id ASC LIMIT 1";
    // A JSON array of numbers: json_each gives them back as integers, equal to the ids.
    std::string skipped = "[";
    // A size above 1 means an id already follows the bracket, so a comma is due: {4, 9} becomes
    // [4,9], and an empty list becomes [], which excludes no job.
    for (const std::int64_t id : skip) {
        if (skipped.size() > 1) skipped += ',';
        skipped += std::to_string(id);
    }
    skipped += ']';
    return FiscalOutboxEntriesTable::selectOne(db, clause, fiscal_outbox::kPending,
                                               idListJson(providers), skipped);
}

std::vector<FiscalOutboxRow> FiscalOutboxDao::pendingWithCommitStarted(Db& db) const {
    // Both conditions are needed: the stamp alone does not say that the job still waits for an
    // outcome, and the status alone would also return jobs never handed over.
    return FiscalOutboxEntriesTable::select(
        db, "WHERE status = ? AND commit_started_at IS NOT NULL ORDER BY created_at ASC, id ASC",
        fiscal_outbox::kPending);
}

int FiscalOutboxDao::markCommitStarted(Db& db, std::int64_t id) const {
    const DateTime now = clock_->now();
    FiscalOutboxEntriesCompanion values;
    // The status stays PENDING, so until an outcome is written the job is still a candidate for
    // nextPendingForProviders.
    values.commitStartedAt = now;
    values.updatedAt = now;
    return FiscalOutboxEntriesTable::updateByKey(db, values, id);
}

int FiscalOutboxDao::markSuccess(Db& db, std::int64_t id, const FiscalAnswer& answer) const {
    const DateTime now = clock_->now();
    FiscalOutboxEntriesCompanion values;
    values.status = std::string(fiscal_outbox::kSuccess);
    values.fiscalSign = answer.fiscalSign;
    values.receiptSeq = answer.receiptSeq;
    values.qrUrl = answer.qrUrl;
    values.terminalId = answer.terminalId;
    // A nullptr writes NULL and so wipes the error of an earlier attempt, while a field left
    // unset, such as attemptCount here, keeps its stored value.
    values.error = nullptr;
    values.lastAttemptAt = now;
    values.updatedAt = now;
    values.commitStartedAt = nullptr;
    return FiscalOutboxEntriesTable::updateByKey(db, values, id);
}

int FiscalOutboxDao::markFailedAttempt(Db& db, std::int64_t id, std::int64_t attemptCount,
                                       std::string_view error) const {
    const DateTime now = clock_->now();
    FiscalOutboxEntriesCompanion values;
    // Stored as given, not added to the old count, so the caller passes the new total. As
    // created_at does not change either, the job keeps its place in the queue and would be picked
    // again at once unless its id is in the skip list.
    values.attemptCount = attemptCount;
    values.error = std::string(error);
    values.lastAttemptAt = now;
    values.updatedAt = now;
    values.commitStartedAt = nullptr;
    return FiscalOutboxEntriesTable::updateByKey(db, values, id);
}

int FiscalOutboxDao::markDead(Db& db, std::int64_t id, std::string_view error) const {
    const DateTime now = clock_->now();
    FiscalOutboxEntriesCompanion values;
    values.status = std::string(fiscal_outbox::kFailed);
    // The text decides more than what is displayed: when it begins with kInDoubtErrorPrefix, the
    // job is counted as in doubt, can be requeued and is kept by purge.
    values.error = std::string(error);
    values.lastAttemptAt = now;
    values.updatedAt = now;
    values.commitStartedAt = nullptr;
    return FiscalOutboxEntriesTable::updateByKey(db, values, id);
}

int FiscalOutboxDao::recordSubmissionToken(Db& db, std::int64_t id, std::string_view token) const {
    FiscalOutboxEntriesCompanion values;
    values.submissionToken = std::string(token);
    values.updatedAt = clock_->now();
    return FiscalOutboxEntriesTable::updateByKey(db, values, id);
}

std::int64_t FiscalOutboxDao::countByStatus(Db& db, std::string_view status) const {
    Statement st = db.query("SELECT COUNT(id) FROM fiscal_outbox_entries WHERE status = ?", status);
    return st.step() && !st.isNull(0) ? st.int64At(0) : 0;
}

namespace {
// A FAILED job whose error begins with the in-doubt prefix (compared as text, not as a pattern).
constexpr const char* kInDoubtClause =
    "status = ? AND error IS NOT NULL AND substr(error, 1, length(?)) = ?";
}  // namespace

std::int64_t FiscalOutboxDao::countInDoubt(Db& db) const {
    // The prefix is bound twice, once to measure how much of the error to cut off and once to
    // compare with that piece.
    Statement st =
        db.query(std::string("SELECT COUNT(id) FROM fiscal_outbox_entries WHERE ") + kInDoubtClause,
                 fiscal_outbox::kFailed, fiscal_outbox::kInDoubtErrorPrefix,
                 fiscal_outbox::kInDoubtErrorPrefix);
    return st.step() && !st.isNull(0) ? st.int64At(0) : 0;
}

std::vector<std::string> FiscalOutboxDao::inDoubtPaymentIds(Db& db) const {
    Statement st = db.query(std::string("SELECT payment_id FROM fiscal_outbox_entries WHERE ") +
                                kInDoubtClause + " ORDER BY created_at ASC, id ASC",
                            fiscal_outbox::kFailed, fiscal_outbox::kInDoubtErrorPrefix,
                            fiscal_outbox::kInDoubtErrorPrefix);
    // One entry per job, so a payment whose sale and refund are both in doubt appears twice.
    std::vector<std::string> ids;
    while (st.step())
        ids.push_back(st.textAt(0));
    return ids;
}

int FiscalOutboxDao::requeueInDoubt(Db& db, const std::vector<std::string>& paymentIds) const {
    if (paymentIds.empty()) return 0;
    // The WHERE clause sees the row as it was before the update, so setting status and error here
    // does not disturb the in-doubt test. Named payments without an in-doubt job are passed over,
    // and a repeated call changes 0 rows. created_at is kept, so the jobs return to their old
    // place in the queue.
    return db.execute(std::string("UPDATE fiscal_outbox_entries SET status = ?, error = NULL, "
                                  "attempt_count = 0, commit_started_at = NULL, updated_at = ? "
                                  "WHERE ") +
                          kInDoubtClause + " AND payment_id" + std::string(kInIdList),
                      fiscal_outbox::kPending, clock_->now(), fiscal_outbox::kFailed,
                      fiscal_outbox::kInDoubtErrorPrefix, fiscal_outbox::kInDoubtErrorPrefix,
                      idListJson(paymentIds));
}

std::vector<std::string> FiscalOutboxDao::purge(Db& db,
                                                std::optional<std::string_view> status) const {
    // The jobs the module cannot hold: never registered, never handed over, not in doubt.
    static const std::string notHeld = std::string("status <> ? AND commit_started_at IS NULL "
                                                   "AND NOT (") +
                                       kInDoubtClause + ")";
    // The whole list with a status of nothing (an empty text is no status a job has).
    const std::string clause = " WHERE (?1 IS NULL OR status = ?1) AND " + notHeld;
    std::vector<std::int64_t> ids;
    std::vector<std::string> payments;
    {
        // A plain ? takes the number after the highest one used so far: the status is ?1 in both
        // its places, kSuccess is 2, kFailed 3 and the prefix 4 and 5. The IS NOT NULL test in the
        // in-doubt clause matters under NOT: without it a FAILED job with a NULL error would give
        // NULL instead of true and never be purged.
        Statement st =
            db.query("SELECT id, payment_id FROM fiscal_outbox_entries" + clause +
                         " ORDER BY created_at ASC, id ASC",
                     status ? SqlParam(*status) : SqlParam(nullptr), fiscal_outbox::kSuccess,
                     fiscal_outbox::kFailed, fiscal_outbox::kInDoubtErrorPrefix,
                     fiscal_outbox::kInDoubtErrorPrefix);
        while (st.step()) {
            ids.push_back(st.int64At(0));
            payments.push_back(st.textAt(1));
        }
    }
    // The statement above has ended with its block, so the reading is over before the DELETE runs.
    if (ids.empty()) return payments;
    std::string idList = "[";
    for (const std::int64_t id : ids) {
        if (idList.size() > 1) idList += ',';
        idList += std::to_string(id);
    }
    idList += ']';
    db.execute("DELETE FROM fiscal_outbox_entries WHERE id" + std::string(kInIdList), idList);
    return payments;
}

}  // namespace kelmor::db
