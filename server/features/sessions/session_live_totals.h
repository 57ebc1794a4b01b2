// The totals of a cashier session as the database holds them right now: sales per payment
// method, orders, discounts, debt repayments and, while the session is open, the cash that
// should be in its drawer. Worked out whenever a session is answered or closed, never kept.
#pragma once

#include "core/models/shift.h"

#include <string>
#include <vector>

namespace kelmor {

namespace db {
class Db;
}

struct LiveSession {
    Shift session;  // the stored session with its totals replaced
    // One text per stored payment method that names no payment type: counted in totalSales
    // only. The caller logs them on the event loop.
    std::vector<std::string> unknownMethods;
};

// Runs on the database worker. Every money figure is rounded to whole tiyin; a closed session
// keeps its stored expected cash.
LiveSession withLiveTotals(db::Db& connection, const Shift& stored);

// Logs the unknown-method lines of a live session at WARNING.
void logUnknownMethods(const LiveSession& live);

}  // namespace kelmor
