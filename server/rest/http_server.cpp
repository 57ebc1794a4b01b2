#include "server/rest/http_server.h"

#include "core/utils/delete_later.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "server/rest/body_read_ahead.h"
#include "server/rest/epoll_event_dispatcher.h"
#include "server/rest/http_connection.h"
#include "server/rest/problem.h"
#include "server/rest/tcp_listener.h"

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QHttpServerRequest>
#include <QPointer>
#include <QSemaphore>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace kelmor {

namespace {

const char* methodName(QHttpServerRequest::Method m) {
    switch (m) {
        case QHttpServerRequest::Method::Get: return "GET";
        case QHttpServerRequest::Method::Put: return "PUT";
        case QHttpServerRequest::Method::Delete: return "DELETE";
        case QHttpServerRequest::Method::Post: return "POST";
        case QHttpServerRequest::Method::Head: return "HEAD";
        case QHttpServerRequest::Method::Options: return "OPTIONS";
        case QHttpServerRequest::Method::Patch: return "PATCH";
        case QHttpServerRequest::Method::Connect: return "CONNECT";
        case QHttpServerRequest::Method::Trace: return "TRACE";
        default: return "UNKNOWN";
    }
}

// Everything the handlers may need, copied now: Qt's request object is reused for the next
// request of the connection and dies with it.
// The peer is read from the connection, which took it once, when there is one.
HttpRequest copyRequest(const QHttpServerRequest& q, QTcpSocket* socket,
                        const HttpConnection* connection) {
    HttpRequest r;
    r.method = methodName(q.method());
    const QUrl url = q.url();
    r.path = url.path().toStdString();
    if (r.path.empty()) r.path = "/";
    r.routePath = r.path;
    if (url.hasQuery()) {
        for (const auto& [k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
            r.query.emplace_back(k.toStdString(), v.toStdString());
        }
    }
    const auto& headers = q.headers();
    r.headers.reserve(static_cast<std::size_t>(headers.size()));
    for (const auto& [name, value] : headers)
        r.headers.add(name.toStdString(), value.toStdString());
    r.body = q.body().toStdString();
    if (connection) {
        r.peerAddress = connection->peerAddress();
        r.peerIsLoopback = connection->peerIsLoopback();
    } else {
        const QHostAddress peer =
            unmappedAddress(socket ? socket->peerAddress() : q.remoteAddress());
        r.peerAddress = peer.isNull() ? "" : peer.toString().toStdString();
        r.peerIsLoopback = peer.isLoopback();
    }
    return r;
}

bool wantsClose(const HttpRequest& r) {
    return toLowerAscii(r.header("connection").value_or("")).find("close") != std::string::npos;
}

// Exactly what makes Qt switch the connection to its WebSocket server once handleRequest
// returns true: "Upgrade: websocket" and a "Connection" field that names "upgrade". A request
// with only the first is a plain request to Qt, and must be one to us too, or its connection
// would be let go without ever being switched.
bool isWebSocketUpgrade(const QHttpServerRequest& q) {
    return q.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0 &&
           q.value("connection").toLower().contains("upgrade");
}

HttpResponse plainServerError() {
    return HttpResponse::text(500, "Internal Server Error", "text/plain; charset=utf-8");
}

const Logger kHttpServerLog{"rest.server"};

// Routes match paths from the root. Qt hands over what it made of the target; our own check of
// the head lets only paths, absolute URLs (whose path Qt takes) and "OPTIONS *" through, so
// anything else here is a target Qt read differently, and is refused rather than routed.
bool routableTarget(const HttpRequest& r) {
    return (!r.path.empty() && r.path.front() == '/') || (r.method == "OPTIONS" && r.path == "*");
}

HttpResponse serverGoingAway(const std::string& path) {
    return problemResponse(503, "Service Unavailable", "The server is shutting down", path);
}

// How long the LAN thread waits at a time for the owner's decision on an upgrade before it
// checks whether the owner is still there.
constexpr int kUpgradeWaitSliceMs = 20;

}  // namespace

// Calls for one side of the bridge, run on its thread in the order given. One posted event
// carries whatever gathers before that side's loop gets to it: under load a request or an
// answer no longer costs a posted event, and a wake-up of the other thread, of its own.
template <class Target> class BridgeMailbox {
public:
    // Under the bridge's mutex. True when the caller must post a drain.
    template <class F> bool add(const char* what, F&& call) {
        calls_.push_back(std::make_unique<CallOf<std::decay_t<F>>>(what, std::forward<F>(call)));
        if (posted_) return false;
        posted_ = true;
        return true;
    }

    // On the target's thread: runs what had gathered when it began. A call may end the target
    // (a slot of "closed" may delete the server): the calls after it are dropped, as the posted
    // events of an object deleted would be.
    void drain(Target* target, std::mutex& mutex) {
        std::vector<std::unique_ptr<Call>> due;
        {
            const std::lock_guard lock(mutex);
            due.swap(calls_);
            posted_ = false;
        }
        const QPointer<Target> alive(target);
        for (const std::unique_ptr<Call>& call : due) {
            if (!alive) break;
            guardedCall(kHttpServerLog, call->what, [&] { call->run(*target); });
        }
    }

    // Under the bridge's mutex, once the target is gone: what waits, for the caller to drop
    // outside the lock.
    auto takeAll() {
        posted_ = false;
        return std::move(calls_);
    }

private:
    struct Call {
        explicit Call(const char* w) : what(w) {}
        virtual ~Call() = default;
        virtual void run(Target& target) = 0;
        const char* what;
    };
    template <class F> struct CallOf final : Call {
        CallOf(const char* what, F&& f) : Call(what), call(std::move(f)) {}
        void run(Target& target) override { call(target); }
        F call;
    };
    std::vector<std::unique_ptr<Call>> calls_;
    bool posted_ = false;  // a drain is on its way
};

// Posting across the threads goes through here, under one lock with the ends' lifetimes: a
// side that is going away first clears its end, so nothing is ever posted to a dead object.
struct HttpServerBridge {
    std::mutex mutex;
    HttpServer* owner = nullptr;         // on the owner's thread; null once it is going
    HttpServer::Front* front = nullptr;  // on the LAN thread; null once it is going
    QThread* ownerThread = nullptr;
    std::atomic<int> connections{0};
    std::atomic<bool> listening{false};
    std::atomic<quint16> port{0};

