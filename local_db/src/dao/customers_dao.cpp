#include "local_db/src/dao/customers_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/customers_table.h"

#include <algorithm>

namespace kelmor::db {

namespace {

// The value set of a whole customer; deleted stays absent.
CustomersCompanion toRow(const Customer& c) {
    return CustomersCompanion::insert({
        .id = c.id,
        .name = c.name,
        .phone = c.phone,
        .email = c.email,
        .visitCount = c.visitCount,
        .totalSpent = c.totalSpent,
        .customerGroup = c.customerGroup,
        .createdAt = c.createdAt,
        .updatedAt = c.updatedAt,
        .syncedAt = c.syncedAt,
        .rawJson = encodeRecord(c),
    });
}

Customer customerOf(const CustomerRow& row) {
    return decodeRecord<Customer>(row.rawJson);
}

// "%" + text + "%" with the text's own LIKE wildcards and the escape character escaped, for
// LIKE ... ESCAPE '\'.
std::string containsPattern(std::string_view text) {
    std::string pattern = "%";
    pattern.reserve(text.size() + 2);
    for (const char ch : text) {
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
    }
    pattern += '%';
    return pattern;
}

}  // namespace

void CustomersDao::upsert(Db& db, const Customer& customer) const {
    CustomersTable::insertOrReplace(db, toRow(customer));
}

std::optional<Customer> CustomersDao::findById(Db& db, std::string_view id) const {
    return findMapped<CustomersTable>(db, customerOf, id);
}

std::optional<Customer> CustomersDao::findByPhone(Db& db, std::string_view phone) const {
    const std::optional<CustomerRow> row =
        CustomersTable::selectOne(db, "WHERE phone = ? AND deleted = 0 LIMIT 1", phone);
    if (!row) return std::nullopt;
    return customerOf(*row);
}

std::vector<Customer> CustomersDao::search(Db& db, std::string_view text,
                                           std::int64_t maxCount) const {
    // A negative LIMIT means no limit to SQLite: never let a bad count lift the cap.
    const std::int64_t limit = std::max<std::int64_t>(maxCount, 0);
    return selectMapped<CustomersTable>(
        db, customerOf,
        "WHERE deleted = 0 AND (name LIKE ?1 ESCAPE '\\' OR phone LIKE ?1 ESCAPE '\\' OR "
        "email LIKE ?1 ESCAPE '\\') LIMIT ?2",
        containsPattern(text), limit);
}

}  // namespace kelmor::db
