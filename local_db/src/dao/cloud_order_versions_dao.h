// The cloud's own version of each order as last applied from a live cloud event. The cloud
// counts versions on its side and the branch on its own, so a late cloud event is judged against
// this record and never against the local version, which local writes raise too.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelmor::db {

class Db;

// The table is made at every opening (createCloudOrderVersions).
class CloudOrderVersionsDao {
public:
    // The cloud version last applied to the order; nothing when none was.
    std::optional<std::int64_t> applied(Db& db, std::string_view orderId) const;
    // Records the version as applied; it never moves backwards.
    void recordApplied(Db& db, std::string_view orderId, std::int64_t version) const;
};

}  // namespace kelmor::db
