// The HTTP server of the LAN API. The connections live on a thread of their own (the LAN
// thread, whose loop waits with epoll), so the terminals' keep-alive sockets never weigh on the
// owner's loop: there Qt's dispatcher asks about every watched socket at every wake-up. The LAN
// thread reads and checks each request and copies it into our own value; the handler chain
// runs on the thread that made the server; each answer goes back to its connection, which
// writes the answers of one connection in the order their requests came. "/ws" upgrades are
// decided by the handler chain too, and the accepted WebSocket is handed to the route on the
// owner's thread.
#pragma once

#include "server/rest/http_limits.h"
#include "server/rest/router.h"

#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace kelmor {

struct HttpServerBridge;

// Binding the listening socket failed (address in use, not available, no permission, …).
class HttpBindError : public std::runtime_error {
public:
    explicit HttpBindError(const std::string& message) : std::runtime_error(message) {}
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    // Starts the LAN thread; throws std::runtime_error when it cannot be made.
    explicit HttpServer(HttpLimits limits = {}, QObject* parent = nullptr);
    // Stops the LAN thread; connections still open are cut.
    ~HttpServer() override;

    // The handler chain every request goes through; set before the first request arrives.
    void setHandler(Handler handler);

    // Binds and starts accepting; throws HttpBindError. Port 0 picks a free port.
    void listen(const QHostAddress& address, quint16 port);
    bool isListening() const;
    quint16 port() const;
    // Open HTTP connections; a connection that became a WebSocket no longer counts.
    int connectionCount() const;

    // Stops accepting at once, lets every connection receive what it is owed, and cuts what
    // is still open after `grace`.
    QCoro::Task<void> close(std::chrono::milliseconds grace = std::chrono::seconds(5));

signals:
    // close() has finished.
    void closed();

private:
    friend struct HttpServerBridge;  // what the two threads share
    class Front;
    class LanThread;

    HttpLimits limits_;
    std::shared_ptr<const Handler> handler_;
    std::shared_ptr<HttpServerBridge> bridge_;
    std::unique_ptr<LanThread> thread_;
};

}  // namespace kelmor
