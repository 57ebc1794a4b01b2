// The branch's customers, from the cloud and from the terminals: Customer records kept in
// customers (the record's JSON in raw_json beside the columns that the phone lookup and the
// text search need). Stateless: methods run on the database worker with the connection the
// closure received.
#pragma once

#include "core/models/customer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class CustomersDao {
public:
    // Writes the whole customer (insert or replace), deleted = 0.
    void upsert(Db& db, const Customer& customer) const;
    // Whatever its deleted flag.
    std::optional<Customer> findById(Db& db, std::string_view id) const;
    // A customer not deleted whose phone is exactly this text (no trimming, no normalising);
    // one of them when several share it.
    std::optional<Customer> findByPhone(Db& db, std::string_view phone) const;
    // Customers not deleted whose name, phone or e-mail contains the text, ASCII letters in
    // any case; at most maxCount (none for a count below 1), in no particular order. The text
    // is matched literally: "%", "_" and "\" are no wildcards. An empty text matches every
    // customer.
    std::vector<Customer> search(Db& db, std::string_view text, std::int64_t maxCount) const;
};

}  // namespace kelmor::db
