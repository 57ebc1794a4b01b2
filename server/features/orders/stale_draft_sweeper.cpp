/*
 * Finds old drafts in one database read, then cancels the empty, unpaid ones through the order
 * write service, one at a time. The read collects each draft with its payment count and stored
 * version, so the loop can decide without going back to the database. That version goes into the
 * cancellation as the expected one, which lets a draft changed since the read be refused instead
 * of cancelled. A failed cancellation is logged and the loop moves on.
 */
#include "server/features/orders/stale_draft_sweeper.h"

#include "core/models/order.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/features/orders/order_write_service.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace {

const Logger kStaleDraftSweeperLog{"stale_draft_sweeper"};

struct Candidate {
    Order order;
    std::size_t paymentCount = 0;
    std::optional<std::int64_t> version;
};

std::vector<Candidate> readCandidates(db::Db& c, const DateTime& cutoff) {
    const db::OrdersDao orders;
    std::vector<Candidate> out;
    for (Order& order : orders.listStaleDraftCandidates(c, cutoff)) {
        // The order is moved into the candidate here, so the lines below must take its id from
        // candidate.order; `order` is no longer usable.
        Candidate candidate{std::move(order)};
        candidate.paymentCount = db::PaymentsDao{}.listByOrder(c, candidate.order.id).size();
        candidate.version = orders.currentVersion(c, candidate.order.id);
        out.push_back(std::move(candidate));
    }
    return out;
}

// A lock without an employee shows "-" after xodim=, so the field stays present in the log line.
std::string lockText(const std::string& orderId, const OrderLockHeldByOther& e) {
    return "order=" + orderId + " qurilma=" + e.deviceId() +
           " xodim=" + e.employeeId().value_or("-") + " muddat=" + e.expiresAt().toString();
}

}  // namespace

StaleDraftSweeper::StaleDraftSweeper(db::AppDatabase& database, OrderWriteService& orders,
                                     const Clock& clock)
    : db_(database), orders_(orders), clock_(clock) {}

QCoro::Task<int> StaleDraftSweeper::sweep() {
    // The six hours become 21600 seconds and are subtracted: a sweep at 15:00 uses a cutoff of
    // 09:00.
    const DateTime cutoff =
        clock_.now().addSeconds(-std::chrono::duration_cast<std::chrono::seconds>(kMaxAge).count());
    auto read = [cutoff](db::Db& c) { return readCandidates(c, cutoff); };
    QCoro::Task<std::vector<Candidate>> reading = db_.run(std::move(read));
    const std::vector<Candidate> candidates = co_await std::move(reading);

    int cancelled = 0;
    for (const Candidate& candidate : candidates) {
        const Order& order = candidate.order;
        if (!order.items.empty()) continue;
        // An empty draft with money on it is left for a person to look at, hence a warning where a
        // draft with items is passed over silently.
        if (candidate.paymentCount > 0) {
            kStaleDraftSweeperLog.warning(
                "bo'sh draftda to'lov bor — TEGILMADI: order=" + order.id +
                " to'lovlar=" + std::to_string(candidate.paymentCount));
            continue;
        }
        // Without a stored version there is nothing to check the cancellation against, so the
        // draft is left alone.
        if (!candidate.version) continue;

        try {
            QCoro::Task<OrderWriteResult> cancelling = orders_.changeStatus(
                order.id, OrderStatus::cancelled, *candidate.version, order.deviceId,
                StatusChangeOptions{.cashierSessionId = order.cashierSessionId});
            co_await std::move(cancelling);
        } catch (const OrderLockHeldByOther& e) {
            kStaleDraftSweeperLog.info("bo'sh draft qulflangan, o'tkazib yuborildi: " +
                                       lockText(order.id, e));
            continue;
        } catch (const std::exception& e) {
            kStaleDraftSweeperLog.warning(
                "bo'sh draftni bekor qilib bo'lmadi order=" + order.id + ": " + e.what(), e.what());
            continue;
        } catch (...) {
            kStaleDraftSweeperLog.warning("bo'sh draftni bekor qilib bo'lmadi order=" + order.id +
                                          ": unknown error");
            continue;
        }
        // Reached only when the cancellation returned normally, since each handler continues with
        // the next draft.
        ++cancelled;
        kStaleDraftSweeperLog.warning("tashlab ketilgan bo'sh draft bekor qilindi: order=" +
                                      order.id + " tur=" + std::string(enumName(order.orderType)) +
                                      " yaratilgan=" + order.createdAt.toString());
    }
    co_return cancelled;
}

}  // namespace kelmor
