// What the printer groups and the KDS groups share: rows in no defined order, a watch of the
// list, and real deletions, alone or together with the group's product bindings.
#pragma once

#include "local_db/src/tables/kds_groups_table.h"
#include "local_db/src/tables/printer_groups_table.h"

#include <functional>
#include <string_view>
#include <vector>

class QObject;

namespace kelmor::db {

class AppDatabase;
class ProductKdsGroupsDao;
class ProductPrinterGroupsDao;

// Table: the groups; Bindings: the data-access class of their product bindings.
template <class Table, class Bindings> class RoutingGroups {
public:
    using Row = typename Table::Row;

    std::vector<Row> listAll(Db& db) const;  // in no defined order
    // listAll now and after every committed write to the table, on the event loop, until the
    // context object is destroyed or the database closes.
    void watchAll(AppDatabase& db, const QObject* context,
                  std::function<void(std::vector<Row>)> onResult) const;
    // Removes the group alone (its bindings stay); returns the rows deleted.
    int deleteById(Db& db, std::string_view id) const;
    // Removes the group and every product binding of it in one transaction: a failure leaves
    // both as they were. Returns the group rows deleted.
    int deleteWithBindings(Db& db, std::string_view id) const;
};

extern template class RoutingGroups<PrinterGroupsTable, ProductPrinterGroupsDao>;
extern template class RoutingGroups<KdsGroupsTable, ProductKdsGroupsDao>;

}  // namespace kelmor::db
