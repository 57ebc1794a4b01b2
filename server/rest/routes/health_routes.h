// Liveness ("/health"), readiness ("/ready") and the Prometheus text page ("/metrics") for the
// branch's monitoring tools. Nothing here is cached: every answer is read afresh.
#pragma once

#include "core/utils/date_time.h"
#include "server/core/ports/cloud_ws_state.h"
#include "server/core/ports/outbox_drainer_state.h"
#include "server/rest/router.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

class ConnectionRegistry;
class OutboxStatsSource;

// The cloud WebSocket client's status as the gauge numbers it.
using CloudWsGauge = CloudWsStatus;

// One configured printer as the queue-depth gauge labels it.
struct PrinterGauge {
    std::string id;
    std::string name;
    std::string role;  // the role's member name: receipt, kitchen, bar or label
};

struct MetricsSnapshot {
    std::int64_t uptimeSeconds = 0;
    std::int64_t outboxPending = 0;       // -1: the database could not be read
    std::int64_t escalatedNeverDrop = 0;  // -1: the database could not be read
    OutboxDrainerState drainer;           // after its latest tick; zeros before it has ticked
    std::int64_t connections = 0;
    CloudWsGauge cloudWs = CloudWsGauge::disconnected;
    std::vector<PrinterGauge> printers;               // configuration order
    std::map<std::string, std::int64_t> queueDepths;  // by printer id; missing means 0
};

// The readers the metrics page calls on every request, each reading its source at call time.
struct MetricsReaders {
    std::function<std::optional<CloudWsGauge>()> cloudWsState;  // none: no cloud WS client
    std::shared_ptr<ConnectionRegistry> connectionRegistry;
    std::shared_ptr<OutboxStatsSource> database;
    std::function<OutboxDrainerState()> outboxDrainerState;
    std::function<std::vector<PrinterGauge>()> printers;
    std::function<std::map<std::string, std::int64_t>()> queueDepths;
    DateTime startTime;
};

struct HealthAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What keeps the database from storing now (AppDatabase::storageFault), read without touching
// the database; none while it works.
using StorageFaultReader = std::function<std::optional<std::string>()>;

// GET "/health" and GET "/ready", with full paths (mounted at "/").
Router buildHealthRouter(std::string deviceId, std::shared_ptr<OutboxStatsSource> database,
                         StorageFaultReader storageFault = {});
// GET "/metrics", with its full path (mounted at "/").
Router buildMetricsRouter(MetricsReaders readers);

// {"status":"ok","deviceId":…,"time":…}; touches nothing that can fail. While the database
// cannot store, still 200 (the process lives and answers) but {"status":"degraded", …,
// "database": <why>}: a server whose every write fails is not one to report as fine.
HealthAnswer healthAnswer(const std::string& deviceId, const DateTime& now,
                          const std::optional<std::string>& storageFault = std::nullopt);
// 200 {"status":"ready","database":"ok","outboxPending":n}, or 503 "not_ready" with the reason.
QCoro::Task<HealthAnswer> readinessAnswer(OutboxStatsSource& database);

// Reads every source once; only the two database reads are guarded (they give -1).
QCoro::Task<MetricsSnapshot> collectMetrics(const MetricsReaders& readers, const DateTime& now);
std::string renderMetrics(const MetricsSnapshot& snapshot);
// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace kelmor
