#include "server/rest/routes/markings_routes.h"

#include "local_db/src/dao/markings_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kelmor {

// Every awaited task below is named before its co_await (GCC 12 and temporaries of a co_await
// expression).

namespace {

using Database = std::shared_ptr<db::AppDatabase>;

struct MarkingEntry {
    std::string code;
    std::string status;
    db::MarkingDetails details;
};

// The first key of the two that is present and not null, trimmed.
std::string codeOf(const OrderedJson& entry, std::string_view key, std::string_view fallbackKey) {
    const auto it = entry.find(key);
    const bool present = it != entry.end() && !it->is_null();
    return trimAscii(bodyText(entry, present ? key : fallbackKey).value_or(""));
}

MarkingEntry readEntry(const OrderedJson& entry) {
    if (!entry.is_object()) throw ApiException::badRequest("Each entry must be an object");
    MarkingEntry out;
    out.code = codeOf(entry, "markingCode", "code");
    if (out.code.empty()) throw ApiException::badRequest("markingCode required");
    out.status = bodyTrimmedText(entry, "status").value_or(std::string(db::kDefaultMarkingStatus));
    out.details.productId = bodyText(entry, "productId");
    out.details.productName = bodyText(entry, "productName");
    out.details.barcode = bodyText(entry, "barcode");
    return out;
}

// Every entry is read before any is stored, and all are stored in one transaction: a report
// refused half way would otherwise leave the first half behind while the terminal, told it
// failed, sends the whole report again.
std::vector<MarkingEntry> readReport(const HttpRequest& request) {
    if (trimAscii(request.body).empty()) throw ApiException::badRequest("Empty body");
    OrderedJson value;
    try {
        value = OrderedJson::parse(request.body);
    } catch (const nlohmann::json::exception& e) {
        throw ApiException::badRequest(std::string("Malformed JSON: ") + e.what());
    }
    if (!value.is_array()) value = OrderedJson::array({std::move(value)});
    std::vector<MarkingEntry> entries;
    entries.reserve(value.size());
    for (const OrderedJson& entry : value)
        entries.push_back(readEntry(entry));
    return entries;
}

QCoro::Task<HttpResponse> findMarking(Database database, HttpRequest request) {
    // The server hands routes the decoded path: an encoded code arrives here as itself.
    const std::string code = request.param("code");
    auto find = [code](db::Db& c) { return db::MarkingsDao{}.findByCode(c, code); };
    auto finding = database->run(std::move(find));
    const std::optional<db::MarkingRow> row = co_await std::move(finding);
    if (!row) throw ApiException::notFound("marking not found");
    co_return jsonOk(OrderedJson{{"id", row->code}, {"code", row->code}, {"status", row->status}});
}

QCoro::Task<HttpResponse> reportMarkings(Database database, HttpRequest request) {
    const std::vector<MarkingEntry> entries = readReport(request);
    auto store = [entries](db::Db& c) {
        const db::MarkingsDao markings;
        for (const MarkingEntry& e : entries)
            markings.upsert(c, e.code, e.status, e.details);
    };
    auto storing = database->transaction(std::move(store));
    co_await std::move(storing);
    co_return jsonResponse(201, OrderedJson{{"saved", entries.size()}});
}

QCoro::Task<HttpResponse> setMarkingStatus(Database database, HttpRequest request) {
    const OrderedJson body = readJsonBody(request);
    const std::string code = codeOf(body, "code", "id");
    if (code.empty()) throw ApiException::badRequest("code/id required");
    const std::optional<std::string> status = bodyTrimmedText(body, "status");
    if (!status) throw ApiException::badRequest("status required");
    auto write = [code, status = *status](db::Db& c) {
        const db::MarkingsDao markings;
        if (markings.findByCode(c, code)) {
            markings.setStatus(c, code, status);
        } else {
            markings.upsert(c, code, status);
        }
    };
    auto writing = database->transaction(std::move(write));
    co_await std::move(writing);
    co_return jsonOk(OrderedJson{{"code", code}, {"status", *status}});
}

}  // namespace

Router buildMarkingsRouter(std::shared_ptr<db::AppDatabase> database) {
    Router router;
    router.get("/code/<code|.+>",
               [database](HttpRequest r) { return findMarking(database, std::move(r)); });
    router.post("/", [database](HttpRequest r) { return reportMarkings(database, std::move(r)); });
    router.put("/status",
               [database](HttpRequest r) { return setMarkingStatus(database, std::move(r)); });
    return router;
}

}  // namespace kelmor
