// The process's one in-process broadcast channel of WsMessage values. Publishers never run
// listener code inside their own call: every listener gets each message later, on its own
// thread's event loop, in the order the messages were emitted.
#pragma once

#include "core/ws/ws_message.h"

#include <QObject>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kelmor {

class EventBus : public QObject {
    Q_OBJECT
public:
    explicit EventBus(QObject* parent = nullptr);

    // Publish one message (dropped with a warning once the bus is disposed).
    void emitMessage(const WsMessage& message);
    // The usual way services publish: WsMessage::event without a request id.
    void emitEvent(WsEventType type, WsPayload payload = {},
                   std::optional<std::int64_t> lsn = std::nullopt,
                   std::optional<std::string> targetDeviceId = std::nullopt);

    // Listen to every message emitted from now on, for as long as `context` lives (or until the
    // returned connection is disconnected). Always a queued connection: never connect to
    // `events` directly, which would run the listener inside the publisher's call.
    // A listener that throws has its failure logged; the exception goes no further, since it
    // would unwind into the event loop and end the process.
    template <typename Functor>
    QMetaObject::Connection listen(const QObject* context, Functor&& listener) {
        return connect(
            this, &EventBus::events, context,
            [listener = std::forward<Functor>(listener)](const WsMessage& message) mutable {
                try {
                    listener(message);
                } catch (...) {
                    logListenerFailure(message);
                }
            },
            Qt::QueuedConnection);
    }

    // Close the channel: later emits are dropped. Messages already emitted are still delivered.
    void dispose();
    bool isDisposed() const { return disposed_; }

signals:
    void events(const kelmor::WsMessage& message);

private:
    // Inside a catch block only: logs the exception being handled.
    static void logListenerFailure(const WsMessage& message) noexcept;

    bool disposed_ = false;
};

}  // namespace kelmor
