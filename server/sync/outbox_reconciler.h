// Repairs the outbox once, each time a drainer is built: revives the dead letters worth another
// try, throws away the one kind of entry that can never be pushed (an items edit whose order has
// no items, which the cloud refuses for good) and enqueues again the opening of every cashier
// session that is not synchronised and has lost its live entry.
#pragma once

#include "core/utils/clock.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

struct OutboxReconcileResult {
    std::int64_t resurrected = 0;
    std::int64_t sessionOpensReenqueued = 0;
    std::int64_t emptyItemsDropped = 0;
    bool operator==(const OutboxReconcileResult&) const = default;
};

class OutboxReconciler {
public:
    // Dead letters read for the empty-items check in one run.
    static constexpr int kDeadLetterScan = 1000;

    // The clock stamps the entries it enqueues; it must outlive the reconciler.
    explicit OutboxReconciler(std::shared_ptr<db::AppDatabase> database,
                              const Clock& clock = systemClock());

    // Raises what the database raises; a payload that does not read is simply not dropped.
    QCoro::Task<OutboxReconcileResult> run();

private:
    std::shared_ptr<db::AppDatabase> database_;
    const Clock* clock_;
};

}  // namespace kelmor
