// What the sales reports read of the orders: the sold (completed, live) orders of a cashier
// session or of a time range, a chunk at a time in storage order, as the few figures a report
// adds up, not as whole records. A report walks the chunks one database hop each, so that order
// writes queued behind it wait for one chunk, never for the whole report. Stateless: methods run
// on the database worker with the connection the closure received.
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

// Where the next chunk starts: after this storage position. A range report ends at the last
// position its first chunk saw.
struct SalesCursor {
    std::int64_t after = 0;
    std::optional<std::int64_t> last;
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
    // (done once the scope holds no more). A range chunk looks at a bounded stretch of storage
    // and may find fewer, or none, before the scope's end.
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
