#include "server/ws/ws_hub.h"

#include "core/utils/decoding_error.h"
#include "core/utils/delete_later.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/memory_release.h"
#include "core/utils/text.h"
#include "server/core/services/connection_registry.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/socket_send.h"
#include "server/ws/control_frame_watch.h"

#include <nlohmann/json.hpp>

#include <QCoroTimer>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace kelmor {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

struct WsHub::Subscriber {
    std::string deviceId;
    std::string role;
    QPointer<QWebSocket> socket;
    // The plain TCP connection under the WebSocket, when the frames may be written to it
    // directly (see Frame); none: through the WebSocket's own sending.
    QPointer<QTcpSocket> transport;
    std::vector<std::string> types;  // empty: every type
    SteadyClock::time_point lastSeen;
    std::string logName;    // the device id as a log line may hold it (the terminal chose it)
    bool detached = false;  // replaced, gone or dropped: nothing more is sent to it
    std::int64_t backlogCounted = 0;  // its unsent bytes as last counted into the hub's total
    int badFramesUnreported = 0;
    std::optional<SteadyClock::time_point> lastBadFrameReport;
};

namespace {

const Logger kWsHubLog{"ws_hub"};

std::string logText(const std::string& text) {
    return escapeForLog(text, 128);
}

// Types only the server itself may raise: a terminal must not fake a cloud change or lift a
// fiscal block.
bool serverOnlyType(const std::string& type) {
    return type.starts_with("cloud.") || type.starts_with("fiscal.");
}

WsMessage errorFrame(const std::string& detail, std::optional<std::string> requestId = {}) {
    return WsMessage::event(WsEventType::error,
                            Json{{"reason", "invalid frame"}, {"detail", detail}},
                            std::move(requestId));
}

// The subscription filter of a "subscribe" payload; throws DecodingError when "types" is
// present but not a list of texts (the old filter then stays).
std::vector<std::string> filterOf(const WsPayload& payload) {
    std::vector<std::string> types;
    if (!payload) return types;
    const auto it = payload->find("types");
    if (it == payload->end() || it->is_null()) return types;
    if (!it->is_array()) throw DecodingError("\"types\" must be a list of texts");
    types.reserve(it->size());
    for (const Json& t : *it) {
        if (!t.is_string()) throw DecodingError("\"types\" must be a list of texts");
        types.push_back(t.get<std::string>());
    }
    return types;
}

// A server's unfragmented text frame: FIN and opcode 1, no mask, the payload's length in the
// shortest form the protocol allows.
QByteArray serverTextFrame(const std::string& payload) {
    const std::uint64_t size = payload.size();
    QByteArray frame;
    frame.reserve(static_cast<qsizetype>(size + 10));
    frame.append(static_cast<char>(0x81));
    if (size < 126) {
        frame.append(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        frame.append(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8)
            frame.append(static_cast<char>((size >> shift) & 0xFF));
    } else {
        frame.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(static_cast<char>((size >> shift) & 0xFF));
    }
    frame.append(payload.data(), static_cast<qsizetype>(size));
    return frame;
}

// The TCP connection a WebSocket runs on, when frames may go to it directly: a plain socket
// (never an encrypted one, whose bytes must pass its encryption) that the WebSocket owns.
QTcpSocket* plainTransportOf(QWebSocket* socket) {
    auto* tcp = socket->findChild<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
    if (!tcp || tcp->inherits("QSslSocket")) return nullptr;
    return tcp;
}

}  // namespace

class WsHub::Frame {
public:
    explicit Frame(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }
    const QByteArray& wire() {
        if (wire_.isEmpty()) wire_ = serverTextFrame(text_);
        return wire_;
    }
    const QString& qtText() {
        if (qtText_.isNull()) qtText_ = QString::fromStdString(text_);
        return qtText_;
    }

private:
    std::string text_;
    QByteArray wire_;
    QString qtText_;
};

WsHub::WsHub(EventBus& bus, ConnectionRegistry& registry,
             std::chrono::milliseconds heartbeatInterval, Limits limits, QObject* parent)
    : QObject(parent), bus_(bus), registry_(registry), heartbeatInterval_(heartbeatInterval),
      limits_(limits), heartbeatTimer_(this),
      printRequests_(limits.printBurst, limits.printPerSecond),
      controlFrames_(limits.controlFrameBurst, limits.controlFramesPerSecond),
      badFrames_(limits.badFrameBurst, limits.badFramesPerSecond),
      deviceWarnings_(limits.deviceWarningBurst, limits.deviceWarningsPerSecond),
      heldWarningReport_(this), releaseMemory_(this) {
    heartbeatTimer_.setInterval(heartbeatInterval_);
    connect(&heartbeatTimer_, &QTimer::timeout, this,
            [this] { guardedCall(kWsHubLog, "heartbeat", [this] { heartbeat(); }); });
    heldWarningReport_.setSingleShot(true);
    heldWarningReport_.setInterval(limits_.heldWarningReport);
    connect(&heldWarningReport_, &QTimer::timeout, this, [this] { reportHeldWarnings(); });
    releaseMemory_.setSingleShot(true);
    releaseMemory_.setInterval(limits_.releaseMemoryAfter);
    connect(&releaseMemory_, &QTimer::timeout, this, [] { releaseFreeMemory(); });
}

// On the hub's thread, like everything of it.
WsHub::~WsHub() {
    // Sockets are children of the hub; cut them without a handshake.
    for (const SubscriberPtr& sub : snapshot()) {
        if (sub->socket) {
            sub->socket->disconnect(this);
            sub->socket->abort();
        }
    }
}

template <class F> auto WsHub::onHubThread(F call) const -> decltype(call()) {
    if (QThread::currentThread() == thread()) return call();
    // The hub's thread never waits for its callers' threads, so this wait always ends.
    if constexpr (std::is_void_v<decltype(call())>) {
        QMetaObject::invokeMethod(const_cast<WsHub*>(this), std::move(call),
                                  Qt::BlockingQueuedConnection);
    } else {
        decltype(call()) result{};
        QMetaObject::invokeMethod(const_cast<WsHub*>(this), std::move(call),
                                  Qt::BlockingQueuedConnection, &result);
        return result;
    }
}

template <class F> void WsHub::toRegistry(F call) {
    ConnectionRegistry* const registry = &registry_;
    if (QThread::currentThread() == registry->thread()) {
        call(*registry);
        return;
    }
    QMetaObject::invokeMethod(
        registry,
        [registry, call = std::move(call)]() mutable {
            guardedCall(kWsHubLog, "updating the connection registry", [&] { call(*registry); });
        },
        Qt::QueuedConnection);
}

std::size_t WsHub::subscriberCount() const {
    return onHubThread([this] { return subscribers_.size(); });
}

bool WsHub::isAttached(const std::string& deviceId) const {
    return onHubThread([this, &deviceId] { return subscribers_.contains(deviceId); });
}

void WsHub::start() {
    if (QThread::currentThread() != thread()) {
        onHubThread([this] { guardedCall(kWsHubLog, "starting the hub", [this] { start(); }); });
        return;
    }
    if (!busSubscription_) {
        busSubscription_ = bus_.listen(this, [this](const WsMessage& m) { dispatch(m); });
    }
    if (!heartbeatTimer_.isActive()) heartbeatTimer_.start();
    kWsHubLog.info(
        "ws hub started (heartbeat=" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(heartbeatInterval_).count()) +
        "s)");
}

