// The money DAOs where a terminal waits on them: the debtor list, which folds the whole debt
// ledger in memory on every call; a debtor's balance before each repayment; the cloud's ledger
// merged at every pull (every entry already known, the common case); and the live per-method
// totals of a cashier session, aggregated in one statement.
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

constexpr int kDebtors = 200;

// An open connection with the whole schema and the application's journal settings.
struct Fixture {
    test::TempDir dir;
    std::unique_ptr<Db> db;
    DateTime start = DateTime::fromEpochSeconds(1'714'564'800);
    DebtTransactionsDao debts;
    PaymentsDao payments;

    Fixture() {
        db = Db::open(dir.file("bench.db"));
        db->execute("PRAGMA journal_mode = WAL");
        db->execute("PRAGMA synchronous = NORMAL");
        appSchemaHooks().create(*db);
    }

    // `count` entries over kDebtors debtors: three charges to every repayment, as the cloud
    // knows them.
    std::vector<DebtTransaction> ledger(int count) const {
        std::vector<DebtTransaction> entries;
        for (int i = 0; i < count; ++i) {
            const bool charge = i % 4 != 3;
            entries.push_back(DebtTransaction{
                .id = "e-" + std::to_string(i),
                .direction = charge ? DebtDirection::charge : DebtDirection::repayment,
                .debtorId = "d-" + std::to_string(i % kDebtors),
                .debtorType = DebtorType::customer,
                .amount = 1000.0 + i % 7,
                .paymentId = charge ? std::optional("p-" + std::to_string(i)) : std::nullopt,
                .occurredAt = start.addSeconds(i * 60),
                .dueDate = start.addSeconds(30 * 86'400),
            });
        }
        return entries;
    }
};

void BM_DebtorBalances(benchmark::State& state) {
    Fixture f;
    f.debts.importFromCloud(*f.db, f.ledger(static_cast<int>(state.range(0))), "branch", false);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.debts.debtorBalances(*f.db, {}, {}, DebtorStatus::open));
}
BENCHMARK(BM_DebtorBalances)->Arg(1'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_BalanceOf(benchmark::State& state) {
    Fixture f;
    f.debts.importFromCloud(*f.db, f.ledger(20'000), "branch", false);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.debts.balanceOf(*f.db, "d-42"));
}
BENCHMARK(BM_BalanceOf);

// A pull that brings nothing new: every entry is looked up and left alone, then the prune scan.
void BM_ImportKnownLedger(benchmark::State& state) {
    Fixture f;
    const std::vector<DebtTransaction> ledger = f.ledger(static_cast<int>(state.range(0)));
    f.debts.importFromCloud(*f.db, ledger, "branch", false);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.debts.importFromCloud(*f.db, ledger, "branch", true));
}
BENCHMARK(BM_ImportKnownLedger)->Arg(5'000)->Unit(benchmark::kMillisecond);

// 300 payments in the session among 20,000 of other sessions.
void BM_SessionTotalsByMethod(benchmark::State& state) {
    Fixture f;
    f.db->transaction([&](Db& c) {
        for (int i = 0; i < 20'300; ++i) {
            f.payments.upsert(
                c, Payment{
                       .id = "pay-" + std::to_string(i),
                       .deviceId = "dev-1",
                       .orderId = "o-" + std::to_string(i),
                       .cashierSessionId = i < 300 ? "s-now" : "s-" + std::to_string(i % 97),
                       .amount = 25'000.0,
                       .method = static_cast<PaymentType>(i % 3),
                       .createdAt = f.start.addSeconds(i),
                   });
        }
    });
    for (auto _ : state)
        benchmark::DoNotOptimize(f.payments.sessionTotalsByMethod(*f.db, "s-now"));
}
BENCHMARK(BM_SessionTotalsByMethod);

}  // namespace
}  // namespace kelmor::db
