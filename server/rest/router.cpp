#include "server/rest/router.h"

#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

namespace kelmor {

namespace {
// A literal piece of a pattern, or a parameter that takes one whole segment.
struct RoutePiece {
    bool parameter = false;
    std::string text;  // the literal text; empty for a parameter
};
}  // namespace

struct Router::Route {
    std::string method;                  // "*" for every method
    std::optional<std::string> literal;  // a pattern without parameters matches this path only
    // A pattern whose parameters each take one whole segment is matched piece by piece: every
    // request tries the routes in turn, and a regular expression per route tried would cost the
    // event loop microseconds per request.
    std::optional<std::vector<RoutePiece>> segments;
    QRegularExpression regex;  // any other pattern
    std::vector<std::string> names;
    Handler handler;
};

namespace {

// Turns "/orders/<id>/items/<rest|.*>" into an anchored expression with one group per parameter.
QRegularExpression compilePattern(const std::string& pattern, std::vector<std::string>& names) {
    QString re = "^";
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == '<') {
            const std::size_t close = pattern.find('>', i);
            if (close == std::string::npos) throw std::invalid_argument("bad route: " + pattern);
            const std::string inner = pattern.substr(i + 1, close - i - 1);
            const std::size_t bar = inner.find('|');
            names.push_back(inner.substr(0, bar));
            const std::string expr = bar == std::string::npos ? "[^/]+" : inner.substr(bar + 1);
            re += "(" + QString::fromStdString(expr) + ")";
            i = close + 1;
        } else {
            const std::size_t next = pattern.find('<', i);
            re += QRegularExpression::escape(QString::fromStdString(pattern.substr(i, next - i)));
            i = next == std::string::npos ? pattern.size() : next;
        }
    }
    re += "$";
    // A decoded path may hold any character, a line break included ("%0A"); "." must match it
    // too, or the catch-all would let such a path fall off the end of the table.
    QRegularExpression compiled(re, QRegularExpression::DotMatchesEverythingOption);
    if (!compiled.isValid()) throw std::invalid_argument("bad route: " + pattern);
    compiled.optimize();
    return compiled;
}

// The pieces of a pattern whose every parameter is a plain "<name>" followed by the end or by a
// literal that starts a new segment; none for any other pattern. Such a parameter takes all of
// its segment, so matching needs no backtracking: the same outcome as the pattern's expression.
std::optional<std::vector<RoutePiece>> segmentPieces(const std::string& pattern) {
    std::vector<RoutePiece> pieces;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == '<') {
            const std::size_t close = pattern.find('>', i);
            if (close == std::string::npos || pattern.find('|', i) < close) return std::nullopt;
            if (close + 1 < pattern.size() && pattern[close + 1] != '/') return std::nullopt;
            pieces.push_back({true, {}});
            i = close + 1;
        } else {
            const std::size_t next = std::min(pattern.find('<', i), pattern.size());
            pieces.push_back({false, pattern.substr(i, next - i)});
            i = next;
        }
    }
    return pieces;
}

// The parameters' values when the path matches the pieces.
std::optional<std::vector<std::string>> matchPieces(const std::vector<RoutePiece>& pieces,
                                                    std::string_view path) {
    std::vector<std::string> values;
    std::size_t at = 0;
    for (const RoutePiece& piece : pieces) {
        if (!piece.parameter) {
            if (path.substr(at, piece.text.size()) != piece.text) return std::nullopt;
            at += piece.text.size();
            continue;
        }
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end == at) return std::nullopt;  // a parameter is never empty
        values.emplace_back(path.substr(at, end - at));
        at = end;
    }
    if (at != path.size()) return std::nullopt;
    return values;
}

bool methodMatches(const std::string& routeMethod, std::string_view method) {
    return routeMethod == "*" || routeMethod == method ||
           (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

Router& Router::get(const std::string& p, Handler h) {
    return add("GET", p, std::move(h));
}
Router& Router::post(const std::string& p, Handler h) {
    return add("POST", p, std::move(h));
}
Router& Router::put(const std::string& p, Handler h) {
    return add("PUT", p, std::move(h));
}
Router& Router::patch(const std::string& p, Handler h) {
    return add("PATCH", p, std::move(h));
}
Router& Router::del(const std::string& p, Handler h) {
    return add("DELETE", p, std::move(h));
}
Router& Router::all(const std::string& p, Handler h) {
    return add("*", p, std::move(h));
}

Router& Router::add(const std::string& method, const std::string& pattern, Handler handler) {
    auto route = std::make_shared<Route>();
    route->method = method;
    if (pattern.find('<') == std::string::npos) {
        route->literal = pattern;
    } else {
        // Compiled either way: the names, and a pattern that is not valid fails here.
        route->regex = compilePattern(pattern, route->names);
        route->segments = segmentPieces(pattern);
    }
    route->handler = std::move(handler);
    entries_.push_back(Entry{std::move(route), {}, nullptr});
    return *this;
}

Router& Router::mount(const std::string& prefix, Router router) {
    std::string p = prefix;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    entries_.push_back(Entry{nullptr, p, std::make_shared<const Router>(std::move(router))});
    return *this;
}

std::optional<Router::Match> Router::match(const HttpRequest& request) const {
    return match(request.method, request.routePath);
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
    for (const Entry& e : entries_) {
        if (e.route) {
            if (!methodMatches(e.route->method, method)) continue;
            if (e.route->literal) {
                if (*e.route->literal != path) continue;
                return Match{&e.route->handler, std::string(path), {}};
            }
            if (e.route->segments) {
                auto values = matchPieces(*e.route->segments, path);
                if (!values) continue;
                Match out{&e.route->handler, std::string(path), {}};
                for (std::size_t g = 0; g < e.route->names.size(); ++g)
                    out.params.emplace_back(e.route->names[g], std::move((*values)[g]));
                return out;
            }
            const auto m =
                e.route->regex.match(QString::fromUtf8(path.data(), qsizetype(path.size())));
            if (!m.hasMatch()) continue;
            Match out{&e.route->handler, std::string(path), {}};
            for (std::size_t g = 0; g < e.route->names.size(); ++g) {
                out.params.emplace_back(e.route->names[g],
                                        m.captured(static_cast<int>(g) + 1).toStdString());
            }
            return out;
        }
        std::string_view inner;
        if (e.prefix == "/") {
            inner = path;
        } else if (path == e.prefix) {
            inner = "/";
        } else if (path.size() > e.prefix.size() && path.substr(0, e.prefix.size()) == e.prefix &&
                   path[e.prefix.size()] == '/') {
            inner = path.substr(e.prefix.size());
        } else {
            continue;
        }
        if (auto m = e.router->match(method, inner)) return m;
    }
    return std::nullopt;
}

Handler Router::toHandler(Handler fallback) const {
    auto self = std::make_shared<const Router>(*this);
    return [self, fallback = std::move(fallback)](HttpRequest request) {
        auto m = self->match(request);
        if (!m) return fallback(std::move(request));
        request.routePath = std::move(m->routePath);
        request.params = std::move(m->params);
        return (*m->handler)(std::move(request));
    };
}

}  // namespace kelmor
