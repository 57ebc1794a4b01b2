#include "local_db/src/dao/sales_report_dao.h"

#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/sqlite/db.h"

#include <string_view>

namespace kelmor::db {

namespace {

// The sold orders of a scope after a storage position, in storage order: the session index or
// the status index serves both the filter and the order, so a chunk reads only its own rows.
constexpr std::string_view kSessionChunk =
    "SELECT rowid, %s FROM orders WHERE cashier_session_id = ?1 AND deleted = 0 AND "
    "status = 'completed' AND rowid > ?2 ORDER BY rowid LIMIT ?3";
constexpr std::string_view kRangeChunk =
    "SELECT rowid, %s FROM orders WHERE status = 'completed' AND deleted = 0 AND "
    "created_at >= ?1 AND created_at < ?4 AND rowid > ?2 ORDER BY rowid LIMIT ?3";

std::string chunkSql(const SalesScope& scope, std::string_view columns) {
    std::string sql(scope.sessionId ? kSessionChunk : kRangeChunk);
    sql.replace(sql.find("%s"), 2, columns);
    return sql;
}

Statement chunkQuery(Db& db, const SalesScope& scope, std::string_view sql,
                     const SalesCursor& cursor, int maxOrders) {
    if (scope.sessionId)
        return db.query(sql, *scope.sessionId, cursor.after, std::int64_t{maxOrders});
    return db.query(sql, scope.from, cursor.after, std::int64_t{maxOrders}, scope.to);
}

std::optional<std::string> optionalText(const Statement& st, int column) {
    if (st.isNull(column)) return std::nullopt;
    return st.textAt(column);
}

}  // namespace

std::vector<SoldOrderFigures> SalesReportDao::soldOrders(Db& db, const SalesScope& scope,
                                                         SalesCursor& cursor, int maxOrders) const {
    static const std::string sessionSql =
        chunkSql({.sessionId = ""}, "id, total, raw_json ->> '$.guestCount', "
                                    "raw_json ->> '$.waiterId', cashier_session_id");
    static const std::string rangeSql =
        chunkSql({}, "id, total, raw_json ->> '$.guestCount', raw_json ->> '$.waiterId', "
                     "cashier_session_id");
    Statement st =
        chunkQuery(db, scope, scope.sessionId ? sessionSql : rangeSql, cursor, maxOrders);
    std::vector<SoldOrderFigures> orders;
    while (st.step()) {
        cursor.after = st.int64At(0);
        orders.push_back({
            .id = st.textAt(1),
            .total = st.doubleAt(2),
            .guestCount = st.isNull(3) ? 0 : st.int64At(3),
            .waiterId = optionalText(st, 4),
            .cashierSessionId = optionalText(st, 5),
        });
    }
    cursor.done = static_cast<int>(orders.size()) < maxOrders;
    return orders;
}

std::vector<SoldItemFigures> SalesReportDao::soldItems(Db& db, const SalesScope& scope,
                                                       SalesCursor& cursor, int maxOrders) const {
    // An order without items still moves the cursor: the outer join keeps it as one empty row.
    static const std::string itemColumns =
        "SELECT o.rowid, i.value ->> '$.productId', i.value ->> '$.productName', "
        "i.value ->> '$.quantity', i.value ->> '$.totalPrice' FROM (%s) o "
        "LEFT JOIN json_each(o.raw_json, '$.items') i ORDER BY o.rowid, i.key";
    auto itemsSql = [](const SalesScope& s) {
        std::string sql = itemColumns;
        sql.replace(sql.find("%s"), 2, chunkSql(s, "raw_json"));
        return sql;
    };
    static const std::string sessionSql = itemsSql({.sessionId = ""});
    static const std::string rangeSql = itemsSql({});
    Statement st =
        chunkQuery(db, scope, scope.sessionId ? sessionSql : rangeSql, cursor, maxOrders);
    std::vector<SoldItemFigures> items;
    int orders = 0;
    std::int64_t last = cursor.after;
    while (st.step()) {
        const std::int64_t position = st.int64At(0);
        if (position != last) {
            ++orders;
            last = position;
        }
        if (st.isNull(1)) continue;
        items.push_back({
            .productId = st.textAt(1),
            .productName = st.isNull(2) ? std::string() : st.textAt(2),
            .quantity = st.int64At(3),
            .totalPrice = st.doubleAt(4),
        });
    }
    cursor.after = last;
    cursor.done = orders < maxOrders;
    return items;
}

std::vector<double> SalesReportDao::soldTotalsOfSession(Db& db,
                                                        const std::string& sessionId) const {
    Statement st = db.query("SELECT total FROM orders WHERE cashier_session_id = ? AND "
                            "deleted = 0 AND status = 'completed'",
                            sessionId);
    std::vector<double> totals;
    while (st.step())
        totals.push_back(st.doubleAt(0));
    return totals;
}

std::int64_t SalesReportDao::cancelledCount(Db& db, const SalesScope& scope) const {
    const OrdersDao orders;
    if (scope.sessionId) return orders.countCancelledBySession(db, *scope.sessionId);
    return orders.countCancelledInRange(db, scope.from, scope.to);
}

}  // namespace kelmor::db
