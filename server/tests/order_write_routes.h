// A LAN server whose controller mounts one test write route, "POST /test/orders" (the body is
// the order id), answered 201 once the order's insert committed: the LAN API's write path as far
// as the tests of stopping and rebinding the server need it.
#pragma once

#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/tests/orders/order_write_harness.h"

#include "tests/support/http_test_client.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelmor::test {

inline Router orderWriteRoutes(std::shared_ptr<db::AppDatabase> database) {
    Router router;
    router.post("/test/orders", [database](HttpRequest request) -> QCoro::Task<HttpResponse> {
        const std::string id = request.body;
        auto insert = [id](db::Db& c) {
            db::OrdersDao().insertNew(c, makeOrder(id, OrderStatus::confirmed));
        };
        co_await database->transaction(insert);
        co_return HttpResponse::text(201, id, "text/plain");
    });
    return router;
}

// The controller's own build, with the write route mounted before the server binds.
inline QCoro::Task<std::shared_ptr<RestServerController>>
buildWithOrderWriteRoutes(ServiceScope& scope) {
    return RestServerController::build(scope, [](RestServer& server) {
        server.addRoutes("/", orderWriteRoutes(server.deps().database));
    });
}

// Terminals that keep writing orders through the write route, one request at a time each,
// each on its own keep-alive connection, reconnecting when the server closed theirs.
class WritingTerminals {
public:
    explicit WritingTerminals(std::size_t count) : terminals_(count) {}

    // One pass: takes the answers that arrived, then sends a new write from every terminal
    // that has none on its way and can connect to the port.
    void pass(quint16 port) {
        for (std::size_t i = 0; i < terminals_.size(); ++i) {
            Terminal& t = terminals_[i];
            if (t.pending) {
                if (auto r = t.client->read(0)) {
                    ++statuses[r->status];
                    if (r->status == 201) answered.insert(*t.pending);
                    t.pending.reset();
                } else if (!t.client->connected()) {
                    unanswered.insert(*t.pending);  // cut while the server stopped
                    t.pending.reset();
                    t.client.reset();
                } else {
                    continue;
                }
            }
            if (!t.client || !t.client->connected()) {
                t.client = std::make_unique<HttpTestClient>(port);
                if (!t.client->connected()) continue;  // no server listens there now
            }
            const std::string id = "t" + std::to_string(i) + "-" + std::to_string(next_++);
            t.client->send(HttpTestClient::format(
                "POST", "/test/orders", {{"X-Device-Id", "dev-" + std::to_string(i)}}, id));
            t.pending = id;
        }
    }
    // The writes sent and not answered yet.
    int inFlight() const {
        int n = 0;
        for (const Terminal& t : terminals_)
            n += t.pending ? 1 : 0;
        return n;
    }
    // The test stops waiting: what is still on its way counts as unanswered.
    void giveUp() {
        for (Terminal& t : terminals_) {
            if (t.pending) unanswered.insert(*t.pending);
            t.pending.reset();
        }
    }

    std::set<std::string> answered;  // committed, as the server said
    std::set<std::string> unanswered;
    std::map<int, int> statuses;

private:
    struct Terminal {
        std::unique_ptr<HttpTestClient> client;
        std::optional<std::string> pending;  // the id of the write awaiting its answer
    };
    std::vector<Terminal> terminals_;
    int next_ = 0;
};

}  // namespace kelmor::test
