/*
 * Reads a query into a ReportScope and runs one ReportsService method on it. A table pairs each
 * path with a member function, so a single handler serves all the reports and a new one needs only
 * a row there. The scope is parsed before the service is called, so a refused query does no report
 * work.
 */
#include "server/rest/routes/reports_routes.h"

#include "server/reports/report_scope.h"
#include "server/reports/reports_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

constexpr std::int64_t kDayMicros = 86'400'000'000;
constexpr std::int64_t kMaxRangeDays = 92;

using Report = QCoro::Task<OrderedJson> (ReportsService::*)(ReportScope);

QCoro::Task<HttpResponse> answerReport(std::shared_ptr<ReportsService> reports, Report report,
                                       HttpRequest request) {
    ReportScope scope = parseReportScope(request);
    // shared_ptr has no ->* operator, so it is dereferenced before the member pointer is applied.
    auto working = ((*reports).*report)(std::move(scope));
    const OrderedJson answer = co_await std::move(working);
    co_return jsonOk(answer);
}

}  // namespace

ReportScope parseReportScope(const HttpRequest& request) {
    ReportScope scope;
    // A session wins over a range: from and to are then not even read and keep their defaults in
    // the scope. A blank sessionId counts as absent.
    if (std::string session = trimAscii(request.queryParam("sessionId").value_or(""));
        !session.empty()) {
        scope.sessionId = std::move(session);
        return scope;
    }
    const std::optional<DateTime> from =
        DateTime::tryParseIso(request.queryParam("from").value_or(""));
    const std::optional<DateTime> to = DateTime::tryParseIso(request.queryParam("to").value_or(""));
    if (!from || !to) throw ApiException::badRequest("from/to ISO-8601 required (or sessionId)");
    // Equal times are refused too, so the difference below is positive.
    if (!to->isAfter(*from)) throw ApiException::badRequest("to must be after from");
    // The division drops the part day: 92 days and 23 hours gives 92 and passes, 93 days is
    // refused.
    if ((to->micros - from->micros) / kDayMicros > kMaxRangeDays)
        throw ApiException::badRequest("range exceeds 92 days");
    scope.from = from->toUtc();
    scope.to = to->toUtc();
    return scope;
}

Router buildReportsRouter(std::shared_ptr<db::AppDatabase> database) {
    const auto reports = std::make_shared<ReportsService>(std::move(database));
    Router router;
    const std::pair<const char*, Report> routes[] = {
        {"/summary", &ReportsService::summary},       {"/employees", &ReportsService::employees},
        {"/categories", &ReportsService::categories}, {"/products", &ReportsService::products},
        {"/shifts", &ReportsService::shifts},
    };
    for (const auto& [path, report] : routes) {
        // The member pointer is copied into the closure, because the table is local and gone once
        // the router is returned.
        router.get(path, [reports, report](HttpRequest request) {
            return answerReport(reports, report, std::move(request));
        });
    }
    return router;
}

}  // namespace kelmor
