/*
 * Hands out the order numbers of a day by keeping the last number given under a key made from the
 * date, and reading and advancing that row inside one transaction.
 */
#include "local_db/src/dao/order_number_sequences_dao.h"

#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/order_number_sequences_table.h"

#include <optional>
#include <string>

namespace kelmor::db {

std::int64_t OrderNumberSequencesDao::nextForDay(Db& db, const DateTime& day,
                                                 const Seed& seed) const {
    const std::string key = sequenceDateKey(day);
    return db.transaction([&](Db& c) -> std::int64_t {
        const std::optional<OrderNumberSequenceRow> counter =
            OrderNumberSequencesTable::findByKey(c, key);
        if (!counter) {
            // Asked only while the day has no row: a seed of 41 stores and returns 42, and the
            // next call returns 43 without running the seed.
            const std::int64_t next = seed(c) + 1;
            OrderNumberSequencesTable::insert(
                c, OrderNumberSequencesCompanion::insert({.seqDate = key, .lastNumber = next}));
            return next;
        }
        const std::int64_t next = counter->lastNumber + 1;
        c.execute("UPDATE order_number_sequences SET last_number = ?1 WHERE seq_date = ?2", next,
                  key);
        return next;
    });
}

}  // namespace kelmor::db
