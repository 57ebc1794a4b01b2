// The number of live (not deleted) orders of each status, kept in the file so that the order
// list can tell how many orders a status holds without counting a long history row by row.
// Triggers of the file keep them through every write to the orders table, whichever connection
// or program makes it; they are counted once, by the opening that finds them missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// Makes the tallies and their triggers when the file lacks any of them, counting the live
// orders in the same transaction: a one-time walk of the history, on the first opening of a
// file that had none. Does nothing when they are there or the file has no orders table.
void keepOrderStatusTallies(Db& db);

// The live orders whose status is one of the given ones, from the tallies, as of the
// connection's snapshot; nothing when the file keeps no tallies.
std::optional<std::int64_t> talliedLiveOrders(Db& db,
                                              const std::vector<std::string_view>& statuses);

}  // namespace kelmor::db