void WsHub::attach(QWebSocket* socket, const std::string& deviceId,
                   const std::optional<std::string>& employeeId,
                   const std::optional<std::string>& employeeName, const std::string& remoteAddress,
                   const std::string& role, const std::vector<std::string>& earlyFrames) {
    if (QThread::currentThread() != thread()) {
        handOver(socket, {deviceId, employeeId, employeeName, remoteAddress, role}, earlyFrames);
        return;
    }
    socket->setParent(this);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Gone while it was being admitted: its end was already signalled to nobody.
        socket->deleteLater();
        return;
    }
    socket->setMaxAllowedIncomingFrameSize(limits_.maxIncomingMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(limits_.maxIncomingMessageBytes);

    if (const auto old = subscribers_.find(deviceId); old != subscribers_.end()) {
        const SubscriberPtr previous = old->second;
        previous->detached = true;
        subscribers_.erase(old);
        closeSocket(previous->socket);
    }

    auto sub =
        std::make_shared<Subscriber>(Subscriber{deviceId,
                                                role,
                                                QPointer<QWebSocket>(socket),
                                                QPointer<QTcpSocket>(plainTransportOf(socket)),
                                                {},
                                                SteadyClock::now(),
                                                logText(deviceId)});
    subscribers_[deviceId] = sub;

    ClientConnection connection;
    connection.deviceId = deviceId;
    connection.role = role;
    connection.remoteAddress = remoteAddress;
    connection.employeeId = employeeId;
    connection.employeeName = employeeName;
    toRegistry([connection = std::move(connection)](ConnectionRegistry& r) mutable {
        r.registerConnection(std::move(connection));
    });

    broadcast(WsMessage::event(WsEventType::deviceConnected,
                               Json{{"deviceId", deviceId}, {"role", role}}),
              &deviceId);

    // The callbacks hold the subscriber weakly: once replaced or detached it is only used to
    // recognise that the ending connection is no longer the device's.
    // Every callback below runs in a Qt slot, where an exception would end the process.
    const std::weak_ptr<Subscriber> weak = sub;
    connect(socket, &QWebSocket::textMessageReceived, this, [this, weak](const QString& text) {
        if (const SubscriberPtr s = weak.lock()) handleFrame(s, text.toStdString());
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, weak](const QByteArray&) {
        if (const SubscriberPtr s = weak.lock()) handleFrame(s, {});
    });
    // Qt answers a ping itself, so the pong it writes is counted here, where a device that
    // pings and never reads is also cut.
    const bool watched = ControlFrameWatch::watch(socket, [this, weak] {
        guardedCall(kWsHubLog, "a WebSocket control frame", [&] {
            if (const SubscriberPtr s = weak.lock()) controlFrame(s);
        });
    });
    if (!watched && !std::exchange(warnedUnwatched_, true)) {
        kWsHubLog.warning("the control frames of this Qt's WebSockets cannot be watched; pings "
                          "are not limited");
    }
    const Subscriber* const identity = sub.get();
    const std::string logName = sub->logName;
    connect(socket, &QWebSocket::disconnected, this, [this, socket, deviceId, identity, weak] {
        guardedCall(kWsHubLog, "ending a WebSocket", [&] {
            if (weak.lock()) detach(deviceId, identity);
        });
        socket->deleteLater();
    });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, socket, deviceId, logName, identity, weak](QAbstractSocket::SocketError) {
                guardedCall(kWsHubLog, "a WebSocket error", [&] {
                    // The peer hanging up is the ordinary end of a connection, not worth a
                    // warning.
                    if (socket->error() != QAbstractSocket::RemoteHostClosedError) {
                        warnAboutDevice("WS error for " + logName + ": " +
                                        socket->errorString().toStdString());
                    }
                    if (weak.lock()) detach(deviceId, identity);
                });
                if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
            });

    for (const std::string& frame : earlyFrames) {
        const auto it = subscribers_.find(deviceId);
        if (it == subscribers_.end() || it->second != sub) break;
        handleFrame(sub, frame);
    }
}

