/*
 * Runs an HTTP/1.1 server on the loopback interface, plain or over TLS, that answers from scripts,
 * route handlers and failure modes. Bytes from a socket collect in a Connection; pump cuts whole
 * requests from them, and handle picks an answer, records the request and writes or withholds the
 * reply. Sockets live on the serving thread, which is the creator's or one of its own, and
 * listening changes are run there. The mutex guards the scripts, routes, modes, key records and
 * request log that the public calls share with that thread.
 */
#include "tests/support/fake_cloud.h"

#include "tests/support/port_hold.h"

#include "tests/support/http_head.h"

#include <nlohmann/json.hpp>

#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <charconv>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kelmor::test {

namespace {

// Sockets accepted here are children of the listener, so shutDown and applyListening can find open
// connections with findChildren.
class Listener : public QTcpServer {
public:
    explicit Listener(std::optional<FakeCloudTls> tls) : tls_(std::move(tls)) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        if (!tls_) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Certificate and key must be in place before startServerEncryption, since the handshake
        // presents them.
        socket->setLocalCertificate(QSslCertificate(tls_->certificatePem, QSsl::Pem));
        socket->setPrivateKey(QSslKey(tls_->privateKeyPem, QSsl::Ec, QSsl::Pem));
        // QSslKey is null when the PEM does not hold a key of the requested algorithm, so an RSA
        // key fails the first attempt and is read by this second one.
        if (socket->privateKey().isNull())
            socket->setPrivateKey(QSslKey(tls_->privateKeyPem, QSsl::Rsa, QSsl::Pem));
        // The socket is queued while its handshake is still to come; readyRead reports decrypted
        // bytes, so accept treats both kinds of socket alike.
        addPendingConnection(socket);
        socket->startServerEncryption();
    }

private:
    std::optional<FakeCloudTls> tls_;
};

// Shared by the readyRead slot and any delayed answer of one socket. The QPointer turns null when
// the socket is deleted, which pump checks before each round.
struct Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool busy = false;  // an answer is pending (delayed, hanging or closing)
};

// One whole request from the front of the buffer, or none while it is incomplete. Throws
// std::invalid_argument for a head it cannot read.
std::optional<FakeRequest> takeRequest(QByteArray& buffer) {
    // Returns nothing and leaves the buffer untouched until the blank line after the head has
    // arrived, so the caller can retry after each read.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return std::nullopt;
    const std::string head = buffer.left(end).toStdString();
    FakeRequest r;
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    r.method = requestLine.substr(0, sp1);
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without a question mark q is npos and substr takes the whole target. For "/a?b=1" the path
    // is "/a" and the query "b=1".
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = parseHeaderFields(head);
    // A missing Content-Length counts as an empty body.
    const std::string length = r.header("Content-Length").value_or("0");
    std::size_t contentLength = 0;
    const auto [stop, ec] =
        std::from_chars(length.data(), length.data() + length.size(), contentLength);
    // The whole value must be a number: "12a" stops early and "" or "-1" gives an error, so each
    // of them throws.
    if (ec != std::errc() || stop != length.data() + length.size())
        throw std::invalid_argument("bad Content-Length");
    // The 4 is the blank-line separator. With the head ending at 24 and a Content-Length of 5, the
    // request takes 33 bytes; with fewer in the buffer it stays there.
    const qsizetype total = end + 4 + static_cast<qsizetype>(contentLength);
    if (buffer.size() < total) return std::nullopt;
    r.body = buffer.mid(end + 4, static_cast<qsizetype>(contentLength)).toStdString();
    // Only this request is removed, so the start of a following one stays for the next round of
    // pump.
    buffer.remove(0, total);
    r.receivedAt = std::chrono::steady_clock::now();
    return r;
}

// The reason phrases a real server sends, which sign-in errors quote.
std::string reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Statuses not listed get a generic phrase: 202 gives "OK", 418 gives "Error".
        default: return status < 400 ? "OK" : "Error";
    }
}

