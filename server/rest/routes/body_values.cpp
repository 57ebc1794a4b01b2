#include "server/rest/routes/body_values.h"

#include "server/core/api_exception.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kelmor {

OrderedJson readOptionalJsonBody(const HttpRequest& request) {
    const std::optional<std::string> length = request.header("content-length");
    if (!length || *length == "0") return OrderedJson::object();
    return readJsonBody(request);
}

std::optional<std::string> bodyText(const OrderedJson& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ApiException::badRequest(std::string(key) + " must be a string");
    return it->get<std::string>();
}

std::optional<std::string> bodyTrimmedText(const OrderedJson& body, std::string_view key) {
    std::optional<std::string> text = bodyText(body, key);
    if (!text) return std::nullopt;
    std::string trimmed = trimAscii(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<double> bodyNumber(const OrderedJson& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    // The parser never yields these, but a sum that cannot be stored must not get that far.
    if (!std::isfinite(value)) throw ApiException::badRequest(std::string(key) + " must be finite");
    return value;
}

std::optional<DateTime> bodyTime(const OrderedJson& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    const std::optional<DateTime> parsed = DateTime::tryParseIso(text);
    if (!parsed) return std::nullopt;
    return parsed->toLocal();
}

}  // namespace kelmor
