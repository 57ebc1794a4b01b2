// Where the sweeper's incremental passes start reading the cloud's history.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/date_time.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

// Fixed when the sweeper is built: from the earliest start among the cashier sessions open
// then, so that nothing their drawers took falls outside the window however long they stay
// open. With none open, a day before each pass's own now. The clock must outlive the result.
QCoro::Task<std::function<DateTime()>>
reconciliationWindowStart(std::shared_ptr<db::AppDatabase> database, const Clock* clock);

}  // namespace kelmor