    // `call` gets the owner; false (and `call` dropped) when it is gone.
    template <class F> bool toOwner(F&& call) {
        return send(owner, toOwnerBox, "a call from the LAN thread", std::forward<F>(call));
    }
    // `call` gets the LAN side; false (and `call` dropped) when it is gone.
    template <class F> bool toFront(F&& call) {
        return send(front, toFrontBox, "a call on the LAN thread", std::forward<F>(call));
    }
    bool ownerGone() {
        const std::lock_guard lock(mutex);
        return owner == nullptr;
    }
    // On the side's own thread as it goes: it takes no more calls, and those still waiting
    // are dropped here.
    void ownerGoes() { dropAll(owner, toOwnerBox); }
    void frontGoes() { dropAll(front, toFrontBox); }

private:
    template <class Target, class F>
    bool send(Target* const& target, BridgeMailbox<Target>& box, const char* what, F&& call) {
        const std::lock_guard lock(mutex);
        if (!target) return false;
        // Posted under the lock, so that the target cannot go meanwhile.
        if (box.add(what, std::forward<F>(call))) {
            QMetaObject::invokeMethod(
                target, [this, t = target, &box] { box.drain(t, mutex); }, Qt::QueuedConnection);
        }
        return true;
    }
    template <class Target> void dropAll(Target*& target, BridgeMailbox<Target>& box) {
        decltype(box.takeAll()) dropped;
        {
            const std::lock_guard lock(mutex);
            target = nullptr;
            dropped = box.takeAll();
        }
    }

