#include "local_db/src/dao/sales_report_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/padded_json.h"
#include "local_db/src/sqlite/db.h"

#include <simdjson.h>

#include <string_view>

namespace kelmor::db {

namespace {

// The sold orders of a scope after the cursor. A session chunk is served by the live session
// index (session and status), in storage order; a range chunk by the live status index (status
// and creation time), in creation order, so that it reads the range's orders alone wherever
// they lie in storage: the creation time bounds the walk, and the storage position breaks the
// ties of one second.
constexpr std::string_view kSessionChunk =
    "SELECT rowid, created_at, %s FROM orders WHERE cashier_session_id = ?1 AND deleted = 0 AND "
    "status = 'completed' AND rowid > ?2 ORDER BY rowid LIMIT ?3";
constexpr std::string_view kRangeChunk =
    "SELECT rowid, created_at, %s FROM orders WHERE status = 'completed' AND deleted = 0 AND "
    "created_at >= ?1 AND created_at < ?2 AND (created_at > ?1 OR rowid > ?3) "
    "ORDER BY created_at, rowid LIMIT ?4";
// The figures' first column in a chunk's rows.
constexpr int kFirstFigure = 2;

std::string chunkSql(const SalesScope& scope, std::string_view columns) {
    std::string sql(scope.sessionId ? kSessionChunk : kRangeChunk);
    sql.replace(sql.find("%s"), 2, columns);
    return sql;
}

// A chunk of the scope after the cursor. The first range chunk starts at the range's start,
// every order of that second included.
Statement chunkQuery(Db& db, const SalesScope& scope, std::string_view sql,
                     const SalesCursor& cursor, int maxOrders) {
    if (scope.sessionId)
        return db.query(sql, *scope.sessionId, cursor.afterRowid, std::int64_t{maxOrders});
    if (!cursor.afterCreated)
        return db.query(sql, scope.from, scope.to, std::int64_t{-1}, std::int64_t{maxOrders});
    return db.query(sql, *cursor.afterCreated, scope.to, cursor.afterRowid,
                    std::int64_t{maxOrders});
}

// Moves the cursor past a chunk's row.
void passRow(SalesCursor& cursor, const Statement& st) {
    cursor.afterRowid = st.int64At(0);
    cursor.afterCreated = st.int64At(1);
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
    Statement st =
        chunkQuery(db, scope, scope.sessionId ? sessionSql : rangeSql, cursor, maxOrders);
    OrderJsonReader reader;
    std::vector<SoldOrderFigures> orders;
    while (st.step()) {
        passRow(cursor, st);
        SoldOrderFigures order{
            .id = st.textAt(kFirstFigure),
            .total = st.doubleAt(kFirstFigure + 1),
            .cashierSessionId = optionalText(st, kFirstFigure + 2),
        };
        reader.readOrder(order, st.textViewAt(kFirstFigure + 3));
        orders.push_back(std::move(order));
    }
    cursor.done = static_cast<int>(orders.size()) < maxOrders;
    return orders;
}

std::vector<SoldItemFigures> SalesReportDao::soldItems(Db& db, const SalesScope& scope,
                                                       SalesCursor& cursor, int maxOrders) const {
    static const std::string sessionSql = chunkSql({.sessionId = ""}, "id, raw_json");
    static const std::string rangeSql = chunkSql({}, "id, raw_json");
    Statement st =
        chunkQuery(db, scope, scope.sessionId ? sessionSql : rangeSql, cursor, maxOrders);
    OrderJsonReader reader;
    std::vector<SoldItemFigures> items;
    int orders = 0;
    while (st.step()) {
        passRow(cursor, st);
        ++orders;
        reader.readItems(st.textViewAt(kFirstFigure), st.textViewAt(kFirstFigure + 1), items);
    }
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
