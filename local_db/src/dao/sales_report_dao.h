// What the sales reports read of the orders: the sold (completed, live) orders of a cashier
// session or of a time range, a chunk at a time, as the few figures a report adds up, not as
// whole records. Each chunk reads only orders of its scope, through an index that holds the
// scope's key (the session, or the status and creation time), so a report costs what its scope
// holds whatever the length of the history. Stateless: methods run on the database connection
// the closure received.
#pragma once

#include "core/utils/date_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {

class Db;

// A session scope (sessionId set) or a range scope: created in [from, to).
struct SalesScope {
    std::optional<std::string> sessionId;
    DateTime from;
    DateTime to;
};

// Where the next chunk starts: after this order in the walk's order, which is the creation
// time and then the storage position for a range, the storage position for a session. Each
// chunk sees the orders committed when it runs.
struct SalesCursor {
    std::optional<std::int64_t> afterCreated;  // range: epoch seconds of the last order read
    std::int64_t afterRowid = 0;
    bool done = false;
};

struct SoldOrderFigures {
    std::string id;
    double total = 0.0;
    std::int64_t guestCount = 0;  // 0 when the order has none
    std::optional<std::string> waiterId;
    std::optional<std::string> cashierSessionId;
};

struct SoldItemFigures {
    std::string productId;
    std::string productName;
    std::int64_t quantity = 0;
    double totalPrice = 0.0;
};

class SalesReportDao {
public:
    // At most `maxOrders` sold orders of the scope after the cursor, which moves past them
    // (done once the scope holds no more).
    std::vector<SoldOrderFigures> soldOrders(Db& db, const SalesScope& scope, SalesCursor& cursor,
                                             int maxOrders) const;
    // The items of at most `maxOrders` sold orders of the scope after the cursor, in order and
    // item order; the cursor moves as soldOrders moves it.
    std::vector<SoldItemFigures> soldItems(Db& db, const SalesScope& scope, SalesCursor& cursor,
                                           int maxOrders) const;
    // The totals of the session's sold orders, whatever their time.
    std::vector<double> soldTotalsOfSession(Db& db, const std::string& sessionId) const;
    // Live cancelled orders of the scope.
    std::int64_t cancelledCount(Db& db, const SalesScope& scope) const;
};

}  // namespace kelmor::db