QByteArray formatAnswer(const FakeAnswer& a) {
    const std::string reason = reasonPhrase(a.status);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason + "\r\n";
    out += "Content-Type: " + a.contentType + "\r\n";
    // The length is counted in bytes, and a client needs it to find the end of the body because
    // the connection stays open.
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "Connection: keep-alive\r\n\r\n";
    out += a.body;
    return QByteArray::fromStdString(out);
}

// Empty segments are kept: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "". The views point
// into the argument, which must outlive them.
std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The comparison includes the end so that a trailing slash still yields its last, empty
    // segment.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
        out.push_back(path.substr(start, stop - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

struct Route {
    std::string method;
    std::string pattern;
    FakeRouteHandler handler;
};

struct ModeOfRoute {
    std::string method;
    std::string pathOrPattern;
    FakeMode mode;
};

}  // namespace

// Matches segment by segment, so a placeholder covers exactly one non-empty segment. "/items/<id>"
// against "/items/a%20b" gives id "a b"; against "/items/" or "/items/a/b" it gives nothing.
std::optional<FakeRouteParams> matchRoute(std::string_view pattern, std::string_view path) {
    const std::vector<std::string_view> want = segmentsOf(pattern);
    const std::vector<std::string_view> got = segmentsOf(path);
    if (want.size() != got.size()) return std::nullopt;
    FakeRouteParams params;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string_view w = want[i];
        // A bare "<>" has no name and is compared as literal text.
        if (w.size() > 2 && w.front() == '<' && w.back() == '>') {
            if (got[i].empty()) return std::nullopt;
            // Decoding comes after the split, so an encoded slash (%2F) stays inside its value
            // instead of adding a segment.
            params[std::string(w.substr(1, w.size() - 2))] =
                QUrl::fromPercentEncoding(
                    QByteArray(got[i].data(), static_cast<qsizetype>(got[i].size())))
                    .toStdString();
        } else if (w != got[i]) {
            return std::nullopt;
        }
    }
    return params;
}

std::optional<FakeRequest> takeFakeRequest(QByteArray& buffer) {
    return takeRequest(buffer);
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    return findHeaderField(headers, name);
}

class FakeCloud::Impl {
public:
    // The listener has no parent because moveToThread refuses objects that have one. It is moved
    // before it listens, so its socket is set up on the thread that will serve it.
    explicit Impl(FakeCloudOptions options)
        : tlsMode(options.tls.has_value()), listener(new Listener(options.tls)) {
        const quint16 wanted = options.port;
        if (options.ownThread) {
            thread = std::make_unique<QThread>();
            home = new QObject;
            home->moveToThread(thread.get());
            listener->moveToThread(thread.get());
            thread->start();
        }
        // The error is carried out as text and thrown on the calling thread, as an exception must
        // not leave a slot run by the other thread's event loop.
        std::string failure;
        onServingThread([this, wanted, &failure] {
            PortHold::handOver(wanted);
            if (!listener->listen(QHostAddress::LocalHost, wanted)) {
                failure = listener->errorString().toStdString();
                return;
            }
            // Read back from the listener because a wanted port of 0 lets the system choose one.
            listeningPort = listener->serverPort();
            QObject::connect(listener, &QTcpServer::newConnection, listener, [this] { accept(); });
        });
        if (!failure.empty()) {
            // The destructor does not run for a constructor that throws, so the thread and
            // listener are ended here.
            shutDown();
            throw std::runtime_error("fake cloud cannot listen: " + failure);
        }
    }
    ~Impl() { shutDown(); }

    void shutDown() {
        // A null listener marks a finished shutdown, so a second call does nothing.
        if (!listener) return;
        onServingThread([this] {
            listener->close();
            for (QTcpSocket* s : listener->findChildren<QTcpSocket*>())
                s->abort();
            delete listener;
            listener = nullptr;
            portHold.release();
        });
        if (thread) {
            // The listener was deleted on its own thread while that still ran; home must wait
            // until the thread has ended, as the call above was delivered through it.
            thread->quit();
            thread->wait();
            delete home;
        }
    }

