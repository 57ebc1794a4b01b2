#include "server/bootstrap/routing_screens_providers.h"

#include "server/bootstrap/ui_providers.h"

#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/stations_dao.h"
#include "local_db/src/database/app_database.h"
#include "printing/src/printer_test/printer_test_service.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/print_stress_test_dialog.h"

#include <set>

namespace kelmor {

namespace {

template <class Bindings>
QCoro::Task<std::vector<std::string>> boundIdsOfGroup(std::shared_ptr<db::AppDatabase> database,
                                                      std::string groupId) {
    auto read = [groupId](db::Db& c) { return Bindings{}.productIdsForGroup(c, groupId); };
    auto reading = database->run(std::move(read));
    co_return co_await std::move(reading);
}

template <class Bindings>
QCoro::Task<void> writeGroupBinding(std::shared_ptr<db::AppDatabase> database, std::string groupId,
                                    std::string productId, bool bound) {
    auto write = [groupId, productId, bound](db::Db& c) {
        if (bound)
            Bindings{}.addBinding(c, productId, groupId);
        else
            Bindings{}.removeBinding(c, productId, groupId);
    };
    auto writing = database->transaction(std::move(write));
    co_await std::move(writing);
}

template <class Bindings>
ui::ProductBindingStore bindingStoreOver(std::shared_ptr<db::AppDatabase> database,
                                         std::string groupId) {
    return {
        .boundProductIds = [database,
                            groupId] { return boundIdsOfGroup<Bindings>(database, groupId); },
        .bind =
            [database, groupId](std::string productId) {
                return writeGroupBinding<Bindings>(database, groupId, std::move(productId), true);
            },
        .unbind =
            [database, groupId](std::string productId) {
                return writeGroupBinding<Bindings>(database, groupId, std::move(productId), false);
            },
    };
}

ui::KdsGroupEntry kdsEntryOf(const db::KdsGroupRow& row) {
    return {.id = row.id,
            .name = row.name,
            .color = row.color,
            .displayOrder = row.displayOrder,
            .active = row.active};
}

QCoro::Task<void> saveKdsGroup(std::shared_ptr<db::AppDatabase> database, ui::KdsGroupEntry entry) {
    db::KdsGroupValues values{.id = entry.id,
                              .name = entry.name,
                              .color = entry.color,
                              .displayOrder = entry.displayOrder,
                              .active = entry.active};
    auto upsert = [values = std::move(values)](db::Db& c) { db::KdsGroupsDao{}.upsert(c, values); };
    auto saving = database->transaction(std::move(upsert));
    co_await std::move(saving);
}

QCoro::Task<void> removeKdsGroup(std::shared_ptr<db::AppDatabase> database, std::string groupId) {
    auto remove = [groupId](db::Db& c) { db::KdsGroupsDao{}.deleteWithBindings(c, groupId); };
    auto removing = database->run(std::move(remove));
    co_await std::move(removing);
}

// A product counts as bound only through an active group that still exists: the kitchen
// displays list only active groups, so a binding to an inactive one reaches no screen.
QCoro::Task<std::set<std::string>>
productsBoundToKdsGroups(std::shared_ptr<db::AppDatabase> database,
                         std::vector<std::string> productIds) {
    auto read = [productIds](db::Db& c) {
        std::set<std::string> groups;
        for (const db::KdsGroupRow& row : db::KdsGroupsDao{}.listAll(c))
            if (row.active) groups.insert(row.id);
        std::set<std::string> bound;
        for (const auto& [productId, groupIds] :
             db::ProductKdsGroupsDao{}.groupIdsForProducts(c, productIds))
            for (const std::string& groupId : groupIds)
                if (groups.contains(groupId)) bound.insert(productId);
        return bound;
    };
    auto reading = database->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<void> testPrinterGroup(PrinterGroup group, const QObject* listener,
                                   PrinterTestService::ResultCallback onResult) {
    const PrinterTestService service;
    auto testing = service.testGroup(std::move(group), listener, std::move(onResult));
    co_await std::move(testing);
}

}  // namespace

ui::CatalogWatch catalogWatchOver(std::shared_ptr<db::AppDatabase> database) {
    return {
        .products =
            [database](const QObject* context, std::function<void(std::vector<Product>)> onList) {
                db::ProductsDao{}.watchAll(*database, context, std::move(onList));
            },
        .categories =
            [database](const QObject* context, std::function<void(std::vector<Category>)> onList) {
                db::CategoriesDao{}.watchAll(*database, context, std::move(onList));
            },
    };
}

ui::ProductBindingStore printerGroupBindingsOver(std::shared_ptr<db::AppDatabase> database,
                                                 std::string groupId) {
    return bindingStoreOver<db::ProductPrinterGroupsDao>(std::move(database), std::move(groupId));
}

ui::ProductBindingStore kdsGroupBindingsOver(std::shared_ptr<db::AppDatabase> database,
                                             std::string groupId) {
    return bindingStoreOver<db::ProductKdsGroupsDao>(std::move(database), std::move(groupId));
}

ui::PrinterGroupsSources printerGroupsSourcesOver(std::shared_ptr<db::AppDatabase> database,
                                                  UiTexts texts,
                                                  std::function<void(QWidget*)> openStressTest) {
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
    sources.bindings = [database](std::string groupId) {
        return printerGroupBindingsOver(database, std::move(groupId));
    };
    sources.openStressTest = std::move(openStressTest);
    return sources;
}

ui::KdsGroupsSources kdsGroupsSourcesOver(std::shared_ptr<db::AppDatabase> database,
                                          UiTexts texts) {
    ui::KdsGroupsSources sources;
    sources.texts = std::move(texts);
    sources.watchGroups = [database](const QObject* context,
                                     std::function<void(std::vector<ui::KdsGroupEntry>)> onGroups) {
        db::KdsGroupsDao{}.watchAll(
            *database, context,
            [onGroups = std::move(onGroups)](std::vector<db::KdsGroupRow> rows) {
                std::vector<ui::KdsGroupEntry> entries;
                entries.reserve(rows.size());
                for (const db::KdsGroupRow& row : rows)
                    entries.push_back(kdsEntryOf(row));
                onGroups(std::move(entries));
            });
    };
    sources.watchCloudManaged = [database](const QObject* context,
                                           std::function<void(bool)> onManaged) {
        db::StationsDao{}.watchActive(
            *database, context, [onManaged = std::move(onManaged)](std::vector<Station> stations) {
                onManaged(!stations.empty());
            });
    };
    sources.catalog = catalogWatchOver(database);
    sources.boundProducts = [database](std::vector<std::string> productIds) {
        return productsBoundToKdsGroups(database, std::move(productIds));
    };
    sources.saveGroup = [database](ui::KdsGroupEntry entry) {
        return saveKdsGroup(database, std::move(entry));
    };
    sources.removeGroup = [database](std::string groupId) {
        return removeKdsGroup(database, std::move(groupId));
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
    auto opening = container.get(databaseProvider());
    std::shared_ptr<db::AppDatabase> database = co_await std::move(opening);
    std::shared_ptr<LocaleController> locale = sources.locale;
    UiTexts texts = [locale]() -> const ServerLocalizations& {
        return locale ? locale->localizations() : localizationsFor(UiLocale{"uz", "", ""});
    };
    ServiceContainer* owner = &container;
    ui::PrinterGroupsSources printers = printerGroupsSourcesOver(
        database, texts, [owner](QWidget* parent) { openPrintStressTest(*owner, parent); });
    ui::KdsGroupsSources kds = kdsGroupsSourcesOver(database, texts);
    sources.sections[ui::RailEntry::PrinterGroups] = [printers]() -> QWidget* {
        return new ui::PrinterGroupsSection(printers);
    };
    sources.sections[ui::RailEntry::KdsGroups] = [kds]() -> QWidget* {
        return new ui::KdsGroupsSection(kds);
    };
}

}  // namespace kelmor
