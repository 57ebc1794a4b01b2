// The returns (refunds) of orders, recorded once per request: a retry with the same id or the
// same idempotency key gets the first return back. The lines are stored as they are given; the
// route that records a return checks them against the order.
#pragma once

#include "core/utils/json_fwd.h"
#include "local_db/src/tables/order_returns_table.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class OrderReturnsDao {
public:
    // The stored return of v's id or, failing that, of v's idempotency key; otherwise v is
    // inserted and returned as stored. v needs at least id, orderId, linesJson, idempotencyKey
    // and createdAt. Read and write run in one transaction (a savepoint in the caller's, which
    // also queues the return's outbox entry).
    OrderReturnRow insertIfAbsent(Db& db, const OrderReturnsCompanion& v) const;
    // By id or by key, whatever the deleted flag.
    std::optional<OrderReturnRow> findById(Db& db, std::string_view id) const;
    std::optional<OrderReturnRow> findByIdempotencyKey(Db& db, std::string_view key) const;
    // The order's live returns, oldest first, then by id.
    std::vector<OrderReturnRow> listByOrder(Db& db, std::string_view orderId) const;
    // The cash paid out by the session's live returns; 0.0 without any.
    double cashRefundsForSession(Db& db, std::string_view sessionId) const;
    // synced_at = at; an unknown id changes nothing.
    void markSynced(Db& db, std::string_view id, const DateTime& at) const;

    // The line objects of a lines_json text: the elements of a JSON array that are objects, in
    // order; another JSON value gives no lines. Text that is not JSON, or nests too deep, fails
    // with JsonSyntaxError.
    static std::vector<OrderedJson> decodeLines(std::string_view linesJson);
};

}  // namespace kelmor::db
