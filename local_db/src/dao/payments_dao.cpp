/*
 * Keeps each payment in one row both as JSON and as columns that SQL can filter and sum. Writes
 * derive both from the same record, while reads decode the JSON alone, so a column updated by
 * itself does not show in a returned Payment. Changing the session therefore goes back through
 * upsert, whereas the cloud marks are plain column updates that upsert must carry over from the
 * stored row.
 */
#include "local_db/src/dao/payments_dao.h"

#include "core/enums/enum_traits.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/payments_table.h"

namespace kelmor::db {

namespace {

// The value set of a whole payment. cloud_lsn and deleted are the table's own and stay absent.
PaymentsCompanion toRow(const Payment& p) {
    return PaymentsCompanion::insert({
        .id = p.id,
        .deviceId = p.deviceId,
        .orderId = p.orderId,
        .cashierSessionId = p.cashierSessionId,
        .method = std::string(enumName(p.method)),
        .amount = p.amount,
        .createdAt = p.createdAt,
        .syncedAt = p.syncedAt,
        .rawJson = encodeRecord(p),
    });
}

// No column overrides the record: the lists answer what the stored JSON says.
Payment fromRow(const PaymentRow& row) {
    return decodeRecord<Payment>(row.rawJson);
}

// Shared by the three lists: the clause is the whole WHERE part, and args fill its placeholders
// from left to right, so both must change together.
template <typename... Args>
std::vector<Payment> listWhere(Db& db, std::string_view clause, const Args&... args) {
    return selectMapped<PaymentsTable>(db, fromRow, clause, args...);
}

}  // namespace

void PaymentsDao::upsert(Db& db, const Payment& payment) const {
    PaymentsCompanion values = toRow(payment);  // encodes before the transaction opens
    db.transaction([&](Db& c) {
        // The replace writes a whole row, and toRow leaves cloudLsn absent and takes syncedAt from
        // the record. Without this copy a rewrite would lose the sequence number and the
        // acknowledgement time. A stored NULL wins too: a record that brings its own syncedAt does
        // not fill the column.
        if (const std::optional<PaymentRow> stored = PaymentsTable::findByKey(c, payment.id)) {
            values.cloudLsn = stored->cloudLsn;
            values.syncedAt = stored->syncedAt;
        }
        PaymentsTable::insertOrReplace(c, values);
    });
}

std::optional<Payment> PaymentsDao::findById(Db& db, std::string_view id) const {
    const std::optional<PaymentRow> row = PaymentsTable::findByKey(db, id);
    if (!row) return std::nullopt;
    return fromRow(*row);
}

std::vector<Payment> PaymentsDao::listByOrder(Db& db, std::string_view orderId) const {
    return listWhere(db, "WHERE order_id = ? AND deleted = 0", orderId);
}

std::vector<Payment> PaymentsDao::listBySession(Db& db, std::string_view sessionId) const {
    return listWhere(db, "WHERE deleted = 0 AND cashier_session_id = ?", sessionId);
}

std::vector<Payment> PaymentsDao::listCreatedSince(Db& db, const DateTime& since) const {
    // Both NULL tests are needed, because a payment marked through markSynced alone still has no
    // cloud_lsn.
    return listWhere(
        db, "WHERE deleted = 0 AND created_at >= ? AND cloud_lsn IS NULL AND synced_at IS NULL",
        since);
}

void PaymentsDao::markCloudLsn(Db& db, std::string_view id, std::int64_t n) const {
    // The qualifier is required: inside the class the plain name finds this method, not the shared
    // template.
    db::markCloudLsn<PaymentsTable>(db, id, n);
}

void PaymentsDao::markSynced(Db& db, std::string_view id, const DateTime& at) const {
    db.execute("UPDATE payments SET synced_at = ? WHERE id = ?", at, id);
}

std::map<std::string, PaymentMethodTotals>
PaymentsDao::sessionTotalsByMethod(Db& db, std::string_view sessionId) const {
    // A group exists only where rows match, so COALESCE matters just for a method whose amounts
    // are all NULL. Live cash payments of 10.0 and 5.5 give "cash" a count of 2 and a sum of 15.5.
    Statement st = db.query("SELECT method, COALESCE(SUM(amount), 0) AS total, COUNT(*) AS cnt "
                            "FROM payments WHERE cashier_session_id = ? AND deleted = 0 "
                            "GROUP BY method;",
                            sessionId);
    const int method = st.columnIndex("method");
    const int total = st.columnIndex("total");
    const int count = st.columnIndex("cnt");
    std::map<std::string, PaymentMethodTotals> totals;
    while (st.step())
        totals[st.textAt(method)] = {.count = st.int64At(count), .sum = st.doubleAt(total)};
    return totals;
}

void PaymentsDao::setSessionForPayments(Db& db, const std::vector<std::string>& ids,
                                        const std::optional<std::string>& sessionId) const {
    // The outer transaction spans the whole list, so a failure on a later id also undoes the
    // earlier moves.
    db.transaction([&](Db& c) {
        for (const std::string& id : ids) {
            const std::optional<PaymentRow> row = PaymentsTable::findByKey(c, id);
            if (!row) continue;
            Payment payment = fromRow(*row);
            payment.cashierSessionId = sessionId;
            upsert(c, payment);
        }
    });
}

}  // namespace kelmor::db
