// Whether an order is paid, and whether its total may be lowered, must not depend on how its
// payments were split: the same splits through the fully-paid list, the paid-order closer, the
// payments route and the below-paid guard of an item change.
#include "server/core/refusals.h"
#include "server/features/orders/paid_order_closer.h"
#include "server/tests/money/money_server_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

struct Split {
    const char* label;
    double total;
    std::vector<double> payments;
    bool fullyPaid;
};

// 1.95 + 8.04 adds up to 9.989999999999998 as reals, 0.1 + 0.2 to 0.30000000000000004.
const Split kSplits[] = {
    {"10.00 paid as 9.99", 10.0, {9.99}, true},
    {"10.00 paid as 1.95 + 8.04", 10.0, {1.95, 8.04}, true},
    {"10.00 paid as 9.98", 10.0, {9.98}, false},
    {"10.00 paid as 1.95 + 8.03", 10.0, {1.95, 8.03}, false},
    {"0.3 paid as 0.1 + 0.2", 0.3, {0.1, 0.2}, true},
    {"100 paid in three thirds", 100.0, {33.33, 33.33, 33.34}, true},
};

bool listedAsFullyPaid(MoneyServer& s, const std::string& id) {
    const std::vector<db::FullyPaidOrder> listed =
        s.run([](db::Db& c) { return db::OrdersDao{}.listFullyPaidOpen(c); });
    return std::any_of(listed.begin(), listed.end(),
                       [&](const db::FullyPaidOrder& o) { return o.id == id; });
}

TEST(SplitPayments, FullyPaidListCloserAndPaymentsRouteAgree) {
    for (const Split& split : kSplits) {
        SCOPED_TRACE(split.label);
        MoneyServer s;
        // Stored payments: the list and the closer judge them as they are.
        s.seedOrderWith("stored", split.total);
        for (std::size_t i = 0; i < split.payments.size(); ++i) {
            s.seedPaymentOf("s-" + std::to_string(i), "stored", split.payments[i],
                            PaymentType::cash, std::nullopt);
        }
        EXPECT_EQ(listedAsFullyPaid(s, "stored"), split.fullyPaid);
        PaidOrderCloser closer(s.temp.db(), s.service, [] {
            return []() -> QCoro::Task<std::optional<OrderedJson>> { co_return std::nullopt; }();
        });
        EXPECT_EQ(runTask(closer.closeIfFullyPaid("stored", "dev-1", std::nullopt, false)),
                  split.fullyPaid ? PaidCloseOutcome::closed : PaidCloseOutcome::notFullyPaid);

        // The same payments through the route: the last one decides.
        s.seedOrderWith("routed", split.total);
        Json last;
        for (const double amount : split.payments) {
            const Answer a =
                s.post(MoneyServer::payments(),
                       Json{{"orderId", "routed"}, {"amount", amount}, {"method", "card"}},
                       {{"X-Device-Id", "dev-1"}});
            ASSERT_EQ(a.status, 201) << a.raw.body;
            last = a.json;
        }
        EXPECT_EQ(last["orderClosed"], split.fullyPaid);
        EXPECT_EQ(s.stored("routed").status,
                  split.fullyPaid ? OrderStatus::completed : OrderStatus::ready);
    }
}

// Lowering a paid order's total: the split of what was paid never decides.
TEST(SplitPayments, LoweredTotalAgainstWhatWasPaid) {
    struct Case {
        const char* label;
        std::vector<double> payments;
        double newTotal;
        bool allowed;
    };
    const Case cases[] = {
        {"0.3 paid at once, lowered to 0.299", {0.3}, 0.299, true},
        {"0.3 paid as 0.1 + 0.2, lowered to 0.299", {0.1, 0.2}, 0.299, true},
        {"0.3 paid at once, lowered to 0.298", {0.3}, 0.298, false},
        {"0.3 paid as 0.1 + 0.2, lowered to 0.298", {0.1, 0.2}, 0.298, false},
        {"10.00 paid as 1.95 + 8.04, kept at 9.99", {1.95, 8.04}, 9.99, true},
        {"10.00 paid as 1.95 + 8.04, lowered to 9.98", {1.95, 8.04}, 9.98, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        f.seedOrder(makeOrder("o1", OrderStatus::confirmed, {orderLine("a", 1)},
                              [](Order& o) { o.total = 10.0; }));
        f.seedLock("o1", "dev-1");
        for (std::size_t i = 0; i < c.payments.size(); ++i)
            f.pay("p" + std::to_string(i), "o1", c.payments[i]);
        std::optional<std::string> refusal;
        try {
            runTask(
                f.service.patchItems("o1", "dev-1", 1, {orderLine("a", 1)}, {.total = c.newTotal}));
        } catch (const Refusal& e) {
            refusal = e.details() ? e.details()->value("code", "") : "";
        }
        if (c.allowed) {
            EXPECT_EQ(refusal, std::nullopt);
            EXPECT_EQ(f.stored("o1").total, c.newTotal);
        } else {
            EXPECT_EQ(refusal, "order_below_paid");
            EXPECT_EQ(f.stored("o1").total, 10.0);
        }
    }
}

}  // namespace
}  // namespace kelmor::test
