// Makes each dining table's occupancy agree with the live orders on it: frees occupied tables
// that no live order holds any more, points an occupied table at its actual live order, and
// occupies free tables that have one. Repairs are local only (no outbox entry); each written
// table is announced as "table.statusChanged". Owns no timer: the runner calls run().
#pragma once

#include "core/utils/clock.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

struct TableOccupancyReconcileResult {
    std::int64_t freedCount = 0;     // occupied tables set free
    std::int64_t relinkedCount = 0;  // occupied tables pointed at another live order
    std::int64_t occupiedCount = 0;  // free tables set occupied
    bool operator==(const TableOccupancyReconcileResult&) const = default;
};

class TableOccupancyReconciler {
public:
    // An occupied table changed less than this long ago is never freed: its order may still
    // be on its way from the terminal.
    static constexpr std::chrono::seconds kGrace{120};

    // The database, the bus and the clock must outlive the object; the bus may be null.
    TableOccupancyReconciler(db::AppDatabase& database, EventBus* bus,
                             const Clock& clock = systemClock());

    // One pass over every table. A table changed by someone else after the pass read it is
    // skipped and not counted; any other database error ends the pass and reaches the caller
    // (the tables written before it are still announced).
    QCoro::Task<TableOccupancyReconcileResult> run();

private:
    db::AppDatabase& db_;
    EventBus* bus_;
    const Clock& clock_;
};

}  // namespace kelmor
