// What every route handler shares: JSON answers, body and header readers that refuse bad input
// with ApiException, pagination, the "If-Match" version guard and the client address.
#pragma once

#include "core/utils/date_time.h"
#include "server/rest/http_request.h"
#include "server/rest/http_response.h"

#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

// 200 with the value's JSON text and "content-type": "application/json".
HttpResponse jsonOk(const OrderedJson& value);
// That status with a JSON body; a given header replaces one of the same name.
HttpResponse jsonResponse(int status, const OrderedJson& value, const HttpHeaders& headers = {});
// The JSON text of jsonOk and jsonResponse, for a route that assembles its answer from parts.
std::string dumpJson(const OrderedJson& value);
// 200 with an already encoded JSON text.
HttpResponse jsonRawOk(std::string encodedJson);

// Any JSON value of a body; 400 "Malformed JSON: …" when it does not parse or nests too deep.
OrderedJson parseBody(std::string_view body);
// Any JSON value of a request's non-empty body, as parseBody reads it (taken from what the LAN
// thread read ahead where it did).
OrderedJson readBodyValue(const HttpRequest& request);
// The body as a JSON object; 400 "Empty body", "Malformed JSON: …" or "Body must be a JSON
// object" otherwise.
OrderedJson readJsonBody(const HttpRequest& request);

// The trimmed "X-Device-Id"; 400 "X-Device-Id header required" when absent or blank.
std::string requireDeviceId(const HttpRequest& request);

// None when the parameter is absent or empty; an ISO-8601 date or date and time otherwise
// (UTC with a zone designator, local time without); 400 when it does not parse.
std::optional<DateTime> parseDateQuery(const HttpRequest& request, std::string_view name);

struct Pagination {
    int page = 0;
    int pageSize = 100;
    std::int64_t offset = 0;
    bool operator==(const Pagination&) const = default;
};
// "page" and "size" (or "pageSize"): page from 0, size 1 to 200 (larger sizes are cut to 200).
Pagination parsePagination(const HttpRequest& request);

// {"items","page","pageSize","total"} in this key order.
OrderedJson paginatedPayload(const OrderedJson& items, int page, int pageSize, std::int64_t total);

// The slice of at most `size` elements from `offset`; empty when offset is past the end.
template <typename T>
std::vector<T> paginateInMemory(const std::vector<T>& list, std::int64_t offset,
                                std::int64_t size) {
    if (offset < 0 || size <= 0 || offset >= static_cast<std::int64_t>(list.size())) return {};
    const auto begin = list.begin() + offset;
    const auto remaining = static_cast<std::int64_t>(list.size()) - offset;
    return std::vector<T>(begin, begin + std::min(size, remaining));
}

struct IfMatch {
    std::int64_t version = 0;
    bool operator==(const IfMatch&) const = default;
};
// None when "If-Match" is absent or empty; 400 when it is not an integer (quotes are ignored).
std::optional<IfMatch> readIfMatch(const HttpRequest& request);
// As readIfMatch, and 412 "If-Match header is required for this write" when absent.
IfMatch requireIfMatch(const HttpRequest& request);

// The client address: the first "X-Forwarded-For" entry when the TCP peer is this machine (a
// local proxy), else the TCP peer, else `fallback`. A remote peer cannot choose its address.
std::string resolveRemoteAddress(const HttpRequest& request,
                                 const std::string& fallback = "<unknown>");

}  // namespace kelmor
