// Product marking codes and the status word a terminal last reported for each.
#pragma once

#include "core/utils/clock.h"
#include "local_db/src/tables/markings_table.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor::db {

class Db;

// Product details sent with a code; an absent one keeps what is stored.
struct MarkingDetails {
    std::optional<std::string> productId;
    std::optional<std::string> productName;
    std::optional<std::string> barcode;
};

class MarkingsDao {
public:
    // The clock must outlive the object (systemClock() does).
    explicit MarkingsDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    std::optional<MarkingRow> findByCode(Db& db, std::string_view code) const;
    // New status, updated now; an unknown code changes nothing.
    void setStatus(Db& db, std::string_view code, std::string_view status) const;
    // Writes the code with its status and the given details; details not given keep their
    // stored values (a new code stores them as NULL), created_at stays the first write's.
    void upsert(Db& db, std::string_view code, std::string_view status,
                const MarkingDetails& details = {}) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
