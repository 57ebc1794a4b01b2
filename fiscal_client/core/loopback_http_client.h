// The HTTP/1.1 client of the fiscal-module services that run on this machine (Rahmat, FDS).
//
// It never sends a request twice by itself: one request per connection, no retry, no redirect
// (a 3xx is an answer like any other, and the caller treats it as a failure). A module that
// read a request and dropped the connection may already have made the receipt, and it has no
// idempotency key by which anything above the transport could notice a second one. Each call
// therefore says how far it got (FiscalCallOutcome), decided from what was written and read.
//
// It only talks to the loopback literal 127.0.0.1: no name lookup, no "localhost", no other
// address. Its failure texts are its own words with the method and the path (never the query,
// which may carry a secret), so they can be logged and stored.
#pragma once

#include "fiscal_client/core/fiscal_call_outcome.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoopbackHttpTimeouts {
    std::chrono::milliseconds connect{10'000};
    // Until the whole request is handed to the system.
    std::chrono::milliseconds send{10'000};
    // From the end of the request until the whole answer is in.
    std::chrono::milliseconds receive{30'000};
};

struct LoopbackHttpRequest {
    std::string method;  // "GET", "POST"
    std::string path;    // appended to the base URL's path; begins with "/"
    std::string query;   // already percent-encoded, without "?"; "" for none
    std::string body;    // sent with its Content-Length (always for POST and PUT)
    // Sent after the client's default headers; a name or value that would change what the
    // request says leaves it unsent.
    HttpHeaderList headers;
};

struct LoopbackHttpResult {
    FiscalCallOutcome outcome = FiscalCallOutcome::notDelivered;
    int status = 0;          // when answered
    HttpHeaderList headers;  // when answered
    std::string body;        // when answered
    // When not answered: method, path and what happened, e.g. "POST /api/v1/operations:
    // connection refused".
    std::string failure;

    bool answered() const { return outcome == FiscalCallOutcome::answered; }
    bool successful() const { return answered() && status >= 200 && status < 300; }
};

class LoopbackHttpClient {
public:
    // The largest answer taken; a longer one leaves the call in doubt.
    static constexpr std::int64_t kMaxAnswerBytes = 4 * 1024 * 1024;

    // `baseUrl` must be "http://127.0.0.1", optionally with ":port" and a path (no query, no
    // fragment, no blanks); anything else throws std::invalid_argument. The default headers go
    // with every request.
    explicit LoopbackHttpClient(const std::string& baseUrl, LoopbackHttpTimeouts timeouts = {},
                                HttpHeaderList defaultHeaders = {});

    const std::string& baseUrl() const { return baseUrl_; }
    const LoopbackHttpTimeouts& timeouts() const { return timeouts_; }

    // One request on a new connection, closed afterwards. Never throws for anything the
    // network or the peer does; the result says what happened.
    QCoro::Task<LoopbackHttpResult> send(LoopbackHttpRequest request) const;

private:
    std::string baseUrl_;
    std::string basePath_;  // "" or "/prefix"
    std::uint16_t port_ = 80;
    LoopbackHttpTimeouts timeouts_;
    HttpHeaderList defaultHeaders_;
};

}  // namespace kelmor
