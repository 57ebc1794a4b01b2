// The HTTP server of the LAN API. The connections live on a thread of their own (the LAN
// thread, whose loop waits with epoll), so the terminals' keep-alive sockets never weigh on the
// owner's loop: there Qt's dispatcher asks about every watched socket at every wake-up. The LAN
// thread reads and checks each request and copies it into our own value; the handler chain
// runs on the thread that made the server; each answer goes back to its connection, which
// writes the answers of one connection in the order their requests came. "/ws" upgrades are
// decided by the handler chain too, and the accepted WebSocket is handed to the route on the
// owner's thread.
//
// Which object lives where, and who deletes it. A peer may vanish at any point, so an object
// is deleted only on the thread it lives on, and no call queued to another thread names it
// (by pointer or as a signal's sender) once it may be gone there:
// - HttpServer, its LanThread object and the handler chain: the owner's thread; the owner
//   deletes the server, whose destructor ends the LAN thread.
// - HttpServerBridge: shared by both threads, touched only under its mutex (or atomically);
//   the last of the two sides to let go of it deletes it. Calls cross the threads only through
//   it, as closures that hold values and guarded pointers, never a raw object of the other side.
// - Front (Qt's server), TcpListener, every HTTP connection's QTcpSocket and its
//   HttpConnection: the LAN thread, made and deleted there (a connection's socket by its
//   "disconnected", or with the listener when the thread ends). The owner's thread only ever
//   holds a QPointer<HttpConnection> inside an answer, dereferenced back on the LAN thread.
// - An upgraded connection: once Qt's WebSocket server has answered 101, the QWebSocket takes
//   the QTcpSocket as its child, every slot of a LAN-thread object on the socket is cut, and
//   both move to the owner's thread, then (WsHub::attach) to the hub's thread, where the hub
//   owns and deletes them. On the way each step owns the WebSocket (a unique_ptr while it stays
//   on the step's thread, a DeletedLater across threads), so a step that cannot go on (a side
//   gone, the hub gone) deletes it on the thread it lives on then.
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
