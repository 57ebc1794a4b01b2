// A stand-in for the cloud API on a loopback port: a real HTTP/1.1 server (plain or TLS) whose
// answers are scripted per method and path or given by a function per route (whose "<name>"
// segments match any one segment), which records every request it receives, and which answers a
// repeated "Idempotency-Key" with the first answer given to that key, as the cloud does. It keeps
// what each key was first sent with and flags a key that comes back with another body. Modes,
// for every route or one, add latency or take the cloud away: connections refused, requests
// never answered, or 503. Retries, lost answers and key collisions of the client become visible
// in the record.
//
// It runs on the thread that makes it, or on a thread of its own, so that a benchmark's cloud
// does not share the event loop of the server it measures. Every member may be called from the
// thread that made it while the cloud serves.
#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <map>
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
    // Kept as the answer of its Idempotency-Key (when keepsAnswerOf its status); a refusal made
    // before the write is taken is not, so that the same key may come again once it would pass.
    bool keptForKey = true;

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
    FakeAnswer notKept() const {
        FakeAnswer copy = *this;
        copy.keptForKey = false;
        return copy;
    }
};

struct FakeRequest {
    std::string method;
    std::string path;   // as received: percent-encoded segments stay encoded
    std::string query;  // as received, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::steady_clock::time_point receivedAt;
    bool replayed = false;  // answered with the stored answer of its Idempotency-Key
    // Its Idempotency-Key came before with another method, path or body.
    bool keyReusedWithOtherBody = false;

    // The first header of that name (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// The "<name>" segments of a route's pattern, percent-decoded, by name.
using FakeRouteParams = std::map<std::string, std::string>;
using FakeRouteHandler = std::function<FakeAnswer(const FakeRequest&, const FakeRouteParams&)>;

// What the cloud does with the requests a mode covers.
struct FakeMode {
    enum class Behaviour {
        answer,       // as scripted or routed
        refuse,       // no answer and no status: for every route the port stops listening (open
                      // connections are cut); for one route its connection is closed unanswered
        hang,         // read and never answered
        unavailable,  // 503 without a body worth keeping
    };
    Behaviour behaviour = Behaviour::answer;
    std::chrono::milliseconds latency{0};  // added before every answer

    static FakeMode answering(std::chrono::milliseconds latency = {}) {
        return FakeMode{.latency = latency};
    }
    static FakeMode refusing() { return FakeMode{.behaviour = Behaviour::refuse}; }
    static FakeMode hanging() { return FakeMode{.behaviour = Behaviour::hang}; }
    static FakeMode unavailable() { return FakeMode{.behaviour = Behaviour::unavailable}; }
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

struct FakeCloudOptions {
    std::optional<FakeCloudTls> tls;  // with it, every connection is TLS
    bool ownThread = false;           // serve on a thread of its own
    quint16 port = 0;                 // 0: a free port
};

// What a key was first sent with, and whether it came back with something else.
struct FakeKeyUse {
    std::string method;
    std::string path;
    std::string body;
    bool reusedWithOtherBody = false;
};

class FakeCloud {
public:
    // Listens on 127.0.0.1 on a free port (or the options' port); with `tls`, every connection
    // is TLS.
    explicit FakeCloud(std::optional<FakeCloudTls> tls = std::nullopt);
    explicit FakeCloud(FakeCloudOptions options);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port>", or "https://localhost:<port>" in TLS mode.
    std::string baseUrl() const;

    // The answers of method and path (without query), one per request in turn; the last one
    // repeats. Replaces an earlier script of the route. A script comes before a routed
    // answer; requests neither scripted nor routed answer 404.
    void script(const std::string& method, const std::string& path,
                std::vector<FakeAnswer> answers);
    // Answers method and every path the pattern matches ("/api/v1/pos/orders/<id>/status"):
    // the handler runs on the cloud's thread, one request at a time. Replaces an earlier
    // handler of the same pattern; the first pattern added that matches answers. A handler that
    // throws is answered 500.
    void route(const std::string& method, const std::string& pattern, FakeRouteHandler handler);

    // From now on every request that carries "Authorization: Bearer <token>" is answered 401
    // (before any script or route), as the cloud answers a session it ended.
    void revokeToken(const std::string& token);

    // Every route; and one route, its method and path or pattern as given to script or route
    // (it wins over the mode of every route).
    void setMode(FakeMode mode);
    void setMode(const std::string& method, const std::string& pathOrPattern, FakeMode mode);

    // Every request received, in arrival order.
    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requestsTo(std::string_view method, std::string_view path) const;
    // The keys seen, with what each was first sent with.
    std::map<std::string, FakeKeyUse> keyUses() const;
    // The keys that came back with another method, path or body.
    std::vector<std::string> reusedKeys() const;

    // Only answers below 500 are kept per key: a server error is not a result the client must
    // see again. Nor are the refusals that come before the write is looked at (the token, the
    // rate).
    static bool keepsAnswerOf(int status) {
        return status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
    }

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The "<name>" segments of the pattern matched against the path (both split at "/"), or none
// when the path does not match.
std::optional<FakeRouteParams> matchRoute(std::string_view pattern, std::string_view path);

}  // namespace kelmor::test
