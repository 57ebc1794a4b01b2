#include "server/core/services/event_bus.h"

#include "core/utils/logger.h"

namespace kelmor {

namespace {
const Logger kLog{"event_bus"};

}  // namespace

EventBus::EventBus(QObject* parent) : QObject(parent) {}

void EventBus::emitMessage(const WsMessage& message) {
    if (disposed_) {
        kLog.warning("EventBus closed, dropping " + message.type);
        return;
    }
    if (static_cast<int>(logging::rootLevel()) <= static_cast<int>(LogLevel::Fine)) {
        kLog.fine("emit " + message.type + " (target=" + message.targetDeviceId.value_or("null") +
                  ")");
    }
    Q_EMIT events(message);
}

void EventBus::emitEvent(WsEventType type, WsPayload payload, std::optional<std::int64_t> lsn,
                         std::optional<std::string> targetDeviceId) {
    emitMessage(
        WsMessage::event(type, std::move(payload), std::nullopt, lsn, std::move(targetDeviceId)));
}

void EventBus::dispose() {
    disposed_ = true;
}

}  // namespace kelmor
