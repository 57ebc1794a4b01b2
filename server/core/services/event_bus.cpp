#include "server/core/services/event_bus.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"

#include <QThread>

namespace kelmor {

namespace {
const Logger kEventBusLog{"event_bus"};

}  // namespace

EventBus::EventBus(QObject* parent) : QObject(parent) {}

EventBus::~EventBus() {
    for (const QPointer<EventBusRelay>& relay : relays_) {
        if (!relay) continue;
        if (relay->thread() == QThread::currentThread()) {
            delete relay.data();
        } else {
            relay->deleteLater();
        }
    }
}

EventBusRelay* EventBus::relayFor(const QObject* context) {
    QThread* const thread = context ? context->thread() : QThread::currentThread();
    const std::lock_guard lock(relaysMutex_);
    std::erase_if(relays_, [](const QPointer<EventBusRelay>& relay) { return relay.isNull(); });
    for (const QPointer<EventBusRelay>& relay : relays_)
        if (relay->thread() == thread) return relay.data();
    auto* relay = new EventBusRelay;
    relay->moveToThread(thread);
    connect(this, &EventBus::events, relay, &EventBusRelay::relay, Qt::QueuedConnection);
    relays_.emplace_back(relay);
    return relay;
}

void EventBus::emitMessage(const WsMessage& message) {
    if (disposed_) {
        kEventBusLog.warning("EventBus closed, dropping " + escapeForLog(message.type, 128));
        return;
    }
    if (static_cast<int>(logging::rootLevel()) <= static_cast<int>(LogLevel::Fine)) {
        kEventBusLog.fine("emit " + escapeForLog(message.type, 128) + " (target=" +
                          escapeForLog(message.targetDeviceId.value_or("null"), 128) + ")");
    }
    const quint64 number = emitted_.fetch_add(1, std::memory_order_acq_rel) + 1;
    Q_EMIT events(number, message);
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
