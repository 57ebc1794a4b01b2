// A raw HTTP/1.1 client over one TCP connection for tests of the real server: sends exactly
// the bytes it is given and reads answers one at a time, so pipelining, keep-alive and the
// exact bytes of an answer can be checked.
#pragma once

#include "tests/support/event_loop.h"
#include "tests/support/http_head.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::test {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;  // status line, headers and body as received

    std::optional<std::string> header(const std::string& name) const {
        return findHeaderField(headers, name);
    }
};

class HttpTestClient {
public:
    HttpTestClient(const QHostAddress& host, quint16 port, const QHostAddress& bindFrom = {}) {
        if (!bindFrom.isNull()) socket_.bind(bindFrom, 0);
        QObject::connect(&socket_, &QTcpSocket::readyRead,
                         [this] { buffer_ += socket_.readAll(); });
        socket_.connectToHost(host, port);
        spinUntil([this] {
            return socket_.state() == QAbstractSocket::ConnectedState ||
                   socket_.state() == QAbstractSocket::UnconnectedState;
        });
    }
    explicit HttpTestClient(quint16 port) : HttpTestClient(QHostAddress::LocalHost, port) {}

    bool connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }

    void send(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }

    // "GET /path HTTP/1.1" with the headers and body (Content-Length added when there is one).
    static QByteArray format(const std::string& method, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             const std::string& body = {}) {
        std::string out = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
        for (const auto& [n, v] : headers)
            out += n + ": " + v + "\r\n";
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        out += "\r\n" + body;
        return QByteArray::fromStdString(out);
    }

    // The next whole answer, or none when it does not come in time. `head` answers have no body.
    std::optional<RawResponse> read(int timeoutMs = 5000, bool head = false) {
        std::optional<RawResponse> out;
        spinUntil([&] { return (out = parse(head)).has_value() || !connected(); }, timeoutMs);
        if (!out) out = parse(head);
        return out;
    }

    RawResponse request(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = {}) {
        send(format(method, target, headers, body));
        auto r = read(5000, method == "HEAD");
        return r ? *r : RawResponse{};
    }

    // Waits until the server closed the connection.
    bool waitClosed(int timeoutMs = 5000) {
        return spinUntil([this] { return socket_.state() == QAbstractSocket::UnconnectedState; },
                         timeoutMs);
    }
    void close() { socket_.abort(); }
    QTcpSocket& socket() { return socket_; }
    const QByteArray& pending() const { return buffer_; }

private:
    std::optional<RawResponse> parse(bool head) {
        const int end = buffer_.indexOf("\r\n\r\n");
        if (end < 0) return std::nullopt;
        RawResponse r;
        const std::string head_(buffer_.constData(), static_cast<std::size_t>(end));
        const std::string statusLine = head_.substr(0, head_.find("\r\n"));
        const auto sp = statusLine.find(' ');
        r.status = sp == std::string::npos ? 0 : std::stoi(statusLine.substr(sp + 1, 3));
        std::size_t contentLength = 0;
        r.headers = parseHeaderFields(head_);
        if (auto cl = r.header("content-length"); cl && !head) contentLength = std::stoul(*cl);
        const int total = end + 4 + static_cast<int>(contentLength);
        if (buffer_.size() < total) return std::nullopt;
        r.body = buffer_.mid(end + 4, static_cast<int>(contentLength)).toStdString();
        r.raw = buffer_.left(total).toStdString();
        buffer_.remove(0, total);
        return r;
    }

    QTcpSocket socket_;
    QByteArray buffer_;
};

}  // namespace kelmor::test
