// Cancels empty draft orders that nobody touched for six hours: terminals leave them behind when
// a cashier opens an order and walks away. A draft with items or any payment is never touched.
#pragma once

#include "core/utils/clock.h"

#include <QCoroTask>

#include <chrono>

namespace kelmor {

class OrderWriteService;
namespace db {
class AppDatabase;
}

class StaleDraftSweeper {
public:
    static constexpr std::chrono::hours kMaxAge{6};

    // The database, the write service and the clock must outlive the sweeper.
    StaleDraftSweeper(db::AppDatabase& database, OrderWriteService& orders,
                      const Clock& clock = systemClock());

    // Returns how many drafts were cancelled. Each draft is handled on its own: one that cannot
    // be cancelled (another device holds its lock, it changed meanwhile) is logged and left for
    // a later pass.
    QCoro::Task<int> sweep();

private:
    db::AppDatabase& db_;
    OrderWriteService& orders_;
    const Clock& clock_;
};

}  // namespace kelmor
