/*
 * Reads and writes the debt ledger by handing lambdas to the shared AppDatabase: plain reads go
 * through run, and whatever may write goes through transaction. A repayment passes through
 * storeRepayment, which looks for a stored twin, checks the amount against the balance, inserts
 * the row and queues it for the cloud. Both repayment paths share replayKnown, so a retry finds
 * the stored row and repairs its missing outbox entry whichever way it comes in. Rows are turned
 * into models inside the lambdas, so callers get plain values.
 */
#include "server/features/money/debt_service.h"

#include "core/models/customer.h"
#include "core/models/shift.h"
#include "core/models/user.h"
#include "local_db/src/dao/customers_dao.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/repayment_refused.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/refusals.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <utility>

namespace kelmor {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for bytes above 127 where char is signed.
std::string asciiLower(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// The list with its names, each employee or customer looked up once.
std::vector<DebtorSummary> listDebtors(db::Db& c, const DebtorsQuery& query) {
    std::vector<DebtorSummary> summaries =
        db::DebtTransactionsDao{}.debtorBalances(c, query.from, query.to, query.status);
    const db::UsersDao users;
    const db::CustomersDao customers;
    // The value is optional so that a failed lookup is remembered too: an id without a record
    // keeps its empty entry and is not queried again on the next summary.
    std::map<std::string, std::optional<std::string>, std::less<>> userNames;
    std::map<std::string, std::optional<std::string>, std::less<>> customerNames;
    auto userName = [&](const std::string& id) {
        // try_emplace puts an empty name under a new id and reports it as fresh; for a known id it
        // changes nothing, and the query is skipped.
        auto [it, fresh] = userNames.try_emplace(id);
        if (fresh) {
            if (std::optional<User> user = users.findById(c, id)) it->second = user->name;
        }
        return it->second;
    };
    auto customerName = [&](const std::string& id) {
        auto [it, fresh] = customerNames.try_emplace(id);
        if (fresh) {
            if (std::optional<Customer> customer = customers.findById(c, id))
                it->second = customer->name;
        }
        return it->second;
    };
    for (DebtorSummary& summary : summaries) {
        // The debtor's type decides which table the id is looked up in; anything but an employee
        // is taken for a customer.
        summary.name = summary.debtorType == DebtorType::employee ? userName(summary.debtorId)
                                                                  : customerName(summary.debtorId);
        // Settlers are employees, so they share the cache with employee debtors: someone who is
        // both costs one query.
        if (summary.settledByEmployeeId)
            summary.settledByName = userName(*summary.settledByEmployeeId);
    }
    return summaries;
}

// The repayment's outbox entry, unless one of its id exists, live or dead-lettered: a retry
// whose entry was pushed and removed queues it again.
void ensureQueued(db::Db& c, const db::DebtTransactionRow& row,
                  const std::optional<std::string>& idempotencyKey) {
    const db::OutboxDao outbox;
    // Without this check a retry would queue a second entry for a repayment that is still waiting
    // to be pushed.
    if (outbox.hasEntryFor(c, db::outbox::kDebtRepayment, row.id)) return;
    // The payload is made from the stored row, not from the request, so a requeued entry carries
    // what the ledger holds. Without a key from the request, the row's id serves as the key.
    outbox.enqueue(c, db::outbox::kDebtRepayment, row.id, db::outbox::kCreate,
                   db::debtRowToModel(row).toJson().dump(),
                   {.idempotencyKey = idempotencyKey.value_or(row.id)});
}

// Despite its lookup form this may write to the outbox, so its callers run it inside a
// transaction. None means the id is new and nothing was queued.
std::optional<db::DebtTransactionRow> replayKnown(db::Db& c, const std::string& id,
                                                  const std::optional<std::string>& key) {
    std::optional<db::DebtTransactionRow> stored = db::DebtTransactionsDao{}.findById(c, id);
    if (stored) ensureQueued(c, *stored, key);
    return stored;
}

// Cash when absent; otherwise "cash" or "card" in any letter case.
std::string repaymentMethod(const OrderedJson& method) {
    if (method.is_null()) return "cash";
    if (!method.is_string()) throw RequestInvalid("method must be a string");
    // get_ref throws on a value that is not a string, hence the type check before it. The original
    // spelling is kept for the refusal: "Card" passes as "card", while "Bonus" is refused and
    // quoted as sent.
    const std::string& sent = method.get_ref<const std::string&>();
    std::string lower = asciiLower(sent);
    if (lower != "cash" && lower != "card")
        throw RequestInvalid("Qarz qaytarish faqat naqd yoki karta bo'lishi mumkin: " + sent);
    return lower;
}

// Keeps the row in its database form until recordRepayment turns it into the model for the answer.
struct StoredRepayment {
    db::DebtTransactionRow row;
    bool replay = false;
};

// Runs inside the caller's transaction. The order of steps matters: the replay check comes first,
// because a retry of a repayment that cleared the debt would otherwise be refused by the balance
// check for its own earlier effect.
StoredRepayment storeRepayment(db::Db& c, const RepaymentAsk& ask, const DateTime& now) {
    const db::DebtTransactionsDao ledger;
    // A twin with the same id may have committed since the replay check.
    if (std::optional<db::DebtTransactionRow> known = replayKnown(c, ask.id, ask.idempotencyKey))
        return {std::move(*known), true};
    // The DAO's refusal is turned into the request error the callers know, with its text kept;
    // other exceptions pass through unchanged.
    try {
        ledger.checkRepayable(c, ask.debtorId, ask.amount);
    } catch (const db::RepaymentRefused& refused) {
        throw RequestInvalid(refused.what());
    }
    const std::string method = repaymentMethod(ask.method);
    if (!ask.deviceId) throw RequestInvalid("X-Device-Id header required");
    std::optional<std::string> sessionId = ask.sessionId;
    // A session named by the request wins. Otherwise the device's active shift is used, and with
    // none open the repayment is still stored, without a session.
    if (!sessionId) {
        if (std::optional<Shift> open = db::ShiftsDao{}.activeForDevice(c, *ask.deviceId))
            sessionId = open->id;
    }
    const DebtTransaction repayment{.id = ask.id,
                                    .direction = DebtDirection::repayment,
                                    .debtorId = ask.debtorId,
                                    .debtorType = ask.debtorType,
                                    .amount = ask.amount,
                                    .method = method,
                                    .cashierSessionId = sessionId,
                                    .employeeId = ask.employeeId,
                                    .occurredAt = ask.occurredAt.value_or(now),
                                    .note = ask.note};
    // The row handed back by the insert, not the one built here, is what gets queued and answered,
    // so both match the ledger.
    db::DebtTransactionRow row =
        ledger.insertIfAbsent(c, db::debtEntryRow(repayment, *ask.deviceId, now));
    ensureQueued(c, row, ask.idempotencyKey);
    return {std::move(row), false};
}

}  // namespace

DebtService::DebtService(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

QCoro::Task<std::vector<DebtorSummary>> DebtService::debtors(DebtorsQuery query) {
    auto list = [query](db::Db& c) { return listDebtors(c, query); };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

QCoro::Task<double> DebtService::balanceOf(std::string debtorId) {
    auto read = [debtorId](db::Db& c) { return db::DebtTransactionsDao{}.balanceOf(c, debtorId); };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<std::vector<DebtTransaction>> DebtService::historyOf(std::string debtorId,
                                                                 int maxCount) {
    auto read = [debtorId, maxCount](db::Db& c) {
        std::vector<DebtTransaction> entries;
        for (const db::DebtTransactionRow& row :
             db::DebtTransactionsDao{}.historyOf(c, debtorId, maxCount))
            entries.push_back(db::debtRowToModel(row));
        return entries;
    };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<std::optional<DebtTransaction>>
DebtService::findRepayment(std::string id, std::optional<std::string> idempotencyKey) {
    // This runs as a transaction although it answers a lookup, because replayKnown may queue the
    // outbox entry again.
    auto replay = [id, idempotencyKey](db::Db& c) -> std::optional<DebtTransaction> {
        const std::optional<db::DebtTransactionRow> row = replayKnown(c, id, idempotencyKey);
        if (!row) return std::nullopt;
        return db::debtRowToModel(*row);
    };
    auto replaying = database_->transaction(std::move(replay));
    co_return co_await std::move(replaying);
}

QCoro::Task<RecordedRepayment> DebtService::recordRepayment(RepaymentAsk ask) {
    // The time is taken once, before the transaction, so the row's own time and the default for
    // occurredAt agree.
    const DateTime now = DateTime::now();
    auto store = [ask = std::move(ask), now](db::Db& c) {
        StoredRepayment stored = storeRepayment(c, ask, now);
        return RecordedRepayment{db::debtRowToModel(stored.row), stored.replay};
    };
    auto storing = database_->transaction(std::move(store));
    co_return co_await std::move(storing);
}

}  // namespace kelmor
