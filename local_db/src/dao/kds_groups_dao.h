// The kitchen display groups: mirrors of the cloud's stations (same id) and groups made in the
// monitoring window. Rows only; deletions are real. Stateless; methods run on the database
// worker with the connection the closure received.
#pragma once

#include "local_db/src/dao/routing_groups.h"
#include "local_db/src/tables/kds_groups_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {

// One saved KDS group. The monitoring window's editor leaves `active` out, so saving there
// always makes a group active; the cloud pull passes its station's flag.
struct KdsGroupValues {
    std::string id;
    std::string name;
    std::optional<std::string> color;
    std::int64_t displayOrder = 0;
    bool active = true;
};

class KdsGroupsDao : public RoutingGroups<KdsGroupsTable, ProductKdsGroupsDao> {
public:
    // Writes the whole row; updated_at becomes the time of the write.
    void upsert(Db& db, const KdsGroupValues& group) const;
    // Removes every group whose id is not in keep, bindings untouched; returns the rows
    // deleted. An empty keep runs no statement and returns 0.
    int deleteMissing(Db& db, const std::vector<std::string>& keep) const;
};

}  // namespace kelmor::db
