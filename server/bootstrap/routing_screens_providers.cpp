/*
 * Turns the branch database into the bundles of callbacks that the printer groups and KDS groups
 * screens work with, so the widgets see functions and not the database. Each bundle joins a group
 * store, a catalog watch, texts and a factory for the product bindings of one group.
 * addRoutingSections ties it together: it waits for the database, makes both bundles and registers
 * one widget builder per screen. The closures own their stores and the database through shared
 * pointers, so both live as long as some closure does.
 */
#include "server/bootstrap/routing_screens_providers.h"

#include "server/bootstrap/ui_providers.h"

#include "printing/src/printer_test/printer_test_service.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/features/kitchen/kds_group_store.h"
#include "server/features/menu/group_bindings.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/print_stress_test_dialog.h"

namespace kelmor {

namespace {

QCoro::Task<void> testPrinterGroup(PrinterGroup group, const QObject* listener,
                                   PrinterTestService::ResultCallback onResult) {
    // The service is a local of the coroutine and stays in its frame until the awaited test ends;
    // returning testGroup's task without awaiting it here would destroy the service too early.
    const PrinterTestService service;
    auto testing = service.testGroup(std::move(group), listener, std::move(onResult));
    co_await std::move(testing);
}

ui::ProductBindingStore bindingStoreOver(std::shared_ptr<db::AppDatabase> database, GroupKind kind,
                                         std::string groupId) {
    // One GroupBindings is shared by the three closures and by copies of the returned store. The
    // group id is copied into each closure, so a store serves a single group and its callers pass
    // product ids only.
    auto bindings = std::make_shared<GroupBindings>(std::move(database), kind);
    return {
        .boundProductIds = [bindings, groupId] { return bindings->productIds(groupId); },
        .bind = [bindings,
                 groupId](std::string productId) { return bindings->bind(groupId, productId); },
        .unbind = [bindings,
                   groupId](std::string productId) { return bindings->unbind(groupId, productId); },
    };
}

}  // namespace

ui::CatalogWatch catalogWatchOver(std::shared_ptr<db::AppDatabase> database) {
    // Both closures keep their own reference to the database, so the watch may be copied and
    // started long after this function returned.
    return {
        .products =
            [database](const QObject* context, std::function<void(std::vector<Product>)> onList) {
                watchCatalogProducts(database, context, std::move(onList));
            },
        .categories =
            [database](const QObject* context, std::function<void(std::vector<Category>)> onList) {
                watchCatalogCategories(database, context, std::move(onList));
            },
    };
}

ui::ProductBindingStore printerGroupBindingsOver(std::shared_ptr<db::AppDatabase> database,
                                                 std::string groupId) {
    return bindingStoreOver(std::move(database), GroupKind::printer, std::move(groupId));
}

ui::ProductBindingStore kdsGroupBindingsOver(std::shared_ptr<db::AppDatabase> database,
                                             std::string groupId) {
    return bindingStoreOver(std::move(database), GroupKind::kds, std::move(groupId));
}

ui::PrinterGroupsSources printerGroupsSourcesOver(std::shared_ptr<db::AppDatabase> database,
                                                  UiTexts texts,
                                                  std::function<void(QWidget*)> openStressTest) {
    // The database is copied here, not moved, because the catalog and the binding factory below
    // need it as well.
    auto store = std::make_shared<DatabasePrinterGroupStore>(database);
    ui::PrinterGroupsSources sources;
    sources.texts = std::move(texts);
    sources.watchGroups = [store](const QObject* context,
                                  std::function<void(std::vector<PrinterGroup>)> onGroups) {
        store->watch(context, std::move(onGroups));
    };
    sources.saveGroup = [store](PrinterGroup group) { return store->save(std::move(group)); };
    sources.removeGroup = [store](std::string groupId) {
        return store->remove(std::move(groupId));
    };
    sources.listQueues = [] { return ui::listSystemPrintQueues(); };
    sources.testGroup = testPrinterGroup;
    sources.catalog = catalogWatchOver(database);
    // Makes a new binding store on each call, since a store is fixed to one group id.
    sources.bindings = [database](std::string groupId) {
        return printerGroupBindingsOver(database, std::move(groupId));
    };
    sources.openStressTest = std::move(openStressTest);
    return sources;
}

ui::KdsGroupsSources kdsGroupsSourcesOver(std::shared_ptr<db::AppDatabase> database,
                                          UiTexts texts) {
    auto store = std::make_shared<KdsGroupStore>(database);
    ui::KdsGroupsSources sources;
    sources.texts = std::move(texts);
    sources.watchGroups = [store](const QObject* context,
                                  std::function<void(std::vector<ui::KdsGroupEntry>)> onGroups) {
        store->watch(context, std::move(onGroups));
    };
    sources.watchCloudManaged = [store](const QObject* context,
                                        std::function<void(bool)> onManaged) {
        store->watchCloudManaged(context, std::move(onManaged));
    };
    sources.catalog = catalogWatchOver(database);
    sources.boundProducts = [store](std::vector<std::string> productIds) {
        return store->productsShown(std::move(productIds));
    };
    sources.saveGroup = [store](ui::KdsGroupEntry entry) { return store->save(std::move(entry)); };
    sources.removeGroup = [store](std::string groupId) {
        return store->remove(std::move(groupId));
    };
    sources.bindings = [database](std::string groupId) {
        return kdsGroupBindingsOver(database, std::move(groupId));
    };
    return sources;
}

void openPrintStressTest(ServiceContainer& container, QWidget* parent) {
    ui::openPrintStressTest(parent, printStressTestPortSource(container));
}

QCoro::Task<void> addRoutingSections(ui::MonitorSources& sources, ServiceContainer& container) {
    // Nothing is registered until the database is there: if getting it fails, the exception leaves
    // through this task and neither section is added. `sources` and `container` are references
    // used after the wait, so both must outlive the task.
    auto opening = container.get(databaseProvider());
    std::shared_ptr<db::AppDatabase> database = co_await std::move(opening);
    std::shared_ptr<LocaleController> locale = sources.locale;
    // Looks the texts up on each call, so they follow the controller's current language; without a
    // controller the "uz" texts are used. The explicit reference return type matters: a deduced
    // one would return a copy, and UiTexts would hand out a reference to a temporary.
    UiTexts texts = [locale]() -> const ServerLocalizations& {
        return locale ? locale->localizations() : localizationsFor(UiLocale{"uz", "", ""});
    };
    // The stress test closure keeps this plain pointer, so the container must outlive the screens
    // that can call it.
    ServiceContainer* owner = &container;
    ui::PrinterGroupsSources printers = printerGroupsSourcesOver(
        database, texts, [owner](QWidget* parent) { openPrintStressTest(*owner, parent); });
    ui::KdsGroupsSources kds = kdsGroupsSourcesOver(database, texts);
    // Each call makes a new widget without a parent, so whoever calls the builder has to take
    // ownership of it.
    sources.sections[ui::RailEntry::PrinterGroups] = [printers]() -> QWidget* {
        return new ui::PrinterGroupsSection(printers);
    };
    sources.sections[ui::RailEntry::KdsGroups] = [kds]() -> QWidget* {
        return new ui::KdsGroupsSection(kds);
    };
}

}  // namespace kelmor
