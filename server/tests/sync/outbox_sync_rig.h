// What the outbox pusher and drainer tests share: a payload of every entity type as the
// branch's writers store it, a cloud client of a fake cloud on loopback, and a drainer over a
// real database file with the whole schema, pushing through the real pusher to a FakeCloud whose
// write routes a FakeCloudBranch answers.
#pragma once

#include "api_client/tests/cloud_client_fixture.h"
#include "core/models/cash_movement.h"
#include "core/models/customer.h"
#include "core/models/debt_transaction.h"
#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/models/reservation.h"
#include "core/models/shift.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/sync/outbox_drainer.h"
#include "server/sync/outbox_pusher.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_cloud_branch.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

// Every sample time is derived from this local noon, and the rig's clock starts at it, so records
// and clock agree whatever the machine's time zone.
inline const DateTime kSyncNoon = localAt(2024, 5, 1, 12);

// ---- records as the branch stores them ----

inline Shift sampleShift(const std::string& id, const std::string& deviceId = "dev-1",
                         bool closed = false) {
    // The shift starts at 11:00, an hour before the rig's clock, and is open unless `closed` is
    // set. syncedAt is left unset, so the shift counts as not yet known to the cloud; a test that
    // needs a synced one sets it afterwards.
    Shift shift{.id = id,
                .shiftNumber = "S-" + id,
                .userId = "u-cashier",
                .userName = "Cashier",
                .startTime = kSyncNoon.addSeconds(-3600),
                .beginningCash = 100000.0,
                .status = closed ? ShiftStatus::closed : ShiftStatus::open,
                .deviceId = deviceId,
                .createdAt = kSyncNoon.addSeconds(-3600),
                .updatedAt = kSyncNoon.addSeconds(-3600)};
    // The closing fields are filled only for a closed shift, so an open one never carries an end
    // time. The variance follows from the two sums: 150000 - 150000 = 0.
    if (closed) {
        shift.endTime = kSyncNoon;
        shift.actualCash = 150000.0;
        shift.expectedCash = 150000.0;
        shift.variance = 0.0;
    }
    return shift;
}

inline Order sampleOrder(const std::string& id, const std::optional<std::string>& sessionId) {
    // The sums agree with the single line: 2 x 45000 = 90000, which is also the subtotal and the
    // total. Change one and the others must follow. The line id comes from the order id, so o1 has
    // line o1-l1, and two sample orders don't share line ids.
    return Order{.id = id,
                 .orderNumber = "001",
                 .deviceId = "dev-1",
                 .status = OrderStatus::confirmed,
                 .items = {OrderItem{.id = id + "-l1",
                                     .productId = "p-plov",
                                     .productName = "Plov",
                                     .unitPrice = 45000.0,
                                     .quantity = 2,
                                     .totalPrice = 90000.0}},
                 .createdAt = kSyncNoon,
                 .updatedAt = kSyncNoon,
                 .subtotal = 90000.0,
                 .total = 90000.0,
                 .cashierSessionId = sessionId};
}

inline Payment samplePayment(const std::string& id, const std::string& orderId,
                             const std::optional<std::string>& sessionId) {
    // The amount equals the total of sampleOrder, so one sample payment covers one sample order in
    // full.
    return Payment{.id = id,
                   .deviceId = "dev-1",
                   .orderId = orderId,
                   .cashierSessionId = sessionId,
                   .amount = 90000.0,
                   .method = PaymentType::cash,
                   .createdAt = kSyncNoon};
}

inline CashMovement sampleMovement(const std::string& id, const std::string& sessionId) {
    // The amount is positive even for a withdrawal; the operation carries the direction.
    return CashMovement{.id = id,
                        .cashierSessionId = sessionId,
                        .movementTypeId = "mt-1",
                        .operation = CashMovementOperation::withdrawal,
                        .amount = 5000.0,
                        .note = "change",
                        .occurredAt = kSyncNoon};
}

