// What the kitchen must be told about fired items that an order change removed: each
// cancellation waits for its ticket (printed_at) and, separately, for the first acknowledgement
// of any KDS board (kds_acked_at).
#pragma once

#include "core/utils/clock.h"
#include "local_db/src/tables/kitchen_cancellations_table.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// A cancellation to record; created_at is stamped when it is added.
struct NewKitchenCancellation {
    std::string id;
    std::string orderId;
    std::string itemId;
    std::string productId;
    std::string productName;
    std::int64_t quantity = 0;
    std::optional<double> weight{};  // weighed lines only
    std::optional<std::string> variantName{};
    std::optional<std::string> note{};
    std::optional<std::string> reason{};
};

class KitchenCancellationsDao {
public:
    // The clock must outlive the object (systemClock() does).
    explicit KitchenCancellationsDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // Writes the whole row (insert or replace) with created_at = now, pending for printing and
    // for the boards, also when the id was added before.
    void add(Db& db, const NewKitchenCancellation& cancellation) const;
    std::optional<KitchenCancellationRow> findById(Db& db, std::string_view id) const;
    // The order's cancellations without a ticket yet, oldest first.
    std::vector<KitchenCancellationRow> listPendingByOrder(Db& db, std::string_view orderId) const;
    // printed_at = at on the order's cancellations without a ticket; returns how many.
    int markPrintedForOrder(Db& db, std::string_view orderId, const DateTime& at) const;
    // printed_at = at on the listed cancellations still without a ticket; returns how many. A
    // row queued after the list was read keeps waiting for its own ticket.
    int markPrinted(Db& db, const std::vector<std::string>& ids, const DateTime& at) const;
    // The unacknowledged cancellations of the listed orders created at or after since (whole
    // seconds), oldest first. An empty list runs no query.
    std::vector<KitchenCancellationRow> listForKds(Db& db, const std::vector<std::string>& orderIds,
                                                   const DateTime& since) const;
    // The orders with an unacknowledged cancellation created at or after since (whole seconds).
    std::set<std::string, std::less<>> orderIdsPendingForKds(Db& db, const DateTime& since) const;
    // Acknowledges the cancellation for every board, in one transaction, and returns the row;
    // the first acknowledgement's time stays. Nothing for an unknown id.
    std::optional<KitchenCancellationRow> ackForKds(Db& db, std::string_view id,
                                                    const DateTime& at) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
