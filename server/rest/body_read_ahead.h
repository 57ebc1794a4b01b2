// Work on a request's body that the LAN thread does as the request arrives, so that the event
// loop, which every terminal's write waits on, need not: the body read as a JSON object, and its
// fingerprint for the idempotency stage. Both are exactly what the loop would compute from the
// same bytes; the loop computes them itself when they are missing.
#pragma once

#include "server/rest/http_request.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace kelmor {

struct BodyReadAhead {
    // The body's size when this was made: a body replaced afterwards (a test's, a tool's) does
    // not match it, and is read again.
    std::size_t bodySize = 0;
    // The body as a JSON object, when it is one; the first reader takes it.
    std::optional<nlohmann::ordered_json> object;
    // The body's SHA-256 in lower-case hex, for a request with an "Idempotency-Key"; "" otherwise.
    std::string sha256;
};

// Fills request.readAhead from the request's body (nothing for an empty body).
void readBodyAhead(HttpRequest& request) noexcept;

// The read-ahead made from this request's body as it stands, or null.
BodyReadAhead* currentReadAhead(const HttpRequest& request);

}  // namespace kelmor