void WsHub::handOver(QWebSocket* socket, Arrival arrival,
                     const std::vector<std::string>& earlyFrames) {
    // The connection under the WebSocket must move with it, so it must be its child (the
    // LAN server makes it one); a WebSocket without would read and write on this thread still.
    if (!socket->findChild<QAbstractSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
        kWsHubLog.warning("WebSocket of " + logText(arrival.deviceId) +
                          " cannot move to the hub's thread without its connection; closing");
        socket->abort();
        socket->deleteLater();
        return;
    }
    // What the socket receives until it is attached on the hub's thread is kept, by an object
    // that moves with it, and handed over after what came before.
    auto early = std::make_shared<std::vector<std::string>>(earlyFrames);
    auto* collector = new QObject(socket);
    connect(socket, &QWebSocket::textMessageReceived, collector,
            [early](const QString& text) { early->push_back(text.toStdString()); });
    connect(socket, &QWebSocket::binaryMessageReceived, collector,
            [early](const QByteArray&) { early->emplace_back(); });
    socket->setParent(nullptr);
    // Qt's handshake may still have calls queued on this thread that look at the socket (its
    // WebSocket server's, say): they run first, and the socket moves after them. The hub is
    // only ever deleted while this thread waits for it, so the guard cannot change under us.
    const QPointer<WsHub> hub(this);
    QMetaObject::invokeMethod(
        socket,
        [hub, socket, collector, early, arrival = std::move(arrival)]() mutable {
            guardedCall(kWsHubLog, "handing a WebSocket to the hub", [&] {
                if (!hub) {
                    socket->abort();
                    socket->deleteLater();
                    return;
                }
                socket->moveToThread(hub->thread());
                // Deleted on its thread if the hub goes before the call runs.
                DeletedLater<QWebSocket> owned(socket);
                QMetaObject::invokeMethod(
                    hub.data(),
                    [target = hub.data(), owned = std::move(owned), collector, early,
                     arrival = std::move(arrival)]() mutable {
                        guardedCall(kWsHubLog, "attaching a WebSocket", [&] {
                            delete collector;
                            target->attach(owned.release(), arrival.deviceId, arrival.employeeId,
                                           arrival.employeeName, arrival.remoteAddress,
                                           arrival.role, *early);
                        });
                    },
                    Qt::QueuedConnection);
            });
        },
        Qt::QueuedConnection);
}

