// The printer groups configured on this server, each stored whole as the printing subsystem's
// JSON beside a copy of its name and kind. Rows only; deletions are real. Stateless; methods run
// on the database worker with the connection the closure received.
#pragma once

#include "local_db/src/tables/printer_groups_table.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QObject;

namespace kelmor::db {

class AppDatabase;

// One saved printer group; every member is required.
struct PrinterGroupValues {
    std::string id;
    std::string kind;  // "items" or "receipt"
    std::string name;
    std::string rawJson;  // the whole group, printers included
};

class PrinterGroupsDao {
public:
    std::vector<PrinterGroupRow> listAll(Db& db) const;  // in no defined order
    // listAll now and after every committed write to printer_groups, on the event loop, until
    // the context object is destroyed or the database closes.
    void watchAll(AppDatabase& db, const QObject* context,
                  std::function<void(std::vector<PrinterGroupRow>)> onResult) const;
    // Writes the whole row; updated_at becomes the time of the save.
    void upsert(Db& db, const PrinterGroupValues& group) const;
    // Removes the group alone (its bindings stay); returns the rows deleted.
    int deleteById(Db& db, std::string_view id) const;
    // Removes the group and every product binding of it in one transaction: a failure leaves
    // both as they were. Returns the group rows deleted.
    int deleteWithBindings(Db& db, std::string_view id) const;
};

}  // namespace kelmor::db