inline OrderedJson orderPayload(const std::string& id, const std::optional<std::string>& sessionId,
                                const std::optional<std::string>& employeeId = "u-cashier") {
    // The employee is not part of the order model's JSON here and is added beside its fields.
    // Without an employee the key is still present, with an explicit null.
    OrderedJson payload = sampleOrder(id, sessionId).toJson();
    payload["employeeId"] = employeeId ? OrderedJson(*employeeId) : OrderedJson(nullptr);
    return payload;
}

// The payload a writer stores for an entry of the type about the entity `id`.
inline OrderedJson samplePayload(const std::string& type, const std::string& id) {
    // The plain order is stored flat, while order_items below wraps the order under "order". Code
    // that reads one shape will not find its fields in the other.
    if (type == "order") return orderPayload(id, "s1");
    // Partial updates such as this one hold only the changed fields; the id they apply to is not
    // in the payload and comes from the entry's entity id.
    if (type == "order_status")
        return OrderedJson{{"toStatus", "preparing"}, {"fromStatus", "confirmed"}};
    if (type == "order_return") {
        // The return has an id of its own, made from the order's: o1 gives ret-o1. The refund of
        // 45000 is the price of one of the two portions in sampleOrder, all of it in cash.
        return OrderedJson{{"id", "ret-" + id},        {"reason", "cold"},
                           {"returnedBy", "u-1"},      {"restock", false},
                           {"cashierSessionId", "s1"}, {"cashRefund", 45000.0},
                           {"cardRefund", 0.0},        {"lines", OrderedJson::array()}};
    }
    if (type == "order_items") return OrderedJson{{"order", sampleOrder(id, "s1").toJson()}};
    if (type == "order_table") return OrderedJson{{"tableId", "t-2"}, {"orderType", "dineIn"}};
    if (type == "order_waiter") return OrderedJson{{"waiterId", "u-waiter"}};
    if (type == "order_notes") return OrderedJson{{"notes", "no onions"}};
    if (type == "order_label") return OrderedJson{{"label", "VIP"}};
    if (type == "order_guests") return OrderedJson{{"guestCount", 3}};
    if (type == "order_customer") return OrderedJson{{"customerId", "c-1"}};
    // Order and session are fixed to o1 and s1 whatever the payment id, so a test that needs
    // another order must build the payment itself.
    if (type == "payment") return samplePayment(id, "o1", "s1").toJson();
    if (type == "debt_repayment") {
        return DebtTransaction{.id = id,
                               .direction = DebtDirection::repayment,
                               .debtorId = "c-1",
                               .debtorType = DebtorType::customer,
                               .amount = 20000.0,
                               .method = "card",
                               .cashierSessionId = "s1",
                               .occurredAt = kSyncNoon}
            .toJson();
    }
    if (type == "cash_movement") return sampleMovement(id, "s1").toJson();
    if (type == "customer") {
        return Customer{.id = id,
                        .name = "Aziza",
                        .phone = "+998901112233",
                        .createdAt = kSyncNoon,
                        .updatedAt = kSyncNoon}
            .toJson();
    }
    if (type == "reservation") {
        return Reservation{.id = id,
                           .deviceId = "dev-1",
                           .customerName = "Aziza",
                           .customerPhone = "+998901112233",
                           .date = localAt(2024, 5, 2),
                           .time = "19:30",
                           .guestCount = 4,
                           .tableIds = {"t-1"},
                           .createdAt = kSyncNoon,
                           .updatedAt = kSyncNoon}
            .toJson();
    }
    if (type == "reservation_tables")
        return OrderedJson{{"tableIds", OrderedJson::array({"t-1", "t-2"})}};
    if (type == "reservation_status") return OrderedJson{{"status", "seated"}};
    if (type == "table_status") return OrderedJson{{"status", "occupied"}, {"version", 4}};
    // Opening and closing send the same shift record; only the closed one has an end time and
    // counted cash.
    if (type == "session_open") return sampleShift(id).toJson();
    if (type == "session_close") return sampleShift(id, "dev-1", true).toJson();
    // An unknown type gets an empty object instead of an error, so a misspelt type in a test shows
    // up only later, at the push.
    return OrderedJson::object();
}

