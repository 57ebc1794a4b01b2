// The HTTP server of the LAN API on Qt's HTTP server: copies each request into our own value,
// runs the handler chain in a coroutine, answers the requests of one connection in order, and
// hands "/ws" upgrades to the route that accepted them.
#pragma once

#include "server/rest/http_limits.h"
#include "server/rest/router.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QTcpSocket;

namespace kelmor {

class TcpListener;

// Binding the listening socket failed (address in use, not available, no permission, …).
class HttpBindError : public std::runtime_error {
public:
    explicit HttpBindError(const std::string& message) : std::runtime_error(message) {}
};

class HttpServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit HttpServer(HttpLimits limits = {}, QObject* parent = nullptr);
    ~HttpServer() override;

    // The handler chain every request goes through; set before the first request arrives.
    void setHandler(Handler handler);

    // Binds and starts accepting; throws HttpBindError. Port 0 picks a free port.
    void listen(const QHostAddress& address, quint16 port);
    bool isListening() const;
    quint16 port() const;
    int connectionCount() const;

    // Stops accepting at once, lets every connection receive what it is owed, and cuts what
    // is still open after `grace`.
    QCoro::Task<void> close(std::chrono::milliseconds grace = std::chrono::seconds(5));

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct PendingUpgrade {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
        quint16 peerPort = 0;
        std::shared_ptr<const WebSocketAccept> accept;
        std::shared_ptr<const HttpRequest> request;
    };

    bool takeRequest(const QHttpServerRequest& request, QTcpSocket* socket);
    bool handleUpgrade(HttpRequest request, QTcpSocket* socket);
    void answerMissing(const QHttpServerRequest& request, QTcpSocket* socket);
    void onWebSocketConnection();
    void takeWebSockets();

    std::shared_ptr<const Handler> handler_;
    HttpLimits limits_;
    QPointer<TcpListener> listener_;
    std::vector<PendingUpgrade> upgrades_;
    std::optional<HttpResponse> refusal_;  // written by missingHandler for a refused upgrade
};

}  // namespace kelmor
