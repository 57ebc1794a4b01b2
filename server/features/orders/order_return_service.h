// Returns (refunds) of some or all lines of a completed order: each checked against the order,
// its payments and its earlier returns, stored with its outbox entry and its restock in one
// transaction; once the order's returns cover every line, the order is cancelled as a full
// refund in that same transaction. The steps every write follows: server/features/write_path.h.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class OrderWriteService;
namespace db {
class AppDatabase;
}

// One stored return.
struct OrderReturn {
    std::string id;
    std::string orderId;
    std::optional<std::string> reason;
    std::optional<std::string> returnedBy;
    bool restock = true;
    double refundAmount = 0.0;
    double cashRefund = 0.0;
    double cardRefund = 0.0;
    std::optional<std::string> cashierSessionId;
    OrderedJson lines;  // the stored line objects
    DateTime createdAt;
    std::optional<DateTime> syncedAt;
};

// What a request asks for: the order, the trimmed Idempotency-Key, the device as sent and the
// return's document (the request body), read field by field inside the write.
struct ReturnAsk {
    std::string orderId;
    std::string key;
    std::optional<std::string> deviceId;
    OrderedJson body;
};

struct RecordedReturn {
    OrderReturn stored;
    bool replay = false;  // stored before: nothing written now
};

class OrderReturnService {
public:
    // The write service must outlive this one.
    OrderReturnService(std::shared_ptr<db::AppDatabase> database,
                       std::shared_ptr<OrderWriteService> orders);

    // The return stored under the key, whatever the order has become since; none without one.
    QCoro::Task<std::optional<OrderReturn>> findByKey(std::string key);
    // Refusals: RequestInvalid (lines, amounts, no open session for a cash refund),
    // RecordNotFound (the order, the session), StateConflict (an order not completed, another
    // order's return under the id, a closed session), NotPermitted.
    QCoro::Task<RecordedReturn> record(ReturnAsk ask);

private:
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<OrderWriteService> orders_;
};

}  // namespace kelmor
