// The fiscal queue as the operator and the LAN server handle it: its counts (also as a source
// that gives them every 5 s while somebody listens), the sale job a refund reverses, purges,
// and the jobs held in doubt, which only the operator sends again.
#pragma once

#include "core/utils/timer_source.h"
#include "server/core/ports/fiscal_outbox_access.h"
#include "server/fiscal/listened_poll.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

// The database as it is at the moment of a call (it is rebuilt with its inputs).
using FiscalDatabaseSource = std::function<QCoro::Task<std::shared_ptr<db::AppDatabase>>()>;

// Counts the jobs: PENDING, FAILED, SUCCESS, and the failed ones held in doubt.
QCoro::Task<FiscalOutboxStats> countFiscalJobs(std::shared_ptr<db::AppDatabase> database);

// Made with std::make_shared. Listening is connecting to stats(): the first connection starts
// the counting (its first counts as soon as the event loop runs), and once nobody is connected
// it counts no more. With the tax integration off it never counts and gives nothing. A failed
// count is given as failed() and ends the counting.
class FiscalOutboxStatsSource final : public QObject, public ListenedPoll {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kInterval{5};

    FiscalOutboxStatsSource(std::shared_ptr<db::AppDatabase> database, bool taxIntegrationEnabled,
                            const TimerSource& timers = qtTimers(),
                            std::chrono::milliseconds interval = kInterval);
    ~FiscalOutboxStatsSource() override;

    // Counts again at once (after a deletion), without waiting for the next step.
    void refresh();
    void dispose();

signals:
    void stats(const kelmor::FiscalOutboxStats& counts);
    void failed(const QString& error);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    bool listened() const override;
    QCoro::Task<void> round() override;
    void stoppedBy(const std::string& error) override;

    std::shared_ptr<db::AppDatabase> database_;
};

class FiscalOutboxActions final : public FiscalOutboxAccess {
public:
    // `afterChange` runs after every deletion and requeue (the counts are taken again at once).
    FiscalOutboxActions(FiscalDatabaseSource database, std::function<void()> afterChange = {});

    QCoro::Task<FiscalOutboxStats> stats() override;
    QCoro::Task<std::optional<FiscalSaleRecord>> findSale(std::string paymentId) override;
    // Logs every deletion SEVERE with the payment ids it removed (those receipts may never
    // have been fiscalised, and only the log still names them), and INFO as the window knows it.
    // A status other than the four words deletes nothing and answers 0.
    QCoro::Task<std::int64_t> deleteByStatus(std::string status) override;
    QCoro::Task<std::vector<std::string>> inDoubtPayments() override;
    QCoro::Task<std::int64_t> requeueInDoubt(std::vector<std::string> paymentIds) override;

private:
    FiscalDatabaseSource database_;
    std::function<void()> afterChange_;
};

}  // namespace kelmor
