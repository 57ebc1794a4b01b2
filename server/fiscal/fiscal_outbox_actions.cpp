/*
 * Reads and changes the fiscal outbox through short functions handed to the database, and gives
 * its counts to listeners. FiscalOutboxStatsSource repeats countFiscalJobs() while somebody is
 * connected, and FiscalOutboxActions looks up the database at each call, runs reads with run() and
 * changes with transaction(), then logs the change and calls afterChange_.
 */
#include "server/fiscal/fiscal_outbox_actions.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "local_db/src/database/app_database.h"

#include <QMetaMethod>

#include <utility>

namespace kelmor {

namespace {

const Logger kFiscalOutboxActionsLog{"fiscal_providers"};
const Logger kPurgeLog{"fiscal_outbox"};

using db::Db;
namespace fo = db::fiscal_outbox;

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
        if (!out.empty()) out += ", ";
        out += id;
    }
    return out;
}

// Lets through the three stored statuses and the word ALL, in exactly this spelling. Another text,
// such as "all", is refused before it can reach the purge.
bool knownPurge(const std::string& status) {
    return status == fo::kPending || status == fo::kFailed || status == fo::kSuccess ||
           status == "ALL";
}

}  // namespace

QCoro::Task<FiscalOutboxStats> countFiscalJobs(std::shared_ptr<db::AppDatabase> database) {
    // One trip to the database takes the four counts. The jobs in doubt are part of the failed
    // ones, so the four must not be added up: with 3 failed jobs, 1 of them in doubt, the result
    // is failed 3 and inDoubt 1.
    auto count = [](Db& c) {
        const db::FiscalOutboxDao dao;
        return FiscalOutboxStats{.pending = dao.countByStatus(c, fo::kPending),
                                 .failed = dao.countByStatus(c, fo::kFailed),
                                 .success = dao.countByStatus(c, fo::kSuccess),
                                 .inDoubt = dao.countInDoubt(c)};
    };
    co_return co_await database->run(std::move(count));
}

// ---- the statistics source ----

FiscalOutboxStatsSource::FiscalOutboxStatsSource(std::shared_ptr<db::AppDatabase> database,
                                                 bool taxIntegrationEnabled,
                                                 const TimerSource& timers,
                                                 std::chrono::milliseconds interval)
    : ListenedPoll(this, taxIntegrationEnabled, timers, interval), database_(std::move(database)) {}

FiscalOutboxStatsSource::~FiscalOutboxStatsSource() = default;

bool FiscalOutboxStatsSource::listened() const {
    static const QMetaMethod signal = QMetaMethod::fromSignal(&FiscalOutboxStatsSource::stats);
    return isSignalConnected(signal);
}

void FiscalOutboxStatsSource::connectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&FiscalOutboxStatsSource::stats)) startSoon();
}

void FiscalOutboxStatsSource::refresh() {
    askAgain();
}

void FiscalOutboxStatsSource::dispose() {
    disposePoll();
}

QCoro::Task<void> FiscalOutboxStatsSource::round() {
    const FiscalOutboxStats counts = co_await countFiscalJobs(database_);
    // The source may have been disposed while the count ran; its listeners then get nothing more.
    if (disposed()) co_return;
    emit stats(counts);
}

void FiscalOutboxStatsSource::stoppedBy(const std::string& error) {
    kFiscalOutboxActionsLog.warning("fiscal outbox stats: " + error, error);
    // The error is logged even after a disposal, but listeners are told only before it.
    if (!disposed()) emit failed(QString::fromStdString(error));
}

// ---- the actions ----

FiscalOutboxActions::FiscalOutboxActions(FiscalDatabaseSource database,
                                         std::function<void()> afterChange)
    : database_(std::move(database)), afterChange_(std::move(afterChange)) {}

QCoro::Task<FiscalOutboxStats> FiscalOutboxActions::stats() {
    std::shared_ptr<db::AppDatabase> database = co_await database_();
    co_return co_await countFiscalJobs(std::move(database));
}

QCoro::Task<std::optional<FiscalSaleRecord>> FiscalOutboxActions::findSale(std::string paymentId) {
    const std::shared_ptr<db::AppDatabase> database = co_await database_();
    auto find = [paymentId](Db& c) -> std::optional<FiscalSaleRecord> {
        // The payment's sale, never a refund of it that happens to be its first job.
        const std::optional<db::FiscalOutboxRow> row =
            db::FiscalOutboxDao().findByPaymentAndOperation(c, paymentId, fo::kSaleOperation);
        // No sale job for this payment gives an empty answer, not an error.
        if (!row) return std::nullopt;
        return FiscalSaleRecord{.fiscalSign = row->fiscalSign,
                                .receiptSeq = row->receiptSeq,
                                .terminalId = row->terminalId,
                                .createdAt = row->createdAt};
    };
    co_return co_await database->run(std::move(find));
}

QCoro::Task<std::int64_t> FiscalOutboxActions::deleteByStatus(std::string status) {
    if (!knownPurge(status)) co_return 0;
    const std::shared_ptr<db::AppDatabase> database = co_await database_();
    // Never a job the module may hold: the purge is no way to send a payment again.
    auto purge = [status](Db& c) {
        // ALL becomes an absent filter. For the other words the filter is a view into the lambda's
        // own copy of the status, which lives as long as the purge runs.
        const bool all = status == "ALL";
        std::vector<std::string> payments = db::FiscalOutboxDao().purge(
            c, all ? std::nullopt : std::optional<std::string_view>(status));
        // std::move is just a cast here: the vector is moved inside make_pair, after both
        // arguments are evaluated, so size() still sees the full list. Two removed payments give
        // the pair of 2 and their two ids.
        return std::make_pair(static_cast<std::int64_t>(payments.size()), std::move(payments));
    };
    const std::pair<std::int64_t, std::vector<std::string>> done =
        co_await database->transaction(std::move(purge));
    const std::string counts = "status=" + status + " removed=" + std::to_string(done.first);
    kPurgeLog.severe("fiscal outbox cleared " + counts + " payments=[" + joined(done.second) + "]");
    kFiscalOutboxActionsLog.info("outbox cleared " + counts);
    // Called after the transaction has ended, so a callback that counts again sees the queue
    // without the removed jobs.
    if (afterChange_) guardedCall(kFiscalOutboxActionsLog, "after a deletion", afterChange_);
    co_return done.first;
}

QCoro::Task<std::vector<std::string>> FiscalOutboxActions::inDoubtPayments() {
    const std::shared_ptr<db::AppDatabase> database = co_await database_();
    auto list = [](Db& c) { return db::FiscalOutboxDao().inDoubtPaymentIds(c); };
    co_return co_await database->run(std::move(list));
}

QCoro::Task<std::int64_t> FiscalOutboxActions::requeueInDoubt(std::vector<std::string> paymentIds) {
    const std::shared_ptr<db::AppDatabase> database = co_await database_();
    auto requeue = [paymentIds](Db& c) {
        return static_cast<std::int64_t>(db::FiscalOutboxDao().requeueInDoubt(c, paymentIds));
    };
    const std::int64_t queued = co_await database->transaction(std::move(requeue));
    // The number is what the DAO reports as queued, while the ids are those the caller asked for,
    // so the two need not match.
    kPurgeLog.warning("noaniq cheklar operator tomonidan qayta navbatga qo'yildi: " +
                      std::to_string(queued) + " ta, payments=[" + joined(paymentIds) + "]");
    if (afterChange_) guardedCall(kFiscalOutboxActionsLog, "after a requeue", afterChange_);
    co_return queued;
}

}  // namespace kelmor
