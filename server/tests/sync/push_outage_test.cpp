// A long cloud outage as the branch lives it, with the container's clock and timers compressed:
// three terminals keep writing over the LAN while the cloud first refuses every connection for
// ten hours and then answers 503 to everything for three more. Nothing is counted or given up
// while the cloud cannot be reached; entries that keep failing die as they should, money entries
// never do; and once the cloud is back the outbox empties in one probe, one reconnect and one
// sweep, every write reaching the cloud once, in order, under one body per key.
#include "server/bootstrap/sync_providers.h"

#include "local_db/src/dao/cash_movement_types_dao.h"
#include "server/bootstrap/event_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/sync/outbox_reconnect_service.h"
#include "server/tests/sync/push_wiring_rig.h"

#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

using namespace kelmor;
using test::FakeAnswer;
using test::FakeCloudBranch;
using test::runTask;
using test::spinFor;
using test::spinUntil;

namespace {

std::string outageUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

using OutageAnswer = test::LanAnswer;

// The three terminals of the branch and what the server answered them.
struct OutageTerminals {
    quint16 port;
    std::map<std::string, std::string> sessions;  // device -> open session
    std::set<std::string> orders;
    std::vector<std::string> orderSequence;  // as sold
    std::set<std::string> payments;
    std::set<std::string> movements;
    int sent = 0;

    OutageAnswer send(const std::string& device, const std::string& method, const std::string& path,
                      const nlohmann::json& body, std::optional<std::int64_t> version = {}) {
        ++sent;
        return test::lanWrite(port, device, method, path, body, version);
    }

