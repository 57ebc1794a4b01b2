/*
 * Drives one connection round a cycle: connectOnce reads the token, openSocket builds the socket
 * and wires its signals, onHandshakeDone subscribes, and scheduleReconnect tears the socket down
 * and arms the timer that leads back to connectOnce. Errors, closes, silence and failed writes all
 * end in scheduleReconnect, which is the one place where the delay grows. Three members decide
 * whether late work still counts: socket_ names the connection of the moment, attempt_ the latest
 * open, and stopped_ ends everything for good. Incoming frames go from onFrame to the event bus,
 * while connection changes go to the state feed through publish.
 */
#include "server/sync/cloud_ws_client.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/redact.h"
#include "core/ws/ws_message.h"
#include "server/core/services/event_bus.h"

#include <QHostAddress>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kelmor {

namespace {

const Logger kCloudWsLog{"cloud_ws"};

// Sent after each handshake. onFrame does not filter by these patterns, so another type that the
// cloud sends reaches the bus as well.
std::string cloudWsSubscribeFrame() {
    OrderedJson payload = OrderedJson::object();
    payload["types"] = OrderedJson::array({"order.*", "payment.*", "table.*"});
    WsMessage subscribe;
    subscribe.type = "subscribe";
    subscribe.payload = WsPayload(std::move(payload));
    return subscribe.encode();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop. An empty search text would match at every position and is turned away first.
void replaceAllInCloudWsText(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

// Members are initialised in the order the class declares them; deps_ must stay declared before
// the others, because they read the clock and the first delay from it.
CloudWsClient::CloudWsClient(CloudWsClientDeps deps)
    : deps_(std::move(deps)),
      states_(std::make_shared<CloudWsStateFeed>(CloudWsState::disconnected(deps_.clock->now()))),
      backoff_(deps_.minBackoff), lastFrameAt_(deps_.clock->now()) {}

CloudWsClient::~CloudWsClient() {
    stopped_ = true;
    // Its signals must not reach this half-destroyed object while QObject deletes its children.
    if (socket_) {
        socket_->disconnect(this);
        // Deleting the child here also takes it off the parent's list, so QObject does not delete
        // it a second time.
        delete socket_.data();
    }
}

// User name, password and fragment are dropped along with the query, so credentials written into
// the configured address do not show either.
std::string CloudWsClient::displayUrl(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    return parsed.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toStdString();
}

// The reasons quote the address through displayUrl, since start() both logs and publishes them.
std::optional<std::string> CloudWsClient::refusalOf(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    const std::string shown = displayUrl(url);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return "cloud WS URL is not a valid address: " + shown;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == "wss") return std::nullopt;
    if (scheme == "ws") {
        const QString host = parsed.host();
        QHostAddress address;
        if (host.compare("localhost", Qt::CaseInsensitive) == 0 ||
            (address.setAddress(host) && address.isLoopback())) {
            return std::nullopt;
        }
        return "cloud WS URL refused: ws:// sends the access token unencrypted and is allowed "
               "only to this machine; use wss:// (" +
               shown + ")";
    }
    return "cloud WS URL refused: it must begin with wss:// (" + shown + ")";
}

// A refused address is logged once but published as failed at each call. refused_ also makes
// sessionChanged do nothing, so a sign-in cannot open an address that was turned down here.
void CloudWsClient::start() {
    if (stopped_) throw std::logic_error("CloudWsClient already stopped — create a new instance");
    if (std::optional<std::string> refusal = refusalOf(deps_.url)) {
        if (!refused_) kCloudWsLog.warning(*refusal);
        refused_ = true;
        publish(CloudWsState::failed(*refusal, deps_.clock->now()));
        return;
    }
    backoff_ = deps_.minBackoff;
    // Raising attempt_ outdates an open that still waits for its token. The returned task is
    // dropped: a QCoro coroutine starts at once and finishes by itself, which is why connectOnce
    // handles its exceptions inside.
    connectOnce(weak_from_this(), ++attempt_);
}

// stopped_ is set first so that an open waiting for its token gives up when it resumes. The feed
// is closed last, after the final state has gone out. Nothing is awaited, so the work is done when
// the call returns.
QCoro::Task<void> CloudWsClient::stop() {
    stopped_ = true;
    reconnectTimer_.reset();
    heartbeatTimer_.reset();
    dropSocket(true);
    publish(CloudWsState::disconnected(deps_.clock->now()));
    states_->close();
    co_return;
}

// Static, so that it can outlive the client: after the await it must lock the weak reference again
// and recheck stopped_ and the attempt number before it touches a member.
QCoro::Task<void> CloudWsClient::connectOnce(std::weak_ptr<CloudWsClient> weak,
                                             std::uint64_t attempt) {
    try {
        std::function<QCoro::Task<std::optional<std::string>>()> reader;
        {
            // This strong reference ends with the block, before the await; kept longer, a slow
            // token read would keep the client alive.
            std::shared_ptr<CloudWsClient> self = weak.lock();
            if (!self || self->stopped_ || attempt != self->attempt_) co_return;
            self->publish(CloudWsState::connecting(self->deps_.clock->now()));
            // Copied into the coroutine, because the client and its deps_ may be gone while the
            // read is still running.
            reader = self->deps_.readAccessToken;
        }
        std::optional<std::string> token;
        if (reader) {
            QCoro::Task<std::optional<std::string>> reading = reader();
            token = co_await std::move(reading);
        }
        std::shared_ptr<CloudWsClient> self = weak.lock();
        if (!self || self->stopped_ || attempt != self->attempt_) co_return;
        // Without a reader the token stays empty too, so no socket is opened and the retries go on
        // with growing delays.
        if (!token || token->empty()) {
            if (!self->toldNoToken_)
                kCloudWsLog.info("cloud WS skipped — no token (not signed in)");
            self->toldNoToken_ = true;
            self->scheduleReconnect();
            co_return;
        }
        self->openSocket(*token);
    } catch (...) {
        std::shared_ptr<CloudWsClient> self = weak.lock();
        if (!self || self->stopped_ || attempt != self->attempt_) co_return;
        const std::string error = self->scrub(currentExceptionText());
        kCloudWsLog.warning("cloud WS connect failed: " + error, error);
        self->publish(CloudWsState::failed(error, self->deps_.clock->now()));
        self->scheduleReconnect();
    }
}

void CloudWsClient::openSocket(const std::string& token) {
    QUrl url(QString::fromStdString(deps_.url));
    QUrlQuery query(url);
    // A token already in the configured address is removed first, so the query carries exactly
    // one.
    query.removeAllQueryItems("token");
    query.addQueryItem("token", QString::fromStdString(token));
    url.setQuery(query);
    // Stored before the socket exists, so scrub can hide it in the first error text. It is kept
    // after the connection drops and replaced at the next open.
    token_ = token;

    dropSocket(false);
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket_ = socket;
    // Each handler first checks that the frame or signal is of the connection of the moment.
    connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket == socket_)
            guardedCall(kCloudWsLog, "cloud WS open", [&] { onHandshakeDone(); });
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        if (socket == socket_) guardedCall(kCloudWsLog, "cloud WS frame", [&] { onFrame(text); });
    });
    connect(
        socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& bytes) {
            if (socket != socket_) return;
            guardedCall(kCloudWsLog, "cloud WS frame", [&] { onFrame(QString::fromUtf8(bytes)); });
        });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, socket](QAbstractSocket::SocketError code) {
                if (socket != socket_) return;
                // The cloud closing its end is a closed connection, not a failure: it shows as
                // disconnected, as a clean close does.
                if (code == QAbstractSocket::RemoteHostClosedError) {
                    guardedCall(kCloudWsLog, "cloud WS close", [&] { onSocketClosed(); });
                    return;
                }
                guardedCall(kCloudWsLog, "cloud WS error", [&] { onSocketError(); });
            });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == socket_)
            guardedCall(kCloudWsLog, "cloud WS close", [&] { onSocketClosed(); });
    });

    // A handshake that never completes is caught by the same silence check as a dead connection.
    lastFrameAt_ = deps_.clock->now();
    heartbeatTimer_ = deps_.timers->every(deps_.heartbeat, [this] {
        guardedCall(kCloudWsLog, "cloud WS heartbeat", [&] { heartbeat(); });
    });
    // Certificates are checked as for every TLS peer; their errors are never ignored.
    socket->open(QNetworkRequest(url));
}

