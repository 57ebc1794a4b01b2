// The real REST server with its own route table over a temporary database with the whole
// schema, the database-backed idempotency store and a kitchen that records what it is asked,
// for the tests of the order, lock and return routes over real sockets.
#pragma once

#include "local_db/src/dao/order_returns_dao.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/features/kitchen/kitchen_fire.h"
#include "server/tests/orders/order_lifecycle_fixture.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::test {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A kitchen that answers from its public fields instead of doing any work. Each override notes the
// call first and throws second, so a test that sets failing can still assert what the route asked
// for. The throw happens inside a coroutine body, so it reaches the caller through the returned
// task when that is awaited.
class RecordingKitchenFire : public KitchenFire {
public:
    // Defaulted equality lets a test compare a whole call, or the whole list, in one assertion.
    struct Call {
        std::string what;  // fire, cancelOrder, cancelQueued, recordRemoved
        std::string orderId;
        std::optional<std::string> requestedBy;
        std::optional<std::string> text;  // the message or the reason
        bool operator==(const Call&) const = default;
    };
    // In the order the calls were made; nothing here clears it, so requests sent while seeding
    // count too.
    std::vector<Call> calls;
    bool failing = false;
    int queuedOnRemoval = 0;  // what recordRemovedItems answers
    // Answered by fire() alone; both cancellation calls return an empty KitchenFireResult whatever
    // is set here.
    KitchenFireResult result{.jobs = 2, .unbound = {"p-x"}, .fired = {"l1"}};

    QCoro::Task<KitchenFireResult> fire(std::string orderId, std::optional<std::string> message,
                                        std::optional<std::string> requestedBy) override {
        calls.push_back({"fire", orderId, requestedBy, message});
        failIfAsked();
        co_return result;
    }
    QCoro::Task<KitchenFireResult>
    fireOrderCancellation(std::string orderId, std::optional<std::string> requestedBy,
                          std::optional<std::string> reason) override {
        calls.push_back({"cancelOrder", orderId, requestedBy, reason});
        failIfAsked();
        co_return KitchenFireResult{};
    }
    QCoro::Task<KitchenFireResult>
    fireQueuedCancellations(std::string orderId, std::optional<std::string> requestedBy) override {
        calls.push_back({"cancelQueued", orderId, requestedBy, std::nullopt});
        failIfAsked();
        co_return KitchenFireResult{};
    }
    QCoro::Task<int> recordRemovedItems(Order after, Order before,
                                        std::optional<std::string> reason) override {
        // The interface passes no requester here, so that field stays empty, and of the two orders
        // only the id of the later state is kept.
        calls.push_back({"recordRemoved", after.id, std::nullopt, reason});
        (void)before;
        failIfAsked();
        co_return queuedOnRemoval;
    }

    // Drops the arguments, for tests that care only about which calls came and in what order.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Call& c : calls)
            out.push_back(c.what);
        return out;
    }

private:
    void failIfAsked() const {
        if (failing) throw std::runtime_error("printer offline");
    }
};

// A non-owning handle: the fixture's objects outlive the server made from them.
template <class T> std::shared_ptr<T> borrowed(T& object) {
    // The deleter does nothing, so releasing the last handle leaves the object alone; it must be
    // owned elsewhere and live longer than every copy.
    return std::shared_ptr<T>(&object, [](T*) {});
}

struct Answer {
    int status = 0;
    Json json;  // the body, decoded when it is JSON
    RawResponse raw;
    // The is_object() guard matters because value() throws on arrays, scalars and the discarded
    // value left by a body that is not JSON. A missing detail gives an empty string.
    std::string detail() const { return json.is_object() ? json.value("detail", "") : ""; }
};

// The database and the bus belong to the base class, while the server sits in a member. Members
// are destroyed before the base, so the server is gone before the objects it merely borrows.
class OrdersServer : public OrderLifecycleFixture {
public:
    std::shared_ptr<RecordingKitchenFire> kitchen = std::make_shared<RecordingKitchenFire>();
    RestServerFixture rest;
    quint16 port = 0;

