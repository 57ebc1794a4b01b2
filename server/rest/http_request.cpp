/*
 * Builds a request value from its pieces and looks up query and route parameters by exact,
 * case-sensitive name, the first match winning.
 */
#include "server/rest/http_request.h"

#include <QUrl>
#include <QUrlQuery>

namespace kelmor {

std::optional<std::string> HttpRequest::queryParam(std::string_view name) const {
    for (const auto& [k, v] : query) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// Unlike queryParam, this cannot tell a missing parameter from an empty one.
std::string HttpRequest::param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return v;
    }
    return {};
}

HttpRequest HttpRequest::make(std::string method, const std::string& pathAndQuery,
                              HttpHeaders headers, std::string body) {
    HttpRequest r;
    r.method = std::move(method);
    const QUrl url(QString::fromStdString(pathAndQuery));
    r.path = url.path().toStdString();
    r.routePath = r.path;
    // Repeated keys stay separate: "a=1&a=2" gives two entries, and queryParam("a") returns "1". A
    // plus sign is not turned into a space.
    for (const auto& [k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        r.query.emplace_back(k.toStdString(), v.toStdString());
    }
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

}  // namespace kelmor
