/*
 * Builds one JSON report on the state of cloud synchronisation from three sources: the outbox in
 * the database, the drainer's state and the reconciliation sweeper. A request first waits for the
 * database snapshot, then asks for the other two, and healthJson puts them together without
 * waiting again. The sources sit in one shared read-only struct, and nothing is cached between
 * requests. A source that is not there yields default values, so the keys of the report stay the
 * same.
 */
#include "server/rest/routes/sync_health_routes.h"

#include "server/core/ports/reconciliation_sweeper.h"
#include "server/core/services/outbox_health_reader.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace kelmor {

namespace {

using SyncHealthSourcesPtr = std::shared_ptr<const SyncHealthSources>;

// The dead letters listed in one answer, oldest given up first.
constexpr int kDeadLetterListLimit = 100;

// An unset time still gives its key, with a JSON null, so that a client need not test whether the
// key exists.
OrderedJson timeOrNull(const std::optional<DateTime>& time) {
    return time ? OrderedJson(time->toIsoString()) : OrderedJson(nullptr);
}

OrderedJson textOrNull(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Serves both lists of overdue entries; withType is false for the session closes, where the list
// itself already tells the type.
OrderedJson escalatedJson(const OutboxHealth::Escalated& row, bool withType) {
    OrderedJson out = OrderedJson::object();
    if (withType) out["entityType"] = row.entityType;
    out["entityId"] = row.entityId;
    out["attempts"] = row.attempts;
    out["since"] = row.since.toIsoString();
    out["lastError"] = textOrNull(row.lastError);
    return out;
}

OrderedJson healthJson(const OutboxHealth& s, const OutboxDrainerState& drainer,
                       const ReconciliationPasses* sweeper) {
    OrderedJson out = OrderedJson::object();
    out["pending"] = s.pending;
    out["deadLetter"] = s.deadLetter;
    out["unreachableDeferred"] = drainer.unreachableDeferred;
    out["lastTickAt"] = timeOrNull(drainer.lastTickAt);

    OrderedJson dead = OrderedJson::array();
    for (const OutboxHealth::DeadLetter& row : s.deadLetters) {
        // A list made up of pairs that start with a string becomes a JSON object, so each row is
        // one object with three keys and not a nested array.
        dead.push_back({{"entityType", row.entityType},
                        {"entityId", row.entityId},
                        {"reason", row.reason.value_or("unknown")}});
    }
    out["deadLetters"] = std::move(dead);

    // This total is the length of the list, while "deadLetter" above comes from its own field and
    // not from the number of rows listed, which is limited.
    out["escalatedNeverDropTotal"] = static_cast<std::int64_t>(s.escalated.size());
    OrderedJson escalated = OrderedJson::array();
    OrderedJson sessionCloses = OrderedJson::array();
    for (const OutboxHealth::Escalated& row : s.escalated) {
        escalated.push_back(escalatedJson(row, true));
        // A session close appears in both lists. With three overdue entries of which one is a
        // session close, the total is 3, the first list has 3 rows and the second has 1.
        if (row.sessionClose) sessionCloses.push_back(escalatedJson(row, false));
    }
    out["escalatedNeverDrop"] = std::move(escalated);
    out["escalatedSessionCloses"] = std::move(sessionCloses);

    // Without a sweeper a default result stands in, so the figures below need no null checks. The
    // last run time turns null in that case, which tells "no sweeper" from a pass that found
    // nothing.
    const ReconciliationResult incremental =
        sweeper ? sweeper->lastResult() : ReconciliationResult{};
    const ReconciliationResult deep = sweeper ? sweeper->lastDeepResult() : ReconciliationResult{};
    out["reconciliationLastRunAt"] = timeOrNull(sweeper ? sweeper->lastRunAt() : std::nullopt);
    out["reconciliationOrdersEnqueued"] = incremental.ordersEnqueued;
    out["reconciliationPaymentsEnqueued"] = incremental.paymentsEnqueued;
    out["reconciliationPulled"] = incremental.ordersPulled;
    out["reconciliationPaymentsPulled"] = incremental.paymentsPulled;
    out["reconciliationCloudOnlyDetected"] = incremental.cloudOnlyDetected;
    out["reconciliationResurrected"] = incremental.resurrected;
    out["reconciliationDebtsEnqueued"] = incremental.debtsEnqueued;
    out["reconciliationDebtsResurrected"] = incremental.debtsResurrected;
    // The deep pass keeps its own result, so its figures go under their own prefix and are not
    // added to those of the incremental pass.
    out["deepReconciliationDebtsEnqueued"] = deep.debtsEnqueued;
    out["deepReconciliationDebtsResurrected"] = deep.debtsResurrected;
    out["deepReconciliationDebtsPulled"] = deep.debtsPulled;

    OrderedJson adopted = OrderedJson::array();
    for (const OutboxHealth::Adoption& row : s.adoptions) {
        adopted.push_back({{"deviceId", row.deviceId},
                           {"adoptedSessionId", row.adoptedSessionId},
                           {"supersededSessionId", row.supersededSessionId},
                           {"since", row.since.toIsoString()}});
    }
    out["adoptedSessions"] = std::move(adopted);
    return out;
}

QCoro::Task<HttpResponse> answerHealth(SyncHealthSourcesPtr s) {
    // Passing the sources by value keeps the database and the clock pointer reachable while this
    // read is waiting.
    auto reading = readOutboxHealth(s->database, kDeadLetterListLimit, *s->clock);
    const OutboxHealth snapshot = co_await std::move(reading);
    // Calling an empty std::function would throw, hence the test before each of the two readers.
    const OutboxDrainerState drainer =
        s->outboxDrainerState ? s->outboxDrainerState() : OutboxDrainerState{};
    // The sweeper can be replaced between requests; holding it here keeps it alive while
    // healthJson uses the raw pointer.
    const std::shared_ptr<ReconciliationPasses> sweeper =
        s->reconciliationSweeper ? s->reconciliationSweeper() : nullptr;
    co_return jsonOk(healthJson(snapshot, drainer, sweeper.get()));
}

}  // namespace

Router buildSyncHealthRouter(SyncHealthSources sources) {
    auto s = std::make_shared<const SyncHealthSources>(std::move(sources));
    Router router;
    router.get("/health", [s](HttpRequest) { return answerHealth(s); });
    return router;
}

}  // namespace kelmor
