/*
 * Serves the debt ledger: debtors filtered by status and days, one debtor's balance and history,
 * and repayments. The reading handlers turn query or path values into a DebtService call and
 * encode what comes back. A repayment takes two steps: its id and optional idempotency key are
 * first looked up, and only an unknown one has the rest of its body checked and recorded. Bad
 * input is refused with 400 before the service call that would use it.
 */
#include "server/rest/routes/debts_routes.h"

#include "core/enums/debtor_type.h"
#include "core/rules/money.h"
#include "server/features/money/debt_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <utility>

namespace kelmor {

namespace {

using Debts = std::shared_ptr<DebtService>;

// A fixed 24 hours, not a calendar day: where clocks change, adding it to a local midnight does
// not land on the next one.
constexpr std::int64_t kDaySeconds = 86'400;

// A "yyyy-MM-dd" query day as its local midnight; none when absent or empty.
std::optional<DateTime> queryDay(const HttpRequest& request, const std::string& key) {
    const std::string text = request.queryParam(key).value_or("");
    if (text.empty()) return std::nullopt;
    // Checked character by character before std::stoi, which would accept signs and spaces, as in
    // "2024-+1-05", and throw its own exceptions on letters. The casts matter because std::isdigit
    // is undefined for negative char values.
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
    // For "2023-02-30" the fields come back as 2 March, so the month differs and the day is
    // refused; "2024-02-29" comes back unchanged and passes.
    const DateTimeFields back = fieldsOf(midnight);
    if (!monthInRange || back.year != fields.year || back.month != fields.month ||
        back.day != fields.day)
        throw ApiException::badRequest(key + " must be a valid calendar day");
    return midnight;
}

QCoro::Task<HttpResponse> getDebtors(Debts debts, HttpRequest request) {
    DebtorsQuery query;
    query.status = parseDebtorStatus(request.queryParam("status"));
    const std::optional<DateTime> fromDay = queryDay(request, "from");
    const std::optional<DateTime> toDay = queryDay(request, "to");
    // Compared before the end is moved on, so the same day in both is allowed and asks for that
    // single day.
    if (fromDay && toDay && toDay->isBefore(*fromDay))
        throw ApiException::badRequest("to must not be before from");
    query.from = fromDay;
    // The end moves to 24 hours after its midnight so that the named day itself is covered:
    // "2024-05-01" normally becomes 2 May 00:00.
    if (toDay) query.to = toDay->addSeconds(kDaySeconds);
    auto listing = debts->debtors(query);
    const std::vector<DebtorSummary> debtors = co_await std::move(listing);
    OrderedJson answer = OrderedJson::array();
    for (const DebtorSummary& summary : debtors)
        answer.push_back(summary.toJson());
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> getBalance(Debts debts, HttpRequest request) {
    // The name must match the "<debtorId>" segment in the route pattern. It is kept in a local
    // because the answer repeats it beside the balance.
    const std::string debtorId = request.param("debtorId");
    auto reading = debts->balanceOf(debtorId);
    const double balance = co_await std::move(reading);
    OrderedJson answer = OrderedJson::object();
    answer["debtorId"] = debtorId;
    answer["balance"] = balance;
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> getHistory(Debts debts, HttpRequest request) {
    const Pagination page = parsePagination(request);
    auto reading = debts->historyOf(request.param("debtorId"), page.pageSize);
    const std::vector<DebtTransaction> entries = co_await std::move(reading);
    OrderedJson answer = OrderedJson::array();
    for (const DebtTransaction& entry : entries)
        answer.push_back(entry.toJson());
    co_return jsonOk(answer);
}

// The id and idempotency key come in already checked by postRepayment; every other field is read
// and checked here, so a replayed repayment never gets this far.
RepaymentAsk readRepayment(const HttpRequest& request, const OrderedJson& body, std::string id,
                           std::optional<std::string> idempotencyKey) {
    RepaymentAsk ask;
    ask.id = std::move(id);
    ask.idempotencyKey = std::move(idempotencyKey);
    std::optional<std::string> debtorId = bodyTrimmedText(body, "debtorId");
    if (!debtorId) throw ApiException::badRequest("debtorId required");
    ask.debtorId = std::move(*debtorId);
    // A missing, zero or negative amount gets one message, and an amount that isMoneyAmount
    // rejects gets another. The missing case is tested first, since the conversion needs a value.
    const std::optional<double> amount = bodyNumber(body, "amount");
    // Below one tiyin is nothing to repay.
    if (!amount || toTiyin(*amount) <= 0) throw ApiException::badRequest("amount must be > 0");
    if (!isMoneyAmount(*amount)) throw ApiException::badRequest("amount is out of range");
    ask.amount = *amount;
    // Handed on as raw JSON of whatever kind, null included; only an absent key leaves the field
    // at its default.
    if (const auto method = body.find("method"); method != body.end()) ask.method = *method;
    // The device is optional for a repayment: a missing or blank header leaves it unset instead of
    // refusing the request.
    if (std::string device = trimAscii(request.header("x-device-id").value_or("")); !device.empty())
        ask.deviceId = std::move(device);
    ask.debtorType = parseDebtorType(bodyText(body, "debtorType"));
    ask.sessionId = bodyTrimmedText(body, "cashierSessionId");
    ask.employeeId = bodyTrimmedText(body, "employeeId");
    ask.occurredAt = bodyTime(body, "occurredAt");
    // Unlike the texts above, a note of the wrong kind is ignored, not refused.
    if (const auto note = body.find("note"); note != body.end() && note->is_string())
        ask.note = note->get<std::string>();
    return ask;
}

QCoro::Task<HttpResponse> postRepayment(Debts debts, HttpRequest request) {
    // Has to be read before the lookup, because the id that identifies a repeat is in the body.
    const OrderedJson body = readJsonBody(request);
    std::optional<std::string> id = bodyTrimmedText(body, "id");
    if (!id) throw ApiException::badRequest("id required (idempotency key)");
    checkRecordId(*id, "id");
    std::optional<std::string> idempotencyKey = request.header("idempotency-key");
    // An empty header counts as none; kept as "", it would be one key common to every client that
    // sends it empty.
    if (idempotencyKey && idempotencyKey->empty()) idempotencyKey.reset();

    // The id is the repayment's idempotency key: a known one is answered with the stored
    // repayment whatever the rest of the body says.
    auto replaying = debts->findRepayment(*id, idempotencyKey);
    const std::optional<DebtTransaction> known = co_await std::move(replaying);
    if (known) co_return jsonOk(known->toJson());

    // The id and key are given away only now: the lookup above needed them and has finished.
    auto storing = debts->recordRepayment(
        readRepayment(request, body, std::move(*id), std::move(idempotencyKey)));
    const RecordedRepayment stored = co_await std::move(storing);
    // A replay reported while recording is answered with 200, just like one found by the lookup;
    // 201 is kept for a new entry.
    co_return jsonResponse(stored.replay ? 200 : 201, stored.entry.toJson());
}

}  // namespace

// The parameter covers one path segment, so "/debtors/42/balance" gives debtorId "42". No two
// patterns match the same request, so their order does not matter.
Router buildDebtsRouter(Debts debts) {
    Router router;
    router.get("/debtors",
               [debts](HttpRequest request) { return getDebtors(debts, std::move(request)); });
    router.get("/debtors/<debtorId>/balance",
               [debts](HttpRequest request) { return getBalance(debts, std::move(request)); });
    router.get("/debtors/<debtorId>/history",
               [debts](HttpRequest request) { return getHistory(debts, std::move(request)); });
    router.post("/repayments",
                [debts](HttpRequest request) { return postRepayment(debts, std::move(request)); });
    return router;
}

}  // namespace kelmor
