// The real REST server over a temporary database for the kitchen display routes: orders seeded
// with fired lines at times relative to the wall clock (the board windows use it), KDS bindings
// of products, and a profile cache whose settings the tests write.
#pragma once

#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/kitchen_cancellations_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/tests/orders/orders_server_fixture.h"
#include "server/tests/ws_test_client.h"

#include <QUrl>

#include <string>
#include <utility>
#include <vector>

namespace kelmor::test {

class KdsServer : public OrderLifecycleFixture {
public:
    RestServerFixture rest;
    std::shared_ptr<InMemoryProfileCache> profiles = std::make_shared<InMemoryProfileCache>();
    quint16 port = 0;

    explicit KdsServer(ServerConfig config = loopbackConfig()) {
        RestServerDeps deps = rest.deps(std::move(config));
        deps.database = borrowed(temp.db());
        deps.eventBus = borrowed(bus);
        deps.idempotencyStore = std::make_shared<DatabaseIdempotencyStore>(deps.database);
        deps.profileCache = profiles;
        rest.server = std::make_unique<RestServer>(std::move(deps));
        port = rest.start();
    }

    Answer call(const std::string& method, const std::string& target, const Headers& headers = {},
                const std::string& body = {}) {
        HttpTestClient client(port);
        return OrdersServer::decode(client.request(method, target, headers, body));
    }
    // A monitor's request: its device id and, unless empty, its groups.
    Answer kds(const std::string& method, const std::string& path, const std::string& groups,
               const std::string& device = "kds-1", const std::string& body = {},
               Headers extra = {}) {
        std::string target = "/api/v1/kds" + path;
        if (!groups.empty())
            target += (path.find('?') == std::string::npos ? "?" : "&") + ("groupId=" + groups);
        extra.emplace_back("X-Device-Id", device);
        return call(method, target, extra, body);
    }
    QUrl wsUrl(const std::string& device) const {
        return QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=%2&role=kds")
                        .arg(port)
                        .arg(QString::fromStdString(device)));
    }

    // ---- seeding ----
    void bind(const std::string& productId, const std::string& groupId) {
        run([=](db::Db& c) { db::ProductKdsGroupsDao{}.addBinding(c, productId, groupId); });
    }
    void putGroup(const db::KdsGroupValues& group) {
        run([group](db::Db& c) { db::KdsGroupsDao{}.upsert(c, group); });
    }
    // Stored at version 1 as given.
    void put(const Order& order) { seedOrder(order); }
    void cancellation(const db::NewKitchenCancellation& row) {
        run([row](db::Db& c) { db::KitchenCancellationsDao{}.add(c, row); });
    }
    std::vector<db::OutboxEntryRow> outboxOf(const std::string& entityType) {
        std::vector<db::OutboxEntryRow> out;
        for (db::OutboxEntryRow& row :
             run([](db::Db& c) { return db::OutboxDao{}.pending(c, 100000); })) {
            if (row.entityType == entityType) out.push_back(std::move(row));
        }
        return out;
    }
};

// A line fired `fired` pieces of product `productId`, stamped a minute ago.
inline OrderItem firedLine(const std::string& id, const std::string& productId, std::int64_t fired,
                           std::int64_t quantity = 3) {
    return orderLine(id, quantity, [&](OrderItem& i) {
        i.productId = productId;
        i.firedQuantity = fired;
        if (fired > 0) i.createdAt = DateTime::now().addSeconds(-60);
    });
}

// An order created and updated `ageSeconds` ago by the wall clock.
inline Order liveOrder(const std::string& id, OrderStatus status, std::vector<OrderItem> items,
                       std::int64_t ageSeconds = 120) {
    const DateTime at = DateTime::now().addSeconds(-ageSeconds);
    return makeOrder(id, status, std::move(items), [&](Order& o) {
        o.createdAt = at;
        o.updatedAt = at;
    });
}

}  // namespace kelmor::test