// Runs in the socket's slot: whatever goes wrong with one frame is logged, and the connection
// stays.
void WsHub::handleFrame(const SubscriberPtr& sub, const std::string& text) {
    try {
        sub->lastSeen = SteadyClock::now();
        toRegistry([deviceId = sub->deviceId](ConnectionRegistry& r) { r.touch(deviceId); });
        WsMessage message;
        try {
            if (text.empty()) throw DecodingError("binary or empty frame is not a JSON object");
            message = WsMessage::decode(text);
        } catch (const DecodingError& e) {
            badFrame(sub, e.what());
            if (!sub->detached) sendMessage(sub, errorFrame(e.what()));
            return;
        }
        handleInbound(sub, message);
        // The device may have been detached by a failed answer; the stream still gets the frame.
        Q_EMIT inbound(sub->deviceId, message);
    } catch (...) {
        kWsHubLog.severe("handling a WS frame from " + sub->logName + " failed",
                         currentExceptionText());
    }
}

void WsHub::handleInbound(const SubscriberPtr& sub, const WsMessage& message) {
    const std::string& type = message.type;
    if (type == wireName(WsEventType::subscribe)) {
        try {
            sub->types = filterOf(message.payload);
        } catch (const DecodingError& e) {
            sendMessage(sub, errorFrame(e.what(), message.requestId));
            return;
        }
        sendMessage(sub, WsMessage::event(WsEventType::ack, Json{{"subscribed", sub->types}},
                                          message.requestId));
    } else if (type == wireName(WsEventType::unsubscribe)) {
        sub->types.clear();
        sendMessage(sub, WsMessage::event(WsEventType::ack, Json{{"subscribed", Json::array()}},
                                          message.requestId));
    } else if (type == wireName(WsEventType::ping)) {
        sendMessage(sub, WsMessage::event(WsEventType::pong, {}, message.requestId));
    } else if (type == wireName(WsEventType::pong)) {
        // Already counted as a sign of life.
    } else if (serverOnlyType(type)) {
        const std::string refusal = type + " events may only be raised by the server";
        badFrame(sub, refusal);
        if (!sub->detached) sendMessage(sub, errorFrame(refusal, message.requestId));
    } else {
        if (type == wireName(WsEventType::printRequested) && !admitPrintRequest(sub, message))
            return;
        bus_.emitMessage(message);
    }
}

void WsHub::badFrame(const SubscriberPtr& sub, const std::string& reason) {
    ++sub->badFramesUnreported;
    if (!badFrames_.tryConsume(sub->deviceId)) {
        const int count = std::exchange(sub->badFramesUnreported, 0);
        cut(sub, sub->logName + " sent bad WS frames faster than allowed (" +
                     std::to_string(count) + " since the last report) \u2014 disconnecting");
        return;
    }
    // One line a report interval per device: a device that sends nothing but bad frames must
    // not fill the log (which shares the disk with the data).
    const auto now = SteadyClock::now();
    if (sub->lastBadFrameReport && now - *sub->lastBadFrameReport < limits_.badFrameReportInterval)
        return;
    const int count = std::exchange(sub->badFramesUnreported, 0);
    sub->lastBadFrameReport = now;
    warnAboutDevice("bad WS frame from " + sub->logName + ": " + escapeForLog(reason) +
                    (count > 1 ? " (" + std::to_string(count) + " since the last report)" : ""));
}

