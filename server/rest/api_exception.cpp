/*
 * Builds HTTP error values: a status, its title, a detail for the case at hand and, for some,
 * extra JSON. Named functions pair each status with its standard title, so callers supply only the
 * detail, and the constructor with extensions delegates to the one without. The braced returns
 * need constructors that are not explicit.
 */
#include "server/rest/api_exception.h"

#include <nlohmann/json.hpp>

namespace kelmor {

ApiException::ApiException(int status, std::string title, std::string detail)
    : status_(status), title_(std::move(title)), detail_(std::move(detail)) {}

ApiException::ApiException(int status, std::string title, std::string detail,
                           const OrderedJson& extensions)
    : ApiException(status, std::move(title), std::move(detail)) {
    // A null value counts as no extensions, while an empty object is still stored. The JSON sits
    // behind a shared pointer to const, so copies of the exception share it instead of copying it.
    if (!extensions.is_null()) extensions_ = std::make_shared<const OrderedJson>(extensions);
}

ApiException ApiException::badRequest(std::string d) {
    return {400, "Bad Request", std::move(d)};
}
ApiException ApiException::unauthorized(std::string d) {
    return {401, "Unauthorized", std::move(d)};
}
ApiException ApiException::forbidden(std::string d) {
    return {403, "Forbidden", std::move(d)};
}
ApiException ApiException::notFound(std::string d) {
    return {404, "Not Found", std::move(d)};
}
ApiException ApiException::conflict(std::string d) {
    return {409, "Conflict", std::move(d)};
}
// Passing null as ext gives the same result as the overload without it.
ApiException ApiException::conflict(std::string d, const OrderedJson& ext) {
    return {409, "Conflict", std::move(d), ext};
}
ApiException ApiException::preconditionFailed(std::string d) {
    return {412, "Precondition Failed", std::move(d)};
}
ApiException ApiException::preconditionFailed(std::string d, const OrderedJson& ext) {
    return {412, "Precondition Failed", std::move(d), ext};
}
ApiException ApiException::locked(std::string d) {
    return {423, "Locked", std::move(d)};
}
ApiException ApiException::locked(std::string d, const OrderedJson& ext) {
    return {423, "Locked", std::move(d), ext};
}
ApiException ApiException::tooManyRequests(std::string d) {
    return {429, "Too Many Requests", std::move(d)};
}
ApiException ApiException::internal(std::string d) {
    return {500, "Internal Server Error", std::move(d)};
}

}  // namespace kelmor
