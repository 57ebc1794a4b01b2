/*
 * Looks up, records and updates marking codes by turning requests into MarkingService calls. Both
 * writing routes read the code through codeOf and pass the status through statusWord, so the same
 * rules hold for a bulk report and a single change. Bad input throws ApiException before the
 * service is called.
 */
#include "server/rest/routes/markings_routes.h"

#include "server/features/markings/marking_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace kelmor {

namespace {

using Markings = std::shared_ptr<MarkingService>;

// The first key of the two that is present and not null, trimmed.
std::string codeOf(const OrderedJson& entry, std::string_view key, std::string_view fallbackKey) {
    // Presence decides, not content: an empty "markingCode" still wins over a filled "code", and
    // the caller then refuses the entry for having no code. A null counts as absent.
    const auto it = entry.find(key);
    const bool present = it != entry.end() && !it->is_null();
    return trimAscii(bodyText(entry, present ? key : fallbackKey).value_or(""));
}

// The register keeps the status word a terminal reports ("inSold" and the like) without reading
// it; it must still be a word: letters, digits, "_" and "-", at most 64 of them.
std::string statusWord(std::string status) {
    constexpr std::size_t kMaxStatusLength = 64;
    const bool word =
        status.size() <= kMaxStatusLength && std::all_of(status.begin(), status.end(), [](char c) {
            // The cast matters: isalnum is undefined for a negative char, which a byte above 127
            // can be.
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        });
    if (!word) {
        throw ApiException::badRequest(
            "status must be a word of letters, digits, \"_\" or \"-\", at most 64 of them");
    }
    return status;
}

MarkingEntry readEntry(const OrderedJson& entry) {
    if (!entry.is_object()) throw ApiException::badRequest("Each entry must be an object");
    MarkingEntry out;
    out.code = codeOf(entry, "markingCode", "code");
    if (out.code.empty()) throw ApiException::badRequest("markingCode required");
    // An entry without a status gets the default, which passes the same word check as a sent one.
    out.status = statusWord(
        bodyTrimmedText(entry, "status").value_or(std::string(db::kDefaultMarkingStatus)));
    out.details.productId = bodyText(entry, "productId");
    out.details.productName = bodyText(entry, "productName");
    out.details.barcode = bodyText(entry, "barcode");
    return out;
}

// Every entry is read before any is stored (MarkingService::report stores them together).
std::vector<MarkingEntry> readReport(const HttpRequest& request) {
    if (trimAscii(request.body).empty()) throw ApiException::badRequest("Empty body");
    OrderedJson value = parseBody(request.body);
    // A lone object becomes a list of one, so a single report and a bulk one share the loop below.
    // Any other lone value is wrapped too and then refused by readEntry. An empty array passes and
    // gives no entries.
    if (!value.is_array()) value = OrderedJson::array({std::move(value)});
    std::vector<MarkingEntry> entries;
    entries.reserve(value.size());
    for (const OrderedJson& entry : value)
        entries.push_back(readEntry(entry));
    return entries;
}

QCoro::Task<HttpResponse> findMarking(Markings markings, HttpRequest request) {
    // The server hands routes the decoded path: an encoded code arrives here as itself.
    auto finding = markings->find(request.param("code"));
    const std::optional<db::MarkingRow> row = co_await std::move(finding);
    if (!row) throw ApiException::notFound("marking not found");
    co_return jsonOk(OrderedJson{{"id", row->code}, {"code", row->code}, {"status", row->status}});
}

QCoro::Task<HttpResponse> reportMarkings(Markings markings, HttpRequest request) {
    std::vector<MarkingEntry> entries = readReport(request);
    // Taken before the entries are moved away. It counts the entries sent, so a code listed twice
    // counts twice.
    const std::size_t saved = entries.size();
    auto storing = markings->report(std::move(entries));
    co_await std::move(storing);
    co_return jsonResponse(201, OrderedJson{{"saved", saved}});
}

QCoro::Task<HttpResponse> setMarkingStatus(Markings markings, HttpRequest request) {
    const OrderedJson body = readJsonBody(request);
    // findMarking returns the code under both names, so a client may send back either; "code" wins
    // when both are set.
    const std::string code = codeOf(body, "code", "id");
    if (code.empty()) throw ApiException::badRequest("code/id required");
    const std::optional<std::string> status = bodyTrimmedText(body, "status");
    if (!status) throw ApiException::badRequest("status required");
    std::string word = statusWord(*status);
    auto writing = markings->setStatus(code, word);
    co_await std::move(writing);
    co_return jsonOk(OrderedJson{{"code", code}, {"status", word}});
}

}  // namespace

Router buildMarkingsRouter(Markings markings) {
    Router router;
    // The ".+" pattern lets a code contain "/", which would otherwise split it into further path
    // segments, and needs at least one character.
    router.get("/code/<code|.+>",
               [markings](HttpRequest r) { return findMarking(markings, std::move(r)); });
    router.post("/", [markings](HttpRequest r) { return reportMarkings(markings, std::move(r)); });
    router.put("/status",
               [markings](HttpRequest r) { return setMarkingStatus(markings, std::move(r)); });
    return router;
}

}  // namespace kelmor
