/*
 * Checks the health, readiness and metrics answers by calling their functions directly, with no
 * HTTP server in between. The readiness and metrics functions are coroutines, so runTask drives
 * them to their result. For metrics, a set of readers is collected into a snapshot, which is then
 * rendered as text; the tests replace the readers with lambdas and a fake outbox source whose
 * closed flag stands for a failing database. The current time is passed in, which makes uptime and
 * timestamps exact.
 */
#include "server/rest/routes/health_routes.h"

#include "server/core/ports/outbox_stats_source.h"
#include "server/core/services/connection_registry.h"
#include "server/tests/fake_outbox_stats.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

namespace kelmor {
namespace {

using test::runTask;

// Times here count microseconds since the epoch. The LL suffix makes the product 64-bit; as a
// 32-bit int it would overflow.
constexpr std::int64_t kStart = 1709287200LL * 1'000'000;  // 2024-03-01T10:00:00Z

TEST(HealthRoutes, HealthAnswersTheDeviceAndLocalTime) {
    // POSIX counts zone offsets westward, so "UZT-5" is five hours ahead of UTC and 10:00Z becomes
    // 15:00. tzset makes the C library take up the new value. The setting holds for the whole
    // process, so it outlives this test.
    setenv("TZ", "UZT-5", 1);
    tzset();
    const HealthAnswer a = healthAnswer("dev-1", DateTime{kStart + 123'000, true});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    // The added 123'000 microseconds appear as .123, and the local time carries no zone suffix.
    EXPECT_EQ(a.body, R"({"status":"ok","deviceId":"dev-1","time":"2024-03-01T15:00:00.123"})");
}

// Readiness is decided by whether the outbox can be counted, not by how much waits in it: three
// pending entries are still ready.
TEST(HealthRoutes, ReadinessFollowsTheOutboxCount) {
    test::FakeOutboxStats db;
    db.pending = 3;
    HealthAnswer a = runTask(readinessAnswer(db));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"status":"ready","database":"ok","outboxPending":3})");

    // The count of 3 stays set, yet the answer leaves it out and gives the database's error text
    // as the reason. The failure becomes a 503 instead of escaping the coroutine.
    db.closed = true;
    a = runTask(readinessAnswer(db));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.body, R"({"status":"not_ready","reason":"database is closed"})");
}

// The complete text for a server with nothing to report, compared byte for byte, so a change to a
// help text, a name or the order of gauges must be made here too. The two gauges read from the
// database show -1 when it fails, while the dead-letter count comes from the drainer's state and
// stays 0. Without printers the queue depth gauge is absent altogether, its HELP and TYPE lines
// included.
constexpr const char* kBaseMetrics =
    "# HELP kelmor_uptime_seconds Seconds elapsed since server boot.\n"
    "# TYPE kelmor_uptime_seconds gauge\n"
    "kelmor_uptime_seconds 1\n"
    "# HELP kelmor_outbox_pending Outbox entries waiting to push to cloud (-1 = DB error).\n"
    "# TYPE kelmor_outbox_pending gauge\n"
    "kelmor_outbox_pending -1\n"
    "# HELP kelmor_drainer_last_pushed Entries pushed in the most recent drainer tick.\n"
    "# TYPE kelmor_drainer_last_pushed gauge\n"
    "kelmor_drainer_last_pushed 0\n"
    "# HELP kelmor_drainer_last_failed Entries that failed and will retry in the most recent "
    "tick.\n"
    "# TYPE kelmor_drainer_last_failed gauge\n"
    "kelmor_drainer_last_failed 0\n"
    "# HELP kelmor_drainer_last_dropped Entries dropped (409 conflict, reconciled by delta pull) "
    "in the most recent tick.\n"
    "# TYPE kelmor_drainer_last_dropped gauge\n"
    "kelmor_drainer_last_dropped 0\n"
    "# HELP kelmor_drainer_last_deleted_on_cloud Entries delivered but found SOFT-DELETED on the "
    "cloud (voided sale reconciled, not durably live — investigate if > 0).\n"
    "# TYPE kelmor_drainer_last_deleted_on_cloud gauge\n"
    "kelmor_drainer_last_deleted_on_cloud 0\n"
    "# HELP kelmor_drainer_last_status_conflicts Status transitions where server LSN ordering "
    "masked a higher-priority one (e.g. completed over an offline cancelled — audit if > 0).\n"
    "# TYPE kelmor_drainer_last_status_conflicts gauge\n"
    "kelmor_drainer_last_status_conflicts 0\n"
    "# HELP kelmor_outbox_dead_letter Entries parked in the dead-letter state (broken sync chain "
    "— alert if > 0).\n"
    "# TYPE kelmor_outbox_dead_letter gauge\n"
    "kelmor_outbox_dead_letter 0\n"
    "# HELP kelmor_outbox_escalated_never_drop Live MONEY entries (session_close, cash_movement) "
    "stuck past the escalation threshold. These can never dead-letter by design, so "
    "kelmor_outbox_dead_letter is 0 for them — alert on THIS gauge.\n"
    "# TYPE kelmor_outbox_escalated_never_drop gauge\n"
    "kelmor_outbox_escalated_never_drop -1\n"
    "# HELP kelmor_connections WS connections currently attached to the hub.\n"
    "# TYPE kelmor_connections gauge\n"
    "kelmor_connections 0\n"
    "# HELP kelmor_cloud_ws_state Cloud WS state: 0 disconnected, 1 connecting, 2 connected, 3 "
    "error.\n"
    "# TYPE kelmor_cloud_ws_state gauge\n"
    "kelmor_cloud_ws_state 0\n";

TEST(MetricsText, ClosedDatabaseAndNothingRunningYet) {
    auto db = std::make_shared<test::FakeOutboxStats>();
    db->closed = true;
    MetricsReaders readers;
    readers.database = db;
    readers.connectionRegistry = std::make_shared<ConnectionRegistry>();
    // No cloud state at all is reported as 0, the same as disconnected.
    readers.cloudWsState = [] { return std::nullopt; };
    readers.outboxDrainerState = [] { return OutboxDrainerState{}; };
    readers.printers = [] { return std::vector<PrinterGauge>{}; };
    readers.queueDepths = [] { return std::map<std::string, std::int64_t>{}; };
    readers.startTime = DateTime{kStart, false};

    // 1.9 s after start is one whole second.
    const MetricsSnapshot s = runTask(collectMetrics(readers, DateTime{kStart + 1'900'000, false}));
    EXPECT_EQ(renderMetrics(s), kBaseMetrics);
}

// The six drainer values all differ, so a gauge wired to the wrong field shows up.
TEST(MetricsText, ReadsEverySourceAndLabelsPrinters) {
    auto db = std::make_shared<test::FakeOutboxStats>();
    db->pending = 7;
    db->escalated = 2;
    auto registry = std::make_shared<ConnectionRegistry>();
    for (const char* device : {"t1", "k1"}) {
        ClientConnection c;
        c.deviceId = device;
        registry->registerConnection(c);
    }
    MetricsReaders readers;
    readers.database = db;
    readers.connectionRegistry = registry;
    readers.cloudWsState = [] { return CloudWsGauge::error; };
    readers.outboxDrainerState = [] {
        return OutboxDrainerState{.pushed = 5,
                                  .dropped = 3,
                                  .failed = 4,
                                  .deadLetterCount = 9,
                                  .deletedOnCloud = 2,
                                  .statusConflicts = 1};
    };
    readers.printers = [] {
        // The printers come out in this order, not in the key order of the depth map, which would
        // put k2 first. "unknown" has no entry in that map and is reported with depth 0 rather
        // than left out.
        return std::vector<PrinterGauge>{{"p\\1", "a\"b", "receipt"},
                                         {"k2", "Oshxona\nline", "kitchen"},
                                         {"unknown", "Bar", "bar"}};
    };
    readers.queueDepths = [] {
        return std::map<std::string, std::int64_t>{{"p\\1", 4}, {"k2", 0}};
    };
    readers.startTime = DateTime{kStart, false};

    const std::string text =
        renderMetrics(runTask(collectMetrics(readers, DateTime{kStart + 3'600'000'000LL, false})));
    // The line end belongs to each needle: without it "kelmor_connections 2" would also match a
    // value of 20.
    for (const char* line : {
             "kelmor_uptime_seconds 3600\n",
             "kelmor_outbox_pending 7\n",
             "kelmor_drainer_last_pushed 5\n",
             "kelmor_drainer_last_failed 4\n",
             "kelmor_drainer_last_dropped 3\n",
             "kelmor_drainer_last_deleted_on_cloud 2\n",
             "kelmor_drainer_last_status_conflicts 1\n",
             "kelmor_outbox_dead_letter 9\n",
             "kelmor_outbox_escalated_never_drop 2\n",
             "kelmor_connections 2\n",
             "kelmor_cloud_ws_state 3\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Starting with the last fixed gauge and comparing up to the end of the text proves that the
    // printer block follows it directly and that nothing comes after. HELP and TYPE appear once
    // for all printers. Read without the C++ escapes, the first label is p\\1: one backslash in
    // the id, two in the output.
    const std::string tail =
        "kelmor_cloud_ws_state 3\n"
        "# HELP kelmor_print_queue_depth Pending jobs per printer.\n"
        "# TYPE kelmor_print_queue_depth gauge\n"
        "kelmor_print_queue_depth{printer=\"p\\\\1\",name=\"a\\\"b\",role=\"receipt\"} 4\n"
        "kelmor_print_queue_depth{printer=\"k2\",name=\"Oshxona\\nline\",role=\"kitchen\"} 0\n"
        "kelmor_print_queue_depth{printer=\"unknown\",name=\"Bar\",role=\"bar\"} 0\n";
    // A shorter text would make the unsigned subtraction below wrap around, and substr would throw
    // instead of showing a plain failure.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(MetricsText, EscapesLabelValues) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The case with backslash, quote and line end together shows that each character is escaped
    // once: three characters become six. Escaping quotes before backslashes in separate passes
    // would double the backslashes just added. Text outside ASCII passes through unchanged.
    for (const Case& c : {Case{"plain", "plain"}, Case{"p\\1", "p\\\\1"}, Case{"a\"b", "a\\\"b"},
                          Case{"x\ny", "x\\ny"}, Case{"\\\"\n", "\\\\\\\"\\n"},
                          Case{"Oʻzbek", "Oʻzbek"}, Case{"", ""}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escapeLabelValue(c.in), c.out);
    }
}

// The exposition text must be accepted by Prometheus' own checker when it is installed.
TEST(MetricsText, PassesPromtool) {
    const QString promtool = QStandardPaths::findExecutable("promtool");
    // The tool is optional, so a machine without it skips this test instead of failing it.
    if (promtool.isEmpty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    // The snapshot is filled by hand, without readers, to put the awkward values in one text: -1
    // gauges, labels with a backslash, a quote and a line end, and a printer without a queue
    // depth.
    MetricsSnapshot s;
    s.outboxPending = -1;
    s.escalatedNeverDrop = -1;
    s.connections = 3;
    s.printers = {{"p\\1", "a\"b", "receipt"}, {"k\n2", "Oshxona", "kitchen"}};
    s.queueDepths = {{"p\\1", 2}};
    QProcess p;
    p.start(promtool, {"check", "metrics"});
    ASSERT_TRUE(p.waitForStarted());
    p.write(QByteArray::fromStdString(renderMetrics(s)));
    // promtool reads its input to the end, so without this it would go on waiting and the 30
    // seconds below would run out. Qt closes the channel only after the written bytes have gone
    // out.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString()
                               << p.readAllStandardError().toStdString();
}

}  // namespace
}  // namespace kelmor
