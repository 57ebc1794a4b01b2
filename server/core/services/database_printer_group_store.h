// The printer groups kept in the branch database: one printer_groups row per group holding its
// whole JSON, and the product bindings removed with the group. Holds nothing but the database;
// make one wherever groups are needed.
#pragma once

#include "printing/src/groups/printer_group_store.h"

#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

class DatabasePrinterGroupStore final : public PrinterGroupStore {
public:
    explicit DatabasePrinterGroupStore(std::shared_ptr<db::AppDatabase> database);

    // A row that does not read is left out with a WARNING (decodeStoredPrinterGroups).
    void watch(const QObject* context, GroupsCallback onGroups) override;
    QCoro::Task<std::vector<PrinterGroup>> all() override;
    // Errors of the database reach the caller unchanged.
    QCoro::Task<void> save(PrinterGroup group) override;
    // The row and its bindings go in one transaction: a failure leaves both.
    QCoro::Task<void> remove(std::string groupId) override;

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
