// A product bound to a printer group in the binding dialog is printed on that group's printer
// when a terminal fires an order with it over the LAN: the dialog's write is what the kitchen
// routing reads.
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "printing/src/model/print_job_result.h"
#include "server/bootstrap/routing_screens_providers.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/in_memory_profile_cache.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/l10n/server_localizations.h"
#include "server/tests/kitchen/kitchen_fire_fixture.h"
#include "server/tests/orders/orders_server_fixture.h"
#include "tests/support/fake_tcp_printer.h"

#include <QCheckBox>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor::test {
namespace {

class BindingFireLan : public KitchenFireFixture {
public:
    RestServerFixture rest;
    FakeTcpPrinter printer;
    std::shared_ptr<PrintDispatcherService> printing;
    quint16 port = 0;

    BindingFireLan() {
        PrinterGroup hot{.id = "hot", .name = "Issiq oshxona", .kind = PrinterGroupKind::items};
        hot.printers.push_back(PrinterConfig{
            .id = "k1",
            .name = "TCP 127.0.0.1",
            .role = PrinterRole::kitchen,
            .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = printer.port()}}});
        runTask(groups->save(hot));
        run([](db::Db& c) {
            db::CategoriesDao{}.upsertAll(c, {Category{.id = "c-hot", .name = "Issiq"}});
            db::ProductsDao{}.upsert(
                c, Product{.id = "p-plov", .name = "Plov Choyxona", .categoryId = "c-hot"});
        });

        PrintDispatcherOptions options;
        options.jobGap = std::chrono::milliseconds(0);
        auto target = std::make_shared<std::weak_ptr<PrintDispatcherService>>();
        auto dispatcher = std::make_shared<PrintDispatcher>(
            [target](const PrintJobResult& r) {
                if (auto s = target->lock()) s->onResult(r);
            },
            PrintDispatcher::TemplateLoader{}, options);
        dispatcher->setPrinters(PrinterGroupStore::derivePrinters(runTask(groups->all())));
        printing = std::make_shared<PrintDispatcherService>(
            busHandle, dispatcher, [] { return OrderedJson::object(); }, [] { return true; });
        *target = printing;
        printing->start();

        RestServerDeps deps = rest.deps(loopbackConfig());
        deps.database = database;
        deps.eventBus = busHandle;
        deps.idempotencyStore = std::make_shared<DatabaseIdempotencyStore>(deps.database);
        deps.profileCache = std::make_shared<InMemoryProfileCache>();
        deps.kitchenFire = kitchenFireFactory(database, busHandle);
        rest.server = std::make_unique<RestServer>(std::move(deps));
        port = rest.start();
    }
    ~BindingFireLan() { runTask(printing->stop()); }

    Answer call(const std::string& method, const std::string& target, const std::string& body) {
        HttpTestClient client(port);
        return OrdersServer::decode(client.request(method, target, {{"X-Device-Id", "d1"}}, body));
    }
};

TEST(ProductBindingFire, ABindingTickedInTheDialogPrintsTheFiredItemOnTheGroupsPrinter) {
    BindingFireLan lan;
    ui::ProductBindingDialog dialog("Issiq oshxona", printerGroupBindingsOver(lan.database, "hot"),
                                    catalogWatchOver(lan.database),
                                    []() -> const ServerLocalizations& {
                                        static const ServerLocalizationsUz uz;
                                        return uz;
                                    });
    dialog.show();
    ASSERT_TRUE(spinUntil([&] { return dialog.loaded() && dialog.productBox("p-plov"); }));
    dialog.productBox("p-plov")->click();
    ASSERT_TRUE(spinUntil([&] { return dialog.productBox("p-plov")->isChecked(); }));
    dialog.close();

    const Answer created = lan.call("POST", "/api/v1/pos/orders", R"({"status":"confirmed",
        "items":[{"id":"l1","productId":"p-plov","productName":"Plov Choyxona","unitPrice":10,
                  "quantity":2,"totalPrice":20}]})");
    ASSERT_EQ(created.status, 201) << created.raw.body;
    const std::string id = created.json["order"]["id"];
    const Answer fired = lan.call("POST", "/api/v1/pos/orders/" + id + "/fire", "{}");
    ASSERT_EQ(fired.status, 200) << fired.raw.body;
    EXPECT_EQ(fired.json["jobs"], 1);
    EXPECT_EQ(fired.json["unbound"], Json::array());
    ASSERT_TRUE(spinUntil([&] { return !lan.printer.received().empty(); }, 5000));
    EXPECT_TRUE(lan.printer.received()[0].contains("Issiq oshxona"));
    EXPECT_TRUE(lan.printer.received()[0].contains("Plov Choyxona"));
}

}  // namespace
}  // namespace kelmor::test
