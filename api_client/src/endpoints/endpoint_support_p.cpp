/*
 * Checks a cloud answer and renders bodies as text for messages and logs. okBody, asArray and
 * asObject return a reference into what they were given, not a copy, so they can be nested, but
 * the response must outlive the use of the result.
 */
#include "api_client/src/endpoints/endpoint_support_p.h"

#include "core/utils/json_text.h"

#include <stdexcept>

namespace kelmor::endpoint {

namespace {

constexpr std::size_t kPreviewChars = 400;

// Counts code points, so that a cut never splits a character.
std::size_t utf8Length(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes of
        // "é" add one.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string_view utf8Prefix(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts before the first byte of the character after the wanted ones: for "aéb" and 2
            // it returns the three bytes of "aé".
            if (seen == chars) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace

void fail(const std::string& prefix, int status) {
    throw CloudCallFailed(prefix + std::to_string(status), status);
}

const OrderedJson& okBody(const CloudResponse& response, const std::string& prefix) {
    // A 200 with a null body fails too, and its message then ends in 200.
    if (response.status != 200 || response.body.is_null()) fail(prefix, response.status);
    return response.body;
}

void throwIfRefused(const CloudResponse& response, const std::string& path) {
    if (response.status == 401 || response.status == 403)
        throw CloudRefusedException(response.status, path);
}

const OrderedJson& asArray(const OrderedJson& body, std::string_view what) {
    if (!body.is_array()) json::throwWrongType(what, "an array", body);
    return body;
}

const OrderedJson& asObject(const OrderedJson& body, std::string_view what) {
    if (!body.is_object()) json::throwWrongType(what, "a JSON object", body);
    return body;
}

std::string bodyText(const OrderedJson& body) {
    if (body.is_string()) return body.get<std::string>();
    try {
        return encodeJson(body);
    } catch (const std::exception&) {
        // Writes a replacement character for bytes that are not valid UTF-8, where a strict dump
        // would throw and hide the failure being reported.
        return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    }
}

std::string preview(const OrderedJson& body) {
    const std::string text = bodyText(body);
    const std::size_t length = utf8Length(text);
    // A text of 450 characters keeps its first 400 and ends in "…(450 chars total)".
    if (length <= kPreviewChars) return text;
    return std::string(utf8Prefix(text, kPreviewChars)) + "…(" + std::to_string(length) +
           " chars total)";
}

}  // namespace kelmor::endpoint
