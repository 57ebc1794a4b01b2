// The branch's orders: Order records kept in the orders table (the record's JSON in raw_json
// beside the columns that queries need), with versioned writes towards the terminals, the
// cloud's sequence numbers, item changes from the kitchen and the order reports, two of which
// also read payments. Holds no state but the clock it stamps changes with: methods run on the
// database worker with the connection the closure received,
// e.g. co_await db.run([id](Db& c) { return OrdersDao{}.findById(c, id); }).
#pragma once

#include "core/enums/order_source.h"
#include "core/enums/order_status.h"
#include "core/enums/order_type.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/utils/clock.h"
#include "core/utils/date_time.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// An open order whose payments cover its total (listFullyPaidOpen).
struct FullyPaidOrder {
    std::string id;
    OrderType orderType = OrderType::dineIn;  // an unknown stored word reads as dineIn
    double paid = 0.0;
    OrderSource source = OrderSource::own;  // an unknown stored word reads as own
    double total = 0.0;
    bool operator==(const FullyPaidOrder&) const = default;
};

// The live order totals of one cashier session.
struct SessionOrderSummary {
    double totalDiscount = 0.0;         // discounts of the session's completed orders
    double unpaidCompletedTotal = 0.0;  // completed in the session without a payment in it
    std::int64_t orderCount = 0;        // distinct orders completed or paid in the session
    bool operator==(const SessionOrderSummary&) const = default;
};

// A stored order as its row holds it, before decoding; the views live until the visitor returns.
struct StoredOrderView {
    std::string_view id;
    std::int64_t rowid = 0;
    std::int64_t version = 0;
    std::string_view rawJson;
    std::optional<std::int64_t> cloudLsn;
    std::optional<DateTime> reconciledAt;
};
using StoredOrderVisitor = std::function<void(const StoredOrderView&)>;

// What tells whether an order's row was written since it was last seen: a replace gives the
// row a new rowid, a versioned update a new version. The view lives until the visitor returns.
struct OrderRowStamp {
    std::string_view id;
    std::int64_t rowid = 0;
    std::int64_t version = 0;
    std::int64_t updatedAt = 0;  // as stored: whole seconds
};
using OrderStampVisitor = std::function<void(const OrderRowStamp&)>;

// The optional filters of listActive.
struct ActiveOrdersFilter {
    std::optional<std::string> deviceId;
    std::optional<DateTime> createdSince;  // created_at >= it, whole seconds
};

// Which orders a terminal's order list shows: one source, narrowed by the optional filters.
// Times are compared in whole seconds, as the table stores them.
struct OrderListQuery {
    enum class Source { open, openAtTable, withStatus };
    Source source = Source::open;
    std::string tableId;                      // openAtTable
    OrderStatus status = OrderStatus::draft;  // withStatus
    std::optional<std::string> deviceId;
    std::optional<std::string> cashierSessionId;
    std::optional<DateTime> createdFrom;    // created_at >= it
    std::optional<DateTime> createdBefore;  // created_at < it
};

// One page of a list and the number of orders the whole list holds.
struct OrderListPage {
    std::vector<Order> orders;
    std::int64_t total = 0;
};

class OrdersDao {
public:
    // Gives the new item list, or nothing to leave the order as it is.
    using ItemsChange = std::function<std::optional<std::vector<OrderItem>>(const Order&)>;

    // The clock must outlive the object (systemClock() does).
    explicit OrdersDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // ---- one order; a read by id ignores the deleted flag ----
    std::optional<Order> findById(Db& db, std::string_view id) const;
    std::optional<std::int64_t> currentVersion(Db& db, std::string_view id) const;
    // The stored versions of the listed orders in one statement (deleted ones included); an
    // id without a row has no key. An empty list reads nothing.
    std::map<std::string, std::int64_t, std::less<>>
    currentVersions(Db& db, const std::vector<std::string>& ids) const;

    // ---- writes; each read-then-write runs in one transaction (a savepoint in the caller's) --
    // A new order at version 1; StateError "Order <id> already exists" when the id is taken.
    std::int64_t insertNew(Db& db, const Order& order) const;
    // The same with the order's JSON text already made (encodeJson of order.toJson()), for a
    // caller that sends that text on as well.
    std::int64_t insertNew(Db& db, const Order& order, std::string orderText) const;
    // Writes the whole order (insert or replace), deleted = 0. A new row starts at version 0;
    // an existing one keeps cloud_lsn and reconciled_at, and its version rises by one when the
    // order's content changed, so that a terminal holding the old version gets a conflict
    // instead of overwriting this change. cloudLsn and reconciledAt of the record are not
    // stored in their columns (only the cloud-sequence operations below write those).
    void upsert(Db& db, const Order& order) const;
    // The versioned update: returns the new version; StateError "Order <id> not found";
    // VersionConflict when the stored version is not `expectedVersion`. Keeps cloud_lsn,
    // reconciled_at and deleted.
    std::int64_t updateWithVersion(Db& db, std::int64_t expectedVersion, const Order& order) const;
    // The same with the order's JSON text already made (encodeJson of order.toJson()).
    std::int64_t updateWithVersion(Db& db, std::int64_t expectedVersion, const Order& order,
                                   std::string orderText) const;
    // Replaces the items with what change returns, stamps updatedAt with the local time and
    // writes the order with upsert; returns the written order. When change returns nothing,
    // writes nothing and returns the stored order; an unknown id returns nothing.
    std::optional<Order> mutateItems(Db& db, std::string_view id, const ItemsChange& change) const;
    // Moves each listed order that exists to the session (nothing: no session), updatedAt kept.
    void setSessionForOrders(Db& db, const std::vector<std::string>& ids,
                             const std::optional<std::string>& sessionId) const;
    // cloud_lsn = n, whatever it held.
    void markCloudLsn(Db& db, std::string_view id, std::int64_t n) const;
    // cloud_lsn = n only when it is NULL or lower: the number never moves backwards.
    void bumpCloudLsn(Db& db, std::string_view id, std::int64_t n) const;
    void markReconciled(Db& db, std::string_view id, std::int64_t n, const DateTime& at) const;
    // The cloud holds the order although it never gave its sequence number (it refused a
    // second create of the id): reconciled_at = at, cloud_lsn untouched. The reconciliation
    // sweeps no longer pick it to send again.
    void markHeldByCloud(Db& db, std::string_view id, const DateTime& at) const;