// A repeated true is harmless while a socket exists, even one still in its handshake. Without a
// socket, the pending retry is cancelled and the delay starts again from the minimum.
void CloudWsClient::sessionChanged(bool held) {
    if (stopped_ || refused_) return;
    if (!held) {
        if (!socket_) return;
        kCloudWsLog.info("cloud WS closed: the cloud session ended (not signed in)");
        // The closing was just logged, so the retries that find no token need not log it again.
        toldNoToken_ = true;
        heartbeatTimer_.reset();
        dropSocket(true);
        publish(CloudWsState::disconnected(deps_.clock->now()));
        // The retries find no token until a sign-in, which opens the connection at once.
        scheduleReconnect();
        return;
    }
    // A refreshed token keeps the connection of the moment.
    if (socket_) return;
    reconnectTimer_.reset();
    backoff_ = deps_.minBackoff;
    connectOnce(weak_from_this(), ++attempt_);
}

void CloudWsClient::onHandshakeDone() {
    if (stopped_) return;
    toldNoToken_ = false;
    send(cloudWsSubscribeFrame());
    if (!socket_) return;  // the write failed and a reconnect is scheduled
    lastFrameAt_ = deps_.clock->now();
    // Only a completed handshake proves the token and the address: a refused one must keep the
    // delays growing and never show as connected.
    backoff_ = deps_.minBackoff;
    publish(CloudWsState::connected(deps_.clock->now()));
    kCloudWsLog.info("cloud WS connected → " + displayUrl(deps_.url));
}