    // Runs on the thread that serves, and waits for it.
    template <class F> void onServingThread(F&& work) {
        // Without its own thread the work runs directly, so the caller must be on the thread that
        // created the cloud.
        if (!thread) {
            work();
            return;
        }
        // Blocks until the work is done, which lets callers capture locals by reference. Calling
        // this from the serving thread itself would deadlock.
        QMetaObject::invokeMethod(home, std::forward<F>(work), Qt::BlockingQueuedConnection);
    }

    void accept() {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket* socket = listener->nextPendingConnection()) {
            auto c = std::make_shared<Connection>();
            c->socket = socket;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, c] {
                // Bytes are collected even while an answer is pending; pump leaves them until the
                // connection is free again.
                c->buffer += c->socket->readAll();
                pump(c);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    // Answers the requests of a connection strictly in order. It stops when an answer is pending,
    // the socket is gone or the next request is incomplete; an unreadable head drops the
    // connection without an answer.
    void pump(const std::shared_ptr<Connection>& c) {
        while (!c->busy && c->socket) {
            std::optional<FakeRequest> request;
            try {
                request = takeRequest(c->buffer);
            } catch (const std::exception&) {
                c->socket->abort();  // nothing may leave this slot
                return;
            }
            if (!request) return;
            handle(c, std::move(*request));
        }
    }

    // Under the lock.
    FakeMode modeOf(const FakeRequest& r) const {
        // The first matching entry wins and replaces the global mode whole, latency included; the
        // two are not combined.
        for (const ModeOfRoute& m : routeModes) {
            if (m.method == r.method &&
                (m.pathOrPattern == r.path || matchRoute(m.pathOrPattern, r.path)))
                return m.mode;
        }
        return globalMode;
    }

    // Under the lock.
    FakeAnswer nextAnswer(const FakeRequest& r) {
        // Scripts are looked up by exact method and path, such as "GET /items", and come before
        // routes.
        const auto it = scripts.find(r.method + " " + r.path);
        if (it != scripts.end() && !it->second.empty()) {
            FakeAnswer a = it->second.front();
            // The last answer stays in the queue and repeats: a script of 500, 200 answers 500,
            // 200, 200 and so on.
            if (it->second.size() > 1) it->second.pop_front();
            return a;
        }
        // Routes are tried in the order they were added, so an earlier, broader pattern hides a
        // later one.
        for (const Route& route : routes) {
            if (route.method != r.method) continue;
            const std::optional<FakeRouteParams> params = matchRoute(route.pattern, r.path);
            if (!params) continue;
            // A handler reading a malformed query or body must not take the cloud down with it:
            // the request's slot lets nothing escape.
            try {
                // The handler runs with the mutex held, so it must not call FakeCloud methods that
                // lock it.
                return route.handler(r, *params);
            } catch (const std::exception& e) {
                // An exception's text may not be valid UTF-8, on which dump would throw by
                // default; the replace handler substitutes the bad bytes.
                const nlohmann::json error{{"error", e.what()}};
                return FakeAnswer::json(500, error.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace))
                    .notKept();
            } catch (...) {
                return FakeAnswer::json(500, R"({"error":"route failed"})").notKept();
            }
        }
        return FakeAnswer::json(404, R"({"error":"not scripted"})");
    }

    // Under the lock: remembers what the key was first sent with.
    void noteKey(FakeRequest& request, const std::string& key) {
        // try_emplace leaves an existing record alone, so later requests are compared with the
        // first use of the key, not the latest.
        const auto [use, first] =
            keyUses.try_emplace(key, FakeKeyUse{request.method, request.path, request.body});
        if (first) return;
        // Method, path and body count; a different query or header does not. The flag is set both
        // on the key's record, where it stays, and on this request.
        if (use->second.method != request.method || use->second.path != request.path ||
            use->second.body != request.body) {
            use->second.reusedWithOtherBody = true;
            request.keyReusedWithOtherBody = true;
        }
    }

