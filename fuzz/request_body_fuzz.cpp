// The JSON body reader of the routes on any bytes: an object, or a 400 refusal whose problem
// body can be written; nothing else may come out of it.
#include "server/rest/api_exception.h"
#include "server/rest/problem.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace kelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HttpRequest request;
    request.method = "POST";
    request.path = request.routePath = "/api/v1/pos/orders";
    request.body.assign(reinterpret_cast<const char*>(data), size);
    try {
        const OrderedJson body = readJsonBody(request);
        if (!body.is_object()) std::abort();
        // What a route does with a body it has read: answer with (parts of) it.
        (void)jsonOk(body);
    } catch (const ApiException& e) {
        if (e.status() != 400) std::abort();
        (void)problemResponse(e, request.path);
    }
    return 0;
}
