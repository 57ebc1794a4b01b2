// A stand-in for the cloud API on a loopback port: a real HTTP/1.1 server (plain or TLS) whose
// answers are scripted per method and path, which records every request it receives, and which
// answers a repeated "Idempotency-Key" with the first answer given to that key, as the cloud
// does. Retries, lost answers and key collisions of the client become visible in the record.
#pragma once

#include <QByteArray>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::test {

struct FakeAnswer {
    enum class Kind {
        respond,  // status and body, after `delay`
        hang,     // read the request and never answer (the connection stays open)
        close,    // close the connection without answering
    };
    Kind kind = Kind::respond;
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};

    static FakeAnswer json(int status, std::string body = "{}") {
        return FakeAnswer{.status = status, .body = std::move(body)};
    }
    static FakeAnswer hang() { return FakeAnswer{.kind = Kind::hang}; }
    static FakeAnswer close() { return FakeAnswer{.kind = Kind::close}; }
    FakeAnswer after(std::chrono::milliseconds d) const {
        FakeAnswer copy = *this;
        copy.delay = d;
        return copy;
    }
};

struct FakeRequest {
    std::string method;
    std::string path;
    std::string query;  // as received, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point receivedAt;
    bool replayed = false;  // answered with the stored answer of its Idempotency-Key

    // The first header of that name (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// One whole request from the front of `buffer` (taken out of it), or none while it is
// incomplete. Throws std::invalid_argument for a head it cannot read. The other loopback fakes
// read their requests with it too.
std::optional<FakeRequest> takeFakeRequest(QByteArray& buffer);

// The server side of TLS mode: a certificate chain's leaf and its key, both PEM.
struct FakeCloudTls {
    QByteArray certificatePem;
    QByteArray privateKeyPem;
};

class FakeCloud {
public:
    // Listens on 127.0.0.1 on a free port; with `tls`, every connection is TLS.
    explicit FakeCloud(std::optional<FakeCloudTls> tls = std::nullopt);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port>", or "https://localhost:<port>" in TLS mode.
    std::string baseUrl() const;

    // The answers of method and path (without query), one per request in turn; the last one
    // repeats. Replaces an earlier script of the route. Unscripted routes answer 404.
    void script(const std::string& method, const std::string& path,
                std::vector<FakeAnswer> answers);

    // Every request received, in arrival order.
    const std::vector<FakeRequest>& requests() const;
    std::vector<FakeRequest> requestsTo(std::string_view method, std::string_view path) const;

    // Only answers below 500 are kept per key: a server error is not a result the client must
    // see again.
    static bool keepsAnswerOf(int status) { return status < 500; }

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmor::test
