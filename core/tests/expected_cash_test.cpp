/*
 * Checks the arithmetic of the cash a drawer should hold at the end of a shift, and which debt
 * repayments count towards it. Ledger entries are first summed into cash and card totals, those
 * totals are placed in the shift, and expectedCash then combines the shift with its cash movements
 * and a third amount that it subtracts. The amounts are whole numbers, so doubles can be compared
 * exactly.
 */
#include "core/rules/expected_cash.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelmor {
namespace {

// The ids are constant because the tests vary just the operation and the amount. Amounts are
// positive; the operation decides the sign.
CashMovement movement(CashMovementOperation operation, double amount) {
    return CashMovement{.id = "m",
                        .cashierSessionId = "s1",
                        .movementTypeId = "t",
                        .operation = operation,
                        .amount = amount};
}

DebtTransaction entry(DebtDirection direction, double amount, std::optional<std::string> method) {
    return DebtTransaction{.id = "e", .direction = direction, .amount = amount, .method = method};
}

TEST(ExpectedCash, WorkedExample) {
    const Shift session{.beginningCash = 100.0, .cashSales = 50.0, .debtRepaymentsCash = 10.0};
    const std::vector<CashMovement> movements{
        movement(CashMovementOperation::deposit, 5.0),
        movement(CashMovementOperation::withdrawal, 20.0),
    };
    // 100 + 50 + 10 + 5 - 20 - 3 = 142: opening cash, cash sales, cash repayments and the deposit
    // add, the withdrawal and the last argument subtract.
    EXPECT_EQ(expectedCash(session, movements, 3.0), 142.0);
}

TEST(ExpectedCash, EveryWithdrawalKindLeavesTheDrawer) {
    const Shift session{.beginningCash = 1000.0};
    EXPECT_EQ(expectedCash(session, {}, 0.0), 1000.0);
    // 1000 - 600 - 100 + 50 = 350, so a revenue withdrawal has to be subtracted just like a plain
    // one.
    EXPECT_EQ(expectedCash(session,
                           {movement(CashMovementOperation::revenueWithdrawal, 600.0),
                            movement(CashMovementOperation::withdrawal, 100.0),
                            movement(CashMovementOperation::deposit, 50.0)},
                           0.0),
              350.0);
    // Other sales and repayments by card never reach the drawer.
    const Shift busy{.beginningCash = 1000.0,
                     .cardSales = 500.0,
                     .transferSales = 70.0,
                     .debtRepaymentsCard = 40.0};
    EXPECT_EQ(expectedCash(busy, {}, 0.0), 1000.0);
}

// Only cash repayments put money in the drawer; card, transfer, Payme and Click ones do not.
TEST(ExpectedCash, WhichDebtRepaymentsAreDrawerCash) {
    struct Case {
        std::optional<std::string> method;
        bool cash;
        bool card;
    };
    // A repayment with no method counts as cash, and case is ignored. An unrecognised word such as
    // "cheque" is in neither total, so cash and card together may be less than what was repaid.
    const Case cases[] = {
        {"cash", true, false},      {"CASH", true, false},    {std::nullopt, true, false},
        {"", true, false},          {"card", false, true},    {"Card", false, true},
        {"transfer", false, false}, {"payme", false, false},  {"click", false, false},
        {"PAYME", false, false},    {"cheque", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method.value_or("<absent>"));
        // The predicate and the totals must sort a method the same way, so both are asked about
        // each case.
        EXPECT_EQ(debtRepaymentIsDrawerCash(c.method), c.cash);
        const DebtRepaymentTotals totals =
            debtRepaymentTotals({entry(DebtDirection::repayment, 10.0, c.method)});
        EXPECT_EQ(totals.cash, c.cash ? 10.0 : 0.0);
        EXPECT_EQ(totals.card, c.card ? 10.0 : 0.0);
    }
}

TEST(ExpectedCash, RepaymentTotalsOfASession) {
    // The direction is tested before the method: the payroll deduction has no method and would
    // otherwise add 9 to the cash.
    const std::vector<DebtTransaction> ledger{
        entry(DebtDirection::repayment, 100.0, "cash"),
        entry(DebtDirection::repayment, 30.0, "card"),
        entry(DebtDirection::repayment, 45.0, "payme"),
        entry(DebtDirection::repayment, 5.0, std::nullopt),
        // Not repayments: never counted, whatever their method.
        entry(DebtDirection::charge, 1000.0, "cash"),
        entry(DebtDirection::reversal, 7.0, "cash"),
        entry(DebtDirection::payrollDeduction, 9.0, std::nullopt),
    };
    // Cash is 100 plus the 5 without a method; the 45 paid through payme shows up in neither
    // total.
    const DebtRepaymentTotals totals = debtRepaymentTotals(ledger);
    EXPECT_EQ(totals.cash, 105.0);
    EXPECT_EQ(totals.card, 30.0);

    const Shift session{.beginningCash = 200.0,
                        .debtRepaymentsCash = totals.cash,
                        .debtRepaymentsCard = totals.card};
    // 200 + 105 = 305; the card total of 30 is stored in the shift but leaves the drawer
    // unchanged.
    EXPECT_EQ(expectedCash(session, {}, 0.0), 305.0);
}

}  // namespace
}  // namespace kelmor
