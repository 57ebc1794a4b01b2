/*
 * Stores refunds so that a repeated request finds the first row instead of adding a second, and
 * reads them back per order or per cashier session. The insert leans on the two lookups, by id and
 * by key, both before and after it writes. Those lookups also see rows marked deleted, so a
 * deleted return still answers a retry, while the order list and the cash sum leave such rows out.
 */
#include "local_db/src/dao/order_returns_dao.h"

#include "core/utils/json_parse.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

#include <nlohmann/json.hpp>

namespace kelmor::db {

OrderReturnRow OrderReturnsDao::insertIfAbsent(Db& db, const OrderReturnsCompanion& v) const {
    // Refused before the lookups, which need the id and the key.
    OrderReturnsTable::validate(v, true);
    const std::string& id = v.id.value();
    const std::string& key = v.idempotencyKey.value();
    return db.transaction([&](Db& c) {
        // The id is tried first: if the id matches one row and the key another, the row with the
        // id is returned.
        if (std::optional<OrderReturnRow> stored = findById(c, id)) return *stored;
        if (std::optional<OrderReturnRow> stored = findByIdempotencyKey(c, key)) return *stored;
        OrderReturnsTable::insertOrIgnore(c, v);
        if (std::optional<OrderReturnRow> stored = findById(c, id)) return *stored;
        return *findByIdempotencyKey(c, key);
    });
}

std::optional<OrderReturnRow> OrderReturnsDao::findById(Db& db, std::string_view id) const {
    return OrderReturnsTable::findByKey(db, id);
}

std::optional<OrderReturnRow> OrderReturnsDao::findByIdempotencyKey(Db& db,
                                                                    std::string_view key) const {
    // insertIfAbsent keeps keys unique; should a copy ever appear, the first stored one counts.
    return OrderReturnsTable::selectOne(
        db, "WHERE idempotency_key = ? ORDER BY created_at ASC, rowid ASC LIMIT 1", key);
}

std::vector<OrderReturnRow> OrderReturnsDao::listByOrder(Db& db, std::string_view orderId) const {
    return OrderReturnsTable::select(
        db, "WHERE order_id = ? AND deleted = 0 ORDER BY created_at ASC, id ASC", orderId);
}

double OrderReturnsDao::cashRefundsForSession(Db& db, std::string_view sessionId) const {
    // SUM over no rows is NULL, which COALESCE turns into 0.0. An aggregate without GROUP BY
    // yields exactly one row, so the result of step() needs no test.
    Statement st = db.query("SELECT COALESCE(SUM(cash_refund), 0.0) FROM order_returns WHERE "
                            "cashier_session_id = ?1 AND deleted = 0",
                            sessionId);
    st.step();
    return st.doubleAt(0);
}

void OrderReturnsDao::markSynced(Db& db, std::string_view id, const DateTime& at) const {
    // The db:: prefix is needed: inside this method the plain name would find the member and hide
    // the helper template.
    db::markSynced<OrderReturnsTable>(db, id, at);
}

std::vector<OrderedJson> OrderReturnsDao::decodeLines(std::string_view linesJson) {
    // Unlike the table's lenient reader, text that is not JSON fails here with the parse error.
    const OrderedJson decoded = parseJson(linesJson);
    std::vector<OrderedJson> lines;
    if (!decoded.is_array()) return lines;
    for (const OrderedJson& element : decoded) {
        // Elements of other kinds are skipped, not refused: [{"a":1}, 5, null] gives one line.
        if (element.is_object()) lines.push_back(element);
    }
    return lines;
}

}  // namespace kelmor::db
