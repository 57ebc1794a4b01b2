// The listening socket of the HTTP server. Made by us and handed to Qt's server so that bind
// errors reach us, the number of open connections is capped (in all and per client address),
// and every connection gets its HttpConnection before Qt's parser sees a byte.
#pragma once

#include "server/rest/http_limits.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

#include <functional>
#include <set>
#include <vector>

namespace kelmor {

class HttpConnection;

// An IPv4 client of a dual-stack socket as its IPv4 address ("::ffff:10.0.0.5" as "10.0.0.5").
QHostAddress unmappedAddress(const QHostAddress& address);

class TcpListener : public QTcpServer {
    Q_OBJECT
public:
    explicit TcpListener(const HttpLimits& limits, QObject* parent = nullptr)
        : QTcpServer(parent), limits_(limits) {}
    ~TcpListener() override;

    // Open HTTP connections; a connection that became a WebSocket no longer counts here.
    int connectionCount() const { return static_cast<int>(connections_.size()); }
    std::vector<HttpConnection*> connections() const;
    // A connection that became a WebSocket still counts towards its client's own share of the
    // connections, for as long as its socket lives.
    void countUpgraded(QTcpSocket* socket);
    // Told the number of open HTTP connections whenever it changes.
    void onCountChange(std::function<void(int)> sink) { countSink_ = std::move(sink); }

signals:
    void connectionGone();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Open {
        QPointer<HttpConnection> connection;
        QHostAddress peer;
    };

    void accept(qintptr socketDescriptor);
    // Whether the peer has used up its own share of the connections.
    bool peerAtCap(const QHostAddress& peer) const;
    void turnAway(QTcpSocket* socket, const char* answer);

    HttpLimits limits_;
    std::vector<Open> connections_;
    struct Upgraded {
        QPointer<QObject> socket;
        QHostAddress peer;
    };
    std::vector<Upgraded> upgraded_;
    std::set<QString> warnedPeers_;  // at their cap and already named in the log
    std::function<void(int)> countSink_;
};

}  // namespace kelmor