// ---- the cloud side ----

// A client of the fake cloud with a token that stays valid, short time-outs and retries 10 ms
// apart; `retries` 0 sends every request once.
inline std::shared_ptr<CloudClient>
syncCloudClient(const std::string& baseUrl, std::shared_ptr<MemoryTokens> tokens, int retries = 3,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000),
                CloudClient::RefreshCallback refresh = {}) {
    CloudClientSettings s;
    s.http.baseUrl = baseUrl;
    // One value for all three stages, so a test that wants a quick time-out has a single number to
    // lower.
    s.http.connectTimeout = s.http.sendTimeout = s.http.receiveTimeout = timeout;
    s.retry.baseDelay = std::chrono::milliseconds(10);
    s.retry.maxRetries = retries;
    // Without a callback from the caller, the refresh answers false and stores nothing, so the
    // client still has something to call and the token in place stays as it is.
    if (!refresh) refresh = []() -> QCoro::Task<bool> { co_return false; };
    return std::make_shared<CloudClient>(std::move(s), std::move(tokens), std::move(refresh),
                                         [] { return std::string("branch-1"); });
}

struct DrainerRigOptions {
    int retries = 3;
    std::chrono::milliseconds timeout{2000};
    // When false, the drainer's session check is left unset, not set to a check that answers true.
    bool withSessionCheck = false;
    // The refresh stores "token-refreshed" (else it stores nothing and answers false).
    bool refreshStoresToken = false;
};

// A drainer over a real file, pushing to the fake cloud; the time stands at kSyncNoon and
// moves only when the test moves it.
struct DrainerRig {
    // The order of members matters: they are destroyed from the last up. The database, clock and
    // timers come before the pusher and drainer that point to them, and the cloud comes before the
    // branch built on it.
    TempDatabase temp{db::appSchemaHooks()};
    FixedClock clock{kSyncNoon};
    FakeTimerSource timers;
    FakeCloud cloud;
    FakeCloudBranch branch{cloud};
    std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
    std::shared_ptr<CloudClient> client;
    // Read anew for each push, so a test can change it between ticks and the next push uses the
    // new values.
    OutboxPushContext context;
    std::shared_ptr<CloudOutboxPusher> pusher;
    std::shared_ptr<OutboxDrainer> drainer;
    std::vector<OutboxDrainerState> states;

    explicit DrainerRig(DrainerRigOptions options = {}) {
        // Set before the client is built, so the first request already has a token.
        tokens->set("token-1", 3600);
        CloudClient::RefreshCallback refresh;
        if (options.refreshStoresToken) {
            // This callback and the ones below capture `this`, so the rig must stay where it was
            // built: a copied or moved rig would leave them pointing at the old one.
            refresh = [this]() -> QCoro::Task<bool> {
                tokens->set("token-refreshed", 3600);
                co_return true;
            };
        }
        client = syncCloudClient(cloud.baseUrl(), tokens, options.retries, options.timeout,
                                 std::move(refresh));
        pusher = std::make_shared<CloudOutboxPusher>(
            client,
            [this](const db::OutboxEntryRow&) -> QCoro::Task<OutboxPushContext> {
                // Hands out a copy, so a push under way keeps its context when the test changes
                // the member.
                co_return OutboxPushContext(context);
            },
            clock);
        // The interval runs on the fake timers, so it does not fire with real time. A push starts
        // when a test advances them, kicks the started drainer or calls tick.
        OutboxDrainerDeps deps{.database = database(),
                               .pusher = pusher,
                               .interval = std::chrono::seconds(2),
                               .timers = &timers,
                               .clock = &clock};
        if (options.withSessionCheck) {
            deps.cloudSessionHeld = [this]() -> QCoro::Task<bool> {
                // Looks only at whether a token is stored, not at how long it is valid: clearing
                // the token is how a test plays a lost session.
                co_return tokens->token.has_value();
            };
        }
        drainer = std::make_shared<OutboxDrainer>(std::move(deps));
        // Connected before anyone can start the drainer, so no state is missed. States are
        // appended in order: back() is the latest, and a list that is no longer empty shows that
        // the drainer has reported.
        QObject::connect(drainer.get(), &OutboxDrainer::stateChanged, drainer.get(),
                         [this](const OutboxDrainerState& s) { states.push_back(s); });
    }