void WsHub::controlFrame(const SubscriberPtr& sub) {
    if (sub->detached) return;
    if (!controlFrames_.tryConsume(sub->deviceId)) {
        cut(sub, sub->logName + " sends control frames faster than allowed \u2014 disconnecting");
        return;
    }
    checkBacklog(sub);
}

bool WsHub::checkBacklog(const SubscriberPtr& sub) {
    QWebSocket* socket = sub->socket;
    if (!socket) return true;
    const std::int64_t behind = socket->bytesToWrite();
    backlog_ += behind - sub->backlogCounted;
    sub->backlogCounted = behind;
    if (behind > limits_.maxBacklogBytes) {
        // Too far behind to ever catch up: cut it, so its backlog is freed.
        dropBehind(sub, std::to_string(behind) + " bytes behind");
        return false;
    }
    if (backlog_ > limits_.maxTotalBacklogBytes && behind > limits_.slowBacklogBytes) {
        dropBehind(sub, std::to_string(behind) + " bytes behind while the terminals together are " +
                            std::to_string(backlog_) + " bytes behind");
        return false;
    }
    return true;
}

bool WsHub::admitPrintRequest(const SubscriberPtr& sub, const WsMessage& message) {
    if (printRequests_.tryConsume(sub->deviceId)) {
        refusingPrints_.erase(sub->deviceId);
        return true;
    }
    // One line per run of refusals: a flooding device must not flood the log as well.
    if (refusingPrints_.insert(sub->deviceId).second) {
        warnAboutDevice("too many print requests from " + sub->logName +
                        " — refusing until it slows down");
    }
    Json jobId = nullptr;
    if (message.payload) {
        if (const auto it = message.payload->find("id"); it != message.payload->end()) jobId = *it;
    }
    // Through the bus, so the print results keep it too; only the sender receives it.
    bus_.emitEvent(WsEventType::printStatus,
                   Json{{"jobId", std::move(jobId)},
                        {"status", "failed"},
                        {"error", "too many print requests"},
                        {"attempts", 0}},
                   std::nullopt, sub->deviceId);
    return false;
}

void WsHub::dispatch(const WsMessage& message) {
    if (wsInternalType(message.type)) return;
    if (message.targetDeviceId) {
        const auto it = subscribers_.find(*message.targetDeviceId);
        if (it == subscribers_.end()) {
            if (static_cast<int>(logging::rootLevel()) <= static_cast<int>(LogLevel::Fine)) {
                kWsHubLog.fine("targetDeviceId " + logText(*message.targetDeviceId) +
                               " not connected; dropping " + logText(message.type));
            }
            return;
        }
        sendMessage(it->second, message);
        return;
    }
    broadcast(message);
}

void WsHub::broadcast(const WsMessage& message, const std::string* excludeDeviceId) {
    std::optional<Frame> frame;  // encoded once, and only when somebody wants it
    const std::vector<SubscriberPtr> subscribers = snapshot();
    recountBacklog(subscribers);
    // The connections the frame goes to as it stands, written to together once every terminal
    // has been looked at: each gets this one frame, so its own order is kept.
    std::vector<QTcpSocket*> direct;
    ++sending_;
    for (const SubscriberPtr& sub : subscribers) {
        if (sub->detached) continue;
        if (excludeDeviceId && sub->deviceId == *excludeDeviceId) continue;
        if (!wsSubscriptionMatches(sub->types, message.type)) continue;
        if (!frame) {
            try {
                frame.emplace(message.encode());
            } catch (const std::exception& e) {
                kWsHubLog.warning("cannot encode " + logText(message.type) + ": " + e.what());
                break;
            }
        }
        send(sub, *frame, &direct);
    }
    if (!direct.empty()) {
        sendToAll(direct, frame->wire().constData(),
                  static_cast<std::size_t>(frame->wire().size()));
    }
    --sending_;
    announceDetached();
}

std::int64_t WsHub::backlogBytes() const {
    return onHubThread([this] {
        std::int64_t total = 0;
        for (const auto& [id, sub] : subscribers_) {
            if (sub->socket) total += sub->socket->bytesToWrite();
        }
        return total;
    });
}

