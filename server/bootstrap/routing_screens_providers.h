// The printer groups and KDS groups screens over the branch database: what they watch and
// write, and their builders on the status screen's rail.
#pragma once

#include "server/bootstrap/service_container.h"
#include "server/ui/kds_groups_section.h"
#include "server/ui/monitor_sources.h"
#include "server/ui/printer_groups_section.h"

#include <QCoroTask>

#include <functional>
#include <memory>

class QWidget;

namespace kelmor {

namespace db {
class AppDatabase;
}

using UiTexts = std::function<const ServerLocalizations&()>;

// The non-deleted products and categories, in menu order, again after every change.
ui::CatalogWatch catalogWatchOver(std::shared_ptr<db::AppDatabase> database);
ui::ProductBindingStore printerGroupBindingsOver(std::shared_ptr<db::AppDatabase> database,
                                                 std::string groupId);
ui::ProductBindingStore kdsGroupBindingsOver(std::shared_ptr<db::AppDatabase> database,
                                             std::string groupId);
// The printer groups of the database's store, "lpstat" for the queues, the test print straight
// to each printer, and the given stress test entry.
ui::PrinterGroupsSources printerGroupsSourcesOver(std::shared_ptr<db::AppDatabase> database,
                                                  UiTexts texts,
                                                  std::function<void(QWidget*)> openStressTest);
ui::KdsGroupsSources kdsGroupsSourcesOver(std::shared_ptr<db::AppDatabase> database, UiTexts texts);

// What the stress test button of the printer groups screen opens.
void openPrintStressTest(ServiceContainer& container, QWidget* parent);

// Registers the builders of the printer groups and KDS groups entries of the rail.
QCoro::Task<void> addRoutingSections(ui::MonitorSources& sources, ServiceContainer& container);

}  // namespace kelmor
