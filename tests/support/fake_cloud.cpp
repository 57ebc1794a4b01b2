#include "tests/support/fake_cloud.h"

#include "tests/support/http_head.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <charconv>
#include <deque>
#include <iterator>
#include <map>
#include <stdexcept>

namespace kelmor::test {

namespace {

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
        socket->setLocalCertificate(QSslCertificate(tls_->certificatePem, QSsl::Pem));
        socket->setPrivateKey(QSslKey(tls_->privateKeyPem, QSsl::Ec, QSsl::Pem));
        if (socket->privateKey().isNull())
            socket->setPrivateKey(QSslKey(tls_->privateKeyPem, QSsl::Rsa, QSsl::Pem));
        addPendingConnection(socket);
        socket->startServerEncryption();
    }

private:
    std::optional<FakeCloudTls> tls_;
};

struct Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool busy = false;  // an answer is pending (delayed, hanging or closing)
};

// One whole request from the front of the buffer, or none while it is incomplete. Throws
// std::invalid_argument for a head it cannot read.
std::optional<FakeRequest> takeRequest(QByteArray& buffer) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return std::nullopt;
    const std::string head = buffer.left(end).toStdString();
    FakeRequest r;
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    r.method = requestLine.substr(0, sp1);
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = parseHeaderFields(head);
    const std::string length = r.header("Content-Length").value_or("0");
    std::size_t contentLength = 0;
    const auto [stop, ec] =
        std::from_chars(length.data(), length.data() + length.size(), contentLength);
    if (ec != std::errc() || stop != length.data() + length.size())
        throw std::invalid_argument("bad Content-Length");
    const qsizetype total = end + 4 + static_cast<qsizetype>(contentLength);
    if (buffer.size() < total) return std::nullopt;
    r.body = buffer.mid(end + 4, static_cast<qsizetype>(contentLength)).toStdString();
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
        default: return status < 400 ? "OK" : "Error";
    }
}

QByteArray formatAnswer(const FakeAnswer& a) {
    const std::string reason = reasonPhrase(a.status);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason + "\r\n";
    out += "Content-Type: " + a.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "Connection: keep-alive\r\n\r\n";
    out += a.body;
    return QByteArray::fromStdString(out);
}

}  // namespace

std::optional<FakeRequest> takeFakeRequest(QByteArray& buffer) {
    return takeRequest(buffer);
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    return findHeaderField(headers, name);
}

class FakeCloud::Impl {
public:
    explicit Impl(std::optional<FakeCloudTls> tls) : tlsMode(tls.has_value()), listener(tls) {
        if (!listener.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("fake cloud cannot listen: " +
                                     listener.errorString().toStdString());
        QObject::connect(&listener, &QTcpServer::newConnection, &listener, [this] { accept(); });
    }
    ~Impl() {
        listener.close();
        for (QTcpSocket* s : listener.findChildren<QTcpSocket*>())
            s->abort();
    }

    void accept() {
        while (QTcpSocket* socket = listener.nextPendingConnection()) {
            auto c = std::make_shared<Connection>();
            c->socket = socket;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, c] {
                c->buffer += c->socket->readAll();
                pump(c);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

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

    FakeAnswer nextAnswer(const FakeRequest& r) {
        const auto it = scripts.find(r.method + " " + r.path);
        if (it == scripts.end() || it->second.empty())
            return FakeAnswer::json(404, R"({"error":"not scripted"})");
        FakeAnswer a = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return a;
    }

    void handle(const std::shared_ptr<Connection>& c, FakeRequest request) {
        const std::string key = request.header("Idempotency-Key").value_or("");
        FakeAnswer answer;
        if (const auto kept = key.empty() ? answers.end() : answers.find(key);
            kept != answers.end()) {
            answer = kept->second;
            request.replayed = true;
        } else {
            answer = nextAnswer(request);
            if (!key.empty() && answer.kind == FakeAnswer::Kind::respond &&
                keepsAnswerOf(answer.status)) {
                answers.emplace(key, answer);
            }
        }
        received.push_back(std::move(request));
        switch (answer.kind) {
            case FakeAnswer::Kind::hang: c->busy = true; return;
            case FakeAnswer::Kind::close:
                c->busy = true;
                c->socket->disconnectFromHost();
                return;
            case FakeAnswer::Kind::respond: break;
        }
        if (answer.delay.count() <= 0) {
            c->socket->write(formatAnswer(answer));
            return;
        }
        c->busy = true;
        QTimer::singleShot(answer.delay, c->socket, [this, c, answer] {
            c->socket->write(formatAnswer(answer));
            c->busy = false;
            pump(c);
        });
    }

    bool tlsMode;
    Listener listener;
    std::map<std::string, std::deque<FakeAnswer>> scripts;
    std::map<std::string, FakeAnswer> answers;  // by Idempotency-Key
    std::vector<FakeRequest> received;
};

FakeCloud::FakeCloud(std::optional<FakeCloudTls> tls)
    : impl_(std::make_unique<Impl>(std::move(tls))) {}

FakeCloud::~FakeCloud() = default;

quint16 FakeCloud::port() const {
    return impl_->listener.serverPort();
}

std::string FakeCloud::baseUrl() const {
    return (impl_->tlsMode ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeCloud::script(const std::string& method, const std::string& path,
                       std::vector<FakeAnswer> answers) {
    impl_->scripts[method + " " + path] = std::deque<FakeAnswer>(
        std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

const std::vector<FakeRequest>& FakeCloud::requests() const {
    return impl_->received;
}

std::vector<FakeRequest> FakeCloud::requestsTo(std::string_view method,
                                               std::string_view path) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : impl_->received) {
        if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
}

}  // namespace kelmor::test
