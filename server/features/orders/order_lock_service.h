// The edit locks of orders: a terminal takes a live lease on an order before it edits its
// items, keeps it alive with heartbeats and gives it back; a forced take-over (a till allowed
// to) tells the previous holder. The steps every write follows: server/features/write_path.h.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/date_time.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class EventBus;
struct AnswerInWrite;
namespace db {
class AppDatabase;
}

struct OrderLease {
    std::string orderId;
    std::string deviceId;
    std::optional<std::string> employeeId;
    DateTime acquiredAt;
    DateTime expiresAt;
    DateTime lastHeartbeatAt;
};

struct LockAsk {
    std::string orderId;
    std::string deviceId;
    std::optional<std::string> employeeId;
    bool force = false;  // take over another device's live lease
};

class OrderLockService {
public:
    // The bus may be null: a take-over is not told. The clock must outlive the service
    // (systemClock() does).
    OrderLockService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<EventBus> bus,
                     std::chrono::seconds lockTtl, const Clock& clock = systemClock());

    // The holder read and the take-over share one transaction, so that the previous holder told
    // is the one actually replaced. With an answer to store, `answerOf` makes its text from the
    // lease, stored in the same transaction. Refusals: OrderLockHeldByOther.
    QCoro::Task<OrderLease> acquire(LockAsk ask, std::shared_ptr<AnswerInWrite> answer = nullptr,
                                    std::function<std::string(const OrderLease&)> answerOf = {});
    // Extends the device's lease. Refusals: RecordNotFound (no lease of the device, or it
    // expired meanwhile).
    QCoro::Task<OrderLease> heartbeat(std::string orderId, std::string deviceId);
    // A device that does not hold the lease changes nothing.
    QCoro::Task<void> release(std::string orderId, std::string deviceId);

private:
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<EventBus> bus_;
    std::chrono::seconds ttl_;
    const Clock* clock_;
};

}  // namespace kelmor