    void openSession(int t) {
        const std::string device = "pos-" + std::to_string(t);
        const OutageAnswer opened =
            send(device, "POST", "/api/v1/pos/sessions/open",
                 {{"employeeId", "emp-" + std::to_string(t)}, {"openingCash", 100000}});
        ASSERT_EQ(opened.status, 201) << opened.body.dump();
        sessions[device] = opened.body.value("id", "");
    }
    // An order with items, its items edited when asked, confirmed and paid.
    void sell(int t, int n, bool edit) {
        const std::string device = "pos-" + std::to_string(t);
        const std::string id = outageUuid();
        auto item = [&](int line, int quantity) {
            return nlohmann::json{{"id", id + "-l" + std::to_string(line)},
                                  {"productId", "p-" + std::to_string(line)},
                                  {"productName", "Plov"},
                                  {"unitPrice", 45000.0},
                                  {"quantity", quantity},
                                  {"totalPrice", 45000.0 * quantity}};
        };
        OutageAnswer created = send(device, "POST", "/api/v1/pos/orders",
                                    {{"id", id},
                                     {"status", "draft"},
                                     {"orderType", "dineIn"},
                                     {"items", nlohmann::json::array({item(1, 2)})},
                                     {"subtotal", 90000.0},
                                     {"total", 90000.0}});
        ASSERT_EQ(created.status, 201) << created.body.dump();
        std::int64_t version = created.body.value("version", 1);
        const OutageAnswer locked =
            send(device, "POST", "/api/v1/pos/orders/" + id + "/lock", nlohmann::json::object());
        ASSERT_EQ(locked.status / 100, 2) << locked.body.dump();
        double total = 90000.0;
        if (edit) {
            total = 135000.0;
            const OutageAnswer edited =
                send(device, "PATCH", "/api/v1/pos/orders/" + id + "/items",
                     {{"items", nlohmann::json::array({item(1, 2), item(2, 1)})},
                      {"subtotal", total},
                      {"total", total}},
                     version);
            ASSERT_EQ(edited.status, 200) << edited.body.dump();
            version = edited.body.value("version", version + 1);
        }
        const OutageAnswer confirmed = send(device, "PATCH", "/api/v1/pos/orders/" + id + "/status",
                                            {{"status", "confirmed"}}, version);
        ASSERT_EQ(confirmed.status, 200) << confirmed.body.dump();
        orders.insert(id);
        orderSequence.push_back(id);
        const std::string paymentId = outageUuid();
        const OutageAnswer paid = send(device, "POST", "/api/v1/pos/payments",
                                       {{"id", paymentId},
                                        {"orderId", id},
                                        {"amount", total},
                                        {"method", n % 2 ? "card" : "cash"}});
        ASSERT_EQ(paid.status / 100, 2) << paid.body.dump();
        payments.insert(paymentId);
    }
    // One line of a paid cash order given back, the money out of pos-0's open drawer.
    void giveBack(const std::string& orderId) {
        const OutageAnswer returned =
            send("pos-0", "POST", "/api/v1/pos/orders/" + orderId + "/returns",
                 {{"lines",
                   nlohmann::json::array({{{"orderItemId", orderId + "-l1"}, {"quantity", 1}}})},
                  {"refundAmount", 45000.0},
                  {"cashRefund", 45000.0},
                  {"cashierSessionId", sessions["pos-0"]},
                  {"reason", "cold"}});
        ASSERT_EQ(returned.status, 201) << returned.body.dump();
    }
    void moveCash(int t) {
        const std::string device = "pos-" + std::to_string(t);
        const std::string id = outageUuid();
        const OutageAnswer moved = send(device, "POST", "/api/v1/pos/cash-movements",
                                        {{"id", id},
                                         {"cashierSessionId", sessions[device]},
                                         {"movementTypeId", "mt-out"},
                                         {"amount", 20000.0},
                                         {"performedBy", "emp-" + std::to_string(t)}});
        ASSERT_EQ(moved.status / 100, 2) << moved.body.dump();
        movements.insert(id);
    }
};

struct OutageBranch : test::PushWiringBranch {
    OutageBranch() : PushWiringBranch("2", {{config_keys::kBranchId, std::string("b-1")}}) {
        run([](db::Db& c) {
            for (int t = 0; t < 3; ++t) {
                User cashier{.id = "emp-" + std::to_string(t),
                             .deviceId = "server",
                             .name = "Cashier " + std::to_string(t),
                             .isActive = true};
                cashier.permissions = {"finance.cash_movement.create"};
                db::UsersDao{}.upsert(c, cashier);
            }
            db::CashMovementTypesDao{}.replaceAll(
                c,
                {CashMovementType{.id = "mt-out",
                                  .name = "Inkassatsiya",
                                  .operation = CashMovementOperation::withdrawal}},
                DateTime::now());
        });
    }
    nlohmann::json health() { return lanJson("/api/v1/pos/sync/health"); }
    std::int64_t scalar(const std::string& sql) {
        return run([sql](db::Db& c) {
            auto st = c.query(sql);
            return st.step() ? st.int64At(0) : std::int64_t{-1};
        });
    }
    // Steps of compressed time, each letting the ticks it started end.
    void steps(int n, std::chrono::seconds step) {
        for (int i = 0; i < n; ++i) {
            pass(step);
            spinFor(2);
            settleTicks();
        }
    }
    void minutes(int n) { steps(n, std::chrono::seconds(60)); }
    // Lets the ticks of this moment end as they would on a machine, where a full batch starts
    // its follow-up tick at once: the fake timers fire a timer due now only when moved.
    void settleTicks() {
        const std::shared_ptr<OutboxDrainer> drainer = container.peek(outboxDrainerProvider());
        if (!drainer) return;
        for (int followUps = 0; followUps < 100; ++followUps) {
            ASSERT_TRUE(spinUntil([&] { return !drainer->inFlight(); }, 10000));
            // Queued behind the tick's closing count: once it is answered, the tick has
            // published its state and set its follow-up.
            auto behindTheTick = [](db::Db&) { return 0; };
            runTask(database->read(behindTheTick));
            timers.advance(std::chrono::milliseconds(0));
            if (!drainer->inFlight()) return;
        }
        ADD_FAILURE() << "full batches kept starting ticks at one moment";
    }
};

}  // namespace

