// One HTTP answer as handlers produce it. The HTTP server writes status line, headers and body
// itself, so every header set here reaches the client as it stands.
#pragma once

#include "server/rest/http_headers.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWebSocket;

namespace kelmor {

struct HttpRequest;

// Receives a connection that was upgraded to a WebSocket, with the request that asked for it
// and the text frames the client sent before it could be handed over, in order (an empty text
// stands for a binary frame).
using WebSocketAccept = std::function<void(std::unique_ptr<QWebSocket>, const HttpRequest&,
                                           std::vector<std::string> earlyFrames)>;

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
    // Set on answers that carry credentials: the idempotency layer never keeps them.
    bool noStore = false;
    // Set when the route takes the connection over as a WebSocket (see webSocketUpgrade).
    std::shared_ptr<const WebSocketAccept> webSocket;

    static HttpResponse text(int status, std::string body, std::string contentType);
    // The answer of a route that accepts a WebSocket upgrade: nothing is written; once the
    // handshake is done the new socket goes to `accept`. It must be produced without waiting
    // (the HTTP server decides the upgrade before it returns to the socket).
    static HttpResponse webSocketUpgrade(WebSocketAccept accept);
};

// The standard reason phrase of a status ("Not Found"); "Unknown" for codes without one.
const char* httpReasonPhrase(int status);

}  // namespace kelmor