    void handle(const std::shared_ptr<Connection>& c, FakeRequest request) {
        const std::string key = request.header("Idempotency-Key").value_or("");
        FakeAnswer answer;
        std::chrono::milliseconds latency{0};
        {
            // The lock covers choosing the answer and recording the request; the socket is used
            // after it is released.
            const std::lock_guard lock(m);
            const FakeMode mode = modeOf(request);
            latency = mode.latency;
            // Noted before the mode is applied, so a request that is then refused or left hanging
            // still counts as the key's first use.
            if (!key.empty()) noteKey(request, key);
            switch (mode.behaviour) {
                case FakeMode::Behaviour::refuse: answer = FakeAnswer::close(); break;
                case FakeMode::Behaviour::hang: answer = FakeAnswer::hang(); break;
                case FakeMode::Behaviour::unavailable:
                    answer = FakeAnswer::json(503, R"({"error":"unavailable"})");
                    break;
                case FakeMode::Behaviour::answer:
                    // Checked before stored answers, so a revoked token gets 401 even for a key
                    // whose answer is kept.
                    if (revokedBearers.contains(request.header("Authorization").value_or(""))) {
                        answer = FakeAnswer::json(401, R"({"error":"token revoked"})").notKept();
                    } else if (const auto kept = key.empty() ? answers.end() : answers.find(key);
                               kept != answers.end()) {
                        // A repeated key gets the stored answer without running a handler or using
                        // up a script entry, even if the new body differs.
                        answer = kept->second;
                        request.replayed = true;
                    } else {
                        answer = nextAnswer(request);
                        // Only real responses with a status that keepsAnswerOf accepts are stored;
                        // after others, a retry with the same key is worked out afresh.
                        if (!key.empty() && answer.kind == FakeAnswer::Kind::respond &&
                            answer.keptForKey && keepsAnswerOf(answer.status)) {
                            answers.emplace(key, answer);
                        }
                    }
                    break;
            }
            // Recorded once its flags are set and before anything is written, so a client holding
            // an answer will find its request in the log.
            received.push_back(std::move(request));
        }
        switch (answer.kind) {
            // busy is never cleared here, so later requests on this connection stay unread in the
            // buffer.
            case FakeAnswer::Kind::hang: c->busy = true; return;
            case FakeAnswer::Kind::close:
                c->busy = true;
                c->socket->disconnectFromHost();
                return;
            case FakeAnswer::Kind::respond: break;
        }
        // The answer's own delay and the mode's latency add up: 50 ms and 20 ms make 70 ms.
        const std::chrono::milliseconds delay = answer.delay + latency;
        if (delay.count() <= 0) {
            c->socket->write(formatAnswer(answer));
            return;
        }
        c->busy = true;
        // The socket is the timer's context, so a connection deleted during the delay drops the
        // pending answer instead of writing to a null pointer.
        QTimer::singleShot(delay, c->socket, [this, c, answer] {
            c->socket->write(formatAnswer(answer));
            c->busy = false;
            // Requests that arrived during the delay raise no further readyRead, so they are taken
            // up here.
            pump(c);
        });
    }

    // Stops or resumes listening on the port as the mode of every route says.
    void applyListening(bool refuse) {
        std::string failure;
        onServingThread([this, refuse, &failure] {
            if (refuse) {
                // Closing the listener only stops new connections; open ones are aborted
                // separately so that kept-alive clients notice too.
                listener->close();
                for (QTcpSocket* s : listener->findChildren<QTcpSocket*>())
                    s->abort();
                portHold.hold(listeningPort);
            } else if (!listener->isListening()) {
                // The hold must go first, or listening on the same port could fail.
                portHold.release();
                if (!listener->listen(QHostAddress::LocalHost, listeningPort))
                    failure = listener->errorString().toStdString();
            }
        });
        if (!failure.empty())
            throw std::runtime_error("fake cloud cannot listen again: " + failure);
    }

    const bool tlsMode;
    std::unique_ptr<QThread> thread;
    QObject* home = nullptr;  // lives on the thread of its own, for the calls made there
    Listener* listener;       // lives on the serving thread
    // Set once, before the constructor's blocking call returns, and then only read, so it needs no
    // lock. Resuming after a refusal uses the same port, which keeps baseUrl valid.
    quint16 listeningPort = 0;
    PortHold portHold;  // while refusing, the port stays ours

