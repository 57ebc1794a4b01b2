// The number of live (not deleted) orders of each status, kept by the writer's connection so
// that the order list can tell how many orders a status holds without counting a long history
// row by row. The tallies live in a temporary table that triggers of the same connection keep
// current; nothing of them is stored in the file. They are counted once per opening, when the
// list first asks, not when the file opens: the count reads every live order's index entry, and
// the start must not wait for the history. Counting afresh after each opening means that a write
// made by another program between two openings cannot leave them wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// Readies the connection for the tallies: an order written again whole (REPLACE) must fire the
// delete triggers of the row it replaces, which SQLite does only with recursive triggers on.
// Counts nothing. Does nothing when the file has no orders table.
void keepOrderStatusTallies(Db& db);

// The live orders whose status is one of the given ones, from the tallies, which the first call
// of the connection counts (and then keeps through every later write to the orders table);
// nothing when this connection keeps no tallies (a file without orders, or the read-only
// reader). Call it on the writer's connection.
std::optional<std::int64_t> talliedLiveOrders(Db& db,
                                              const std::vector<std::string_view>& statuses);

}  // namespace kelmor::db
