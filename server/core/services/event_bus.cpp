/*
 * Publishing numbers a message and queues it on the relay of each thread that has asked to listen;
 * the relay later emits it on its own thread, either from a posted call or when that thread's
 * dispatcher reports awake. relaysMutex_ guards the list of relays and the numbering, and a
 * relay's mutex_ guards its queue and posted_; emitMessage takes them in that order. The relay's
 * drain holds neither while listeners run, so a listener may itself publish or subscribe.
 */
#include "server/core/services/event_bus.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"

#include <QAbstractEventDispatcher>
#include <QThread>

namespace kelmor {

namespace {
const Logger kEventBusLog{"event_bus"};

}  // namespace

void EventBusRelay::enqueue(quint64 number, const WsMessage& message) {
    bool inTurn = false;
    if (QThread::currentThread() == thread()) {
        watchLoop();
        inTurn = inTurn_;
    }
    bool post = false;
    {
        const std::lock_guard lock(mutex_);
        queue_.emplace_back(number, message);
        // No post is needed when the end of the current turn will drain the queue, or when one is
        // already on its way: three messages from another thread before the loop runs cost one
        // post, whose drain takes all three.
        if (!inTurn && !posted_) posted_ = post = true;
    }
    if (!post) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            {
                // Cleared before draining, so that a message queued while listeners run can get a
                // post of its own instead of being left waiting.
                const std::lock_guard lock(mutex_);
                posted_ = false;
            }
            drain();
        },
        Qt::QueuedConnection);
}

void EventBusRelay::watchLoop() {
    QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == watched_.data()) return;
    if (watched_) disconnect(watched_.data(), nullptr, this, nullptr);
    watched_ = dispatcher;
    // Nothing tells whether the new dispatcher is already inside a turn, so messages are posted
    // until it next reports aboutToBlock.
    inTurn_ = false;
    if (!dispatcher) return;
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &EventBusRelay::turnStarts);
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, &EventBusRelay::turnEnded);
}

void EventBusRelay::turnEnded() {
    // A nested loop's turn ends inside the outer one's: what is published after it, until the
    // outer turn ends, is posted.
    inTurn_ = false;
    drain();
}

void EventBusRelay::drain() {
    std::size_t due = 0;
    {
        const std::lock_guard lock(mutex_);
        due = queue_.size();
    }
    // One at a time: a listener that runs a nested loop lets the messages after its own be
    // delivered from there, in order, as posted events would be.
    const QPointer<EventBusRelay> alive(this);  // a listener may end the bus and its relays
    for (; due > 0 && alive; --due) {
        std::pair<quint64, WsMessage> next;
        {
            const std::lock_guard lock(mutex_);
            // A nested loop may have delivered the rest already: with due at 3, a listener of the
            // first message whose loop drains the other two leaves nothing to take here.
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        Q_EMIT delivered(next.first, next.second);
    }
}

EventBus::EventBus(QObject* parent) : QObject(parent) {}

EventBus::~EventBus() {
    for (const QPointer<EventBusRelay>& relay : relays_) {
        if (!relay) continue;
        // A relay of another thread may be delivering at this moment, so its own loop has to
        // delete it.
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
    // Numbered and queued under one lock, so that every relay holds the messages in number
    // order whatever threads publish.
    const std::lock_guard lock(relaysMutex_);
    // The first message gets 1. A listener added once 5 were emitted skips numbers up to 5 and
    // starts with 6.
    const quint64 number = emitted_.fetch_add(1, std::memory_order_acq_rel) + 1;
    for (const QPointer<EventBusRelay>& relay : relays_)
        if (relay) relay->enqueue(number, message);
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
