/*
 * Works out a session's figures anew from its payments, orders, debt ledger and, while it is open,
 * cash movements and refunds. Everything is read over the one connection passed in and written
 * onto a copy, so the stored session stays as it was. The order matters at the end: expected cash
 * is computed from that copy, after its sales and repayments are replaced. Payment methods that
 * match no type travel back as texts for the second function to log.
 */
#include "server/features/sessions/session_live_totals.h"

#include "core/enums/enum_traits.h"
#include "core/enums/payment_type.h"
#include "core/models/cash_movement.h"
#include "core/models/debt_transaction.h"
#include "core/rules/expected_cash.h"
#include "core/rules/money.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/cash_movements_dao.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/order_returns_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/payments_dao.h"

#include <optional>

namespace kelmor {

namespace {

const Logger kSessionLiveTotalsLog{"sessions_routes"};

// Gathers one sales figure from one or more methods: payme with 10 000 in 2 payments and click
// with 5 000 in 1 leave transfer at 15 000 and 3.
struct Bucket {
    double sum = 0.0;
    std::int64_t count = 0;
    void add(const db::PaymentMethodTotals& totals) {
        sum += totals.sum;
        count += totals.count;
    }
};

}  // namespace

LiveSession withLiveTotals(db::Db& c, const Shift& stored) {
    const std::string& id = stored.id;
    LiveSession live{.session = stored};
    Shift& s = live.session;

    // These start at zero, so a method without payments overwrites the copied figure with 0
    // instead of leaving an old one.
    Bucket cash, card, transfer, debt, aggregator;
    double allMethods = 0.0;
    for (const auto& [method, totals] : db::PaymentsDao{}.sessionTotalsByMethod(c, id)) {
        // Added before the method is recognised, so the money of an unknown one still reaches
        // totalSales although the loop then skips the buckets.
        allMethods += totals.sum;
        const std::optional<PaymentType> type = enumFromName<PaymentType>(method);
        if (!type) {
            live.unknownMethods.push_back("smena " + id + ": noma'lum to'lov usuli '" + method +
                                          "' (" + std::to_string(totals.count) + " ta, " +
                                          formatAmount(totals.sum) +
                                          ") — jamga qo'shildi, bucket'siz qoldi");
            continue;
        }
        switch (*type) {
            case PaymentType::cash: cash.add(totals); break;
            case PaymentType::card: card.add(totals); break;
            case PaymentType::transfer:
            case PaymentType::payme:
            case PaymentType::click: transfer.add(totals); break;
            case PaymentType::debt: debt.add(totals); break;
            case PaymentType::aggregator: aggregator.add(totals); break;
        }
    }
    const db::SessionOrderSummary orders = db::OrdersDao{}.sessionOrderSummary(c, id);

    s.cashSales = roundedToTiyin(cash.sum);
    s.cashOrderCount = cash.count;
    s.cardSales = roundedToTiyin(card.sum);
    s.cardOrderCount = card.count;
    s.transferSales = roundedToTiyin(transfer.sum);
    s.transferOrderCount = transfer.count;
    s.debtSales = roundedToTiyin(debt.sum);
    s.debtOrderCount = debt.count;
    s.aggregatorSales = roundedToTiyin(aggregator.sum);
    s.aggregatorOrderCount = aggregator.count;
    // Summed from the unrounded amounts and rounded once. Completed orders without payment count
    // too: 100 000 paid and 20 000 unpaid give 120 000.
    s.totalSales = roundedToTiyin(allMethods + orders.unpaidCompletedTotal);
    s.totalOrders = orders.orderCount;
    s.totalDiscount = roundedToTiyin(orders.totalDiscount);

    std::vector<DebtTransaction> ledger;
    for (const db::DebtTransactionRow& row : db::DebtTransactionsDao{}.listBySession(c, id))
        ledger.push_back(db::debtRowToModel(row));
    const DebtRepaymentTotals repaid = debtRepaymentTotals(ledger);
    s.debtRepaymentsCash = roundedToTiyin(repaid.cash);
    s.debtRepaymentsCard = roundedToTiyin(repaid.card);

    if (s.status == ShiftStatus::open) {
        std::vector<CashMovement> movements;
        for (const db::CashMovementRow& row : db::CashMovementsDao{}.listBySession(c, id))
            movements.push_back(db::cashMovementRowToModel(row));
        const double refunds = db::OrderReturnsDao{}.cashRefundsForSession(c, id);
        // Takes the copy with the live figures set above; moved higher, it would be handed the
        // stored ones.
        s.expectedCash = roundedToTiyin(expectedCash(s, movements, refunds));
    }
    return live;
}

void logUnknownMethods(const LiveSession& live) {
    for (const std::string& line : live.unknownMethods)
        kSessionLiveTotalsLog.warning(line);
}

}  // namespace kelmor
