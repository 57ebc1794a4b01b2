// The JSON body reader of the routes on any bytes: an object, or a 400 refusal whose problem
// body can be written; nothing else may come out of it. The LAN thread reads bodies ahead of
// the routes: with that, the reader must come to exactly the same object or refusal.
#include "server/rest/api_exception.h"
#include "server/rest/body_fingerprint.h"
#include "server/rest/body_read_ahead.h"
#include "server/rest/problem.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace kelmor;

namespace {
// The object's JSON text, or the refusal's status and detail.
std::string readOutcome(const HttpRequest& request) {
    try {
        const OrderedJson body = readJsonBody(request);
        if (!body.is_object()) std::abort();
        // What a route does with a body it has read: answer with (parts of) it.
        (void)jsonOk(body);
        return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    } catch (const ApiException& e) {
        if (e.status() != 400) std::abort();
        (void)problemResponse(e, request.path);
        return std::to_string(e.status()) + " " + e.detail();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HttpRequest request;
    request.method = "POST";
    request.path = request.routePath = "/api/v1/pos/orders";
    request.body.assign(reinterpret_cast<const char*>(data), size);
    const std::string plain = readOutcome(request);

    request.headers.add("Idempotency-Key", "k");
    readBodyAhead(request);
    if (readOutcome(request) != plain) std::abort();
    if (const BodyReadAhead* ahead = currentReadAhead(request);
        ahead && ahead->sha256 != sha256Hex(request.body)) {
        std::abort();
    }
    return 0;
}
