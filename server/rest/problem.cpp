/*
 * Builds the error JSON with its five standard keys first and wraps it as a response; both
 * problemResponse overloads end in problemBody.
 */
#include "server/rest/problem.h"

#include "server/rest/api_exception.h"

#include <nlohmann/json.hpp>

namespace kelmor {

std::string problemBody(int status, const std::string& title, const std::string& detail,
                        const std::string& instance, const OrderedJson* extensions) {
    OrderedJson body{{"type", "about:blank"},
                     {"title", title},
                     {"status", status},
                     {"detail", detail},
                     {"instance", instance}};
    // Null or non-object extensions add nothing. A key already in the body keeps its place and
    // takes the new value; a new key goes to the end.
    if (extensions && extensions->is_object()) {
        for (const auto& [key, value] : extensions->items())
            body[key] = value;
    }
    // The text may hold invalid UTF-8, on which a strict dump would throw; each bad sequence
    // becomes U+FFFD instead.
    return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

HttpResponse problemResponse(int status, const std::string& title, const std::string& detail,
                             const std::string& instance, const OrderedJson* extensions) {
    return HttpResponse::text(status, problemBody(status, title, detail, instance, extensions),
                              "application/problem+json");
}

HttpResponse problemResponse(const ApiException& e, const std::string& instance) {
    return problemResponse(e.status(), e.title(), e.detail(), instance, e.extensions());
}

}  // namespace kelmor
