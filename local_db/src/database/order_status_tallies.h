// The number of live (not deleted) orders of each status, kept by this connection so that the
// order list can tell how many orders a status holds without counting a long history row by
// row. The tallies live in a temporary table that triggers of the same connection keep
// current; nothing of them is stored in the file, and every opening counts them afresh, so a
// write made by another program between two openings cannot leave them wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// Counts the live orders of each status and has the connection keep that count through every
// later write to the orders table (REPLACE included, which is why it turns on recursive
// triggers for the connection). Does nothing when the file has no orders table.
void keepOrderStatusTallies(Db& db);

// The live orders whose status is one of the given ones, from the tallies; nothing when this
// connection does not keep them.
std::optional<std::int64_t> talliedLiveOrders(Db& db,
                                              const std::vector<std::string_view>& statuses);

}  // namespace kelmor::db
