/*
 * Turns request parts into typed values and values into JSON answers. The readers throw
 * ApiException with the message the client gets, so a handler can use a returned value without
 * checking its form again. Body reading goes from readJsonBody() through readBodyValue() to
 * parseBody(), with a shortcut when the body was parsed ahead; integers in queries and "If-Match"
 * go through one strict parser.
 */
#include "server/rest/request_helpers.h"

#include "core/utils/json_parse.h"
#include "server/rest/api_exception.h"
#include "server/rest/body_read_ahead.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace kelmor {

std::string dumpJson(const OrderedJson& value) {
    // Compact, with non-ASCII text left as it is; invalid UTF-8 is replaced, where a strict dump
    // would throw.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// A whole decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // from_chars takes a leading "-" but not "+".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Text left over ("12x") and a number beyond 64 bits both give none.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

OrderedJson parseBody(std::string_view body) {
    try {
        return parseJson(body);
    } catch (const JsonSyntaxError& e) {
        // Also a number out of range ("1e400"), and a body nested too deep to be handled.
        throw ApiException::badRequest(std::string("Malformed JSON: ") + e.what());
    }
}

HttpResponse jsonOk(const OrderedJson& value) {
    return jsonResponse(200, value);
}

HttpResponse jsonResponse(int status, const OrderedJson& value, const HttpHeaders& headers) {
    HttpResponse r = HttpResponse::text(status, dumpJson(value), "application/json");
    for (const auto& [name, v] : headers.fields())
        r.headers.set(name, v);
    return r;
}

HttpResponse jsonRawOk(std::string encodedJson) {
    return HttpResponse::text(200, std::move(encodedJson), "application/json");
}

OrderedJson readBodyValue(const HttpRequest& request) {
    if (BodyReadAhead* ahead = currentReadAhead(request); ahead && ahead->object) {
        OrderedJson value = std::move(*ahead->object);
        // Moving out leaves the optional filled with a spent value. After the reset a second read
        // of the same request parses request.body instead.
        ahead->object.reset();
        return value;
    }
    return parseBody(request.body);
}

OrderedJson readJsonBody(const HttpRequest& request) {
    // Tested before parsing, so that an empty body gets its own message and not a syntax error.
    if (request.body.empty()) throw ApiException::badRequest("Empty body");
    OrderedJson value = readBodyValue(request);
    if (!value.is_object()) throw ApiException::badRequest("Body must be a JSON object");
    return value;
}

std::string requireDeviceId(const HttpRequest& request) {
    const std::string id = trimAscii(request.header("x-device-id").value_or(""));
    if (id.empty()) throw ApiException::badRequest("X-Device-Id header required");
    return id;
}

std::optional<DateTime> parseDateQuery(const HttpRequest& request, std::string_view name) {
    const auto raw = request.queryParam(name);
    if (!raw || raw->empty()) return std::nullopt;
    auto parsed = DateTime::tryParseIso(*raw);
    if (!parsed) {
        throw ApiException::badRequest("Invalid date for " + std::string(name) +
                                       " (ISO 8601 expected)");
    }
    return parsed;
}

// Page 3 with size 500 becomes size 200 and offset 600. Text that is no integer isn't refused: the
// page becomes 0 and the size 50, while a missing size gives 100. "size" wins when "pageSize" is
// there too.
Pagination parsePagination(const HttpRequest& request) {
    Pagination p;
    const auto page = parseInteger(request.queryParam("page").value_or(""));
    const std::string sizeText =
        request.queryParam("size").value_or(request.queryParam("pageSize").value_or("100"));
    const auto size = parseInteger(sizeText);
    const std::int64_t pageValue = page.value_or(0);
    std::int64_t sizeValue = size.value_or(50);
    if (pageValue < 0) throw ApiException::badRequest("page must be >= 0");
    if (sizeValue < 1) throw ApiException::badRequest("pageSize must be >= 1");
    if (sizeValue > 200) sizeValue = 200;
    // Keeps the cast to int exact. The offset is multiplied in 64 bits, where the largest page
    // times 200 fits easily.
    if (pageValue > INT32_MAX) throw ApiException::badRequest("page is too large");
    p.page = static_cast<int>(pageValue);
    p.pageSize = static_cast<int>(sizeValue);
    p.offset = pageValue * sizeValue;
    return p;
}

OrderedJson paginatedPayload(const OrderedJson& items, int page, int pageSize, std::int64_t total) {
    return OrderedJson{{"items", items}, {"page", page}, {"pageSize", pageSize}, {"total", total}};
}

std::optional<IfMatch> readIfMatch(const HttpRequest& request) {
    const auto raw = request.header("if-match");
    if (!raw || raw->empty()) return std::nullopt;
    std::string cleaned;
    // Drops quotes wherever they stand: "\"7\"" reads as version 7, while a weak tag such as W/"7"
    // leaves "W/7" and is refused.
    for (char c : *raw) {
        if (c != '"') cleaned += c;
    }
    const auto version = parseInteger(trimAscii(cleaned));
    if (!version) throw ApiException::badRequest("If-Match header must be an integer version");
    return IfMatch{*version};
}

IfMatch requireIfMatch(const HttpRequest& request) {
    auto ifMatch = readIfMatch(request);
    if (!ifMatch)
        throw ApiException::preconditionFailed("If-Match header is required for this write");
    return *ifMatch;
}

std::string resolveRemoteAddress(const HttpRequest& request, const std::string& fallback) {
    if (request.peerIsLoopback) {
        const std::string forwarded = request.header("x-forwarded-for").value_or("");
        const std::string first = trimAscii(forwarded.substr(0, forwarded.find(',')));
        if (!first.empty()) return first;
    }
    if (!request.peerAddress.empty()) return request.peerAddress;
    return fallback;
}

}  // namespace kelmor
