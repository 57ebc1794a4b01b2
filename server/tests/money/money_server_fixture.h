// The real REST server over a temporary database for the money routes (payments, cashier
// sessions, cash movements): the branch's POS settings in an in-memory profile cache, a
// recording reconciliation sweeper, and the seeding and reading helpers their tests share.
#pragma once

#include "core/models/cash_movement_type.h"
#include "local_db/src/dao/cash_movement_types_dao.h"
#include "local_db/src/dao/cash_movements_dao.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/order_returns_dao.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/tests/fake_reconciliation_sweeper.h"
#include "server/tests/orders/orders_server_fixture.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::test {

// Starts a REST server on the inherited temporary database and event bus, and gives tests short
// ways to seed rows, send requests and read back what was stored. The constructor puts the
// settings in place, wires the dependencies and starts the server, so a constructed object is
// ready for requests. The seeding helpers write through the DAOs and so skip the rules of the
// routes, while `call` and `post` go over HTTP. The reading helpers look at the same database,
// which lets a test compare an answer with the stored state.
class MoneyServer : public OrderLifecycleFixture {
public:
    // Shared with the running server, so settings written later through `setSettings` reach the
    // same cache that the server uses.
    std::shared_ptr<InMemoryProfileCache> profiles = std::make_shared<InMemoryProfileCache>();
    std::shared_ptr<FakeReconciliationSweeper> sweeper =
        std::make_shared<FakeReconciliationSweeper>();
    // Holds the server. As a member it is destroyed before the base class, so the server is gone
    // before anything inherited that it still refers to.
    RestServerFixture rest;
    // Stays 0 until the constructor has started the server; `call` and the tests' own clients
    // connect to it.
    quint16 port = 0;

    // The branch's POS settings hold the service mode (none: no settings at all).
    explicit MoneyServer(std::optional<std::string> serviceMode = "RESTAURANT",
                         ServerConfig config = loopbackConfig(), bool withSweeper = true) {
        // Written before the server starts, so the first request already finds the mode. With
        // nullopt the cache is left without settings.
        if (serviceMode) setSettings(Json{{"serviceMode", *serviceMode}});
        RestServerDeps deps = rest.deps(std::move(config));
        deps.database = borrowed(temp.db());
        deps.eventBus = borrowed(bus);
        // Reads `deps.database`, so the database has to be assigned first.
        deps.idempotencyStore = std::make_shared<DatabaseIdempotencyStore>(deps.database);
        deps.profileCache = profiles;
        // The dependency is a function that returns the sweeper. It holds its own shared pointer,
        // so both the server and the test can reach the same recorder.
        if (withSweeper) deps.reconciliationSweeper = [s = sweeper] { return s; };
        rest.server = std::make_unique<RestServer>(std::move(deps));
        // The port is known only once the server has started, which makes this the last step.
        port = rest.start();
    }

    void setSettings(const Json& settings) { runTask(profiles->writeSettings(settings)); }

    Answer call(const std::string& method, const std::string& target, const Headers& headers = {},
                const std::string& body = {}) {
        // A new client for each call, so calls share no connection. A test that needs overlapping
        // requests creates its own clients, because this one waits for the answer.
        HttpTestClient client(port);
        return OrdersServer::decode(client.request(method, target, headers, body));
    }
    Answer post(const std::string& target, const Json& body, const Headers& headers) {
        return call("POST", target, headers, body.dump());
    }

    // ---- seeding ----
    // An order stored as given (version 1), without going through the routes.
    std::string seedOrderWith(const std::string& id, double total,
                              const std::function<void(Order&)>& tweak = {}) {
        // The total is set before `tweak` runs, so a tweak can still replace it along with any
        // other field.
        Order order = makeOrder(id, OrderStatus::ready, {orderLine(id + "-l1", 1)}, [&](Order& o) {
            o.total = total;
            // The default argument is an empty function, and calling that would throw.
            if (tweak) tweak(o);
        });
        seedOrder(order);
        return id;
    }
    // Stores the payment row alone, without the route, so the order keeps its status even if the
    // amount covers its total.
    void seedPaymentOf(const std::string& id, const std::string& orderId, double amount,
                       PaymentType method, std::optional<std::string> sessionId) {
        const Payment payment{.id = id,
                              .deviceId = kDevice,
                              .orderId = orderId,
                              .cashierSessionId = std::move(sessionId),
                              .amount = amount,
                              .method = method,
                              .createdAt = now()};
        run([payment](db::Db& c) { db::PaymentsDao{}.upsert(c, payment); });
    }
    void seedMovementType(const std::string& id, const std::string& name,
                          CashMovementOperation operation, bool active = true, int sortOrder = 0) {
        const CashMovementType type{.id = id,
                                    .name = name,
                                    .operation = operation,
                                    .isActive = active,
                                    .sortOrder = sortOrder};
        run([type](db::Db& c) {
            // replaceAll retires whatever the list leaves out, so the whole list is written.
            std::vector<CashMovementType> all;
            for (const db::CashMovementTypeRow& row : db::CashMovementTypesDao{}.listActive(c))
                all.push_back(db::cashMovementTypeRowToModel(row));
            // Drops an earlier version of the same id, so seeding a type again replaces it instead
            // of listing it twice.
            std::erase_if(all, [&](const CashMovementType& t) { return t.id == type.id; });
            all.push_back(type);
            db::CashMovementTypesDao{}.replaceAll(c, all, DateTime::now());
        });
    }

    // ---- reading ----
    std::vector<db::OutboxEntryRow> outboxOf(const std::string& entityType) {
        // Filters the pending entries by type. The limit is far above what a test queues, so it
        // does not cut the list short.
        std::vector<db::OutboxEntryRow> out;
        for (db::OutboxEntryRow& row :
             run([](db::Db& c) { return db::OutboxDao{}.pending(c, 100000); }))
            if (row.entityType == entityType) out.push_back(std::move(row));
        return out;
    }
    std::optional<Shift> session(const std::string& id) {
        return run([id](db::Db& c) { return db::ShiftsDao{}.findById(c, id); });
    }
    std::vector<Payment> paymentsOf(const std::string& orderId) {
        return run([orderId](db::Db& c) { return db::PaymentsDao{}.listByOrder(c, orderId); });
    }
    // Finds the debt charge through the payment it came from; the result is empty when there is
    // none.
    std::optional<db::DebtTransactionRow> chargeOf(const std::string& paymentId) {
        return run([paymentId](db::Db& c) {
            return db::DebtTransactionsDao{}.findByPaymentId(c, paymentId);
        });
    }

    static std::string payments(const std::string& rest = {}) {
        return "/api/v1/pos/payments" + rest;
    }
    static std::string sessions(const std::string& rest = {}) {
        return "/api/v1/pos/sessions" + rest;
    }
    static std::string movements(const std::string& rest = {}) {
        return "/api/v1/pos/cash-movements" + rest;
    }
};

// The keys of a JSON object in their order.
inline std::vector<std::string> keysOf(const Json& object) {
    // Keeps the order in which the object yields its keys, so comparing the result with a list
    // checks the field order too.
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

}  // namespace kelmor::test
