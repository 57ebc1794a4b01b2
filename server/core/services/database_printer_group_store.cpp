/*
 * Translates between PrinterGroup values and the rows the DAO works with. Reads and watch
 * notifications take the same path, from rows through stored() to decodeStoredPrinterGroups, so
 * both give the same groups for the same rows. Writes turn the group into column values first and
 * then hand the database a lambda that owns them.
 */
#include "server/core/services/database_printer_group_store.h"

#include "core/utils/json_text.h"
#include "local_db/src/dao/printer_groups_dao.h"
#include "local_db/src/database/app_database.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

// Carries over just the id and the JSON text, in row order. The kind and name columns are not
// consulted on reading, so a value changed there alone would not show in the decoded group.
std::vector<StoredPrinterGroup> stored(const std::vector<db::PrinterGroupRow>& rows) {
    std::vector<StoredPrinterGroup> out;
    out.reserve(rows.size());
    for (const db::PrinterGroupRow& row : rows)
        out.push_back({.id = row.id, .rawJson = row.rawJson});
    return out;
}

}  // namespace

DatabasePrinterGroupStore::DatabasePrinterGroupStore(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

void DatabasePrinterGroupStore::watch(const QObject* context, GroupsCallback onGroups) {
    db::PrinterGroupsDao().watchAll(
        *database_, context,
        [onGroups = std::move(onGroups)](std::vector<db::PrinterGroupRow> rows) {
            onGroups(decodeStoredPrinterGroups(stored(rows)));
        });
}

QCoro::Task<std::vector<PrinterGroup>> DatabasePrinterGroupStore::all() {
    auto list = [](db::Db& c) { return db::PrinterGroupsDao().listAll(c); };
    const std::vector<db::PrinterGroupRow> rows = co_await database_->run(list);
    co_return decodeStoredPrinterGroups(stored(rows));
}

QCoro::Task<void> DatabasePrinterGroupStore::save(PrinterGroup group) {
    // The kind and name columns repeat fields of the group whose JSON is stored beside them;
    // taking all of them from the same group keeps the row consistent.
    db::PrinterGroupValues values{.id = group.id,
                                  .kind = std::string(enumName(group.kind)),
                                  .name = group.name,
                                  .rawJson = encodeJson(group.toJson())};
    auto upsert = [values = std::move(values)](db::Db& c) {
        db::PrinterGroupsDao().upsert(c, values);
    };
    co_await database_->transaction(std::move(upsert));
}

QCoro::Task<void> DatabasePrinterGroupStore::remove(std::string groupId) {
    auto remove = [groupId = std::move(groupId)](db::Db& c) {
        db::PrinterGroupsDao().deleteWithBindings(c, groupId);
    };
    co_await database_->run(std::move(remove));
}

}  // namespace kelmor