void WsHub::sendMessage(const SubscriberPtr& sub, const WsMessage& message) {
    try {
        Frame frame(message.encode());
        send(sub, frame);
    } catch (const std::exception& e) {
        kWsHubLog.warning("cannot encode " + logText(message.type) + ": " + e.what());
    }
}

bool WsHub::send(const SubscriberPtr& sub, Frame& frame, std::vector<QTcpSocket*>* direct) {
    // Already let go of (this round of a broadcast may still hold it): nothing to say of it.
    if (sub->detached) return false;
    QWebSocket* socket = sub->socket;
    std::string failure;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        failure = "socket is not connected";
    } else if (!checkBacklog(sub)) {
        return false;
    } else if (QTcpSocket* tcp = sub->transport;
               tcp && tcp->state() == QAbstractSocket::ConnectedState &&
               static_cast<quint64>(frame.text().size()) <= socket->outgoingFrameSize()) {
        // A frame the WebSocket itself would not have split: the same bytes for every terminal.
        if (direct) {
            direct->push_back(tcp);
        } else {
            sendOrQueue(*tcp, frame.wire().constData(),
                        static_cast<std::size_t>(frame.wire().size()));
        }
        // Counted again by the next round.
        backlog_ += frame.wire().size();
        sub->backlogCounted += frame.wire().size();
    } else if (socket->sendTextMessage(frame.qtText()) <= 0 && !frame.text().empty()) {
        failure = socket->errorString().toStdString();
    } else {
        backlog_ += static_cast<std::int64_t>(frame.text().size());
        sub->backlogCounted += static_cast<std::int64_t>(frame.text().size());
    }
    if (failure.empty()) return true;
    warnAboutDevice("send to " + sub->logName + " failed: " + failure + " \u2014 detaching");
    detach(sub->deviceId, sub.get());
    return false;
}

void WsHub::dropBehind(const SubscriberPtr& sub, const std::string& why) {
    cut(sub, sub->logName + " is " + why + " \u2014 disconnecting");
}

void WsHub::cut(const SubscriberPtr& sub, const std::string& logLine) {
    warnAboutDevice(logLine);
    QWebSocket* socket = sub->socket;
    backlog_ -= sub->backlogCounted;
    sub->backlogCounted = 0;
    detach(sub->deviceId, sub.get());
    if (socket) {
        // Nothing more of it is handled; what Qt still reads of it meanwhile goes nowhere.
        socket->disconnect(this);
        const QPointer<QWebSocket> guard(socket);
        QMetaObject::invokeMethod(
            socket,
            [guard] {
                if (guard) guard->abort();
            },
            Qt::QueuedConnection);
        socket->deleteLater();
    }
    releaseMemory_.start();
}

void WsHub::detach(const std::string& deviceId, const Subscriber* ending) {
    const auto it = subscribers_.find(deviceId);
    if (it == subscribers_.end() || (ending && it->second.get() != ending)) return;
    const SubscriberPtr ended = it->second;
    ended->detached = true;
    subscribers_.erase(it);
    if (ended->badFramesUnreported > 0) {
        warnAboutDevice(ended->logName + " sent " + std::to_string(ended->badFramesUnreported) +
                        " more bad WS frames");
        ended->badFramesUnreported = 0;
    }
    toRegistry([deviceId](ConnectionRegistry& r) { r.unregister(deviceId); });
    refusingPrints_.erase(deviceId);
    detachedUnannounced_.push_back(deviceId);
    if (sending_ == 0) announceDetached();
}

void WsHub::announceDetached() {
    if (sending_ > 0) return;
    while (!detachedUnannounced_.empty()) {
        std::vector<std::string> ended;
        ended.swap(detachedUnannounced_);
        for (const std::string& deviceId : ended) {
            broadcast(
                WsMessage::event(WsEventType::deviceDisconnected, Json{{"deviceId", deviceId}}));
        }
    }
}

