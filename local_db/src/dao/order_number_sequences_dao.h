// The day's order numbers: one counter per local calendar day, started from a seed the first
// time a day is asked for and raised by one on every later call, whatever happens to the orders.
#pragma once

#include "core/utils/date_time.h"

#include <cstdint>
#include <functional>

namespace kelmor::db {

class Db;

class OrderNumberSequencesDao {
public:
    // The starting point of a day without a counter: the highest number already taken that day
    // (OrdersDao::maxOrderNumberOn). It runs inside nextForDay's transaction, on the same
    // connection, so its reads see exactly what the counter is started from.
    using Seed = std::function<std::int64_t(Db&)>;

    // The next number of day's local date, in one transaction: seed + 1 for a day's first call
    // (seed asked once), then the last number + 1. An error of the seed or of a statement rolls
    // back and consumes no number.
    std::int64_t nextForDay(Db& db, const DateTime& day, const Seed& seed) const;
};

}  // namespace kelmor::db
