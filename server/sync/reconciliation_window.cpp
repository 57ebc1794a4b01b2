/*
 * Reads the open sessions from the database once and returns a closure that gives the window
 * start: their earliest start time, or a point sliding 24 hours behind the clock.
 */
#include "server/sync/reconciliation_window.h"

#include "core/models/shift.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"

#include <optional>
#include <vector>

namespace kelmor {

namespace {
constexpr std::int64_t kWindowWithoutSessionSeconds = 86400;

std::optional<DateTime> earliestStartOf(const std::vector<Shift>& open) {
    std::optional<DateTime> earliest;
    for (const Shift& session : open) {
        if (!earliest || session.startTime.isBefore(*earliest)) earliest = session.startTime;
    }
    // An empty list gives nullopt, which selects the sliding start.
    return earliest;
}
}  // namespace

QCoro::Task<std::function<DateTime()>>
reconciliationWindowStart(std::shared_ptr<db::AppDatabase> database, const Clock* clock) {
    auto listOpen = [](db::Db& c) { return db::ShiftsDao{}.listOpen(c); };
    QCoro::Task<std::vector<Shift>> listing = database->run(std::move(listOpen));
    const std::optional<DateTime> fixedStart = earliestStartOf(co_await std::move(listing));
    // Captures the result by value, so later calls do no database work and sessions opened
    // afterwards never move the start.
    co_return [fixedStart, clock] {
        return fixedStart ? *fixedStart : clock->now().addSeconds(-kWindowWithoutSessionSeconds);
    };
}

}  // namespace kelmor
