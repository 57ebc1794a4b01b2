#include "server/rest/body_read_ahead.h"

#include "core/utils/json_parse.h"
#include "server/rest/body_fingerprint.h"

namespace kelmor {

namespace {
// Larger bodies are read on the loop as before: a request is read ahead before anybody has
// checked its sender, and one that is refused never needs its body.
constexpr std::size_t kMaxReadAheadBytes = 64 * 1024;

bool looksLikeObject(const std::string& body) {
    for (const char c : body) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{';
    }
    return false;
}

std::shared_ptr<BodyReadAhead> readAheadOf(const HttpRequest& request) {
    auto ahead = std::make_shared<BodyReadAhead>();
    ahead->bodySize = request.body.size();
    if (looksLikeObject(request.body)) {
        nlohmann::ordered_json value = parseJsonOrDiscarded(request.body);
        // What does not parse is read again where it is refused, for the refusal's reason.
        if (value.is_object()) ahead->object = std::move(value);
    }
    if (request.headers.get("idempotency-key")) ahead->sha256 = sha256Hex(request.body);
    return ahead;
}
}  // namespace

void readBodyAhead(HttpRequest& request) noexcept {
    if (request.body.empty() || request.body.size() > kMaxReadAheadBytes) return;
    // Whatever fails here is met again on the loop, where the request's answer can tell it.
    try {
        request.readAhead = readAheadOf(request);
    } catch (...) {
        request.readAhead.reset();
    }
}

BodyReadAhead* currentReadAhead(const HttpRequest& request) {
    BodyReadAhead* ahead = request.readAhead.get();
    return ahead && ahead->bodySize == request.body.size() ? ahead : nullptr;
}

}  // namespace kelmor