TEST(PushOutage, TheOutboxSurvivesALongOutageAndEmptiesOnceTheCloudReturns) {
    OutageBranch branch;
    branch.cloud.script("POST", "/api/v1/pos/customers", {FakeAnswer::json(422, "null")});
    branch.cloud.setMode(test::FakeMode::refusing());
    branch.startLan();
    branch.keepDrainerBuilt();
    branch.container.listen<OutboxReconnectService>(
        outboxReconnectServiceProvider(),
        [](std::shared_ptr<OutboxReconnectService>, std::exception_ptr) {});
    ASSERT_NE(runTask(branch.container.get(outboxReconnectServiceProvider()), 20000), nullptr);

    // ---- ten hours without a connection ----
    OutageTerminals terminals{branch.lanPort};
    for (int t = 0; t < 3; ++t)
        terminals.openSession(t);
    for (int n = 0; n < 60; ++n)
        terminals.sell(n % 3, n, n % 4 == 0);
    for (int t = 0; t < 3; ++t)
        terminals.moveCash(t);
    terminals.giveBack(terminals.orderSequence.front());  // pos-0's first, paid in cash
    const OutageAnswer customer = terminals.send("pos-0", "POST", "/api/v1/pos/customers",
                                                 {{"name", "Dilnoza"}, {"phone", "+998901112233"}});
    ASSERT_EQ(customer.status / 100, 2) << customer.body.dump();
    const std::string customerId = customer.body.value("id", "");
    const OutageAnswer closed = terminals.send(
        "pos-2", "POST", "/api/v1/pos/sessions/" + terminals.sessions["pos-2"] + "/close",
        {{"actualCash", 100000}});
    ASSERT_EQ(closed.status / 100, 2) << closed.body.dump();
    ASSERT_FALSE(HasFailure());
    const std::int64_t written = branch.scalar("SELECT COUNT(*) FROM outbox_entries");

    for (int hour = 0; hour < 10; ++hour) {
        branch.minutes(60);
        SCOPED_TRACE("hour " + std::to_string(hour + 1));
        const nlohmann::json health = branch.health();
        EXPECT_EQ(health.value("pending", -1), written);
        EXPECT_EQ(health.value("deadLetter", -1), 0);
        EXPECT_GT(health.value("unreachableDeferred", 0), 0);
        EXPECT_EQ(branch.scalar("SELECT COALESCE(MAX(attempts), 0) FROM outbox_entries"), 0);
    }
    EXPECT_TRUE(branch.cloud.requests().empty());

    // ---- three hours of 503 while the terminals keep writing ----
    branch.cloud.setMode(test::FakeMode::unavailable());
    // In five-minute steps, the longest backoff: every entry is tried whenever it is due.
    for (int hour = 0; hour < 3; ++hour) {
        for (int n = 0; n < 3; ++n)
            terminals.sell(n, n, false);
        branch.steps(12, std::chrono::minutes(5));
    }
    // Unlike refused connections, 503 answers count as failures.
    EXPECT_GT(branch.scalar("SELECT COALESCE(MAX(attempts), 0) FROM outbox_entries"), 0);
    for (const char* type : {"session_close", "cash_movement", "order_return"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(
            branch.scalar(std::string("SELECT COUNT(*) FROM outbox_entries WHERE entity_type = '") +
                          type + "' AND dead_lettered_at IS NOT NULL"),
            0);
        EXPECT_GT(
            branch.scalar(std::string("SELECT COUNT(*) FROM outbox_entries WHERE entity_type = '") +
                          type + "'"),
            0);
    }
    // Every order was taken while a drawer was open (pos-2's after its close belong to the
    // drawer opened first): each waits behind its drawer's opening, which a 503 never gives up,
    // and its payments wait behind it. Nothing of the day's money dies.
    EXPECT_EQ(branch.scalar("SELECT COUNT(*) FROM outbox_entries WHERE entity_type IN "
                            "('order', 'payment') AND dead_lettered_at IS NOT NULL"),
              0);
    EXPECT_EQ(branch.scalar("SELECT COUNT(*) FROM outbox_entries WHERE entity_type = 'order' "
                            "AND (dependency_type IS NOT 'session_open' OR json_extract(payload, "
                            "'$.cashierSessionId') IS NOT dependency_id)"),
              0);
    // Money entries that keep failing are overdue by age on the moved clock, never dropped.
    {
        const nlohmann::json health = branch.health();
        std::set<std::string> escalated;
        for (const nlohmann::json& row :
             health.value("escalatedNeverDrop", nlohmann::json::array()))
            escalated.insert(row.value("entityType", ""));
        for (const char* type : {"session_close", "cash_movement", "order_return"})
            EXPECT_TRUE(escalated.contains(type)) << type << ": " << health.dump();
    }

    // ---- the cloud is back ----
    branch.cloud.setMode(test::FakeMode::answering());
    ASSERT_TRUE(spinUntil(
        [&] {
            branch.minutes(1);
            const nlohmann::json health = branch.health();
            return health.value("pending", -1) == 0 && health.value("deadLetter", -1) == 1;
        },
        120000))
        << branch.health().dump();
    // Within a probe, a reconnect and a sweep interval of compressed time.
    const nlohmann::json health = branch.health();
    EXPECT_EQ(health["deadLetters"],
              nlohmann::json::parse(R"([{"entityType":"customer","entityId":")" + customerId +
                                    R"(","reason":"poison (422): null"}])"));

    std::map<std::string, int> creates;
    std::map<std::string, std::size_t> firstWrite;
    const std::vector<test::FakeCloudWrite> writes = branch.cloudBranch.writes();
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const std::string key = writes[i].collection + "|" + writes[i].id;
        if (writes[i].method == "POST" && !writes[i].route.ends_with("/close")) ++creates[key];
        firstWrite.emplace(key, i);
    }
    for (const auto& [device, session] : terminals.sessions)
        EXPECT_EQ(creates[std::string(FakeCloudBranch::kSessions) + "|" + session], 1) << session;
    for (const std::string& id : terminals.orders)
        EXPECT_EQ(creates["orders|" + id], 1) << id;
    for (const std::string& id : terminals.payments)
        EXPECT_EQ(creates["payments|" + id], 1) << id;
    for (const std::string& id : terminals.movements)
        EXPECT_EQ(creates[std::string(FakeCloudBranch::kCashMovements) + "|" + id], 1) << id;
    EXPECT_TRUE(branch.cloud.reusedKeys().empty());
    // Every order's first write came after its session's, every payment's after its order's.
    for (const std::string& id : terminals.orders) {
        const auto order = branch.cloudBranch.record(FakeCloudBranch::kOrders, id);
        ASSERT_TRUE(order.has_value()) << id;
        const std::string session = order->value("cashierSessionId", "");
        EXPECT_LT(firstWrite[std::string(FakeCloudBranch::kSessions) + "|" + session],
                  firstWrite["orders|" + id]);
    }
    for (const std::string& id : terminals.payments) {
        const auto payment = branch.cloudBranch.record(FakeCloudBranch::kPayments, id);
        ASSERT_TRUE(payment.has_value()) << id;
        EXPECT_LT(firstWrite["orders|" + payment->value("orderId", "")],
                  firstWrite["payments|" + id]);
    }
    EXPECT_EQ(branch.scalar("SELECT COUNT(*) FROM orders WHERE cloud_lsn IS NULL"), 0);
    EXPECT_EQ(branch.scalar("SELECT COUNT(*) FROM payments WHERE cloud_lsn IS NULL"), 0);
    EXPECT_EQ(branch.scalar("SELECT COUNT(*) FROM shifts WHERE synced_at IS NULL"), 0);
}
