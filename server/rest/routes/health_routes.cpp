/*
 * Answers liveness, readiness and Prometheus scrapes, with the building of each answer kept apart
 * from the route that sends it. Liveness uses only the clock and the storage-fault reader,
 * readiness runs one outbox query, and a scrape first gathers a snapshot from the readers and then
 * renders it without reading anything more. A database failure becomes part of the answer: 503
 * from readiness, -1 in the two outbox gauges. The handlers keep their sources in their captures,
 * so these last as long as the routes do.
 */
#include "server/rest/routes/health_routes.h"

#include "server/core/ports/outbox_stats_source.h"
#include "server/core/services/connection_registry.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace kelmor {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kJson = "application/json";

// Borrows its texts, so both pointers must outlive the writeGauge call; string literals do.
struct Gauge {
    const char* name;
    const char* help;
};

// Appends the HELP line, the TYPE line and one sample, each closed by a line feed. With value 3
// the sample of kelmor_connections reads "kelmor_connections 3". The help text goes out unescaped,
// so it must hold no backslash or line feed.
void writeGauge(std::string& out, const Gauge& gauge, std::int64_t value) {
    out += "# HELP ";
    out += gauge.name;
    out += ' ';
    out += gauge.help;
    out += "\n# TYPE ";
    out += gauge.name;
    out += " gauge\n";
    out += gauge.name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Any failure of the query, including reaching the source at all, reads as -1.
QCoro::Task<std::int64_t> guarded(const std::shared_ptr<OutboxStatsSource>& database,
                                  QCoro::Task<std::int64_t> (OutboxStatsSource::*read)()) {
    if (!database) co_return -1;
    try {
        // The query is both called and awaited inside the try. Handing its task back unawaited
        // would let a failure surface in the caller, outside this catch.
        co_return co_await ((*database).*read)();
    } catch (...) {
        co_return -1;
    }
}

}  // namespace

