/*
 * Reports open sessions whose latest activity lies at least six hours back. run() does its reading
 * in one database call, working out the last activity of each open session and comparing it with a
 * single clock reading; warningFor() is a separate step that turns the resulting list into text.
 */
#include "server/features/orders/stale_shift_reporter.h"

#include "core/models/order.h"
#include "core/models/payment.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"

#include <algorithm>

namespace kelmor {

namespace {

// The latest moment anything happened in the session: its start, the last change of any of
// its orders, or its last payment.
DateTime lastActivityOf(db::Db& c, const Shift& session) {
    const db::OrdersDao orders;
    // Starting from the session's start gives a session without orders or payments an idle time
    // too.
    DateTime last = session.startTime;
    const auto later = [&last](const DateTime& t) {
        if (t.isAfter(last)) last = t;
    };
    for (const Order& o : orders.listOpenBySession(c, session.id))
        later(o.updatedAt);
    for (const Order& o : orders.listCompletedBySession(c, session.id))
        later(o.updatedAt);
    for (const Payment& p : db::PaymentsDao{}.listBySession(c, session.id))
        later(p.createdAt);
    return last;
}

}  // namespace

StaleShiftReporter::StaleShiftReporter(db::AppDatabase& database, const Clock& clock)
    : db_(database), clock_(clock) {}

QCoro::Task<std::vector<Shift>> StaleShiftReporter::run() {
    const DateTime now = clock_.now();
    auto findIdle = [now](db::Db& c) {
        // Six hours are 21,600,000,000 microseconds, the unit of DateTime::micros. With last
        // activity at 09:00, a session is reported from 15:00:00 on, but not at 14:59:59.
        const std::int64_t threshold =
            std::chrono::duration_cast<std::chrono::microseconds>(kIdleThreshold).count();
        std::vector<Shift> idle;
        for (Shift& session : db::ShiftsDao{}.listOpen(c)) {
            if (now.micros - lastActivityOf(c, session).micros >= threshold)
                idle.push_back(std::move(session));
        }
        return idle;
    };
    QCoro::Task<std::vector<Shift>> finding = db_.run(std::move(findIdle));
    co_return co_await std::move(finding);
}

// Sessions numbered 12 and 15 give "2 shift(s) idle >6h — awaiting a counted close: 12, 15".
std::optional<std::string> StaleShiftReporter::warningFor(const std::vector<Shift>& idle) {
    if (idle.empty()) return std::nullopt;
    std::string numbers;
    for (const Shift& shift : idle) {
        if (!numbers.empty()) numbers += ", ";
        numbers += shift.shiftNumber;
    }
    return std::to_string(idle.size()) +
           " shift(s) idle >6h \u2014 awaiting a counted close: " + numbers;
}

}  // namespace kelmor
