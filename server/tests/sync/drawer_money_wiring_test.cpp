// Money reaches the cloud in the drawer that took it, through the container's wiring: terminals
// write over the LAN, the fake cloud counts each drawer from what it holds when the drawer's close
// arrives, and the container's clock and timers are moved by the test.
#include "server/bootstrap/sync_providers.h"

#include "core/utils/uuid.h"
#include "local_db/src/dao/cash_movement_types_dao.h"
#include "server/tests/sync/push_wiring_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

using namespace kelmor;
using test::FakeAnswer;
using test::FakeCloudBranch;
using test::spinFor;
using test::spinUntil;

namespace {

using DrawerAnswer = test::LanAnswer;

struct DrawerBranch : test::PushWiringBranch {
    DrawerBranch() {
        run([](db::Db& c) {
            for (const char* id : {"emp-1", "emp-2"}) {
                User cashier{.id = id, .deviceId = "server", .name = id, .isActive = true};
                cashier.permissions = {"finance.cash_movement.create"};
                db::UsersDao{}.upsert(c, cashier);
            }
            db::CashMovementTypesDao{}.replaceAll(
                c,
                {CashMovementType{
                    .id = "mt-in", .name = "Razmen", .operation = CashMovementOperation::deposit}},
                DateTime::now());
        });
        cloudBranch.putCashMovementType("mt-in", "DEPOSIT");
        startLan();
        keepDrainerBuilt();
    }

    DrawerAnswer send(const std::string& device, const std::string& method, const std::string& path,
                      const nlohmann::json& body, std::optional<std::int64_t> version = {}) {
        return test::lanWrite(lanPort, device, method, path, body, version);
    }
    std::string openSession(const std::string& device, const std::string& employee,
                            double openingCash) {
        const DrawerAnswer opened = send(device, "POST", "/api/v1/pos/sessions/open",
                                         {{"employeeId", employee}, {"openingCash", openingCash}});
        EXPECT_EQ(opened.status, 201) << opened.body.dump();
        return opened.body.value("id", "");
    }
    void closeSession(const std::string& device, const std::string& session, double counted) {
        const DrawerAnswer closed =
            send(device, "POST", "/api/v1/pos/sessions/" + session + "/close",
                 {{"actualCash", counted}, {"carryUnclosedOrders", true}});
        EXPECT_EQ(closed.status / 100, 2) << closed.body.dump();
    }
    // A dine-in order of one line taken as a draft and confirmed, then paid in cash in full;
    // answers the payment.
    DrawerAnswer sellForCash(const std::string& device, double total) {
        const std::string id = newUuid();
        const DrawerAnswer created =
            send(device, "POST", "/api/v1/pos/orders",
                 {{"id", id},
                  {"status", "draft"},
                  {"orderType", "dineIn"},
                  {"items", nlohmann::json::array({{{"id", id + "-l1"},
                                                    {"productId", "p-1"},
                                                    {"productName", "Plov"},
                                                    {"unitPrice", total},
                                                    {"quantity", 1},
                                                    {"totalPrice", total}}})},
                  {"subtotal", total},
                  {"total", total}});
        EXPECT_EQ(created.status, 201) << created.body.dump();
        const DrawerAnswer confirmed =
            send(device, "PATCH", "/api/v1/pos/orders/" + id + "/status", {{"status", "confirmed"}},
                 created.body.value("version", 1));
        EXPECT_EQ(confirmed.status, 200) << confirmed.body.dump();
        const DrawerAnswer paid =
            send(device, "POST", "/api/v1/pos/payments",
                 {{"id", newUuid()}, {"orderId", id}, {"amount", total}, {"method", "cash"}});
        EXPECT_EQ(paid.status, 201) << paid.body.dump();
        return paid;
    }
    // Moves the time in drain intervals until the outbox is empty.
    bool drained() {
        return spinUntil(
            [&] {
                pass(std::chrono::seconds(20));
                spinFor(5);
                return run([](db::Db& c) { return db::OutboxDao{}.count(c); }) == 0;
            },
            30000);
    }
    std::optional<double> cloudExpectedCash(const std::string& session) {
        const auto record = cloudBranch.record(FakeCloudBranch::kSessions, session);
        if (!record || record->value("status", "") != "closed" || !record->contains("expectedCash"))
            return std::nullopt;
        return (*record)["expectedCash"].get<double>();
    }
};

}  // namespace