HealthAnswer healthAnswer(const std::string& deviceId, const DateTime& now,
                          const std::optional<std::string>& storageFault) {
    // The ordered JSON type keeps insertion order, so "status" comes first in the body and
    // "database" last, when it is there at all.
    Json body{{"status", storageFault ? "degraded" : "ok"},
              {"deviceId", deviceId},
              {"time", now.toLocal().toIsoString()}};
    if (storageFault) body["database"] = *storageFault;
    // The engine's message may carry bytes that are not UTF-8; never fail on it.
    return {200, std::string(kJson), body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// The source is held by reference across the await, so the caller must keep it alive until the
// task ends.
QCoro::Task<HealthAnswer> readinessAnswer(OutboxStatsSource& database) {
    std::string reason;
    try {
        // The count doubles as the probe: readiness means that this query came back, whatever the
        // number is.
        const std::int64_t pending = co_await database.outboxPending();
        const Json body{{"status", "ready"}, {"database", "ok"}, {"outboxPending", pending}};
        co_return HealthAnswer{200, std::string(kJson), body.dump()};
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown error";
    }
    const Json body{{"status", "not_ready"}, {"reason", reason}};
    // The reason may carry bytes that are not UTF-8 (a driver message); never fail on it.
    co_return HealthAnswer{503, std::string(kJson),
                           body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Both parameters are references used after the awaits, so they must live until the task is done.
// An unset reader leaves the snapshot's default value in place.
QCoro::Task<MetricsSnapshot> collectMetrics(const MetricsReaders& readers, const DateTime& now) {
    MetricsSnapshot s;
    s.outboxPending = co_await guarded(readers.database, &OutboxStatsSource::outboxPending);
    s.escalatedNeverDrop =
        co_await guarded(readers.database, &OutboxStatsSource::escalatedNeverDropCount);
    // Whole seconds, rounded towards zero: 2,999,999 microseconds give 2.
    s.uptimeSeconds = (now.micros - readers.startTime.micros) / 1'000'000;
    if (readers.outboxDrainerState) s.drainer = readers.outboxDrainerState();
    // An unset reader and a reader that returns none both end as disconnected.
    if (readers.cloudWsState)
        s.cloudWs = readers.cloudWsState().value_or(CloudWsGauge::disconnected);
    if (readers.queueDepths) s.queueDepths = readers.queueDepths();
    if (readers.printers) s.printers = readers.printers();
    if (readers.connectionRegistry) {
        s.connections = static_cast<std::int64_t>(readers.connectionRegistry->count());
    }
    co_return s;
}

Router buildHealthRouter(std::string deviceId, std::shared_ptr<OutboxStatsSource> database,
                         StorageFaultReader storageFault) {
    Router router;
    router.get("/health",
               [deviceId = std::move(deviceId),
                storageFault = std::move(storageFault)](HttpRequest) -> QCoro::Task<HttpResponse> {
                   // Without a storage-fault reader the answer has no fault to report and stays
                   // "ok".
                   const HealthAnswer a = healthAnswer(
                       deviceId, DateTime::now(), storageFault ? storageFault() : std::nullopt);
                   co_return HttpResponse::text(a.status, a.body, a.contentType);
               });
    router.get("/ready",
               [database = std::move(database)](HttpRequest) -> QCoro::Task<HttpResponse> {
                   // A null source gets a fixed 503 here, because readinessAnswer takes a
                   // reference and could not be called.
                   if (!database) {
                       co_return HttpResponse::text(
                           503, R"({"status":"not_ready","reason":"database not available"})",
                           std::string(kJson));
                   }
                   const HealthAnswer a = co_await readinessAnswer(*database);
                   co_return HttpResponse::text(a.status, a.body, a.contentType);
               });
    return router;
}

Router buildMetricsRouter(MetricsReaders readers) {
    Router router;
    router.get(
        "/metrics", [readers = std::move(readers)](HttpRequest) -> QCoro::Task<HttpResponse> {
            // The temporary time lives until the end of this full expression, past the await, as
            // the reference parameter needs. Splitting the call from its await would leave it
            // dangling.
            const MetricsSnapshot snapshot = co_await collectMetrics(readers, DateTime::now());
            co_return HttpResponse::text(200, renderMetrics(snapshot),
                                         std::string(kMetricsContentType));
        });
    return router;
}

// Works byte by byte, which leaves UTF-8 text intact because none of the three escaped characters
// occurs inside a multi-byte sequence. A printer named A"1 becomes A\"1.
std::string escapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

// Pure formatting of the snapshot; the reserve is only an estimate that grows with the number of
// printers.
std::string renderMetrics(const MetricsSnapshot& s) {
    std::string out;
    out.reserve(2048 + 96 * s.printers.size());
    writeGauge(out, {"kelmor_uptime_seconds", "Seconds elapsed since server boot."},
               s.uptimeSeconds);
    writeGauge(
        out, {"kelmor_outbox_pending", "Outbox entries waiting to push to cloud (-1 = DB error)."},
        s.outboxPending);
    writeGauge(out,
               {"kelmor_drainer_last_pushed", "Entries pushed in the most recent drainer tick."},
               s.drainer.pushed);
    writeGauge(out,
               {"kelmor_drainer_last_failed",
                "Entries that failed and will retry in the most recent tick."},
               s.drainer.failed);
    writeGauge(
        out,
        {"kelmor_drainer_last_dropped",
         "Entries dropped (409 conflict, reconciled by delta pull) in the most recent tick."},
        s.drainer.dropped);
    writeGauge(
        out,
        {"kelmor_drainer_last_deleted_on_cloud",
         "Entries delivered but found SOFT-DELETED on the cloud (voided sale reconciled, not "
         "durably live — investigate if > 0)."},
        s.drainer.deletedOnCloud);
    writeGauge(out,
               {"kelmor_drainer_last_status_conflicts",
                "Status transitions where server LSN ordering masked a higher-priority one (e.g. "
                "completed over an offline cancelled — audit if > 0)."},
               s.drainer.statusConflicts);
    writeGauge(out,
               {"kelmor_outbox_dead_letter",
                "Entries parked in the dead-letter state (broken sync chain — alert if > 0)."},
               s.drainer.deadLetterCount);
    writeGauge(out,
               {"kelmor_outbox_escalated_never_drop",
                "Live MONEY entries (session_close, cash_movement) stuck past the escalation "
                "threshold. These can never dead-letter by design, so kelmor_outbox_dead_letter is "
                "0 for them — alert on THIS gauge."},
               s.escalatedNeverDrop);
    writeGauge(out, {"kelmor_connections", "WS connections currently attached to the hub."},
               s.connections);
    // The enumerator's number is printed as it is, so this help text has to follow any renumbering
    // of the enum.
    writeGauge(out,
               {"kelmor_cloud_ws_state",
                "Cloud WS state: 0 disconnected, 1 connecting, 2 connected, 3 error."},
               static_cast<std::int64_t>(s.cloudWs));
    // With no printers the whole family is left out, its HELP and TYPE lines included.
    if (s.printers.empty()) return out;

    // The header is written once for all printers, since the samples share one metric name.
    // writeGauge would repeat it for each printer and has no place for labels.
    out += "# HELP kelmor_print_queue_depth Pending jobs per printer.\n";
    out += "# TYPE kelmor_print_queue_depth gauge\n";
    for (const PrinterGauge& p : s.printers) {
        // The printer list decides which samples appear: a listed printer without a depth prints
        // 0, and a depth whose id is not listed is not printed.
        const auto depth = s.queueDepths.find(p.id);
        out += "kelmor_print_queue_depth{printer=\"" + escapeLabelValue(p.id) + "\",name=\"" +
               escapeLabelValue(p.name) + "\",role=\"" + p.role + "\"} " +
               std::to_string(depth == s.queueDepths.end() ? 0 : depth->second) + '\n';
    }
    return out;
}

}  // namespace kelmor