    // ---- lists of orders not deleted; "open" is any status but completed and cancelled ----
    // Open orders, newest created first.
    std::vector<Order> listActive(Db& db, const ActiveOrdersFilter& filter = {}) const;
    std::vector<Order> listByTable(Db& db, std::string_view tableId) const;  // open only
    std::vector<Order> listByStatus(Db& db, OrderStatus status) const;
    std::vector<Order> listCompletedBySession(Db& db, std::string_view sessionId) const;
    std::vector<Order> listOpenBySession(Db& db, std::string_view sessionId) const;
    std::vector<Order> listOpenUnassigned(Db& db) const;
    std::vector<Order> listOpenUnassignedByDevice(Db& db, std::string_view deviceId) const;
    std::vector<Order> listCompletedUpdatedSince(Db& db, const DateTime& since) const;
    std::vector<Order> listCancelledUpdatedSince(Db& db, const DateTime& since) const;
    // ---- the kitchen board's reads, for a cache on the worker that decodes only what changed --
    // The rows listActive({.createdSince = since}) decodes, in its order, undecoded.
    void visitActiveCreatedSince(Db& db, const DateTime& since,
                                 const StoredOrderVisitor& visit) const;
    // The rows listCancelledUpdatedSince decodes, undecoded.
    void visitCancelledUpdatedSince(Db& db, const DateTime& since,
                                    const StoredOrderVisitor& visit) const;
    // The listed orders not deleted, undecoded, in no particular order.
    void visitByIds(Db& db, const std::vector<std::string>& ids,
                    const StoredOrderVisitor& visit) const;
    // The order of the id, undecoded, deleted or not (as findById); nothing when there is none.
    void visitById(Db& db, std::string_view id, const StoredOrderVisitor& visit) const;
    // The JSON text of a row visited above as toJson of its decoded record would encode it:
    // the stored text, its last two keys (the cloud's marks) as their columns hold them. An
    // order of hundreds of lines is answered without decoding and encoding it again.
    static std::string textOfStored(const StoredOrderView& row);
    // The record of a row visited above, as the list methods decode it.
    static Order decodeStored(const StoredOrderView& row);
    // The completed orders updated since `since`, as row stamps, by update second, version and
    // id (the order of their index: nothing to sort).
    void visitCompletedStampsSince(Db& db, const DateTime& since,
                                   const OrderStampVisitor& visit) const;
    // Which of the listed rows (by rowid) have a fired line not marked "READY" (any case): a coarse
    // filter on the stored lines, a superset of the kitchen's rule (a count of at least one or
    // a fired weight above 0), so that a completed order it leaves out has no kitchen work
    // left whatever the KDS bindings say.
    // Sorted.
    std::vector<std::int64_t> withUnreadyFiredLines(Db& db,
                                                    const std::vector<std::int64_t>& rowids) const;
    // Empty drafts (total <= 0) last updated before the cutoff.
    std::vector<Order> listStaleDraftCandidates(Db& db, const DateTime& cutoff) const;
    // Not drafts, created since t, without a cloud sequence number, not known to be held by
    // the cloud.
    std::vector<Order> listNonDraftCreatedSince(Db& db, const DateTime& since) const;
    // Not drafts, created since t, never reconciled.
    std::vector<Order> listNonDraftUnreconciledSince(Db& db, const DateTime& since) const;
    // Completed, created in [from, to).
    std::vector<Order> listCompletedInRange(Db& db, const DateTime& from, const DateTime& to) const;
    // Of the status, created in [from, to), newest first.
    std::vector<Order> listInRange(Db& db, const DateTime& from, const DateTime& to,
                                   OrderStatus status) const;

    // The orders of the query not deleted, newest created first, from offset (at most limit
    // of them), with the count of the whole list. Filtering, counting and paging all happen in
    // SQL, so that a long history is never read to show one page.
    OrderListPage listPage(Db& db, const OrderListQuery& query, std::int64_t offset,
                           std::int64_t limit) const;

    // ---- counts and reports ----
    std::int64_t countCancelledInRange(Db& db, const DateTime& from, const DateTime& to) const;
    std::int64_t countCancelledBySession(Db& db, std::string_view sessionId) const;
    // Open orders past draft with a total above 0 whose live payments reach the total less one
    // tiyin, each payment counted in whole tiyin (coversTotal); `paid` is their plain sum.
    std::vector<FullyPaidOrder> listFullyPaidOpen(Db& db) const;
    SessionOrderSummary sessionOrderSummary(Db& db, std::string_view sessionId) const;
    // The highest decimal order number among the orders created on t's local day, deleted and
    // cancelled ones included; 0 when there is none. A missing or non-numeric number counts 0;
    // a row whose stored JSON does not decode is logged and skipped.
    std::int64_t maxOrderNumberOn(Db& db, const DateTime& t) const;

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