    // The database without ownership: the rig's temp file outlives the drainer.
    std::shared_ptr<db::AppDatabase> database() {
        // Each call makes a new count over the same object, which is harmless only because the
        // deleter does nothing. A pointer obtained here must not be used after the rig is gone.
        return std::shared_ptr<db::AppDatabase>(&temp.db(), [](db::AppDatabase*) {});
    }

    // Waits for the action and gives back its result, which is why the helpers below can return
    // plain values.
    template <typename F> auto run(F action) { return temp.run(std::move(action)); }

    // Returns the id of the new row, which the other helpers take. The operation is "create" for
    // every type, status changes and table moves included.
    std::int64_t enqueue(const std::string& type, const std::string& id, const OrderedJson& payload,
                         std::optional<std::string> key = std::nullopt,
                         std::optional<std::pair<std::string, std::string>> parent = {}) {
        db::OutboxEnqueueOptions options{.idempotencyKey = std::move(key)};
        // Type and id of the parent are set together or not at all, so a half-filled dependency
        // can't arise here.
        if (parent) {
            options.dependencyType = parent->first;
            options.dependencyId = parent->second;
        }
        // Dumped before the action is handed over, so the action owns its text and does not refer
        // to the caller's payload. A default OrderedJson becomes the text null.
        const std::string text = payload.dump();
        return run([this, type, id, text, options](db::Db& c) {
            return db::OutboxDao(clock).enqueue(c, type, id, "create", text, options);
        });
    }
    std::int64_t enqueueSample(const std::string& type, const std::string& id,
                               std::optional<std::pair<std::string, std::string>> parent = {}) {
        // The parent is not compared with the payload; a test may give a payment another order as
        // parent than the o1 in its JSON.
        return enqueue(type, id, samplePayload(type, id), std::nullopt, std::move(parent));
    }

    // The entry as stored, none once it left the outbox.
    std::optional<db::OutboxEntryRow> entry(std::int64_t id) {
        // The return type is spelled out because the two returns differ, one being nullopt and the
        // other a row. The result is a snapshot: call again to see later changes.
        return run([id](db::Db& c) -> std::optional<db::OutboxEntryRow> {
            const auto rows = db::OutboxEntriesTable::select(c, "WHERE id = ?", id);
            if (rows.empty()) return std::nullopt;
            return rows.front();
        });
    }
    // The first column of the query's first row.
    template <typename... Args> std::int64_t scalar(std::string sql, Args... args) {
        return run([sql, args...](db::Db& c) {
            auto st = c.query(sql, args...);
            // -1 stands for a query without rows, so it can be told from a count of 0.
            return st.step() ? st.int64At(0) : std::int64_t{-1};
        });
    }
    void setAttempts(std::int64_t id, std::int64_t attempts) {
        // Writes the count alone. Retry time and dead-letter state stay as they are, so a test
        // that wants a worn-out entry must also mark it dead.
        run([id, attempts](db::Db& c) {
            c.execute("UPDATE outbox_entries SET attempts = ? WHERE id = ?", attempts, id);
        });
    }

    void seedShift(const Shift& shift) {
        // Stores the shift only and adds no session_open to the outbox, which lets the reconciler
        // tests use it for a shift whose opening was lost.
        run([shift](db::Db& c) { db::ShiftsDao{}.upsert(c, shift); });
    }
    void seedOrder(const Order& order) {
        run([this, order](db::Db& c) { db::OrdersDao(clock).insertNew(c, order); });
    }
    void seedPayment(const Payment& payment) {
        run([payment](db::Db& c) { db::PaymentsDao{}.upsert(c, payment); });
    }

    // Runs one tick to its end without any timer, so the rows can be checked as soon as it
    // returns.
    OutboxDrainerTickResult tick() { return runTask(drainer->tick()); }
};

}  // namespace kelmor::test
