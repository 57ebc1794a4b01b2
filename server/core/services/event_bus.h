// The process's one in-process broadcast channel of WsMessage values. Publishers never run
// listener code inside their own call: every listener gets each message later, on its own
// thread's event loop, in the order the messages were emitted.
#pragma once

#include "core/ws/ws_message.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAbstractEventDispatcher;

namespace kelmor {

// Hands each message to the listeners of one thread, in emit order, one delivery per message for
// all of them. A message published on the relay's own thread while its loop is handling an event
// needs no event of its own: the loop delivers it when the turn ends, before it waits again. Any
// other (from another thread, or from outside a turn) is posted, one post for whatever gathers
// meanwhile. Each post would otherwise make the loop turn once more, and a turn asks the kernel
// about every connection the loop watches.
class EventBusRelay : public QObject {
    Q_OBJECT
public:
    // Any thread.
    void enqueue(quint64 number, const kelmor::WsMessage& message);

signals:
    void delivered(quint64 number, const kelmor::WsMessage& message);

private:
    // On the relay's thread: delivers what waits, up to what had arrived when it began (a
    // listener that publishes in answer to every message would otherwise keep it here).
    void drain();
    void watchLoop();
    void turnStarts() { inTurn_ = true; }
    void turnEnded();

    std::mutex mutex_;
    std::deque<std::pair<quint64, WsMessage>> queue_;
    bool posted_ = false;
    // The relay's thread only: the dispatcher whose turns it follows, and whether one of them is
    // under way (between "about to block" and "awake", when the dispatcher says both).
    QPointer<QAbstractEventDispatcher> watched_;
    bool inTurn_ = false;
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
    // returned connection is disconnected), on the context's thread.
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
