#include "server/core/services/event_bus.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"

namespace kelmor {

namespace {
const Logger kEventBusLog{"event_bus"};

}  // namespace

EventBus::EventBus(QObject* parent) : QObject(parent) {}

void EventBus::emitMessage(const WsMessage& message) {
    if (disposed_) {
        kEventBusLog.warning("EventBus closed, dropping " + escapeForLog(message.type, 128));
        return;
    }
    if (static_cast<int>(logging::rootLevel()) <= static_cast<int>(LogLevel::Fine)) {
        kEventBusLog.fine("emit " + escapeForLog(message.type, 128) + " (target=" +
                          escapeForLog(message.targetDeviceId.value_or("null"), 128) + ")");
    }
    Q_EMIT events(message);
}

void EventBus::emitEvent(WsEventType type, WsPayload payload, std::optional<std::int64_t> lsn,
                         std::optional<std::string> targetDeviceId) {
    emitMessage(
        WsMessage::event(type, std::move(payload), std::nullopt, lsn, std::move(targetDeviceId)));
}

void EventBus::logListenerFailure(const WsMessage& message) noexcept {
    kEventBusLog.severe("listener of " + escapeForLog(message.type, 128) + " failed",
                        currentExceptionText());
}

void EventBus::dispose() {
    disposed_ = true;
}

}  // namespace kelmor
