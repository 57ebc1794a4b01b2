// The kitchen display groups: mirrors of the cloud's stations (same id) and groups made in the
// monitoring window. Rows only; deletions are real. Stateless; methods run on the database
// worker with the connection the closure received.
#pragma once

#include "local_db/src/tables/kds_groups_table.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QObject;

namespace kelmor::db {

class AppDatabase;

// One saved KDS group. The monitoring window's editor leaves `active` out, so saving there
// always makes a group active; the cloud pull passes its station's flag.
struct KdsGroupValues {
    std::string id;
    std::string name;
    std::optional<std::string> color;
    std::int64_t displayOrder = 0;
    bool active = true;
};

class KdsGroupsDao {
public:
    std::vector<KdsGroupRow> listAll(Db& db) const;  // in no defined order
    // listAll now and after every committed write to kds_groups, on the event loop, until the
    // context object is destroyed or the database closes.
    void watchAll(AppDatabase& db, const QObject* context,
                  std::function<void(std::vector<KdsGroupRow>)> onResult) const;
    // Writes the whole row; updated_at becomes the time of the write.
    void upsert(Db& db, const KdsGroupValues& group) const;
    // Removes the group alone (its bindings stay); returns the rows deleted.
    int deleteById(Db& db, std::string_view id) const;
    // Removes every group whose id is not in keep, bindings untouched; returns the rows
    // deleted. An empty keep runs no statement and returns 0.
    int deleteMissing(Db& db, const std::vector<std::string>& keep) const;
    // Removes the group and every product binding of it in one transaction: a failure leaves
    // both as they were. Returns the group rows deleted.
    int deleteWithBindings(Db& db, std::string_view id) const;
};

}  // namespace kelmor::db
