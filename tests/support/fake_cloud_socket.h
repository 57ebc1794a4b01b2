// A stand-in for the cloud's WebSocket on a loopback port. It reads each handshake itself, so
// that it can record the query the client sent and, in "expired" mode, refuse the handshake with
// 401 as the cloud does for a token it no longer accepts; accepted handshakes become real
// WebSocket connections. It records every frame, answers "ping" with "pong", and on command
// sends pings, events, a binary frame or text that is no JSON, goes silent, or drops the
// connection. Runs on the thread that makes it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QWebSocketServer>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QTcpSocket;
class QWebSocket;

namespace kelmor::test {

class FakeCloudSocket : public QObject {
    Q_OBJECT
public:
    // Listens on 127.0.0.1 on the port, or on a free one for 0.
    explicit FakeCloudSocket(quint16 port = 0);
    ~FakeCloudSocket() override;

    quint16 port() const;
    // "ws://127.0.0.1:<port>/ws" followed by "?" and the query when one is given.
    std::string url(const std::string& query = {}) const;

    // Expired: every handshake is answered "401 Unauthorized" and closed.
    void setExpired(bool expired) { expired_ = expired; }
    // Silent: nothing is answered any more (pings included); frames are still recorded.
    void setSilent(bool silent) { silent_ = silent; }

    // The query of every handshake received, refused ones included, in arrival order.
    const std::vector<std::string>& handshakeQueries() const { return queries_; }
    // The value of "token" in each of those queries ("" when absent).
    std::vector<std::string> handshakeTokens() const;
    // Handshakes that became WebSocket connections.
    int accepted() const { return accepted_; }
    // Accepted connections that have ended (closed by the client or dropped).
    int closed() const { return closed_; }
    bool isConnected() const { return !current_.isNull(); }
    // Every text frame received on any connection, in arrival order.
    const std::vector<std::string>& frames() const { return frames_; }
    // The first frame of each accepted connection ("" while it sent none).
    const std::vector<std::string>& firstFrames() const { return firstFrames_; }

    // ---- towards the connection of the moment; false when there is none ----
    bool sendText(const std::string& text);
    bool sendBinary(const QByteArray& bytes);
    bool sendPing(const std::string& requestId);
    // {"type", "payload" (with "deviceId" when given), "lsn" when given}.
    bool sendEvent(const std::string& type, nlohmann::ordered_json payload,
                   std::optional<std::int64_t> lsn = std::nullopt,
                   std::optional<std::string> deviceId = std::nullopt);
    // Cuts the TCP connection without a close frame.
    bool dropConnection();

private:
    void onTcpConnection();
    void readHandshake(QTcpSocket* socket);
    void onWebSocket();

    QTcpServer tcp_;
    QWebSocketServer ws_;
    QPointer<QWebSocket> current_;
    std::vector<QPointer<QWebSocket>> sockets_;
    bool expired_ = false;
    bool silent_ = false;
    int accepted_ = 0;
    int closed_ = 0;
    std::vector<std::string> queries_;
    std::vector<std::string> frames_;
    std::vector<std::string> firstFrames_;
};

}  // namespace kelmor::test
