#include "server/rest/routes/debts_routes.h"

#include "core/enums/debtor_status.h"
#include "core/enums/debtor_type.h"
#include "core/models/customer.h"
#include "core/models/debt_transaction.h"
#include "core/models/debtor_summary.h"
#include "core/models/shift.h"
#include "core/models/user.h"
#include "core/rules/money.h"
#include "local_db/src/dao/customers_dao.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/repayment_refused.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await, and names are unique within each
// coroutine: GCC 12 mishandles temporaries of a co_await expression and reuses frame slots of
// same-named locals.

namespace {

using Database = std::shared_ptr<db::AppDatabase>;

constexpr std::int64_t kDaySeconds = 86'400;

std::string asciiUpper(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

std::string asciiLower(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// A "yyyy-MM-dd" query day as its local midnight; none when absent or empty.
std::optional<DateTime> queryDay(const HttpRequest& request, const std::string& key) {
    const std::string text = request.queryParam(key).value_or("");
    if (text.empty()) return std::nullopt;
    const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                        std::isdigit(static_cast<unsigned char>(text[0])) &&
                        std::isdigit(static_cast<unsigned char>(text[1])) &&
                        std::isdigit(static_cast<unsigned char>(text[2])) &&
                        std::isdigit(static_cast<unsigned char>(text[3])) &&
                        std::isdigit(static_cast<unsigned char>(text[5])) &&
                        std::isdigit(static_cast<unsigned char>(text[6])) &&
                        std::isdigit(static_cast<unsigned char>(text[8])) &&
                        std::isdigit(static_cast<unsigned char>(text[9]));
    if (!shaped) throw ApiException::badRequest(key + " must be yyyy-MM-dd");
    DateTimeFields fields;
    fields.year = std::stoi(text.substr(0, 4));
    fields.month = std::stoi(text.substr(5, 2));
    fields.day = std::stoi(text.substr(8, 2));
    // The C library rolls 30 February over into March: a day that does not come back whole
    // does not exist.
    const bool monthInRange = fields.month >= 1 && fields.month <= 12;
    const DateTime midnight = dateTimeFromFields(fields, false);
    const DateTimeFields back = fieldsOf(midnight);
    if (!monthInRange || back.year != fields.year || back.month != fields.month ||
        back.day != fields.day)
        throw ApiException::badRequest(key + " must be a valid calendar day");
    return midnight;
}

// ---- the debtor list ----

struct DebtorsAsk {
    DebtorStatus status = DebtorStatus::open;
    std::optional<DateTime> from;
    std::optional<DateTime> to;  // exclusive: the day after the "to" day
};

// The list with its names, each employee or customer looked up once.
OrderedJson listDebtors(db::Db& c, const DebtorsAsk& ask) {
    std::vector<DebtorSummary> summaries =
        db::DebtTransactionsDao{}.debtorBalances(c, ask.from, ask.to, ask.status);
    const db::UsersDao users;
    const db::CustomersDao customers;
    std::map<std::string, std::optional<std::string>, std::less<>> userNames;
    std::map<std::string, std::optional<std::string>, std::less<>> customerNames;
    auto userName = [&](const std::string& id) {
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
    OrderedJson answer = OrderedJson::array();
    for (DebtorSummary& summary : summaries) {
        summary.name = summary.debtorType == DebtorType::employee ? userName(summary.debtorId)
                                                                  : customerName(summary.debtorId);
        if (summary.settledByEmployeeId)
            summary.settledByName = userName(*summary.settledByEmployeeId);
        answer.push_back(summary.toJson());
    }
    return answer;
}

QCoro::Task<HttpResponse> getDebtors(Database database, HttpRequest request) {
    DebtorsAsk ask;
    ask.status = parseDebtorStatus(request.queryParam("status"));
    const std::optional<DateTime> fromDay = queryDay(request, "from");
    const std::optional<DateTime> toDay = queryDay(request, "to");
    if (fromDay && toDay && toDay->isBefore(*fromDay))
        throw ApiException::badRequest("to must not be before from");
    ask.from = fromDay;
    if (toDay) ask.to = toDay->addSeconds(kDaySeconds);
    auto list = [ask](db::Db& c) { return listDebtors(c, ask); };
    auto listing = database->run(std::move(list));
    const OrderedJson answer = co_await std::move(listing);
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> getBalance(Database database, HttpRequest request) {
    const std::string debtorId = request.param("debtorId");
    auto read = [debtorId](db::Db& c) { return db::DebtTransactionsDao{}.balanceOf(c, debtorId); };
    auto reading = database->run(std::move(read));
    const double balance = co_await std::move(reading);
    OrderedJson answer = OrderedJson::object();
    answer["debtorId"] = debtorId;
    answer["balance"] = balance;
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> getHistory(Database database, HttpRequest request) {
    const std::string debtorId = request.param("debtorId");
    const Pagination page = parsePagination(request);
    auto read = [debtorId, size = page.pageSize](db::Db& c) {
        return db::DebtTransactionsDao{}.historyOf(c, debtorId, size);
    };
    auto reading = database->run(std::move(read));
    const std::vector<db::DebtTransactionRow> rows = co_await std::move(reading);
    OrderedJson answer = OrderedJson::array();
    for (const db::DebtTransactionRow& row : rows)
        answer.push_back(db::debtRowToModel(row).toJson());
    co_return jsonOk(answer);
}

// ---- repayments ----

// The repayment's outbox entry, unless one of its id exists, live or dead-lettered: a retry
// whose entry was pushed and removed queues it again.
void ensureQueued(db::Db& c, const db::DebtTransactionRow& row,
                  const std::optional<std::string>& idempotencyKey) {
    const db::OutboxDao outbox;
    if (outbox.hasEntryFor(c, db::outbox::kDebtRepayment, row.id)) return;
    outbox.enqueue(c, db::outbox::kDebtRepayment, row.id, db::outbox::kCreate,
                   db::debtRowToModel(row).toJson().dump(),
                   {.idempotencyKey = idempotencyKey.value_or(row.id)});
}

struct StoredRepayment {
    std::optional<db::DebtTransactionRow> row;
    bool replay = false;  // stored before this request
};

// The stored repayment of that id, its outbox entry queued again when missing; none when there
// is no such repayment.
StoredRepayment replayKnown(db::Db& c, const std::string& id,
                            const std::optional<std::string>& idempotencyKey) {
    std::optional<db::DebtTransactionRow> stored = db::DebtTransactionsDao{}.findById(c, id);
    if (stored) ensureQueued(c, *stored, idempotencyKey);
    return {std::move(stored), true};
}

// A repayment as the request asks for it, read on the event loop. The refusals that come after
// the balance check travel with it, so that a terminal learns of its mistakes in one order.
struct RepaymentAsk {
    std::string id;
    std::optional<std::string> idempotencyKey;
    std::string debtorId;
    double amount = 0.0;
    std::string debtorType;
    std::string method;
    std::string deviceId;
    std::optional<std::string> sessionId;
    std::optional<std::string> employeeId;
    DateTime occurredAt;
    std::optional<std::string> note;
    DateTime now;
    std::optional<ApiException> lateRefusal;
};

std::string repaymentMethod(const OrderedJson& body) {
    const auto it = body.find("method");
    if (it == body.end() || it->is_null()) return "cash";
    const std::optional<std::string> sent = bodyText(body, "method");
    const std::string method = asciiLower(*sent);
    if (method != "cash" && method != "card")
        throw ApiException::badRequest("Qarz qaytarish faqat naqd yoki karta bo'lishi mumkin: " +
                                       *sent);
    return method;
}

RepaymentAsk readRepayment(const HttpRequest& request, const OrderedJson& body, std::string id,
                           std::optional<std::string> idempotencyKey) {
    RepaymentAsk ask;
    ask.id = std::move(id);
    ask.idempotencyKey = std::move(idempotencyKey);
    std::optional<std::string> debtorId = bodyTrimmedText(body, "debtorId");
    if (!debtorId) throw ApiException::badRequest("debtorId required");
    ask.debtorId = std::move(*debtorId);
    const std::optional<double> amount = bodyNumber(body, "amount");
    // Below one tiyin is nothing to repay.
    if (!amount || toTiyin(*amount) <= 0) throw ApiException::badRequest("amount must be > 0");
    if (!isMoneyAmount(*amount)) throw ApiException::badRequest("amount is out of range");
    ask.amount = *amount;
    try {
        ask.method = repaymentMethod(body);
        ask.deviceId = requireDeviceId(request);
    } catch (const ApiException& refusal) {
        ask.lateRefusal = refusal;
        return ask;
    }
    const std::optional<std::string> type = bodyText(body, "debtorType");
    ask.debtorType = type && asciiUpper(*type) == "EMPLOYEE"
                         ? std::string(wireWord(DebtorType::employee))
                         : std::string(wireWord(DebtorType::customer));
    ask.sessionId = bodyTrimmedText(body, "cashierSessionId");
    ask.employeeId = bodyTrimmedText(body, "employeeId");
    ask.now = DateTime::now();
    ask.occurredAt = bodyTime(body, "occurredAt").value_or(ask.now);
    if (const auto note = body.find("note"); note != body.end() && note->is_string())
        ask.note = note->get<std::string>();
    return ask;
}

// The balance check, the write and the outbox entry in one transaction, so that two
// repayments racing each other can never together repay more than the debt.
StoredRepayment storeRepayment(db::Db& c, const RepaymentAsk& ask) {
    const db::DebtTransactionsDao ledger;
    // A twin with the same id may have committed since the replay check.
    if (StoredRepayment known = replayKnown(c, ask.id, ask.idempotencyKey); known.row) return known;
    try {
        ledger.checkRepayable(c, ask.debtorId, ask.amount);
    } catch (const db::RepaymentRefused& refused) {
        throw ApiException::badRequest(refused.what());
    }
    if (ask.lateRefusal) throw *ask.lateRefusal;
    std::optional<std::string> sessionId = ask.sessionId;
    if (!sessionId) {
        if (std::optional<Shift> open = db::ShiftsDao{}.activeForDevice(c, ask.deviceId))
            sessionId = open->id;
    }
    db::DebtTransactionRow row =
        ledger.insertIfAbsent(c, db::DebtTransactionsCompanion::insert({
                                     .id = ask.id,
                                     .deviceId = ask.deviceId,
                                     .direction = std::string(wireWord(DebtDirection::repayment)),
                                     .debtorType = ask.debtorType,
                                     .debtorId = ask.debtorId,
                                     .amount = ask.amount,
                                     .method = ask.method,
                                     .cashierSessionId = sessionId,
                                     .employeeId = ask.employeeId,
                                     .occurredAt = ask.occurredAt,
                                     .note = ask.note,
                                     .createdAt = ask.now,
                                 }));
    ensureQueued(c, row, ask.idempotencyKey);
    return {std::move(row), false};
}

QCoro::Task<HttpResponse> postRepayment(Database database, HttpRequest request) {
    const OrderedJson body = readJsonBody(request);
    std::optional<std::string> id = bodyTrimmedText(body, "id");
    if (!id) throw ApiException::badRequest("id required (idempotency key)");
    std::optional<std::string> idempotencyKey = request.header("idempotency-key");
    if (idempotencyKey && idempotencyKey->empty()) idempotencyKey.reset();

    // The id is the repayment's idempotency key: a known one is answered with the stored
    // repayment whatever the rest of the body says.
    auto replay = [id = *id, idempotencyKey](db::Db& c) {
        return replayKnown(c, id, idempotencyKey);
    };
    auto replaying = database->transaction(std::move(replay));
    const StoredRepayment known = co_await std::move(replaying);
    if (known.row) co_return jsonOk(db::debtRowToModel(*known.row).toJson());

    RepaymentAsk ask = readRepayment(request, body, std::move(*id), std::move(idempotencyKey));
    auto store = [ask = std::move(ask)](db::Db& c) { return storeRepayment(c, ask); };
    auto storing = database->transaction(std::move(store));
    const StoredRepayment stored = co_await std::move(storing);
    const OrderedJson answer = db::debtRowToModel(*stored.row).toJson();
    co_return stored.replay ? jsonOk(answer) : jsonResponse(201, answer);
}

}  // namespace

Router buildDebtsRouter(Database database) {
    Router router;
    router.get("/debtors", [database](HttpRequest request) {
        return getDebtors(database, std::move(request));
    });
    router.get("/debtors/<debtorId>/balance", [database](HttpRequest request) {
        return getBalance(database, std::move(request));
    });
    router.get("/debtors/<debtorId>/history", [database](HttpRequest request) {
        return getHistory(database, std::move(request));
    });
    router.post("/repayments", [database](HttpRequest request) {
        return postRepayment(database, std::move(request));
    });
    return router;
}

}  // namespace kelmor
