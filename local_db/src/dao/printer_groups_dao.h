// The printer groups configured on this server, each stored whole as the printing subsystem's
// JSON beside a copy of its name and kind. Rows only; deletions are real. Stateless; methods run
// on the database worker with the connection the closure received.
#pragma once

#include "local_db/src/dao/routing_groups.h"
#include "local_db/src/tables/printer_groups_table.h"

#include <string>

namespace kelmor::db {

// One saved printer group; every member is required.
struct PrinterGroupValues {
    std::string id;
    std::string kind;  // "items" or "receipt"
    std::string name;
    std::string rawJson;  // the whole group, printers included
};

class PrinterGroupsDao : public RoutingGroups<PrinterGroupsTable, ProductPrinterGroupsDao> {
public:
    // Writes the whole row; updated_at becomes the time of the save.
    void upsert(Db& db, const PrinterGroupValues& group) const;
};

}  // namespace kelmor::db
