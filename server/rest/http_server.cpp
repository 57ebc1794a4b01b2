#include "server/rest/http_server.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "server/rest/http_connection.h"
#include "server/rest/problem.h"
#include "server/rest/tcp_listener.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QHttpServerRequest>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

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

// No exception may leave a detached task: whatever escapes the chain becomes a plain 500.
QCoro::Task<void> serve(std::shared_ptr<const Handler> handler, QPointer<HttpConnection> connection,
                        std::uint64_t ticket, HttpRequest request) {
    const std::string path = request.path;
    const std::string requestId = request.header("x-request-id").value_or("");
    HttpResponse response;
    try {
        response = co_await (*handler)(std::move(request));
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
    try {
        if (connection) connection->complete(ticket, std::move(response));
    } catch (...) {
        kHttpServerLog.severe("answering " + escapeForLog(path) + " failed",
                              currentExceptionText());
    }
}

struct UpgradeOutcome {
    bool done = false;
    HttpResponse response;
};

QCoro::Task<void> decideUpgrade(std::shared_ptr<const Handler> handler, HttpRequest request,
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

}  // namespace

HttpServer::HttpServer(HttpLimits limits, QObject* parent)
    : QAbstractHttpServer(parent), limits_(limits) {
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this,
            &HttpServer::onWebSocketConnection);
}

void HttpServer::setHandler(Handler handler) {
    handler_ = std::make_shared<const Handler>(std::move(handler));
}

HttpServer::~HttpServer() = default;

void HttpServer::listen(const QHostAddress& address, quint16 port) {
    auto* listener = new TcpListener(limits_);
    if (!listener->listen(address, port)) {
        const std::string message = listener->errorString().toStdString();
        delete listener;
        throw HttpBindError(message);
    }
    bind(listener);  // Qt's server takes the listener as its child
    listener_ = listener;
}

bool HttpServer::isListening() const {
    return listener_ && listener_->isListening();
}

quint16 HttpServer::port() const {
    return listener_ ? listener_->serverPort() : 0;
}

int HttpServer::connectionCount() const {
    return listener_ ? listener_->connectionCount() : 0;
}

QCoro::Task<void> HttpServer::close(std::chrono::milliseconds grace) {
    QPointer<TcpListener> listener = listener_;
    if (!listener) co_return;
    listener->close();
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

// Called from Qt's slot, where an exception would end the process: a request that cannot be
// taken loses its connection instead.
bool HttpServer::handleRequest(const QHttpServerRequest& q, QTcpSocket* socket) {
    try {
        return takeRequest(q, socket);
    } catch (...) {
        kHttpServerLog.severe("taking a request failed; its connection is dropped",
                              currentExceptionText());
        if (socket) socket->abort();
        return true;
    }
}

bool HttpServer::takeRequest(const QHttpServerRequest& q, QTcpSocket* socket) {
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
    if (!handler_) {
        connection->answerNow(plainServerError(), false, true);
        return true;
    }
    const bool head = request.method == "HEAD";
    if (static_cast<std::int64_t>(request.body.size()) > limits_.maxBodyBytes) {
        connection->refuse(problemResponse(413, "Payload Too Large",
                                           "Request body exceeds the size limit", request.path));
        return true;
    }
    const std::uint64_t ticket = connection->reserve(head, persistence.close || wantsClose(request),
                                                     persistence.confirmKeepAlive);
    serve(handler_, QPointer<HttpConnection>(connection), ticket, std::move(request));
    return true;
}

// Qt switches protocols as soon as this returns true, so the pipeline has to decide before
// that: the route that accepts an upgrade answers without waiting.
bool HttpServer::handleUpgrade(HttpRequest request, QTcpSocket* socket) {
    HttpConnection* connection = HttpConnection::of(socket);
    if (connection) connection->takePersistence();
    const std::string path = request.path;
    if (connection && connection->owed() > 0) {
        refusal_ = problemResponse(400, "Bad Request",
                                   "WebSocket upgrade while answers are pending", path);
        return false;
    }
    if (!handler_) {
        refusal_ = plainServerError();
        return false;
    }
    auto requestCopy = std::make_shared<const HttpRequest>(request);
    auto outcome = std::make_shared<UpgradeOutcome>();
    decideUpgrade(handler_, std::move(request), outcome);
    if (!outcome->done) {
        // Only a route that upgrades answers at once; a request that has to wait somewhere
        // (say, for a stored idempotent answer) is not a WebSocket handshake we can take.
        kHttpServerLog.warning("WebSocket upgrade of " + escapeForLog(path) +
                               " was not decided without waiting; refused");
        refusal_ =
            problemResponse(400, "Bad Request", "This request cannot become a WebSocket", path);
        return false;
    }
    if (!outcome->response.webSocket) {
        refusal_ = std::move(outcome->response);
        return false;
    }
    upgrades_.erase(std::remove_if(upgrades_.begin(), upgrades_.end(),
                                   [](const PendingUpgrade& u) { return !u.socket; }),
                    upgrades_.end());
    upgrades_.push_back(PendingUpgrade{QPointer<QTcpSocket>(socket), socket->peerAddress(),
                                       socket->peerPort(), outcome->response.webSocket,
                                       std::move(requestCopy)});
    if (listener_) listener_->countUpgraded(socket);
    if (connection) connection->releaseForUpgrade();
    return true;
}

// Called from Qt's slot: nothing may escape it.
void HttpServer::missingHandler(const QHttpServerRequest& q, QTcpSocket* socket) {
    guardedCall(kHttpServerLog, "refusing a request", [&] { answerMissing(q, socket); });
}

void HttpServer::answerMissing(const QHttpServerRequest& q, QTcpSocket* socket) {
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

void HttpServer::onWebSocketConnection() {
    guardedCall(kHttpServerLog, "taking a WebSocket", [this] { takeWebSockets(); });
}

void HttpServer::takeWebSockets() {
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
        if (upgrade.socket) upgrade.socket->setParent(ws.get());
        guardedCall(kHttpServerLog,
                    "WebSocket handler of " + escapeForLog(upgrade.request->path) + " [" +
                        escapeForLog(upgrade.request->header("x-request-id").value_or(""), 64) +
                        "]",
                    [&] { (*upgrade.accept)(std::move(ws), *upgrade.request); });
    }
}

}  // namespace kelmor