    mutable std::mutex m;  // the members below
    std::map<std::string, std::deque<FakeAnswer>> scripts;
    std::vector<Route> routes;
    FakeMode globalMode;
    std::vector<ModeOfRoute> routeModes;
    std::map<std::string, FakeAnswer> answers;  // by Idempotency-Key
    std::map<std::string, FakeKeyUse> keyUses;
    std::set<std::string> revokedBearers;  // "Bearer <token>"
    std::vector<FakeRequest> received;
};

FakeCloud::FakeCloud(std::optional<FakeCloudTls> tls)
    : FakeCloud(FakeCloudOptions{.tls = std::move(tls)}) {}

FakeCloud::FakeCloud(FakeCloudOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeCloud::~FakeCloud() = default;

quint16 FakeCloud::port() const {
    return impl_->listeningPort;
}

std::string FakeCloud::baseUrl() const {
    // Over TLS the URL uses a host name, which a client checks against the certificate.
    return (impl_->tlsMode ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeCloud::script(const std::string& method, const std::string& path,
                       std::vector<FakeAnswer> answers) {
    const std::lock_guard lock(impl_->m);
    // Replaces whatever was left of an earlier script for this method and path. An empty list lets
    // requests fall through to the routes.
    impl_->scripts[method + " " + path] = std::deque<FakeAnswer>(
        std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void FakeCloud::route(const std::string& method, const std::string& pattern,
                      FakeRouteHandler handler) {
    const std::lock_guard lock(impl_->m);
    for (Route& r : impl_->routes) {
        if (r.method == method && r.pattern == pattern) {
            // A repeated pattern swaps the handler but keeps its place in the matching order.
            r.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back(Route{method, pattern, std::move(handler)});
}

void FakeCloud::revokeToken(const std::string& token) {
    const std::lock_guard lock(impl_->m);
    // Stored as the full header value because handle compares the whole Authorization text.
    impl_->revokedBearers.insert("Bearer " + token);
}

void FakeCloud::setMode(FakeMode mode) {
    bool wasRefusing = false;
    {
        // The lock must be released before applyListening, which waits for the serving thread;
        // that thread may itself be waiting for this lock in handle.
        const std::lock_guard lock(impl_->m);
        wasRefusing = impl_->globalMode.behaviour == FakeMode::Behaviour::refuse;
        impl_->globalMode = mode;
    }
    const bool refuse = mode.behaviour == FakeMode::Behaviour::refuse;
    // The port is touched only when refusal begins or ends; changes between other modes take
    // effect with the next request.
    if (refuse != wasRefusing) impl_->applyListening(refuse);
}

void FakeCloud::setMode(const std::string& method, const std::string& pathOrPattern,
                        FakeMode mode) {
    // A route's mode leaves the listener alone: refusing here means the connection is accepted,
    // the request read and recorded, and the socket then closed without an answer.
    const std::lock_guard lock(impl_->m);
    for (ModeOfRoute& m : impl_->routeModes) {
        if (m.method == method && m.pathOrPattern == pathOrPattern) {
            m.mode = mode;
            return;
        }
    }
    impl_->routeModes.push_back(ModeOfRoute{method, pathOrPattern, mode});
}

std::vector<FakeRequest> FakeCloud::requests() const {
    // Returns a copy taken under the lock, so the caller can examine it while the cloud keeps
    // serving.
    const std::lock_guard lock(impl_->m);
    return impl_->received;
}

std::vector<FakeRequest> FakeCloud::requestsTo(std::string_view method,
                                               std::string_view path) const {
    const std::lock_guard lock(impl_->m);
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : impl_->received) {
        // The path is compared exactly and without the query; patterns are not understood here.
        if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
}

std::map<std::string, FakeKeyUse> FakeCloud::keyUses() const {
    const std::lock_guard lock(impl_->m);
    return impl_->keyUses;
}

std::vector<std::string> FakeCloud::reusedKeys() const {
    const std::lock_guard lock(impl_->m);
    std::vector<std::string> out;
    // The map is ordered, so the keys come out sorted rather than in order of use.
    for (const auto& [key, use] : impl_->keyUses) {
        if (use.reusedWithOtherBody) out.push_back(key);
    }
    return out;
}

}  // namespace kelmor::test
