// Mirrors the cashier sessions the cloud holds: a local open session that the cloud closed with
// counted cash is closed here the same way (its open orders move on to the next session), and
// the cloud's active session that the branch does not hold is created here. Neither writes an
// outbox entry: the change came from the cloud.
#pragma once

#include "core/models/shift.h"
#include "core/utils/clock.h"
#include "server/auth/cloud_session_check.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>

namespace kelmor {

class CloudSessionPuller;
class EventBus;
struct CloudSessionState;
namespace db {
class AppDatabase;
}

struct SessionInboundResult {
    std::int64_t closed = 0;     // local sessions closed as the cloud closed them
    std::int64_t created = 0;    // the cloud's active session created locally (0 or 1)
    std::int64_t uncounted = 0;  // closed on the cloud without counted cash, left open here

    bool operator==(const SessionInboundResult&) const = default;
};

class SessionInboundReconciler {
public:
    // The bus may be null: nothing is announced. Without a session (`sessionHeld`) a pass asks
    // the cloud nothing.
    SessionInboundReconciler(std::shared_ptr<db::AppDatabase> database,
                             std::shared_ptr<CloudSessionPuller> puller,
                             std::shared_ptr<EventBus> bus, const Clock& clock = systemClock(),
                             CloudSessionCheck sessionHeld = {});

    // One pass; zeros at once while a previous pass still runs, so that two passes never both
    // create the cloud's active session, and while the server holds no cloud session.
    QCoro::Task<SessionInboundResult> run();

private:
    QCoro::Task<SessionInboundResult> pass();
    QCoro::Task<void> mirrorClose(Shift session, CloudSessionState cloud, double actualCash);
    QCoro::Task<std::int64_t> materializeCloudActive();

    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<CloudSessionPuller> puller_;
    std::shared_ptr<EventBus> bus_;
    const Clock* clock_;
    CloudSessionCheck sessionHeld_;
    bool running_ = false;
};

}  // namespace kelmor
