// The route table of the LAN API: routes by method and path pattern, and routers mounted under a
// path prefix. Entries are tried in the order they were added; a mounted router that has no route
// for a request lets the next entry try.
#pragma once

#include "server/rest/http_request.h"
#include "server/rest/http_response.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

// A request handler. The handler object must stay alive while its task runs (the server keeps
// the whole handler chain alive for every request in flight).
using Handler = std::function<QCoro::Task<HttpResponse>(HttpRequest)>;

class Router {
public:
    // Patterns are paths whose segments may be parameters: "<id>" matches one segment,
    // "<rest|.*>" matches the regular expression after the bar (slashes included).
    // GET routes answer HEAD too; the server leaves the body out.
    Router& get(const std::string& pattern, Handler handler);
    Router& post(const std::string& pattern, Handler handler);
    Router& put(const std::string& pattern, Handler handler);
    Router& patch(const std::string& pattern, Handler handler);
    Router& del(const std::string& pattern, Handler handler);
    // Every method.
    Router& all(const std::string& pattern, Handler handler);
    Router& add(const std::string& method, const std::string& pattern, Handler handler);

    // Requests whose path is the prefix or lies under it go to `router`, which sees the path
    // relative to the prefix ("/" for the prefix itself). Routers mounted at "/" see full paths.
    Router& mount(const std::string& prefix, Router router);

    struct Match {
        const Handler* handler = nullptr;
        std::string routePath;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // The route that serves the request (by its method and routePath), or none.
    std::optional<Match> match(const HttpRequest& request) const;
    std::optional<Match> match(std::string_view method, std::string_view routePath) const;

    // A handler that serves the matched route, or hands the request to `fallback`.
    Handler toHandler(Handler fallback) const;

    bool empty() const { return entries_.empty(); }

private:
    struct Route;
    struct Entry {
        std::shared_ptr<const Route> route;  // a route, or
        std::string prefix;                  // a mount with its router
        std::shared_ptr<const Router> router;
    };
    std::vector<Entry> entries_;
};

}  // namespace kelmor
