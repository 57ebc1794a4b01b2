#include "local_db/src/dao/sales_report_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/padded_json.h"
#include "local_db/src/sqlite/db.h"

#include <simdjson.h>

#include <string_view>

namespace kelmor::db {

namespace {

// The sold orders of a scope after a storage position, in storage order: the session index or
// the status index serves both the filter and the order, so a chunk reads only its own rows.
// No index holds the creation time, so a range chunk also ends at a storage position: a chunk
// looks at a bounded stretch of completed orders even where few of them lie in the range.
constexpr std::string_view kSessionChunk =
    "SELECT rowid, %s FROM orders WHERE cashier_session_id = ?1 AND deleted = 0 AND "
    "status = 'completed' AND rowid > ?2 ORDER BY rowid LIMIT ?3";
constexpr std::string_view kRangeChunk =
    "SELECT rowid, %s FROM orders WHERE status = 'completed' AND rowid > ?2 AND rowid <= ?5 AND "
    "deleted = 0 AND created_at >= ?1 AND created_at < ?4 ORDER BY rowid LIMIT ?3";
// The stretch of storage positions a range chunk looks at, per order it may read.
constexpr std::int64_t kRangeStretchPerOrder = 8;

std::string chunkSql(const SalesScope& scope, std::string_view columns) {
    std::string sql(scope.sessionId ? kSessionChunk : kRangeChunk);
    sql.replace(sql.find("%s"), 2, columns);
    return sql;
}

// A chunk of the scope after the cursor; `stretchEnd` receives where a range chunk stops
// looking.
Statement chunkQuery(Db& db, const SalesScope& scope, std::string_view sql, SalesCursor& cursor,
                     int maxOrders, std::int64_t& stretchEnd) {
    if (scope.sessionId)
        return db.query(sql, *scope.sessionId, cursor.after, std::int64_t{maxOrders});
    if (!cursor.last) {
        Statement last = db.query("SELECT COALESCE(MAX(rowid), 0) FROM orders");
        last.step();
        cursor.last = last.int64At(0);
    }
    stretchEnd = cursor.after + kRangeStretchPerOrder * maxOrders;
    return db.query(sql, scope.from, cursor.after, std::int64_t{maxOrders}, scope.to, stretchEnd);
}

// Moves the cursor past a chunk that read `read` orders, the last at `lastRead`.
void advance(const SalesScope& scope, SalesCursor& cursor, int read, int maxOrders,
             std::int64_t lastRead, std::int64_t stretchEnd) {
    if (read == maxOrders) {
        cursor.after = lastRead;
        return;
    }
    if (scope.sessionId) {
        cursor.after = lastRead;
        cursor.done = true;
        return;
    }
    // Orders written after the report began lie beyond its last position: left out.
    cursor.after = stretchEnd;
    cursor.done = stretchEnd >= *cursor.last;
}

std::optional<std::string> optionalText(const Statement& st, int column) {
    if (st.isNull(column)) return std::nullopt;
    return st.textAt(column);
}

// Reads the report's few figures straight out of an order's stored JSON, without building the
// whole record: on a 92-day report the full decode of every order would cost many times the
// figures themselves. A stored order that does not read is an error, as it is for the record.
class OrderJsonReader {
public:
    // "guestCount" (0 when absent or null) and "waiterId".
    void readOrder(SoldOrderFigures& order, std::string_view json) {
        try {
            simdjson::ondemand::document doc = json_.parse(json);
            simdjson::ondemand::object root = doc.get_object();
            for (auto field : root) {
                const std::string_view key = field.unescaped_key();
                simdjson::ondemand::value value = field.value();
                if (key == "guestCount") {
                    if (!value.is_null()) order.guestCount = wholeNumber(value);
                } else if (key == "waiterId") {
                    if (!value.is_null()) order.waiterId = std::string(std::string_view(value));
                }
            }
        } catch (const simdjson::simdjson_error& e) {
            throw unreadable(order.id, e);
        }
    }

    // productId, productName, quantity and totalPrice of every item, in order.
    void readItems(std::string_view orderId, std::string_view json,
                   std::vector<SoldItemFigures>& items) {
        try {
            simdjson::ondemand::document doc = json_.parse(json);
            simdjson::ondemand::array list = doc["items"].get_array();
            for (simdjson::ondemand::object item : list) {
                SoldItemFigures figures;
                for (auto field : item) {
                    const std::string_view key = field.unescaped_key();
                    simdjson::ondemand::value value = field.value();
                    if (key == "productId") {
                        figures.productId = std::string_view(value);
                    } else if (key == "productName") {
                        figures.productName = std::string_view(value);
                    } else if (key == "quantity") {
                        figures.quantity = wholeNumber(value);
                    } else if (key == "totalPrice") {
                        figures.totalPrice = double(value);
                    }
                }
                items.push_back(std::move(figures));
            }
        } catch (const simdjson::simdjson_error& e) {
            throw unreadable(orderId, e);
        }
    }

private:
    static DecodingError unreadable(std::string_view orderId, const simdjson::simdjson_error& e) {
        return DecodingError("Order " + std::string(orderId) +
                             ": stored JSON does not read: " + e.what());
    }

    // An integer, or a real cut towards zero.
    static std::int64_t wholeNumber(simdjson::ondemand::value& value) {
        if (value.get_number_type() == simdjson::ondemand::number_type::floating_point_number)
            return static_cast<std::int64_t>(double(value));
        return std::int64_t(value);
    }

    PaddedJsonParser json_;
};

}  // namespace

std::vector<SoldOrderFigures> SalesReportDao::soldOrders(Db& db, const SalesScope& scope,
                                                         SalesCursor& cursor, int maxOrders) const {
    static const std::string sessionSql =
        chunkSql({.sessionId = ""}, "id, total, cashier_session_id, raw_json");
    static const std::string rangeSql = chunkSql({}, "id, total, cashier_session_id, raw_json");
    std::int64_t stretchEnd = 0;
    Statement st = chunkQuery(db, scope, scope.sessionId ? sessionSql : rangeSql, cursor, maxOrders,
                              stretchEnd);
    OrderJsonReader reader;
    std::vector<SoldOrderFigures> orders;
    std::int64_t lastRead = cursor.after;
    while (st.step()) {
        lastRead = st.int64At(0);
        SoldOrderFigures order{
            .id = st.textAt(1),
            .total = st.doubleAt(2),
            .cashierSessionId = optionalText(st, 3),
        };
        reader.readOrder(order, st.textViewAt(4));
        orders.push_back(std::move(order));
    }
    advance(scope, cursor, static_cast<int>(orders.size()), maxOrders, lastRead, stretchEnd);
    return orders;
}

std::vector<SoldItemFigures> SalesReportDao::soldItems(Db& db, const SalesScope& scope,
                                                       SalesCursor& cursor, int maxOrders) const {
    static const std::string sessionSql = chunkSql({.sessionId = ""}, "id, raw_json");
    static const std::string rangeSql = chunkSql({}, "id, raw_json");
    std::int64_t stretchEnd = 0;
    Statement st = chunkQuery(db, scope, scope.sessionId ? sessionSql : rangeSql, cursor, maxOrders,
                              stretchEnd);
    OrderJsonReader reader;
    std::vector<SoldItemFigures> items;
    int orders = 0;
    std::int64_t lastRead = cursor.after;
    while (st.step()) {
        lastRead = st.int64At(0);
        ++orders;
        reader.readItems(st.textViewAt(1), st.textViewAt(2), items);
    }
    advance(scope, cursor, orders, maxOrders, lastRead, stretchEnd);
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
