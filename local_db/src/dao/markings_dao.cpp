/*
 * Keeps one row per marking code; a status report either updates an existing row or writes the
 * whole row, merged with what was stored.
 */
#include "local_db/src/dao/markings_dao.h"

#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

std::optional<MarkingRow> MarkingsDao::findByCode(Db& db, std::string_view code) const {
    return MarkingsTable::findByKey(db, code);
}

void MarkingsDao::setStatus(Db& db, std::string_view code, std::string_view status) const {
    MarkingsCompanion values;
    values.status = std::string(status);
    values.updatedAt = clock_->now();
    MarkingsTable::updateByKey(db, values, code);
}

void MarkingsDao::upsert(Db& db, std::string_view code, std::string_view status,
                         const MarkingDetails& details) const {
    const DateTime now = clock_->now();
    // Reading the stored row and replacing it belong together: a change made between the two would
    // be overwritten with older details.
    db.transaction([&](Db& c) {
        const std::optional<MarkingRow> stored = MarkingsTable::findByKey(c, code);
        const auto keep = [&](const std::optional<std::string>& given,
                              std::optional<std::string> MarkingRow::*field) {
            // Only an absent detail falls back to the stored one; a given empty string counts as a
            // value and replaces it.
            if (given) return given;
            return stored ? (*stored).*field : std::nullopt;
        };
        // The replacement writes a whole row, so the details and createdAt must be carried over
        // explicitly or they would be lost.
        MarkingsTable::insertOrReplace(
            c, MarkingsCompanion::insert({
                   .code = code,
                   .productId = keep(details.productId, &MarkingRow::productId),
                   .productName = keep(details.productName, &MarkingRow::productName),
                   .barcode = keep(details.barcode, &MarkingRow::barcode),
                   .status = status,
                   .createdAt = stored ? stored->createdAt : now,
                   .updatedAt = now,
               }));
    });
}

}  // namespace kelmor::db