void CloudWsClient::onFrame(const QString& text) {
    if (stopped_) return;
    // Noted before decoding: an unreadable frame still proves that the connection is alive. A pong
    // has no other effect than this.
    lastFrameAt_ = deps_.clock->now();
    WsMessage message;
    try {
        message = WsMessage::decode(text.toStdString());
    } catch (...) {
        kCloudWsLog.warning("cloud WS bad frame: " + currentExceptionText());
        return;
    }
    if (message.type == "pong") return;
    if (message.type == "ping") {
        WsMessage pong;
        pong.type = "pong";
        pong.requestId = message.requestId;
        send(pong.encode());
        return;
    }
    // The frame is nested under "event", for example {"event": {"type": "table.moved", "lsn":
    // 42}}; an absent payload or lsn leaves its key out. The lsn is also handed to the bus on its
    // own.
    OrderedJson event = OrderedJson::object();
    event["type"] = message.type;
    if (message.payload) event["payload"] = *message.payload;
    if (message.lsn) event["lsn"] = *message.lsn;
    OrderedJson payload = OrderedJson::object();
    payload["event"] = std::move(event);
    if (deps_.bus)
        deps_.bus->emitEvent(WsEventType::cloudEventReceived, std::move(payload), message.lsn);
}

// The error text must be read before scheduleReconnect, which drops the socket. Once dropped, a
// disconnected signal following the same failure is ignored, so one failure leads to one retry.
void CloudWsClient::onSocketError() {
    if (stopped_ || !socket_) return;
    const std::string error = scrub(socket_->errorString().toStdString());
    kCloudWsLog.warning("cloud WS error: " + error, error);
    publish(CloudWsState::failed(error, deps_.clock->now()));
    scheduleReconnect();
}

void CloudWsClient::onSocketClosed() {
    if (stopped_) return;
    kCloudWsLog.info("cloud WS closed — will reconnect");
    publish(CloudWsState::disconnected(deps_.clock->now()));
    scheduleReconnect();
}

// With the default heartbeat of 10 s the limit is 30 s. The comparison is strict: at exactly 30 s
// of silence another ping is sent, and the connection is dropped at a later tick if nothing has
// arrived. During the handshake the silence is checked too, but send() skips the ping.
void CloudWsClient::heartbeat() {
    if (stopped_) return;
    const std::int64_t silentMicros = deps_.clock->now().micros - lastFrameAt_.micros;
    const std::int64_t limitMicros =
        3 * std::chrono::duration_cast<std::chrono::microseconds>(deps_.heartbeat).count();
    if (silentMicros > limitMicros) {
        kCloudWsLog.info("cloud WS heartbeat missed — reconnecting");
        dropSocket(false);
        scheduleReconnect();
        return;
    }
    send(WsMessage{.type = "ping"}.encode());
}

void CloudWsClient::scheduleReconnect() {
    if (stopped_) return;
    dropSocket(false);
    heartbeatTimer_.reset();
    const std::chrono::milliseconds delay = backoff_;
    // The current delay is used first and doubled for the next time. With the defaults the waits
    // are 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is cut to the maximum. minBackoff must not
    // exceed maxBackoff, or std::clamp is undefined.
    backoff_ = std::clamp(backoff_ * 2, deps_.minBackoff, deps_.maxBackoff);
    std::weak_ptr<CloudWsClient> weak = weak_from_this();
    reconnectTimer_ = deps_.timers->singleShot(delay, [this, weak] {
        // The weak reference is tested before stopped_, because reading a member through a dead
        // object would be undefined.
        if (weak.expired() || stopped_) return;
        connectOnce(weak, ++attempt_);
    });
    kCloudWsLog.fine(
        "cloud WS reconnect in " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s");
}

// socket_ is cleared and the signals are cut before closing, since close() and abort() may emit
// disconnected at once and would start another reconnect from inside this one. Deletion is
// deferred because the call may come from one of the socket's own signals.
void CloudWsClient::dropSocket(bool closeGracefully) {
    if (!socket_) return;
    QWebSocket* socket = socket_.data();
    socket_ = nullptr;
    socket->disconnect(this);
    if (closeGracefully) {
        socket->close();
    } else {
        socket->abort();
    }
    socket->deleteLater();
}

// Text is dropped silently while the socket is not connected. A failed write schedules a
// reconnect, which clears socket_, so a caller that goes on afterwards must check it again.
void CloudWsClient::send(const std::string& text) {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    const qint64 written = socket_->sendTextMessage(QString::fromStdString(text));
    if (written <= 0) {
        const std::string error = scrub(socket_->errorString().toStdString());
        kCloudWsLog.warning("cloud WS send failed: " + error);
        scheduleReconnect();
    }
}

void CloudWsClient::publish(CloudWsState state) {
    states_->publish(state);
}

// The token is hidden both as it is and percent-encoded, as a quoted URL holds the second form:
// "a+b" appears there as "a%2Bb". redactSecrets runs even before a token is known.
std::string CloudWsClient::scrub(std::string text) const {
    if (!token_.empty()) {
        replaceAllInCloudWsText(text, token_, "***");
        replaceAllInCloudWsText(
            text, QUrl::toPercentEncoding(QString::fromStdString(token_)).toStdString(), "***");
    }
    return redactSecrets(text);
}

}  // namespace kelmor
