/*
 * Checks the rules for moving an order between statuses by trying every pair of statuses against
 * small tables of letters. The same table walker serves the status machine, the till transitions
 * and the unfreezing rule, with a different letter marking a true answer. Rank and the finished
 * check take a single status and are tested directly.
 */
#include "core/rules/order_status_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

namespace kelmor {
namespace {

// One row per stored status, one column per target, both in declaration order (draft,
// confirmed, preparing, ready, paymentWaiting, completed, cancelled).
using MoveTable = std::array<const char*, 7>;

// The numeric value of the enumeration picks the row and then the column, so reordering or adding
// a status means rewriting the tables. A cell that is not the given letter expects false, so a
// mistyped letter reads as a no.
template <class Rule> void expectTable(const MoveTable& rows, char yes, Rule rule) {
    for (const OrderStatus from : enumValues<OrderStatus>()) {
        for (const OrderStatus to : enumValues<OrderStatus>()) {
            SCOPED_TRACE(std::string(enumName(from)) + " > " + std::string(enumName(to)));
            const bool expected =
                rows[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)] == yes;
            EXPECT_EQ(rule(from, to), expected);
        }
    }
}

TEST(OrderStatusRules, RankOfEveryStatus) {
    struct Case {
        OrderStatus status;
        std::int64_t rank;
    };
    // Ready and paymentWaiting share rank 3, so rank alone cannot tell which of them comes first.
    for (const Case& tc : {
             Case{OrderStatus::draft, 0},
             Case{OrderStatus::confirmed, 1},
             Case{OrderStatus::preparing, 2},
             Case{OrderStatus::ready, 3},
             Case{OrderStatus::paymentWaiting, 3},
             Case{OrderStatus::completed, 4},
             Case{OrderStatus::cancelled, 5},
         }) {
        SCOPED_TRACE(enumName(tc.status));
        EXPECT_EQ(orderStatusRank(tc.status), tc.rank);
    }
}

TEST(OrderStatusRules, OnlyCompletedAndCancelledAreFinished) {
    for (const OrderStatus status : enumValues<OrderStatus>()) {
        SCOPED_TRACE(enumName(status));
        EXPECT_EQ(isOrderFinished(status),
                  status == OrderStatus::completed || status == OrderStatus::cancelled);
    }
}

TEST(OrderStatusRules, StatusMachineIgnoresByFlags) {
    // W = the move is made, - = ignored.
    struct Case {
        const char* label;
        StatusMoveFlags flags;
        MoveTable rows;
    };
    // Without flags a status moves forward or stays, except that paymentWaiting may return to
    // confirmed but not to ready. Recall opens backward moves and lets completed return to
    // preparing; a full refund lets completed become cancelled. Together the flags give completed
    // both exits, "--W---W". No flag opens cancelled.
    const Case cases[] = {
        {"no flag",
         {},
         {"WWWWWWW", "-WWWWWW", "--WWWWW", "---WWWW", "-W--WWW", "-------", "-------"}},
        {"recall",
         {.recall = true},
         {"WWWWWWW", "WWWWWWW", "WWWWWWW", "WWWWWWW", "WWW-WWW", "--W----", "-------"}},
        {"full refund",
         {.fullRefund = true},
         {"WWWWWWW", "-WWWWWW", "--WWWWW", "---WWWW", "-W--WWW", "------W", "-------"}},
        {"recall and full refund",
         {.recall = true, .fullRefund = true},
         {"WWWWWWW", "WWWWWWW", "WWWWWWW", "WWWWWWW", "WWW-WWW", "--W---W", "-------"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The function answers whether a move is ignored, so '-' is the letter that stands for
        // true here.
        expectTable(c.rows, '-', [&](OrderStatus from, OrderStatus to) {
            return statusMachineIgnores(from, to, c.flags);
        });
    }
}

TEST(OrderStatusRules, TillTransitionsAndUnfreezing) {
    // T = a till transition: completing, cancelling and printing the bill from anywhere, and
    // taking a printed bill back to confirmed.
    expectTable({"----TTT", "----TTT", "----TTT", "----TTT", "-T--TTT", "----TTT", "----TTT"}, 'T',
                [](OrderStatus from, OrderStatus to) { return isTillTransition(from, to); });
    // The single U is paymentWaiting to confirmed, which is also a till transition.
    expectTable({"-------", "-------", "-------", "-------", "-U-----", "-------", "-------"}, 'U',
                [](OrderStatus from, OrderStatus to) { return isUnfreeze(from, to); });
}

}  // namespace
}  // namespace kelmor
