// Sales reports under "/api/v1/pos/reports" for one cashier session or a time range of at most
// 92 days: summary, employees, categories, products and shifts.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}
struct ReportScope;

// "sessionId", else "from" and "to" as ISO-8601 times (local time without an offset), taken in
// UTC; 400 when they are missing, unreadable, not in order or more than 92 whole days apart.
ReportScope parseReportScope(const HttpRequest& request);

// GET "/summary", "/employees", "/categories", "/products", "/shifts".
Router buildReportsRouter(std::shared_ptr<db::AppDatabase> database);

}  // namespace kelmor
