// The menu's combo offers: Combo records kept whole as JSON in the combos table, which every
// combo pull of the cloud replaces as a whole. Holds only the clock that stamps the rows.
#pragma once

#include "core/models/combo.h"
#include "core/utils/clock.h"

#include <string>
#include <vector>

namespace kelmor::db {

class Db;

class CombosDao {
public:
    // The clock must outlive the object (systemClock() does).
    explicit CombosDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // Combos not deleted, in menu order.
    std::vector<Combo> listActive(Db& db) const;
    // Replaces the whole table with the combos (a repeated id keeps the later one), each row
    // stamped with one reading of the clock and the given device id. One transaction: readers
    // see the old set or the new one, and a failure keeps the old one.
    void replaceAll(Db& db, const std::vector<Combo>& combos, const std::string& deviceId) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