    BridgeMailbox<HttpServer> toOwnerBox;
    BridgeMailbox<HttpServer::Front> toFrontBox;
};

namespace {

// A request on its way to the handler chain, and where its answer goes.
struct ServedRequest {
    QPointer<HttpConnection> connection;  // the LAN thread's; only looked at there
    std::uint64_t ticket = 0;
    HttpRequest request;
};

void answerOnLan(const std::shared_ptr<HttpServerBridge>&, QPointer<HttpConnection>, std::uint64_t,
                 HttpResponse);

}  // namespace

// The LAN side: Qt's HTTP server with our listener and connections, on the LAN thread.
class HttpServer::Front : public QAbstractHttpServer {
public:
    Front(HttpLimits limits, std::shared_ptr<HttpServerBridge> bridge)
        : limits_(limits), bridge_(std::move(bridge)) {
        connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
            guardedCall(kHttpServerLog, "taking a WebSocket", [this] { takeWebSockets(); });
        });
    }

    // Binds; the error text when that fails.
    std::optional<std::string> listenOn(const QHostAddress& address, quint16 port) {
        auto* listener = new TcpListener(limits_);
        if (!listener->listen(address, port)) {
            std::string message = listener->errorString().toStdString();
            delete listener;
            return message;
        }
        std::weak_ptr<HttpServerBridge> bridge = bridge_;
        listener->onCountChange([bridge](int count) {
            if (auto b = bridge.lock()) b->connections.store(count, std::memory_order_relaxed);
        });
        bind(listener);  // Qt's server takes the listener as its child
        listener_ = listener;
        bridge_->port.store(listener->serverPort(), std::memory_order_relaxed);
        bridge_->listening.store(true, std::memory_order_release);
        return std::nullopt;
    }

    QCoro::Task<void> closeGracefully(std::chrono::milliseconds grace) {
        QPointer<TcpListener> listener = listener_;
        if (listener) {
            listener->close();
            bridge_->listening.store(false, std::memory_order_release);
            for (HttpConnection* c : listener->connections())
                c->closeWhenIdle();
            QTimer deadline;
            deadline.setSingleShot(true);
            deadline.start(grace);
            while (listener && listener->connectionCount() > 0 && deadline.isActive()) {
                QTimer tick;
                tick.setSingleShot(true);
                tick.start(20);
                co_await tick;
            }
            if (listener) {
                for (HttpConnection* c : listener->connections())
                    c->abort();
            }
        }
        bridge_->toOwner([](HttpServer& owner) { emit owner.closed(); });
    }

protected:
    bool handleRequest(const QHttpServerRequest& q, QTcpSocket* socket) override {
        // Called from Qt's slot, where an exception would end the process: a request that
        // cannot be taken loses its connection instead.
        try {
            return takeRequest(q, socket);
        } catch (...) {
            kHttpServerLog.severe("taking a request failed; its connection is dropped",
                                  currentExceptionText());
            if (socket) socket->abort();
            return true;
        }
    }

    void missingHandler(const QHttpServerRequest& q, QTcpSocket* socket) override {
        guardedCall(kHttpServerLog, "refusing a request", [&] { answerMissing(q, socket); });
    }

private:
    struct PendingUpgrade {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
        quint16 peerPort = 0;
        std::shared_ptr<const WebSocketAccept> accept;
        std::shared_ptr<const HttpRequest> request;
    };

    bool takeRequest(const QHttpServerRequest& q, QTcpSocket* socket);
    bool handleUpgrade(HttpRequest request, QTcpSocket* socket);
    void answerMissing(const QHttpServerRequest& q, QTcpSocket* socket);
    void takeWebSockets();
    void handOver(std::unique_ptr<QWebSocket> ws, QPointer<QObject> collector,
                  std::shared_ptr<std::vector<std::string>> early, PendingUpgrade upgrade);

    HttpLimits limits_;
    std::shared_ptr<HttpServerBridge> bridge_;
    QPointer<TcpListener> listener_;
    std::vector<PendingUpgrade> upgrades_;
    std::optional<HttpResponse> refusal_;  // written by missingHandler for a refused upgrade
};

// The LAN thread: its loop waits with epoll; the LAN side is made and ended on it.
class HttpServer::LanThread : public QThread {
public:
    LanThread(HttpLimits limits, std::shared_ptr<HttpServerBridge> bridge)
        : limits_(limits), bridge_(std::move(bridge)) {
        setObjectName("kelmor-lan");
        setEventDispatcher(new EpollEventDispatcher);
    }

