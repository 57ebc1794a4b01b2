/*
 * Plays the cloud's WebSocket endpoint on the loopback address. A plain TCP server takes each
 * connection and peeks at the HTTP head to record its query, then either refuses it with a 401 or
 * passes the unread socket to the WebSocket server, which does the handshake. Text frames of
 * accepted connections are recorded and pings answered, and the send methods go to the newest
 * connection. Everything runs on Qt signals without locks, so it needs a running event loop and
 * use from the object's own thread.
 */
#include "tests/support/fake_cloud_socket.h"

#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>

#include <stdexcept>

namespace kelmor::test {

FakeCloudSocket::FakeCloudSocket(quint16 port)
    : ws_(QStringLiteral("fake-cloud"), QWebSocketServer::NonSecureMode) {
    // Port 0 lets the system pick a free port, which port() then reports. Only tcp_ listens; ws_
    // gets its sockets from readHandshake.
    if (!tcp_.listen(QHostAddress::LocalHost, port)) {
        throw std::runtime_error("FakeCloudSocket: cannot listen on the loopback: " +
                                 tcp_.errorString().toStdString());
    }
    connect(&tcp_, &QTcpServer::newConnection, this, &FakeCloudSocket::onTcpConnection);
    connect(&ws_, &QWebSocketServer::newConnection, this, &FakeCloudSocket::onWebSocket);
}

FakeCloudSocket::~FakeCloudSocket() {
    // The sockets' last signals must not reach this object while its members are destroyed.
    for (const QPointer<QWebSocket>& socket : sockets_) {
        // A socket already removed by its deleteLater has left a null QPointer here.
        if (socket) {
            socket->disconnect(this);
            delete socket.data();
        }
    }
    tcp_.disconnect(this);
    ws_.disconnect(this);
}

quint16 FakeCloudSocket::port() const {
    return tcp_.serverPort();
}

// The query is appended as given, so the caller must have encoded it.
std::string FakeCloudSocket::url(const std::string& query) const {
    std::string url = "ws://127.0.0.1:" + std::to_string(port()) + "/ws";
    if (!query.empty()) url += "?" + query;
    return url;
}

// One token per handshake in order of arrival, refused ones included, because the query is
// recorded before the expiry check. A handshake without a token gives "".
std::vector<std::string> FakeCloudSocket::handshakeTokens() const {
    std::vector<std::string> tokens;
    for (const std::string& query : queries_) {
        const QUrlQuery parsed(QString::fromStdString(query));
        tokens.push_back(parsed.queryItemValue("token", QUrl::FullyDecoded).toStdString());
    }
    return tokens;
}

void FakeCloudSocket::onTcpConnection() {
    // One newConnection signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = tcp_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHandshake(socket); });
    }
}

// Peeks until the whole head is there, so that an accepted handshake reaches the WebSocket
// server untouched.
void FakeCloudSocket::readHandshake(QTcpSocket* socket) {
    const QByteArray head = socket->peek(socket->bytesAvailable());
    // The head may come in pieces; nothing has been consumed, so the next readyRead peeks at it
    // again from the start.
    if (!head.contains("\r\n\r\n")) return;
    // Stops later data on this socket from being read as another handshake and recorded twice.
    socket->disconnect(this);
    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
    const QList<QByteArray> parts = requestLine.split(' ');
    const QByteArray target = parts.size() > 1 ? parts[1] : QByteArray();
    const qsizetype mark = target.indexOf('?');
    // For "GET /ws?token=abc HTTP/1.1" the target is "/ws?token=abc" and "token=abc" is stored.
    // Without a '?' an empty string is stored, which keeps one entry per handshake.
    queries_.push_back(mark < 0 ? std::string() : target.mid(mark + 1).toStdString());
    if (expired_) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->readAll();
        // Content-Length must match the body, which is 25 bytes now.
        socket->write("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                      "Content-Length: 25\r\nConnection: close\r\n\r\n"
                      "{\"error\":\"token_expired\"}");
        // Closes only after the pending bytes are written; abort() would discard the answer.
        socket->disconnectFromHost();
        return;
    }
    ws_.handleConnection(socket);
}

void FakeCloudSocket::onWebSocket() {
    while (QWebSocket* socket = ws_.nextPendingConnection()) {
        ++accepted_;
        current_ = socket;
        sockets_.emplace_back(socket);
        // The handler keeps an index, which stays valid while firstFrames_ grows. The slot remains
        // "" for a connection that sends no text.
        const std::size_t index = firstFrames_.size();
        firstFrames_.emplace_back();
        // A separate flag, since an empty first frame could not be told from no frame by its text.
        auto sawFirst = std::make_shared<bool>(false);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket, index, sawFirst](const QString& text) {
                    const std::string frame = text.toStdString();
                    frames_.push_back(frame);
                    if (!*sawFirst) {
                        *sawFirst = true;
                        firstFrames_[index] = frame;
                    }
                    // Checked after the recording, so a silent server still collects frames and
                    // only withholds the pong.
                    if (silent_) return;
                    // With exceptions off, text that is not JSON yields a discarded value, which
                    // is no object and is ignored.
                    const auto json = nlohmann::ordered_json::parse(frame, nullptr, false);
                    if (json.is_object() && json.value("type", "") == "ping") {
                        nlohmann::ordered_json pong = {{"type", "pong"}};
                        if (json.contains("requestId")) pong["requestId"] = json["requestId"];
                        socket->sendTextMessage(QString::fromStdString(pong.dump()));
                    }
                });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            ++closed_;
            // An older connection may close after a newer one took its place, and must not clear
            // it.
            if (current_ == socket) current_ = nullptr;
            socket->deleteLater();
        });
    }
}

// True means that a connection was there to send on, not that the client has received the text.
bool FakeCloudSocket::sendText(const std::string& text) {
    if (!current_) return false;
    current_->sendTextMessage(QString::fromStdString(text));
    return true;
}

bool FakeCloudSocket::sendBinary(const QByteArray& bytes) {
    if (!current_) return false;
    current_->sendBinaryMessage(bytes);
    return true;
}

bool FakeCloudSocket::sendPing(const std::string& requestId) {
    return sendText(nlohmann::ordered_json{{"type", "ping"}, {"requestId", requestId}}.dump());
}

// The device id goes inside the payload but the LSN beside it, as in
// {"type":"x","payload":{"deviceId":"d1"},"lsn":7}. Either key is left out when not given.
bool FakeCloudSocket::sendEvent(const std::string& type, nlohmann::ordered_json payload,
                                std::optional<std::int64_t> lsn,
                                std::optional<std::string> deviceId) {
    if (deviceId) payload["deviceId"] = *deviceId;
    nlohmann::ordered_json frame = {{"type", type}, {"payload", std::move(payload)}};
    if (lsn) frame["lsn"] = *lsn;
    return sendText(frame.dump());
}

// abort() cuts the connection without a closing handshake, as a lost network would; the
// disconnected handler does the counting and clears current_.
bool FakeCloudSocket::dropConnection() {
    if (!current_) return false;
    current_->abort();
    return true;
}

}  // namespace kelmor::test
