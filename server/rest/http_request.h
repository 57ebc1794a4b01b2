// One HTTP request as our pipeline and routes see it: a plain value, copied out of the HTTP
// server's own request object before any handler waits (that object dies with its connection).
#pragma once

#include "server/rest/auth_context.h"
#include "server/rest/http_headers.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor {

struct AnswerInWrite;
struct BodyReadAhead;

struct HttpRequest {
    std::string method;     // upper case: "GET", "POST", …
    std::string path;       // from the server root, without the query: "/api/v1/pos/config"
    std::string routePath;  // the path relative to the router that is matching it
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    HttpHeaders headers;
    std::string body;
    std::string peerAddress;      // the TCP peer, IPv4-mapped addresses unmapped; "" when unknown
    bool peerIsLoopback = false;  // the TCP peer is this machine
    std::vector<std::pair<std::string, std::string>> params;  // route parameters
    std::optional<AuthContext> authContext;
    // Given by the idempotency stage to a keyed write: a route whose write stores its answer in
    // its own transaction takes it (see AnswerInWrite).
    std::shared_ptr<AnswerInWrite> answerInWrite;
    // What the LAN thread worked out from the body as the request arrived (see BodyReadAhead);
    // null for a request made otherwise.
    std::shared_ptr<BodyReadAhead> readAhead;

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    // The first value of a query parameter, or none.
    std::optional<std::string> queryParam(std::string_view name) const;
    // A route parameter of the matched pattern ("" when the pattern has none of that name).
    std::string param(std::string_view name) const;

    // A request with the given pieces; the route path is the path. For tests and tools.
    static HttpRequest make(std::string method, const std::string& pathAndQuery,
                            HttpHeaders headers = {}, std::string body = {});
};

}  // namespace kelmor