    void startAndWait() {
        start();
        made_.acquire();
    }

protected:
    void run() override {
        auto* front = new Front(limits_, bridge_);
        {
            const std::lock_guard lock(bridge_->mutex);
            bridge_->front = front;
        }
        made_.release();
        exec();
        bridge_->frontGoes();
        bridge_->listening.store(false, std::memory_order_release);
        bridge_->connections.store(0, std::memory_order_relaxed);
        delete front;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private:
    HttpLimits limits_;
    std::shared_ptr<HttpServerBridge> bridge_;
    QSemaphore made_;
};

namespace {

// On the owner's thread. No exception may leave a detached task: whatever escapes the chain
// becomes a plain 500.
QCoro::Task<void> serve(std::shared_ptr<const Handler> handler,
                        std::shared_ptr<HttpServerBridge> bridge, ServedRequest served) {
    const std::string path = served.request.path;
    const std::string requestId = served.request.header("x-request-id").value_or("");
    HttpResponse response;
    try {
        response = co_await (*handler)(std::move(served.request));
    } catch (...) {
        kHttpServerLog.severe("request failed outside the error envelope: [" +
                                  escapeForLog(requestId, 64) + "] " + escapeForLog(path),
                              currentExceptionText());
        response = plainServerError();
    }
    if (response.webSocket) {
        // The route wanted a WebSocket but the client asked for plain HTTP.
        HttpResponse refused =
            problemResponse(426, "Upgrade Required", "WebSocket handshake expected", path);
        refused.headers.set("Upgrade", "websocket");
        response = std::move(refused);
    }
    // The client may have hung up while the handler awaited: its answer is then dropped, but
    // the handler still ran to the end (and, say, stored its idempotent answer).
    guardedCall(kHttpServerLog, "answering " + escapeForLog(path), [&] {
        answerOnLan(bridge, served.connection, served.ticket, std::move(response));
    });
}

void answerOnLan(const std::shared_ptr<HttpServerBridge>& bridge,
                 QPointer<HttpConnection> connection, std::uint64_t ticket, HttpResponse response) {
    bridge->toFront([connection, ticket, response = std::move(response)](auto&) mutable {
        guardedCall(kHttpServerLog, "answering a request", [&] {
            if (connection) connection->complete(ticket, std::move(response));
        });
    });
}

struct UpgradeOutcome {
    bool done = false;
    HttpResponse response;
};

QCoro::Task<void> decideUpgradeTask(std::shared_ptr<const Handler> handler, HttpRequest request,
                                    std::shared_ptr<UpgradeOutcome> outcome) {
    const std::string requestId = request.header("x-request-id").value_or("");
    try {
        outcome->response = co_await (*handler)(std::move(request));
    } catch (...) {
        kHttpServerLog.severe("WebSocket upgrade failed outside the error envelope: [" +
                                  escapeForLog(requestId, 64) + "]",
                              currentExceptionText());
        outcome->response = plainServerError();
    }
    outcome->done = true;
}

// An upgrade the LAN thread waits on while the owner's handler chain decides it.
struct UpgradeDecision {
    HttpRequest request;
    QSemaphore ready;
    bool decided = false;  // false: the chain would have had to wait
    HttpResponse response;
};

}  // namespace

HttpServer::HttpServer(HttpLimits limits, QObject* parent)
    : QObject(parent), limits_(limits), bridge_(std::make_shared<HttpServerBridge>()) {
    bridge_->owner = this;
    bridge_->ownerThread = thread();
    thread_ = std::make_unique<LanThread>(limits_, bridge_);
    thread_->startAndWait();
}

HttpServer::~HttpServer() {
    bridge_->ownerGoes();
    thread_->quit();
    thread_->wait();
}

void HttpServer::setHandler(Handler handler) {
    handler_ = std::make_shared<const Handler>(std::move(handler));
}

void HttpServer::listen(const QHostAddress& address, quint16 port) {
    std::optional<std::string> failure = std::string("the LAN thread is gone");
    Front* front = nullptr;
    {
        const std::lock_guard lock(bridge_->mutex);
        front = bridge_->front;
    }
    // The LAN thread answers at once: nothing of it waits on this thread before it listens.
    if (front) {
        QMetaObject::invokeMethod(
            front, [&] { failure = front->listenOn(address, port); }, Qt::BlockingQueuedConnection);
    }
    if (failure) throw HttpBindError(*failure);
}

bool HttpServer::isListening() const {
    return bridge_->listening.load(std::memory_order_acquire);
}

quint16 HttpServer::port() const {
    return isListening() ? bridge_->port.load(std::memory_order_relaxed) : 0;
}

int HttpServer::connectionCount() const {
    return bridge_->connections.load(std::memory_order_relaxed);
}

QCoro::Task<void> HttpServer::close(std::chrono::milliseconds grace) {
    auto finished = qCoro(this, &HttpServer::closed);
    const bool asked = bridge_->toFront([grace](Front& front) { front.closeGracefully(grace); });
    if (!asked) co_return;
    co_await finished;
}

bool HttpServer::Front::takeRequest(const QHttpServerRequest& q, QTcpSocket* socket) {
    HttpConnection* connection = HttpConnection::of(socket);
    HttpRequest request = copyRequest(q, socket, connection);
    if (!routableTarget(request)) {
        if (connection) {
            connection->takePersistence();
            if (!connection->isClosing()) {
                connection->refuse(
                    problemResponse(400, "Bad Request", "Invalid request target", request.path),
                    "invalid request target");
            }
            return true;
        }
        refusal_ = problemResponse(400, "Bad Request", "Invalid request target", request.path);
        return false;
    }
    if (isWebSocketUpgrade(q)) return handleUpgrade(std::move(request), socket);

    if (!connection) return true;  // a socket we did not accept; nothing sensible to answer
    const HttpConnection::Persistence persistence = connection->takePersistence();
    if (connection->isClosing()) return true;
    const bool head = request.method == "HEAD";
    if (static_cast<std::int64_t>(request.body.size()) > limits_.maxBodyBytes) {
        connection->refuse(problemResponse(413, "Payload Too Large",
                                           "Request body exceeds the size limit", request.path));
        return true;
    }
    readBodyAhead(request);
    const std::uint64_t ticket = connection->reserve(head, persistence.close || wantsClose(request),
                                                     persistence.confirmKeepAlive);
    const std::string path = request.path;
    ServedRequest served{QPointer<HttpConnection>(connection), ticket, std::move(request)};
    const bool posted =
        bridge_->toOwner([served = std::move(served), bridge = bridge_](HttpServer& owner) mutable {
            if (!owner.handler_) {
                answerOnLan(bridge, served.connection, served.ticket, plainServerError());
                return;
            }
            serve(owner.handler_, bridge, std::move(served));
        });
    if (!posted) connection->complete(ticket, serverGoingAway(path));
    return true;
}

// Qt switches protocols as soon as this returns true, so the pipeline has to decide before
// that: the LAN thread waits for the owner's handler chain, and the route that accepts an
// upgrade answers without waiting.
bool HttpServer::Front::handleUpgrade(HttpRequest request, QTcpSocket* socket) {
    HttpConnection* connection = HttpConnection::of(socket);
    if (connection) connection->takePersistence();
    const std::string path = request.path;
    if (connection && connection->owed() > 0) {
        refusal_ = problemResponse(400, "Bad Request",
                                   "WebSocket upgrade while answers are pending", path);
        return false;
    }
    auto requestCopy = std::make_shared<const HttpRequest>(request);
    auto decision = std::make_shared<UpgradeDecision>();
    decision->request = std::move(request);
    const bool posted = bridge_->toOwner([decision](HttpServer& owner) {
        if (!owner.handler_) {
            decision->decided = true;
            decision->response = plainServerError();
        } else {
            auto outcome = std::make_shared<UpgradeOutcome>();
            decideUpgradeTask(owner.handler_, std::move(decision->request), outcome);
            decision->decided = outcome->done;
            if (outcome->done) decision->response = std::move(outcome->response);
        }
        decision->ready.release();
    });
    if (!posted) {
        refusal_ = serverGoingAway(path);
        return false;
    }
    while (!decision->ready.tryAcquire(1, kUpgradeWaitSliceMs)) {
        if (bridge_->ownerGone()) {
            refusal_ = serverGoingAway(path);
            return false;
        }
    }
    if (!decision->decided) {
        // Only a route that upgrades answers at once; a request that has to wait somewhere
        // (say, for a stored idempotent answer) is not a WebSocket handshake we can take.
        kHttpServerLog.warning("WebSocket upgrade of " + escapeForLog(path) +
                               " was not decided without waiting; refused");
        refusal_ =
            problemResponse(400, "Bad Request", "This request cannot become a WebSocket", path);
        return false;
    }
    if (!decision->response.webSocket) {
        refusal_ = std::move(decision->response);
        return false;
    }
    upgrades_.erase(std::remove_if(upgrades_.begin(), upgrades_.end(),
                                   [](const PendingUpgrade& u) { return !u.socket; }),
                    upgrades_.end());
    upgrades_.push_back(PendingUpgrade{QPointer<QTcpSocket>(socket), socket->peerAddress(),
                                       socket->peerPort(), decision->response.webSocket,
                                       std::move(requestCopy)});
    if (listener_) listener_->countUpgraded(socket);
    if (connection) connection->releaseForUpgrade();
    return true;
}

void HttpServer::Front::answerMissing(const QHttpServerRequest& q, QTcpSocket* socket) {
    HttpResponse response =
        refusal_ ? std::move(*refusal_)
                 : problemResponse(404, "Not Found", "No handler", q.url().path().toStdString());
    refusal_.reset();
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
    if (HttpConnection* connection = HttpConnection::of(socket)) {
        connection->answerNow(std::move(response), false, true);
        return;
    }
    const std::string bytes = serializeResponse(response, false, true);
    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// The WebSocket moves to the owner's thread, where its route takes it; what the client sends
// meanwhile is kept and handed over with it.
void HttpServer::Front::takeWebSockets() {
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> ws = nextPendingWebSocketConnection();
        if (!ws) break;
        auto it = std::find_if(upgrades_.begin(), upgrades_.end(), [&](const PendingUpgrade& u) {
            return u.peerPort == ws->peerPort() && u.peer == ws->peerAddress();
        });
        if (it == upgrades_.end()) {
            kHttpServerLog.warning("WebSocket without an accepted upgrade; closing");
            ws->abort();
            continue;
        }
        PendingUpgrade upgrade = std::move(*it);
        upgrades_.erase(it);
        // The socket is still our listener's child; it belongs to its WebSocket now, so that
        // stopping or rebuilding this server leaves live WebSockets to their owner.
        ws->setParent(nullptr);
        if (upgrade.socket) {
            // Qt's WebSocket server, which stays on this thread, keeps a slot on the
            // connection's "disconnected" that deletes the connection it finds as the signal's
            // sender. Once the connection lives elsewhere that call would be queued here and run
            // after its connection was deleted there (a reset after the 101 does just that),
            // deleting freed memory. The WebSocket itself watches the connection's state, not
            // this signal, so every slot on it goes.
            QObject::disconnect(upgrade.socket, &QAbstractSocket::disconnected, nullptr, nullptr);
            upgrade.socket->setParent(ws.get());
        }
        auto early = std::make_shared<std::vector<std::string>>();
        auto* collector = new QObject(ws.get());
        QObject::connect(ws.get(), &QWebSocket::textMessageReceived, collector,
                         [early](const QString& text) { early->push_back(text.toStdString()); });
        QObject::connect(ws.get(), &QWebSocket::binaryMessageReceived, collector,
                         [early](const QByteArray&) { early->emplace_back(); });
        // Qt's handshake may still have calls queued here that look at the socket (one per
        // time its data arrived); they run before this, and find the handshake done.
        QMetaObject::invokeMethod(
            this,
            [this, ws = std::move(ws), collector = QPointer<QObject>(collector), early,
             upgrade = std::move(upgrade)]() mutable {
                guardedCall(kHttpServerLog, "handing a WebSocket over", [&] {
                    handOver(std::move(ws), collector, std::move(early), std::move(upgrade));
                });
            },
            Qt::QueuedConnection);
    }
}

void HttpServer::Front::handOver(std::unique_ptr<QWebSocket> ws, QPointer<QObject> collector,
                                 std::shared_ptr<std::vector<std::string>> early,
                                 PendingUpgrade upgrade) {
    ws->moveToThread(bridge_->ownerThread);
    DeletedLater<QWebSocket> moved(ws.release());
    bridge_->toOwner([socket = std::move(moved), collector, early,
                      upgrade = std::move(upgrade)](HttpServer&) mutable {
        delete collector.data();
        std::unique_ptr<QWebSocket> taken(socket.release());
        guardedCall(
            kHttpServerLog,
            "WebSocket handler of " + escapeForLog(upgrade.request->path) + " [" +
                escapeForLog(upgrade.request->header("x-request-id").value_or(""), 64) + "]",
            [&] { (*upgrade.accept)(std::move(taken), *upgrade.request, std::move(*early)); });
    });
}

}  // namespace kelmor
