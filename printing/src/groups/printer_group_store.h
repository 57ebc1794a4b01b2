// Where the printer groups are kept, and the printer list the print dispatcher takes from them.
// The groups are the only source of that list; every change of them replaces it. The store is
// an interface here because printing knows no database: the server gives it its storage.
#pragma once

#include "printing/src/model/printer_config.h"
#include "printing/src/model/printer_group.h"

#include <QCoroTask>

#include <functional>
#include <string>
#include <vector>

class QObject;

namespace kelmor {

class PrinterGroupStore {
public:
    using GroupsCallback = std::function<void(std::vector<PrinterGroup>)>;

    virtual ~PrinterGroupStore() = default;

    // Calls onGroups on the event loop with every group now and again after every change of
    // the stored groups, until `context` is destroyed.
    virtual void watch(const QObject* context, GroupsCallback onGroups) = 0;
    // Every stored group, in storage order.
    virtual QCoro::Task<std::vector<PrinterGroup>> all() = 0;
    // Stores the group whole, replacing one with the same id.
    virtual QCoro::Task<void> save(PrinterGroup group) = 0;
    // Removes the group and every product binding of it; an unknown id removes nothing.
    virtual QCoro::Task<void> remove(std::string groupId) = 0;

    // The dispatcher's printers: each group's printers in order, groups in order. A printer of
    // an items group prints kitchen tickets for the station named like the group, whatever role
    // and station it carries itself; a receipt group's printer takes the receipt role and keeps
    // its own station. A printer in several groups is listed once per group.
    static std::vector<PrinterConfig> derivePrinters(const std::vector<PrinterGroup>& groups);
};

// One stored group as its storage holds it: the row's id and the group's JSON text.
struct StoredPrinterGroup {
    std::string id;
    std::string rawJson;
};

// The groups of the stored rows, in row order. A row that does not read as a group (not JSON,
// not an object, a printer with an unknown role) is left out with a WARNING naming the row: a
// group the operator broke must not take every other printer down with it.
std::vector<PrinterGroup> decodeStoredPrinterGroups(const std::vector<StoredPrinterGroup>& rows);

}  // namespace kelmor
