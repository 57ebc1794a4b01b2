// Finds cashier sessions that are still open but have seen no activity (order change or
// payment) for six hours, so that the operator can be warned. Changes nothing.
#pragma once

#include "core/models/shift.h"
#include "core/utils/clock.h"

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

class StaleShiftReporter {
public:
    // Exactly this long without activity already counts as idle.
    static constexpr std::chrono::hours kIdleThreshold{6};

    // The database and the clock must outlive the object.
    explicit StaleShiftReporter(db::AppDatabase& database, const Clock& clock = systemClock());

    // The idle open sessions, in the order the database lists the open ones.
    QCoro::Task<std::vector<Shift>> run();

    // The operator's warning about the idle sessions run() found, naming them by number in
    // their order; none when there are none.
    static std::optional<std::string> warningFor(const std::vector<Shift>& idle);

private:
    db::AppDatabase& db_;
    const Clock& clock_;
};

}  // namespace kelmor
