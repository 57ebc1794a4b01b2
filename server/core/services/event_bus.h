// The process's one in-process broadcast channel of WsMessage values. Publishers never run
// listener code inside their own call: every listener gets each message later, on its own
// thread's event loop, in the order the messages were emitted.
#pragma once

#include "core/ws/ws_message.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

// Hands each message to the listeners of one thread: one queued delivery per message for all
// of them, however many there are, instead of one per listener.
class EventBusRelay : public QObject {
    Q_OBJECT
public:
    void relay(quint64 number, const kelmor::WsMessage& message) {
        Q_EMIT delivered(number, message);
    }
signals:
    void delivered(quint64 number, const kelmor::WsMessage& message);
};

class EventBus : public QObject {
    Q_OBJECT

public:
    explicit EventBus(QObject* parent = nullptr);
    ~EventBus() override;

    // Publish one message (dropped with a warning once the bus is disposed).
    void emitMessage(const WsMessage& message);

    // The usual way services publish: WsMessage::event without a request id.
    void emitEvent(WsEventType type, WsPayload payload = {},
                   std::optional<std::int64_t> lsn = std::nullopt,
                   std::optional<std::string> targetDeviceId = std::nullopt);

    // Listen to every message emitted from now on, for as long as `context` lives (or until the
    // returned connection is disconnected), on the context's thread. Never connect to `events`
    // directly, which would run the listener inside the publisher's call.
    // A listener that throws has its failure logged; the exception goes no further, since it
    // would unwind into the event loop and end the process.
    template <typename Functor>
    QMetaObject::Connection listen(const QObject* context, Functor&& listener) {
        // A message emitted before this call may still wait in the relay's queue.
        const quint64 from = emitted_.load(std::memory_order_acquire);
        return connect(relayFor(context), &EventBusRelay::delivered, context,
                       [from, listener = std::forward<Functor>(listener)](
                           quint64 number, const WsMessage& message) mutable {
                           if (number <= from) return;
                           try {
                               listener(message);
                           } catch (...) {
                               logListenerFailure(message);
                           }
                       });
    }

    // Close the channel: later emits are dropped. Messages already emitted are still delivered.
    void dispose();
    bool isDisposed() const { return disposed_; }

signals:
    // Numbered from 1 in emit order.
    void events(quint64 number, const kelmor::WsMessage& message);

private:
    // Inside a catch block only: logs the exception being handled.
    static void logListenerFailure(const WsMessage& message) noexcept;
    // The relay of the context's thread, made on first use.
    EventBusRelay* relayFor(const QObject* context);

    bool disposed_ = false;
    std::atomic<quint64> emitted_{0};
    std::mutex relaysMutex_;
    std::vector<QPointer<EventBusRelay>> relays_;
};

}  // namespace kelmor
