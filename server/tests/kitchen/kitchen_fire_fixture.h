// The kitchen fire service over a temporary database with the whole schema: printer groups and
// product bindings stored as the monitoring window stores them, and the "print.requested" jobs
// the service publishes on the harness's bus.
#pragma once

#include "local_db/src/dao/kitchen_cancellations_dao.h"
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "printing/src/model/print_job.h"
#include "printing/src/model/print_job_result.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/core/services/print_dispatcher_service.h"
#include "server/core/services/stored_kitchen_tickets.h"
#include "server/features/kitchen/kitchen_fire_service.h"
#include "server/tests/orders/order_lifecycle_fixture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::test {

class KitchenFireFixture : public OrderLifecycleFixture {
public:
    std::shared_ptr<db::AppDatabase> database{&temp.db(), [](db::AppDatabase*) {}};
    std::shared_ptr<EventBus> busHandle{&bus, [](EventBus*) {}};
    std::shared_ptr<DatabasePrinterGroupStore> groups =
        std::make_shared<DatabasePrinterGroupStore>(database);
    // Runs once on the database worker while the service loads the groups, between its read of
    // the order and its writes: what a concurrent request would do there.
    std::function<void(db::Db&)> whileLoadingGroups;
    int jobIds = 0;
    KitchenFireService kitchen{database, busHandle,
                               [this]() -> QCoro::Task<std::vector<PrinterGroup>> {
                                   if (auto meanwhile = std::exchange(whileLoadingGroups, {})) {
                                       auto interleaving = database->run(std::move(meanwhile));
                                       co_await std::move(interleaving);
                                   }
                                   auto loading = groups->all();
                                   co_return co_await std::move(loading);
                               },
                               [this] { return "job-" + std::to_string(++jobIds); }, clock};

    // An items group with printers of the given ids.
    void station(const std::string& id, const std::string& name,
                 const std::vector<std::string>& printerIds) {
        PrinterGroup group{.id = id, .name = name, .kind = PrinterGroupKind::items};
        for (const std::string& printerId : printerIds)
            group.printers.push_back(
                PrinterConfig{.id = printerId,
                              .name = printerId,
                              .role = PrinterRole::kitchen,
                              .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = 9}}});
        runTask(groups->save(group));
    }
    void bindPrinterGroup(const std::string& productId, const std::string& groupId) {
        run([=](db::Db& c) { db::ProductPrinterGroupsDao{}.addBinding(c, productId, groupId); });
    }
    std::vector<db::KitchenCancellationRow> pendingCancellations(const std::string& orderId) {
        return run([orderId](db::Db& c) {
            return db::KitchenCancellationsDao{}.listPendingByOrder(c, orderId);
        });
    }
    void queueCancellation(const db::NewKitchenCancellation& row) {
        run([row](db::Db& c) { db::KitchenCancellationsDao{}.add(c, row); });
    }
    // The print service over the stored groups' printers, taking the jobs from the harness's
    // bus and printing them at once, one after another, and forgetting the stored kitchen
    // tickets it finished; stop it before the fixture goes. `tune` changes the dispatcher's
    // options.
    std::shared_ptr<PrintDispatcherService>
    startPrinting(const std::function<void(PrintDispatcherOptions&)>& tune = {}) {
        PrintDispatcherOptions options;
        options.jobGap = std::chrono::milliseconds(0);
        if (tune) tune(options);
        auto target = std::make_shared<std::weak_ptr<PrintDispatcherService>>();
        auto dispatcher = std::make_shared<PrintDispatcher>(
            [target](const PrintJobResult& r) {
                if (auto s = target->lock()) s->onResult(r);
            },
            PrintDispatcher::TemplateLoader{}, options);
        dispatcher->setPrinters(PrinterGroupStore::derivePrinters(runTask(groups->all())));
        auto service = std::make_shared<PrintDispatcherService>(
            busHandle, dispatcher, [] { return OrderedJson::object(); }, [] { return true; });
        *target = service;
        service->setStoredTickets(std::make_shared<StoredKitchenTickets>(database));
        service->start();
        return service;
    }
    // The jobs published so far, in order.
    std::vector<PrintJob> jobs() {
        std::vector<PrintJob> out;
        for (const WsMessage& m : messagesOf("print.requested"))
            out.push_back(PrintJob::fromJson(*m.payload));
        return out;
    }
};

}  // namespace kelmor::test
