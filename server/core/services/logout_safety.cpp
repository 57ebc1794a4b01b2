/*
 * Counts the work a logout would leave unfinished and turns the counts into lines of text, which
 * also make up the exception's message. checkLogoutSafety runs countLogoutBlockers as one piece of
 * database work and returns its report. Neither of them refuses the logout: they only report, and
 * throwing LogoutBlockedException is left to the caller.
 */
#include "server/core/services/logout_safety.h"

#include "core/models/order.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"

#include <algorithm>

namespace kelmor {

namespace {
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}
}  // namespace

// A zero count gives no line, so an empty list means that nothing blocks. Three pending records
// and one open shift give "sync kutayotgan yozuv: 3" and "ochiq smena: 1", in the fixed order
// below.
std::vector<std::string> LogoutSafetyReport::blockers() const {
    std::vector<std::string> lines;
    const auto add = [&](std::int64_t count, const char* prefix) {
        if (count > 0) lines.push_back(prefix + std::to_string(count));
    };
    add(pendingOutbox, "sync kutayotgan yozuv: ");
    add(deadLetters, "yetkazilmagan (dead-letter): ");
    add(activeOrders, "ochiq hisob: ");
    add(openShifts, "ochiq smena: ");
    return lines;
}

LogoutBlockedException::LogoutBlockedException(LogoutSafetyReport report)
    : std::runtime_error("Chiqish mumkin emas — avval bular hal bo'lsin: " +
                         joined(report.blockers(), ", ")),
      report_(report) {}

// All three conditions must hold: a draft without items but with a total of 5.0 still blocks the
// logout.
bool isAbandonableEmptyDraft(const Order& order) {
    // Written so that NaN, which compares false with everything, is not "not above zero".
    return order.status == OrderStatus::draft && order.items.empty() && order.total <= 0.0;
}

LogoutSafetyReport countLogoutBlockers(db::Db& connection) {
    LogoutSafetyReport report;
    const db::OutboxDao outbox;
    report.pendingOutbox = outbox.count(connection);
    report.deadLetters = outbox.deadLetterCount(connection);
    const std::vector<Order> active = db::OrdersDao().listActive(connection);
    // Of three active orders, one of them an empty draft, two are counted.
    report.activeOrders = std::count_if(active.begin(), active.end(),
                                        [](const Order& o) { return !isAbandonableEmptyDraft(o); });
    report.openShifts = static_cast<std::int64_t>(db::ShiftsDao().listOpen(connection).size());
    return report;
}

QCoro::Task<LogoutSafetyReport> checkLogoutSafety(db::AppDatabase& database) {
    auto count = [](db::Db& c) { return countLogoutBlockers(c); };
    co_return co_await database.run(count);
}

}  // namespace kelmor
