/*
 * Answers two GET routes for a queue display: one renders an HTML page from query options, the
 * other returns JSON lists of tickets. Both read the `queue` parameter through the same parser,
 * and its canonical word goes into the page options or back out in the JSON. The JSON route
 * validates first, then loads the active orders once, builds a board per queue kind and merges the
 * boards into two lists ordered by creation time. Bad parameters throw a bad-request ApiException.
 */
#include "server/rest/routes/display_routes.h"

#include "core/enums/queue_kind.h"
#include "core/rules/queue_board.h"
#include "server/features/orders/order_reads.h"
#include "server/rest/api_exception.h"
#include "server/rest/display_page.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kelmor {

namespace {

// Both bounds are inclusive. parseSize spells the same numbers out in its refusal text, so a
// change here has to be repeated there.
constexpr double kMinSize = 1.0;
constexpr double kMaxSize = 40.0;

std::string trimmedQuery(const HttpRequest& request, std::string_view name) {
    return trimAscii(request.queryParam(name).value_or(""));
}

std::vector<QueueKind> parseKinds(const HttpRequest& request) {
    const std::string text = trimmedQuery(request, "queue");
    if (text.empty() || text == "all") {
        const auto all = enumValues<QueueKind>();
        return {all.begin(), all.end()};
    }
    if (const std::optional<QueueKind> kind = enumFromName<QueueKind>(text)) return {*kind};
    throw ApiException::badRequest(
        "queue faqat 'all', 'takeaway', 'dineIn' yoki 'delivery' bo'lishi mumkin");
}

// parseKinds yields several kinds just for "all" or an empty text, so the count tells the cases
// apart. The list must not be empty, because front() is read unchecked.
std::string canonicalParam(const std::vector<QueueKind>& kinds) {
    return kinds.size() > 1 ? "all" : std::string(enumName(kinds.front()));
}

bool parseLight(const HttpRequest& request) {
    const std::string text = trimmedQuery(request, "theme");
    if (text.empty() || text == "dark") return false;
    if (text == "light") return true;
    throw ApiException::badRequest("theme faqat 'dark' yoki 'light' bo'lishi mumkin");
}

double parseSize(const HttpRequest& request, std::string_view name, double fallback) {
    const std::string text = trimmedQuery(request, name);
    if (text.empty()) return fallback;
    // Not strtod: the process runs in the machine's locale, and under one that writes "2,4" the
    // page's own "2.4" would be refused.
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12px" reads as 12 and is refused
    // because `end` falls short of the text's end. isfinite is needed for "nan", which would pass
    // both range comparisons below.
    const bool number =
        error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
    if (!number || value < kMinSize || value > kMaxSize) {
        throw ApiException::badRequest(std::string(name) +
                                       " 1.0..40.0 oralig'idagi son bo'lishi kerak");
    }
    return value;
}

OrderedJson ticketsJson(const std::vector<std::pair<QueueKind, Order>>& entries) {
    OrderedJson out = OrderedJson::array();
    for (const auto& [kind, order] : entries)
        out.push_back(OrderedJson{{"ticket", queueTicketOf(order)}, {"type", enumName(kind)}});
    return out;
}

void oldestFirst(std::vector<std::pair<QueueKind, Order>>& entries) {
    // Stable, so orders with equal times stay in the order they were added, kind by kind.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.createdAt.micros < b.second.createdAt.micros;
    });
}

QCoro::Task<HttpResponse> queueAnswer(std::shared_ptr<OrderReads> reads, HttpRequest request) {
    const std::vector<QueueKind> kinds = parseKinds(request);
    auto reading = reads->listActive();
    const std::vector<Order> orders = co_await std::move(reading);
    std::vector<std::pair<QueueKind, Order>> preparing;
    std::vector<std::pair<QueueKind, Order>> ready;
    for (const QueueKind kind : kinds) {
        const QueueBoard board = buildQueueBoard(orders, kind);
        for (const Order& order : board.preparing)
            preparing.emplace_back(kind, order);
        for (const Order& order : board.ready)
            ready.emplace_back(kind, order);
    }
    // The loop above leaves the tickets grouped by kind. Sorting mixes the groups: a delivery
    // order from 10:02 comes before a takeaway order from 10:05.
    oldestFirst(preparing);
    oldestFirst(ready);
    co_return jsonOk(OrderedJson{{"queue", canonicalParam(kinds)},
                                 {"preparing", ticketsJson(preparing)},
                                 {"ready", ticketsJson(ready)}});
}

QCoro::Task<HttpResponse> page(HttpRequest request) {
    DisplayPageOptions options;
    options.queue = canonicalParam(parseKinds(request));
    options.light = parseLight(request);
    options.minSize = parseSize(request, "min", options.minSize);
    options.maxSize = parseSize(request, "max", options.maxSize);
    // Equal sizes are refused too, so min=12 with max=12 fails. The check runs after defaults are
    // filled in, so a lone `min` is compared with the default maximum.
    if (!(options.minSize < options.maxSize))
        throw ApiException::badRequest("min qiymati max dan kichik bo'lishi shart");
    co_return HttpResponse::text(200, renderDisplayPage(options), "text/html; charset=utf-8");
}

}  // namespace

Router buildDisplayRouter(std::shared_ptr<OrderReads> orders) {
    Router router;
    router.get("/display", [](HttpRequest r) { return page(std::move(r)); });
    router.get("/api/v1/display/queue",
               [orders](HttpRequest r) { return queueAnswer(orders, std::move(r)); });
    return router;
}

}  // namespace kelmor