void WsHub::heartbeat() {
    const auto cutoff = SteadyClock::now() - 3 * heartbeatInterval_;
    Frame ping(WsMessage::event(WsEventType::ping).encode());
    recountBacklog(snapshot());
    // As a broadcast: the same ping bytes go to every live terminal's connection together.
    std::vector<QTcpSocket*> direct;
    ++sending_;
    for (const SubscriberPtr& sub : snapshot()) {
        // An earlier drop in this round may already have taken this one out.
        const auto it = subscribers_.find(sub->deviceId);
        if (it == subscribers_.end() || it->second != sub) continue;
        if (sub->lastSeen < cutoff) {
            kWsHubLog.info(sub->logName + " heartbeat missed — disconnecting");
            closeSocket(sub->socket);
            detach(sub->deviceId, sub.get());
        } else {
            send(sub, ping, &direct);
        }
    }
    if (!direct.empty())
        sendToAll(direct, ping.wire().constData(), static_cast<std::size_t>(ping.wire().size()));
    --sending_;
    announceDetached();
}

void WsHub::warnAboutDevice(const std::string& line) {
    if (deviceWarnings_.tryConsume({})) {
        kWsHubLog.warning(line);
        return;
    }
    if (heldWarnings_++ == 0) heldWarningReport_.start();
}

void WsHub::reportHeldWarnings() {
    if (heldWarnings_ == 0) return;
    kWsHubLog.warning(std::to_string(std::exchange(heldWarnings_, 0)) +
                      " more warnings about devices were left out (too many at once)");
}

void WsHub::closeSocket(QWebSocket* socket) {
    if (!socket) return;
    socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    const QPointer<QWebSocket> guard(socket);
    QTimer::singleShot(limits_.closeGrace, this, [guard] {
        if (guard && guard->state() != QAbstractSocket::UnconnectedState) guard->abort();
    });
}

void WsHub::recountBacklog(const std::vector<SubscriberPtr>& subscribers) {
    backlog_ = 0;
    for (const SubscriberPtr& sub : subscribers) {
        sub->backlogCounted = sub->socket ? sub->socket->bytesToWrite() : 0;
        backlog_ += sub->backlogCounted;
    }
}

std::vector<WsHub::SubscriberPtr> WsHub::snapshot() const {
    std::vector<SubscriberPtr> out;
    out.reserve(subscribers_.size());
    for (const auto& [id, sub] : subscribers_)
        out.push_back(sub);
    return out;
}

QCoro::Task<void> WsHub::stop() {
    if (QThread::currentThread() == thread()) {
        co_await stopHere();
        co_return;
    }
    // Its end is told through the registry's thread, behind the registry changes the stop
    // posted there, so that the caller finds them made.
    auto done = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        this,
        [this, done] {
            auto stopping = [](WsHub* hub, std::shared_ptr<std::atomic<bool>> done,
                               ConnectionRegistry* registry) -> QCoro::Task<void> {
                try {
                    co_await hub->stopHere();
                } catch (...) {
                    kWsHubLog.severe("stopping the hub failed", currentExceptionText());
                }
                QMetaObject::invokeMethod(
                    registry, [done] { done->store(true); }, Qt::QueuedConnection);
            };
            stopping(this, done, &registry_);
        },
        Qt::QueuedConnection);
    // The stop itself waits at most stopGrace for the terminals; past that and a margin the
    // hub's thread is not answering, and the caller goes on without it.
    const auto deadline = SteadyClock::now() + limits_.stopGrace + std::chrono::seconds(2);
    while (!done->load() && SteadyClock::now() < deadline) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    if (!done->load()) kWsHubLog.warning("the hub's thread did not confirm its stop in time");
}

QCoro::Task<void> WsHub::stopHere() {
    QObject::disconnect(busSubscription_);
    busSubscription_ = {};
    heartbeatTimer_.stop();
    std::vector<QPointer<QWebSocket>> closing;
    for (const SubscriberPtr& sub : snapshot()) {
        // The registry outlives this hub: leave no device in it that is not attached anywhere.
        toRegistry([deviceId = sub->deviceId](ConnectionRegistry& r) { r.unregister(deviceId); });
        if (!sub->socket) continue;
        closing.push_back(sub->socket);
        sub->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
    subscribers_.clear();
    refusingPrints_.clear();
    // Wait for the close handshakes, but never for a peer that does not answer.
    const auto deadline = SteadyClock::now() + limits_.stopGrace;
    auto open = [&closing] {
        for (const auto& s : closing)
            if (s && s->state() != QAbstractSocket::UnconnectedState) return true;
        return false;
    };
    while (open() && SteadyClock::now() < deadline) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    for (const auto& s : closing) {
        if (s && s->state() != QAbstractSocket::UnconnectedState) s->abort();
    }
}

}  // namespace kelmor
