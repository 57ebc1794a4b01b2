// A small stateful model of the cloud's write routes for one branch, served by a FakeCloud: it
// keeps the sessions, orders, payments and the other records it accepts by id, gives each
// accepted write the next sequence number (LSN) and answers {"id": …, "lsn": n} (201 for a
// create, 200 for a change). It refuses as the cloud does: 404 for a child whose parent it does
// not hold (a payment before its order, an order or cash movement before its session, a change
// or close of something unknown), 409 {"code":"duplicate-pk"} for a second create of a known id
// (under another key: the same key gets the first answer again), and 409
// {"code":"session-already-open","currentSessionId":…} for a second open session of one device.
// Only accepted writes are kept as the answer of their Idempotency-Key: a refused write may come
// again under its key once it would pass. A session's close is counted as the cloud counts a
// drawer, from what it holds when the close arrives: the close stores "expectedCash", the
// session's opening cash plus its cash payments plus its cash movements of the types it knows
// (putCashMovementType), deposits in and withdrawals out.
//
// The read side answers from the same records: the sync manifest (every order, payment, return,
// cash movement and debt repayment at the LSN of its latest write, in pages, with "deletedAt"
// for a record marked deleted), single orders, the payments of an order, the debt ledger pages,
// and the active session and single sessions. Hooks script what happens on the cloud's side: a
// record made there, an order's status changed there, a session closed there.
//
// Routes are entries of one table (fake_cloud_branch.cpp); state is a collection of JSON
// records per name. Thread-safe: the cloud may serve on a thread of its own.
#pragma once

#include "tests/support/fake_cloud.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::test {

// One write the branch accepted.
struct FakeCloudWrite {
    std::string method;
    std::string route;  // the route's pattern
    std::string collection;
    std::string id;
    std::int64_t lsn = 0;
    std::string idempotencyKey;   // "" when the request carried none
    nlohmann::ordered_json body;  // as sent; an empty body is an empty object
};

class FakeCloudBranch {
public:
    // The collections, by name.
    static constexpr const char* kSessions = "sessions";
    static constexpr const char* kOrders = "orders";
    static constexpr const char* kPayments = "payments";
    static constexpr const char* kReturns = "returns";
    static constexpr const char* kCashMovements = "cashMovements";
    static constexpr const char* kCustomers = "customers";
    static constexpr const char* kReservations = "reservations";
    static constexpr const char* kDebtRepayments = "debtRepayments";
    static constexpr const char* kTables = "tables";

    // Adds the write routes to the cloud (a script of the same path still wins).
    explicit FakeCloudBranch(FakeCloud& cloud);

    // The record as the branch holds it: the create's body with the changes applied to it
    // (a session gets "status": "open" or "closed").
    std::optional<nlohmann::ordered_json> record(const std::string& collection,
                                                 const std::string& id) const;
    std::size_t size(const std::string& collection) const;
    std::vector<FakeCloudWrite> writes() const;
    std::int64_t lastLsn() const;
    // Called with each write as it is accepted, on the cloud's serving thread and under the
    // branch's lock (so it must not call the branch); replaces an earlier observer.
    void onWriteAccepted(std::function<void(const FakeCloudWrite&)> observer);

    // A record the cloud holds already (a session of another device, an order made elsewhere).
    void put(const std::string& collection, const std::string& id, nlohmann::ordered_json record);
    void putOpenSession(const std::string& id, const std::string& deviceId);
    // A cash movement type and its wire operation ("DEPOSIT", "WITHDRAWAL",
    // "REVENUE_WITHDRAWAL"), for the drawer count of a close.
    void putCashMovementType(const std::string& id, const std::string& operation);

    // ---- what happens on the cloud's side; each is a write with the next LSN ----
    // A record made on the cloud (it appears in the manifest); returns its LSN.
    std::int64_t putWritten(const std::string& collection, const std::string& id,
                            nlohmann::ordered_json record);
    // The record held as deleted: its manifest entry gets "deletedAt" and a new LSN.
    std::int64_t markDeleted(const std::string& collection, const std::string& id);
    // The order's status changed on the cloud (a wire word: "READY", "CANCELLED", …).
    std::int64_t changeOrderStatus(const std::string& id, const std::string& status);
    // The session closed on the cloud, with the counted cash or without, and the other close
    // keys given ("expectedCash", "discrepancy", …).
    void closeSession(const std::string& id, std::optional<double> actualCash,
                      nlohmann::ordered_json closeFields = nlohmann::ordered_json::object());
    // A debt ledger entry only the cloud knows.
    void putLedgerEntry(nlohmann::ordered_json transaction);
    // The manifest's entry type of a collection ("orders" -> "order"); "" for none.
    static std::string entityTypeOf(const std::string& collection);

    // ---- the delivery-aggregator queue ----
    // Queues the order at a revision (again at a higher one for a change): its body is held as
    // the cloud's order (GET "/api/v1/pos/orders/<id>") with "lsn" set to the write's LSN, and
    // GET "/api/v1/pos/aggregator/orders/pending" lists it until the branch acknowledges that
    // revision (POST ".../<id>/delivered?revision=n"). Returns the LSN.
    std::int64_t queueAggregatorOrder(nlohmann::ordered_json order, const std::string& source,
                                      const std::string& externalId, std::int64_t revision);
    // Every acknowledgement accepted: order id and revision, in arrival order.
    std::vector<std::pair<std::string, std::int64_t>> aggregatorAcks() const;
    // While set, every acknowledgement is answered 500 and changes nothing.
    void setAggregatorAckFailing(bool failing);

    struct State;

    // ---- the pull side: the reference data of a small fixture branch ----
    // What a pull route does instead of answering its data: a status (403, 404, 500, ...)
    // and/or a delay before the answer.
    struct PullFault {
        int status = 0;  // 0: the data
        std::chrono::milliseconds delay{0};
    };
    // Adds the read routes of the pull to the cloud, answered from the fixture: categories,
    // stations, products in pages of 100 with "totalPages" and the modifier groups of each,
    // combos, rooms, tables, reservations in pages of 200 within the requested window,
    // employees, customers, cash movement types, back-office recipes and ingredients, settings
    // and branches; and the debt ledger entries (putLedgerEntry). A script of the same path
    // still wins.
    void addPullRoutes(FakeCloud& cloud);
    // The fixture's data under a route name: "categories", "stations", "products", "combos",
    // "rooms", "tables", "reservations", "employees", "customers", "cashMovementTypes",
    // "recipes", "ingredients", "branches" (lists) and "settings" (an object).
    nlohmann::ordered_json pullData(const std::string& name) const;
    void setPullData(const std::string& name, nlohmann::ordered_json value);
    // The modifier groups answered for one product (by default one group each).
    void setModifierGroups(const std::string& productId, nlohmann::ordered_json groups);
    // Per route name (also "modifierGroups" and "debts"); PullFault{} takes it back.
    void setPullFault(const std::string& name, PullFault fault);
    // Debt ledger pages that never end: the client stops at its limit, marked truncated.
    void setDebtLedgerTruncated(bool on);
    // The fixture anew: `products` products over the categories, and so on.
    struct PullSizes {
        int categories = 3;
        int stations = 2;
        int products = 5;
        int rooms = 2;
        int tables = 4;
        int reservations = 3;
    };
    void resetPullFixture(PullSizes sizes);
    struct PullFixture;

private:
    static void addAggregatorRoutes(FakeCloud& cloud, const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::shared_ptr<PullFixture> pull_;
};

}  // namespace kelmor::test
