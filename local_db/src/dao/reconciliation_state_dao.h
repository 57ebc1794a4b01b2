// The reconciliation sweeper's watermarks: per key (a branch id, or its inbound cursor key),
// the cloud manifest sequence number a pass has reached.
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/tables/reconciliation_state_table.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelmor::db {

class Db;

class ReconciliationStateDao {
public:
    // The stored sequence number, or nothing when the key was never stored (callers read 0).
    std::optional<std::int64_t> watermark(Db& db, std::string_view key) const;
    // Replaces the key's row with the number reached and the time of the run.
    void setWatermark(Db& db, std::string_view key, std::int64_t lsn, const DateTime& ranAt) const;
};

}  // namespace kelmor::db
