// Route matching: mounts, fall-through, parameters and methods.
#include "server/rest/router.h"

#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

using namespace kelmor;

namespace {
// A handler that answers its name and what it saw.
Handler named(std::string name) {
    // This lambda is a coroutine, and its captured name lives in the handler object, not in the
    // coroutine. The handler must therefore outlive the task it returns. For "/orders/o1" under a
    // mount at "/orders", the body would read "one /o1 id=o1".
    return [name](HttpRequest r) -> QCoro::Task<HttpResponse> {
        std::string params;
        for (const auto& [k, v] : r.params)
            params += " " + k + "=" + v;
        co_return HttpResponse::text(200, name + " " + r.routePath + params, "text/plain");
    };
}

// Runs the task to its end while the handler is still alive, and returns the body that names who
// answered.
std::string serve(const Handler& h, const std::string& method, const std::string& path) {
    return test::runTask(h(HttpRequest::make(method, path))).body;
}
}  // namespace

// The order of the entries is what this table is about. The lock route is mounted ahead of the
// orders router with the same prefix, so it wins over "shadowed", and the employees router is
// reached although "/api/v1/kds" also fits its path, because that router has no match and matching
// moves on.
TEST(Router, TriesEntriesInOrderAndFallsThroughMounts) {
    Router locks;
    locks.post("/<id>/lock", named("lock"));
    Router orders;
    orders.get("/", named("list"));
    orders.get("/<id>", named("one"));
    orders.post("/<id>/lock", named("shadowed"));
    Router kdsEmployees;
    kdsEmployees.get("/", named("kds-employees"));
    Router kds;
    kds.get("/board", named("board"));
    Router table;
    table.mount("/api/v1/pos/orders", locks);
    table.mount("/api/v1/pos/orders", orders);
    table.mount("/api/v1/kds", kds);
    table.mount("/api/v1/kds/employees", kdsEmployees);
    // Placed last, since it takes any method and any path. With it in the table, none of the cases
    // below reaches the fallback.
    table.all("/<ignored|.*>", named("catch-all"));
    const Handler h = table.toHandler(named("fallback"));

    struct Case {
        const char* method;
        const char* path;
        const char* expected;
    };
    // A path that fits with the wrong method falls through too: DELETE on an order ends in the
    // catch-all, which sees the full path again and not the part after the mount. "ordersX" shows
    // that a mount matches whole segments, and HEAD is answered by the GET route.
    const Case cases[] = {
        {"POST", "/api/v1/pos/orders/o1/lock", "lock /o1/lock id=o1"},
        {"GET", "/api/v1/pos/orders/o1", "one /o1 id=o1"},
        {"GET", "/api/v1/pos/orders", "list /"},
        {"GET", "/api/v1/pos/orders/", "list /"},
        {"HEAD", "/api/v1/pos/orders", "list /"},
        {"DELETE", "/api/v1/pos/orders/o1",
         "catch-all /api/v1/pos/orders/o1 ignored=api/v1/pos/orders/o1"},
        {"GET", "/api/v1/pos/ordersX", "catch-all /api/v1/pos/ordersX ignored=api/v1/pos/ordersX"},
        {"GET", "/api/v1/kds/board", "board /board"},
        {"GET", "/api/v1/kds/employees", "kds-employees /"},
        {"GET", "/", "catch-all / ignored="},
        // A decoded "%0A": the catch-all still catches it.
        {"GET", "/a%0Ab", "catch-all /a\nb ignored=a\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(serve(h, c.method, c.path), c.expected);
    }
}

// Both a wrong method and a longer path count as unmatched, and the fallback sees the path
// unchanged.
TEST(Router, HandsUnmatchedRequestsToTheFallback) {
    Router r;
    r.get("/only", named("only"));
    const Handler h = r.toHandler(named("fallback"));
    EXPECT_EQ(serve(h, "POST", "/only"), "fallback /only");
    EXPECT_EQ(serve(h, "GET", "/only/more"), "fallback /only/more");
}

// A plain "<name>" is matched without its regular expression; "<name|[^/]+>" spells the same
// parameter and keeps the expression, so the two must agree on every path.
TEST(Router, PlainParametersMatchAsTheirExpressionWould) {
    const std::vector<std::string> patterns = {
        "/<id>", "/<id>/lock", "/orders/<id>/items/<item>/status", "/x<id>", "/<a>/<b>/"};
    const std::vector<std::string> paths = {"/",
                                            "/1",
                                            "/1/",
                                            "//",
                                            "/1/lock",
                                            "/1/lock/",
                                            "/1//lock",
                                            "/lock",
                                            "/a b/lock",
                                            "/orders/7/items/9/status",
                                            "/orders/7/items//status",
                                            "/orders/7/items/9/status/x",
                                            "/orders//items/9/status",
                                            "/x",
                                            "/x1",
                                            "/xx/y",
                                            "/a/b/",
                                            "/a/b",
                                            "/a//",
                                            "/a\n/b/",
                                            std::string("/\0/b/", 5),
                                            "/ü/ß/",
                                            "/1/locks"};
    for (const std::string& pattern : patterns) {
        std::string spelled = pattern;
        // The inserted text is six characters long, so the ">" moves from at to at + 6 and the
        // search goes on just behind it. In "/<id>/lock" it moves from 4 to 10, giving
        // "/<id|[^/]+>/lock". Searching from the old place would find the same ">" again without
        // end.
        for (std::size_t at = spelled.find('>'); at != std::string::npos;
             at = spelled.find('>', at + 7)) {
            spelled.insert(at, "|[^/]+");
        }
        // Both routers use the same handler and fallback names, so equal bodies mean that they
        // agree on the match, the route path and the parameter values.
        Router plain;
        plain.get(pattern, named("r"));
        Router expression;
        expression.get(spelled, named("r"));
        const Handler a = plain.toHandler(named("none"));
        const Handler b = expression.toHandler(named("none"));
        for (const std::string& path : paths)
            EXPECT_EQ(serve(a, "GET", path), serve(b, "GET", path)) << pattern << " " << path;
    }
}
