/*
 * Keeps a cancellation's two waiting states as two independent NULL columns, one for the printed
 * ticket and one for the boards. Adding a row starts both waits; the list methods select rows
 * whose column is still NULL, and the mark and acknowledge methods fill it. Printing therefore
 * never takes a row off the boards, nor does an acknowledgement cancel its ticket.
 */
#include "local_db/src/dao/kitchen_cancellations_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

void KitchenCancellationsDao::add(Db& db, const NewKitchenCancellation& k) const {
    // printed_at and kds_acked_at are left out: the replacement writes them NULL.
    KitchenCancellationsTable::insertOrReplace(db, KitchenCancellationsCompanion::insert({
                                                       .id = k.id,
                                                       .orderId = k.orderId,
                                                       .itemId = k.itemId,
                                                       .productId = k.productId,
                                                       .productName = k.productName,
                                                       .quantity = k.quantity,
                                                       .weight = k.weight,
                                                       .variantName = k.variantName,
                                                       .note = k.note,
                                                       .reason = k.reason,
                                                       .createdAt = clock_->now(),
                                                   }));
}

std::optional<KitchenCancellationRow> KitchenCancellationsDao::findById(Db& db,
                                                                        std::string_view id) const {
    return KitchenCancellationsTable::findByKey(db, id);
}

std::vector<KitchenCancellationRow>
KitchenCancellationsDao::listPendingByOrder(Db& db, std::string_view orderId) const {
    // Rows created in the same second tie on created_at, and rowid then settles their order.
    return KitchenCancellationsTable::select(
        db, "WHERE order_id = ? AND printed_at IS NULL ORDER BY created_at ASC, rowid ASC",
        orderId);
}

// The NULL condition preserves the time of an earlier ticket, so a second call for the same order
// changes nothing and returns 0. It takes in every row waiting at the moment it runs, while
// markPrinted touches only the ids it is given.
int KitchenCancellationsDao::markPrintedForOrder(Db& db, std::string_view orderId,
                                                 const DateTime& at) const {
    return db.execute("UPDATE kitchen_cancellations SET printed_at = ?1 WHERE order_id = ?2 AND "
                      "printed_at IS NULL",
                      at, orderId);
}

int KitchenCancellationsDao::markPrinted(Db& db, const std::vector<std::string>& ids,
                                         const DateTime& at) const {
    if (ids.empty()) return 0;
    // Ids that are unknown or already printed are skipped and not counted, so the result can be
    // smaller than the list.
    static const std::string sql = "UPDATE kitchen_cancellations SET printed_at = ? WHERE id" +
                                   std::string(kInIdList) + " AND printed_at IS NULL";
    return db.execute(sql, at, idListJson(ids));
}

std::vector<KitchenCancellationRow>
KitchenCancellationsDao::listForKds(Db& db, const std::vector<std::string>& orderIds,
                                    const DateTime& since) const {
    if (orderIds.empty()) return {};
    static const std::string clause =
        "WHERE order_id" + std::string(kInIdList) +
        " AND kds_acked_at IS NULL AND created_at >= ? ORDER BY created_at ASC, rowid ASC";
    return KitchenCancellationsTable::select(db, clause, idListJson(orderIds), since);
}

std::set<std::string, std::less<>>
KitchenCancellationsDao::orderIdsPendingForKds(Db& db, const DateTime& since) const {
    // An order with several waiting cancellations comes back once. The conditions match those of
    // listForKds, so an order named here has rows there for the same since, unless they change in
    // between.
    Statement st = db.query("SELECT DISTINCT order_id FROM kitchen_cancellations "
                            "WHERE kds_acked_at IS NULL AND created_at >= ?",
                            since);
    std::set<std::string, std::less<>> ids;
    while (st.step())
        ids.insert(st.textAt(0));
    return ids;
}

std::optional<KitchenCancellationRow>
KitchenCancellationsDao::ackForKds(Db& db, std::string_view id, const DateTime& at) const {
    // The check and the update share one transaction, so the state read is the state acted on.
    return db.transaction([&](Db& c) -> std::optional<KitchenCancellationRow> {
        std::optional<KitchenCancellationRow> row = findById(c, id);
        // An unknown id returns nothing; a row already acknowledged returns with its first time,
        // and at is ignored.
        if (!row || row->kdsAckedAt) return row;
        c.execute("UPDATE kitchen_cancellations SET kds_acked_at = ?1 WHERE id = ?2", at, id);
        // Read again so that the caller gets the row as stored, with kds_acked_at filled in.
        return findById(c, id);
    });
}

}  // namespace kelmor::db