    using StoreMaker =
        std::function<std::shared_ptr<IdempotencyStore>(std::shared_ptr<db::AppDatabase>)>;
    // An empty makeStore selects the database-backed store; a test passes its own maker to put
    // another store behind the same routes.
    explicit OrdersServer(ServerConfig config = loopbackConfig(), bool withKitchen = true,
                          const StoreMaker& makeStore = {}) {
        RestServerDeps deps = rest.deps(std::move(config));
        // Has to be set before the idempotency store is built, since both branches below take
        // deps.database.
        deps.database = borrowed(temp.db());
        deps.eventBus = borrowed(bus);
        deps.idempotencyStore = makeStore
                                    ? makeStore(deps.database)
                                    : std::make_shared<DatabaseIdempotencyStore>(deps.database);
        // The lambda holds its own reference to the one recorder, so whatever the server asks of
        // its kitchen ends up in the list the test reads.
        if (withKitchen) deps.kitchenFire = [k = kitchen] { return k; };
        rest.server = std::make_unique<RestServer>(std::move(deps));
        port = rest.start();
    }

    // One request on its own connection.
    Answer call(const std::string& method, const std::string& target, const Headers& headers = {},
                const std::string& body = {}) {
        HttpTestClient client(port);
        return decode(client.request(method, target, headers, body));
    }
    static Answer decode(RawResponse raw) {
        Answer a;
        a.status = raw.status;
        // With exceptions off, a body that does not parse gives a discarded value instead of
        // throwing, so empty and plain-text answers can be decoded too.
        a.json = Json::parse(raw.body, nullptr, false);
        // Moved last, because the status and the body are read from raw above.
        a.raw = std::move(raw);
        return a;
    }

    // For example, orders("/o1/lock") gives "/api/v1/pos/orders/o1/lock".
    static std::string orders(const std::string& rest = {}) { return "/api/v1/pos/orders" + rest; }

    // ---- seeding through the routes ----
    // A new confirmed order of the device with the given lines; returns its id.
    std::string create(const std::string& device, const Json& items = Json::array(),
                       const std::string& status = "confirmed") {
        const Answer a = call("POST", orders(), {{"X-Device-Id", device}},
                              Json{{"status", status}, {"items", items}}.dump());
        // Throws instead of asserting because a fatal gtest assertion cannot be used in a function
        // that returns a value; the body in the message shows why the route refused.
        if (a.status != 201) throw std::runtime_error("create failed: " + a.raw.body);
        return a.json["order"]["id"];
    }
    // Unlike create(), hands the answer back unchecked, so a test can examine a refusal.
    Answer lock(const std::string& orderId, const std::string& device, bool force = false) {
        return call("POST", orders("/" + orderId + "/lock"), {{"X-Device-Id", device}},
                    Json{{"force", force}}.dump());
    }
    Answer setStatus(const std::string& orderId, const std::string& device, std::int64_t version,
                     const std::string& status) {
        // The version travels in If-Match, so passing an outdated one is how a test provokes a
        // version conflict.
        return call("PATCH", orders("/" + orderId + "/status"),
                    {{"X-Device-Id", device}, {"If-Match", std::to_string(version)}},
                    Json{{"status", status}}.dump());
    }

    // ---- reading ----
    // Every live outbox entry, due now or not.
    std::vector<db::OutboxEntryRow> outboxNow() {
        return run([](db::Db& c) { return db::OutboxDao{}.pending(c, 100000); });
    }
    std::vector<db::OutboxEntryRow> outboxOf(const std::string& entityType) {
        std::vector<db::OutboxEntryRow> out;
        // The rows belong to a temporary vector that lives until the loop ends, so matching ones
        // can be moved out.
        for (db::OutboxEntryRow& row : outboxNow())
            if (row.entityType == entityType) out.push_back(std::move(row));
        return out;
    }
    std::vector<db::OrderReturnRow> returnsOf(const std::string& orderId) {
        return run([orderId](db::Db& c) { return db::OrderReturnsDao{}.listByOrder(c, orderId); });
    }
    std::optional<double> stockOf(const std::string& productId) {
        return run([productId](db::Db& c) -> std::optional<double> {
            const std::optional<Product> product = db::ProductsDao{}.findById(c, productId);
            // Empty both for an unknown product and for a product that carries no stock figure;
            // the two cannot be told apart here.
            return product ? product->stock : std::nullopt;
        });
    }
};

}  // namespace kelmor::test
