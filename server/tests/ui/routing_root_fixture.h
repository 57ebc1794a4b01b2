// The composition root as the program builds it, for the routing screens' checks that must run
// end to end: the service container with its real providers over a database file in a temp
// folder, in-memory platform stores, a fake cloud, the LAN server on a loopback port and the
// print dispatcher, and the rail's section builders made by the window's own sources.
#pragma once

#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/ui/monitor_sources.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelmor::test {

struct RootAnswer {
    int status = 0;
    nlohmann::ordered_json json;  // the body, decoded when it is JSON
    std::string body;
};

class RoutingRootFixture {
public:
    TempDir dir;
    std::shared_ptr<InMemoryPreferences> prefs =
        std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
            {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}});
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [file = dir.file("kelmor_pos.db")] { return file; }, db::appSchemaHooks());
    // Never the build's own cloud.
    FakeCloud cloud;
    ServiceContainer container;
    ui::MonitorSources sources;
    quint16 port = 0;

    RoutingRootFixture() {
        useCloudAt(container, cloud.baseUrl());
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        port = runTask(container.get(restServerControllerProvider()))->port();
        // The program's warm-up builds it after the LAN server; so does the test.
        runTask(container.get(printDispatcherProvider()));
        sources = runTask(monitorSources(container));
    }
    ~RoutingRootFixture() {
        if (auto controller = container.peek(restServerControllerProvider())) {
            if (auto server = controller->takeServer()) runTask(server->stop());
        }
        if (auto printing = container.peek(printDispatcherProvider())) runTask(printing->stop());
        container.dispose();
        if (!database->isClosed()) runTask(database->close());
    }
    RoutingRootFixture(const RoutingRootFixture&) = delete;
    RoutingRootFixture& operator=(const RoutingRootFixture&) = delete;

    template <typename F> auto run(F action) {
        return runTask(database->transaction(std::move(action)));
    }

    // The catalogue as a pull leaves it: one category and its products, in the given order.
    void catalogue(const std::string& categoryId, const std::vector<Product>& products) {
        run([categoryId, products](db::Db& c) {
            db::CategoriesDao{}.upsertAll(c, {Category{.id = categoryId, .name = "Issiq taomlar"}});
            std::int64_t order = 0;
            for (Product product : products) {
                product.categoryId = categoryId;
                product.sortOrder = ++order;
                db::ProductsDao{}.upsert(c, product);
            }
        });
    }

    // The rail's section, built as the window builds it when the entry is chosen.
    std::unique_ptr<QWidget> section(ui::RailEntry entry) {
        const auto builder = sources.sections.find(entry);
        if (builder == sources.sections.end()) return nullptr;
        return std::unique_ptr<QWidget>(builder->second());
    }

    // One request of a terminal on its own connection to the container's LAN server.
    RootAnswer call(const std::string& method, const std::string& target,
                    const std::string& body = {}) {
        HttpTestClient client(port);
        const RawResponse raw = client.request(method, target, {{"X-Device-Id", "d1"}}, body);
        return {raw.status, nlohmann::ordered_json::parse(raw.body, nullptr, false), raw.body};
    }

    // A confirmed order of the terminal with one line per product (2 of each); its id.
    std::string createOrder(const std::vector<Product>& products) {
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        int line = 0;
        for (const Product& product : products)
            items.push_back({{"id", "l" + std::to_string(++line)},
                             {"productId", product.id},
                             {"productName", product.name},
                             {"unitPrice", 10},
                             {"quantity", 2},
                             {"totalPrice", 20}});
        const RootAnswer created =
            call("POST", "/api/v1/pos/orders",
                 nlohmann::ordered_json{{"status", "confirmed"}, {"items", items}}.dump());
        if (created.status != 201 || !created.json.is_object()) return {};
        return created.json["order"]["id"].get<std::string>();
    }
};

}  // namespace kelmor::test