// pos-3 has no drawer of its own: what it takes while pos-1's drawer is open belongs to that
// drawer, also when the cloud only learns of it after pos-1 closed and pos-2 opened another.
TEST(DrawerMoneyWiring, MoneyTakenWithoutADrawerOfItsOwnStaysInTheDrawerOpenAtTheTime) {
    DrawerBranch branch;
    branch.cloud.setMode(test::FakeMode::refusing());
    const std::string s1 = branch.openSession("pos-1", "emp-1", 10000);
    const DrawerAnswer paid = branch.sellForCash("pos-3", 35000);
    EXPECT_EQ(paid.body.value("cashierSessionId", nlohmann::json()), s1) << paid.body.dump();
    branch.closeSession("pos-1", s1, 45000);
    branch.pass(std::chrono::minutes(5));
    spinFor(20);

    branch.cloud.setMode(test::FakeMode::answering());
    const std::string s2 = branch.openSession("pos-2", "emp-2", 5000);
    ASSERT_TRUE(branch.drained());
    branch.closeSession("pos-2", s2, 5000);
    ASSERT_TRUE(branch.drained());

    EXPECT_EQ(branch.cloudExpectedCash(s1), 45000.0);
    EXPECT_EQ(branch.cloudExpectedCash(s2), 5000.0);
    const std::string paymentId = paid.body.value("id", "");
    const auto payment = branch.cloudBranch.record(FakeCloudBranch::kPayments, paymentId);
    ASSERT_TRUE(payment.has_value());
    EXPECT_EQ(payment->value("cashierSessionId", ""), s1);
    const auto order =
        branch.cloudBranch.record(FakeCloudBranch::kOrders, payment->value("orderId", ""));
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(order->value("cashierSessionId", ""), s1);
}

// The cloud refused the drawer's order once: the order lies dead, its payment with it. The
// close brings them back and reaches the cloud after them.
TEST(DrawerMoneyWiring, AClosedDrawerReachesTheCloudAfterItsMoneyTheOutboxHadGivenUp) {
    DrawerBranch branch;
    const std::string s2 = branch.openSession("pos-2", "emp-2", 2000);
    const DrawerAnswer movedIn = branch.send("pos-2", "POST", "/api/v1/pos/cash-movements",
                                             {{"id", newUuid()},
                                              {"cashierSessionId", s2},
                                              {"movementTypeId", "mt-in"},
                                              {"amount", 3000},
                                              {"performedBy", "emp-2"}});
    ASSERT_EQ(movedIn.status / 100, 2) << movedIn.body.dump();
    branch.cloud.script("POST", "/api/v1/pos/orders",
                        {FakeAnswer::json(400, R"({"detail":"refused once"})").notKept()});
    const DrawerAnswer paid = branch.sellForCash("pos-2", 5000);
    ASSERT_TRUE(spinUntil(
        [&] {
            branch.pass(std::chrono::seconds(20));
            spinFor(5);
            // The order refused, and everything that hangs on it given up with it.
            return branch.run([](db::Db& c) {
                const db::OutboxDao outbox;
                return outbox.count(c) == 0 && outbox.deadLetterCount(c) >= 2;
            });
        },
        30000));
    branch.cloud.script("POST", "/api/v1/pos/orders", {});

    branch.closeSession("pos-2", s2, 10000);
    ASSERT_TRUE(branch.drained());
    EXPECT_EQ(branch.cloudExpectedCash(s2), 10000.0);
    EXPECT_TRUE(branch.cloudBranch.record(FakeCloudBranch::kPayments, paid.body.value("id", "")));
}
