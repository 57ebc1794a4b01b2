// Cash put into or taken out of a session's drawer outside sales: recorded once per idempotency
// key with its outbox entry in one transaction and announced after the commit; listed per
// session; and the active kinds of cash movement. The steps every write follows:
// server/features/write_path.h.
#pragma once

#include "core/models/cash_movement.h"
#include "core/models/cash_movement_type.h"
#include "core/utils/date_time.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

// What a request asks for, as sent; the checks run inside the write, in the order a terminal
// learns of its mistakes.
struct MovementAsk {
    std::string key;       // the trimmed Idempotency-Key
    std::string deviceId;  // trimmed
    std::optional<std::string> sessionId;
    std::optional<std::string> typeId;
    std::optional<double> amount;
    std::optional<std::string> performedBy;
    std::optional<std::string> id;  // as sent, when not blank
    std::optional<DateTime> occurredAt;
    std::optional<std::string> note;  // as sent; none when blank
};

struct RecordedMovement {
    CashMovement movement;
    bool replay = false;  // stored before: nothing written now
};

class CashMovementService {
public:
    // The bus may be null: nothing is announced.
    CashMovementService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<EventBus> bus);

    // The movement stored under the key, none when there is none.
    QCoro::Task<std::optional<CashMovement>> findByKey(std::string key);
    // Refusals: RequestInvalid, RecordNotFound (the session), StateConflict (a closed session,
    // a switched-off kind, another movement under the id), NotPermitted.
    QCoro::Task<RecordedMovement> record(MovementAsk ask);
    QCoro::Task<std::vector<CashMovement>> listBySession(std::string sessionId);
    QCoro::Task<std::vector<CashMovementType>> activeTypes();

private:
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<EventBus> bus_;
};

}  // namespace kelmor
