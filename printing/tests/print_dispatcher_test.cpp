/*
 * Drives PrintDispatcher from the outside: a test sets printers, dispatches jobs and reads the
 * outcomes that come back through the result callback. Harness records those outcomes with their
 * arrival times, while the device end is a scripted transport, a fake TCP printer or a noop
 * printer. Tests about waiting jobs script a hold as the first step, spin the event loop until
 * that send has begun, look at the queue, and then set released. Whatever the dispatcher points to
 * or captures (clock, script, result vectors) must outlive it, so it is declared first.
 */
#include "printing/src/dispatch/print_dispatcher.h"

#include "core/utils/json_text.h"
#include "printing/src/esc_pos/esc_pos.h"
#include "printing/tests/scripted_transport.h"
#include "printing/tests/transport_test_support.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/local_time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoroTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::FakeTcpPrinter;
using SteadyClock = std::chrono::steady_clock;

using test::ScriptedTransport;
using Step = ScriptedTransport::Step;

// The receipt role is the default because an untargeted report, the default job type of job(), is
// routed to a receipt printer. The fixed name matters too: a kitchen ticket for a printer without
// a station is headed with it.
PrinterConfig printer(std::string id, PrinterTransportConfig transport,
                      PrinterRole role = PrinterRole::receipt,
                      std::optional<std::string> station = std::nullopt) {
    return PrinterConfig{.id = std::move(id),
                         .name = "Printer",
                         .role = role,
                         .stationId = std::move(station),
                         .transport = std::move(transport)};
}
PrinterTransportConfig tcp(std::string host, std::int64_t port) {
    return {TcpPrinterTransport{.host = std::move(host), .port = port}};
}
PrinterTransportConfig noop() {
    return {NoopPrinterTransport{}};
}
PrinterTransportConfig systemQueue(std::string queue) {
    return {SystemPrinterTransport{.queue = std::move(queue)}};
}

// A null payload, which is what the default {} gives, is replaced by a title and one line that
// carry the id, so that the sent bytes tell which job they belong to. OrderedJson::object() is not
// null and stays empty.
PrintJob job(std::string id, PrintJobType type = PrintJobType::report, OrderedJson payload = {}) {
    if (payload.is_null())
        payload = {{"title", id}, {"lines", OrderedJson::array({"line of " + id})}};
    // The id is moved only here, after the default payload has been built from it.
    return PrintJob{.id = std::move(id), .type = type, .payload = PrintPayload(std::move(payload))};
}

// A dispatcher whose results are collected with the moment each arrived.
struct Harness {
    // The callback holds this, so a Harness must stay where it was built and not be copied or
    // moved. The options are taken by value, but a factory or clock inside them still refers to
    // objects of the test.
    explicit Harness(PrintDispatcherOptions options = {},
                     PrintDispatcher::TemplateLoader loader = {})
        : dispatcher(
              [this](const PrintJobResult& r) {
                  results.push_back(r);
                  resultTimes.push_back(SteadyClock::now());
              },
              std::move(loader), std::move(options)) {}
    // Runs the disposal to its end while the result vectors still exist, because disposing can
    // itself report results. A test that has already disposed the dispatcher calls dispose a
    // second time here.
    ~Harness() { test::runTask(dispatcher.dispose(), 30000); }

    // At least count results are enough, so a surplus result does not show here; a test that cares
    // about the exact number checks results.size() itself.
    bool waitForResults(std::size_t count, int timeoutMs = 10000) {
        return test::spinUntil([&] { return results.size() >= count; }, timeoutMs);
    }
    // The pointer leads into results and is good only until the next result arrives, as a
    // push_back may move the elements. Fetch it once all awaited results are in. It is null when
    // the job has no result yet.
    const PrintJobResult* resultOf(const std::string& jobId) const {
        for (const PrintJobResult& r : results)
            if (r.job.id == jobId) return &r;
        return nullptr;
    }

    std::vector<PrintJobResult> results;
    std::vector<SteadyClock::time_point> resultTimes;
    // Declared last, so it is built after the vectors its callback writes to and destroyed before
    // them.
    PrintDispatcher dispatcher;
};

// Every transport the factory made, in order, each a scripted one.
struct ScriptedFactory {
    // Each transport gets its own copy, so a rebuilt transport starts again at the first step. The
    // tests count on a send succeeding once the steps are used up, or when there were none.
    std::deque<Step> script;
    // Sharing ownership keeps a transport readable after the dispatcher has replaced or disposed
    // it, which is how the tests count its sends and disposals.
    std::vector<std::pair<PrinterConfig, std::shared_ptr<ScriptedTransport>>> made;

    // The returned function holds this, so the ScriptedFactory has to be declared before the
    // Harness that uses it.
    PrintTransportFactory factory() {
        return [this](const PrinterConfig& p) {
            auto transport = std::make_shared<ScriptedTransport>(script);
            made.emplace_back(p, transport);
            return transport;
        };
    }
};

// The cast drops the fraction: 149.9 ms counts as 149, so a pause that is slightly too short
// cannot pass a check for at least 150.
long long msBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST(PrintDispatcher, PrintersOnOneHostInAnyLetterCaseShareOneQueue) {
    FakeTcpPrinter device;
    int transportsMade = 0;
    PrintDispatcherOptions options;
    // Counts the calls but hands over to the real factory, so the bytes do travel over TCP to the
    // fake device.
    options.transportFactory = [&transportsMade](const PrinterConfig& p) {
        ++transportsMade;
        return defaultPrintTransportFactory(p);
    };
    Harness h(options);
    // The hosts differ in letter case and in surrounding blanks, yet must give one queue. The
    // untargeted job goes to "lower" as the receipt printer; the other one names "upper".
    h.dispatcher.setPrinters(
        {printer("lower", tcp("localhost", device.port())),
         printer("upper", tcp(" LOCALHOST ", device.port()), PrinterRole::bar)});
    h.dispatcher.dispatch(job("first"));
    PrintJob second = job("second");
    second.targetPrinterId = "upper";
    h.dispatcher.dispatch(second);

    ASSERT_TRUE(h.waitForResults(2));
    // The result and the arrival of the bytes at the device are separate events, so the device is
    // awaited as well.
    ASSERT_TRUE(test::spinUntil([&] { return device.received().size() == 2; }));
    EXPECT_EQ(transportsMade, 1);
    EXPECT_EQ(h.results[0].job.id, "first");
    // Sharing a queue does not merge the printers: each result names the printer its own job was
    // routed to.
    EXPECT_EQ(h.results[0].printerId, "lower");
    EXPECT_EQ(h.results[1].job.id, "second");
    EXPECT_EQ(h.results[1].printerId, "upper");
    for (const PrintJobResult& r : h.results) {
        EXPECT_EQ(r.status, PrintJobOutcome::completed);
        EXPECT_EQ(r.attempts, 1);
    }
    // The printer got them one after the other, in dispatch order, with the gap between.
    EXPECT_TRUE(device.received()[0].contains("line of first"));
    EXPECT_TRUE(device.received()[1].contains("line of second"));
    EXPECT_GE(msBetween(h.resultTimes[0], h.resultTimes[1]), 150);
}

TEST(PrintDispatcher, TransientFailuresAreRetriedWithBackoffOthersFailAtOnce) {
    struct Case {
        std::deque<Step> script;
        PrintJobOutcome status;
        int attempts;
        std::optional<std::string> error;
    };
    // Three attempts are the limit, so a third transient failure is the end. A final failure ends
    // the job at once, whichever attempt it hits: in the third case the ok step behind it is not
    // reached, and in the fourth the retry itself fails for good.
    const Case cases[] = {
        {{Step::transient, Step::transient, Step::ok}, PrintJobOutcome::completed, 3, {}},
        {{Step::transient, Step::transient, Step::transient},
         PrintJobOutcome::failed,
         3,
         "PrintTransportException(transient=true): printer busy"},
        {{Step::final, Step::ok},
         PrintJobOutcome::failed,
         1,
         "PrintTransportException(transient=false): printer broken"},
        {{Step::transient, Step::final},
         PrintJobOutcome::failed,
         2,
         "PrintTransportException(transient=false): printer broken"},
    };
    for (const Case& c : cases) {
        // Steps times ten plus attempts: two steps with one attempt show as 21.
        SCOPED_TRACE(static_cast<int>(c.script.size()) * 10 + c.attempts);
        ScriptedFactory transports{.script = c.script};
        PrintDispatcherOptions options;
        options.transportFactory = transports.factory();
        Harness h(options);
        h.dispatcher.setPrinters({printer("P", tcp("printer.local", 9100))});
        h.dispatcher.dispatch(job("J"));
        ASSERT_TRUE(h.waitForResults(1));
        const PrintJobResult& r = h.results[0];
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.attempts, c.attempts);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.printerId, "P");

        // The transport's own record of sends must agree with the reported attempts; otherwise a
        // retry could happen without being counted.
        const auto& starts = transports.made.at(0).second->sendStarts;
        ASSERT_EQ(starts.size(), static_cast<std::size_t>(c.attempts));
        // 150 ms after the first failure, 300 ms after the second.
        if (starts.size() >= 2) {
            EXPECT_GE(msBetween(starts[0], starts[1]), 150);
            // The upper bound shows that the first pause is the short one and not already the
            // doubled one.
            EXPECT_LT(msBetween(starts[0], starts[1]), 300);
        }
        if (starts.size() >= 3) {
            EXPECT_GE(msBetween(starts[1], starts[2]), 300);
        }
    }
}

TEST(PrintDispatcher, BlankSystemQueueFailsOnceWithoutRetry) {
    Harness h;
    // A queue name of blanks counts as no name. The error is marked transient=false, so the job
    // ends after one attempt.
    h.dispatcher.setPrinters({printer("Q", systemQueue("   "))});
    h.dispatcher.dispatch(job("J"));
    ASSERT_TRUE(h.waitForResults(1));
    EXPECT_EQ(h.results[0].status, PrintJobOutcome::failed);
    EXPECT_EQ(h.results[0].attempts, 1);
    EXPECT_EQ(h.results[0].error, "PrintTransportException(transient=false): Queue nomi bo'sh");
}

// A render error is no reason to try again: the same job renders the same way.
TEST(PrintDispatcher, RenderErrorFailsAfterOneAttemptAndTheQueueGoesOn) {
    ScriptedFactory transports;
    PrintDispatcherOptions options;
    options.transportFactory = transports.factory();
    Harness h(options);
    h.dispatcher.setPrinters({printer("P", tcp("printer.local", 9100))});
    // The text where a list is expected makes rendering fail. That counts as one attempt although
    // nothing reaches the transport, which is why only the good job appears among the sent ones
    // below.
    h.dispatcher.dispatch(job("bad", PrintJobType::report, {{"lines", "not a list"}}));
    h.dispatcher.dispatch(job("good"));
    ASSERT_TRUE(h.waitForResults(2));
    EXPECT_EQ(h.results[0].status, PrintJobOutcome::failed);
    EXPECT_EQ(h.results[0].attempts, 1);
    ASSERT_TRUE(h.results[0].error.has_value());
    // Only the name of the offending field is required, so the wording of the message may change.
    EXPECT_NE(h.results[0].error->find("lines"), std::string::npos) << *h.results[0].error;
    EXPECT_EQ(h.results[1].status, PrintJobOutcome::completed);
    EXPECT_EQ(transports.made.at(0).second->sent.size(), 1u);
}

TEST(PrintDispatcher, JobThatWaitedLongerThanTheLimitIsStaleAndNeverSent) {
    // Time moves only when the test sets it, so the waits are exact to the second however long the
    // test really runs. The dispatcher gets a pointer to this clock.
    test::FixedClock clock(test::localAt(2025, 3, 5, 12, 0, 0));
    const DateTime start = clock.now();
    ScriptedFactory transports{.script = {Step::hold}};
    PrintDispatcherOptions options;
    options.transportFactory = transports.factory();
    options.clock = &clock;
    Harness h(options);
    h.dispatcher.setPrinters({printer("P", tcp("printer.local", 9100))});

    h.dispatcher.dispatch(job("hung"));
    // The other jobs may be dispatched only once this send has begun; before that they would not
    // be sure to wait behind it.
    ASSERT_TRUE(test::spinUntil([&] {
        return !transports.made.empty() && !transports.made[0].second->sendStarts.empty();
    }));
    h.dispatcher.dispatch(job("late"));  // waits 121 s
    clock.set(start.addSeconds(1));
    h.dispatcher.dispatch(job("just in time"));  // waits exactly 120 s
    // Both waiting jobs are now judged at second 121. "late" was queued at 0 and has waited 121 s,
    // over the limit of 120; "just in time" was queued at 1 and has waited exactly 120 s, which is
    // still allowed.
    clock.set(start.addSeconds(121));
    auto& transport = *transports.made[0].second;
    transport.released = true;

    ASSERT_TRUE(h.waitForResults(3));
    const PrintJobResult* late = h.resultOf("late");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->status, PrintJobOutcome::stale);
    EXPECT_EQ(late->attempts, 0);
    EXPECT_EQ(late->error,
              "Chop-ish eskirgan: navbatda 121s turdi (chegara 120s). Chek chop ETILMADI — "
              "kerak bo'lsa qayta chop eting.");
    // The finishing time comes from the injected clock, not from the system's.
    EXPECT_EQ(late->finishedAt, start.addSeconds(121));
    const PrintJobResult* inTime = h.resultOf("just in time");
    ASSERT_NE(inTime, nullptr);
    EXPECT_EQ(inTime->status, PrintJobOutcome::completed);
    // The two sends are "hung" and "just in time"; a stale job is dropped before any attempt,
    // hence its count of 0.
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_TRUE(transport.sent[1].contains("line of just in time"));
    EXPECT_FALSE(transport.sent[1].contains("line of late"));
    // The stale job costs no gap of its own: one gap between the two printed jobs.
    EXPECT_LT(msBetween(h.resultTimes[0], transport.sendStarts[1]), 300);
}

TEST(PrintDispatcher, RoutesByTargetThenStationThenRole) {
    Harness h;
    // The order of the list matters: a kitchen ticket with neither target nor station goes to the
    // first kitchen printer, "hot".
    h.dispatcher.setPrinters({
        printer("hot", noop(), PrinterRole::kitchen, "Hot"),
        printer("bar", noop(), PrinterRole::kitchen, "Bar"),
        printer("till", noop(), PrinterRole::receipt),
        printer("drinks", noop(), PrinterRole::bar),
    });
    struct Case {
        PrintJobType type;
        std::optional<std::string> target;
        std::optional<std::string> station;
        std::optional<std::string> printerId;
        std::optional<std::string> error;
    };
    // A target beats both station and type, so a kitchen ticket aimed at "till" prints there. A
    // target or station that matches no printer fails the job instead of falling back to another
    // printer. The station counts for kitchen tickets only: the receipt for "Bar" still goes to
    // the till.
    const Case cases[] = {
        {PrintJobType::kitchenTicket, {}, "Bar", "bar", {}},
        {PrintJobType::kitchenTicket, {}, {}, "hot", {}},
        {PrintJobType::kitchenTicket,
         {},
         "S9",
         {},
         "No matching printer for kitchenTicket (target=null, station=S9)"},
        {PrintJobType::report, {}, {}, "till", {}},
        {PrintJobType::receipt, {}, "Bar", "till", {}},
        {PrintJobType::report, "drinks", {}, "drinks", {}},
        {PrintJobType::kitchenTicket, "till", "Bar", "till", {}},
        {PrintJobType::custom,
         "gone",
         {},
         {},
         "No matching printer for custom (target=gone, station=null)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        PrintJob j = job("J" + std::to_string(i), c.type, {{"stationName", "S"}});
        j.targetPrinterId = c.target;
        j.targetStationId = c.station;
        // All cases share one Harness and its results pile up, so each case waits for one more
        // than there were before.
        const std::size_t before = h.results.size();
        h.dispatcher.dispatch(j);
        ASSERT_TRUE(h.waitForResults(before + 1));
        const PrintJobResult& r = h.results.back();
        EXPECT_EQ(r.printerId, c.printerId);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, c.error ? PrintJobOutcome::failed : PrintJobOutcome::completed);
        // A job without a printer is reported with no attempt at all.
        EXPECT_EQ(r.attempts, c.error ? 0 : 1);
    }
}

TEST(PrintDispatcher, KitchenTicketWithoutStationIsHeadedWithItsPrinterStation) {
    Harness h;
    h.dispatcher.setPrinters({printer("hot", noop(), PrinterRole::kitchen, " Hot "),
                              printer("plain", noop(), PrinterRole::kitchen)});
    struct Case {
        std::string target;
        OrderedJson payload;
        std::string stationName;  // "" for none
    };
    // The heading is the ticket's own stationName unless that is missing or blank, then the
    // printer's station without its outer blanks (" Hot " gives "Hot"), then the printer's name. A
    // ticket with a categoryName gets no heading added.
    const Case cases[] = {
        {"hot", OrderedJson::object(), "Hot"},     {"plain", OrderedJson::object(), "Printer"},
        {"hot", {{"stationName", "  "}}, "Hot"},   {"hot", {{"stationName", "Grill"}}, "Grill"},
        {"hot", {{"categoryName", "Salads"}}, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        PrintJob j = job("K" + std::to_string(i), PrintJobType::kitchenTicket, c.payload);
        j.targetPrinterId = c.target;
        const std::size_t before = h.results.size();
        h.dispatcher.dispatch(j);
        ASSERT_TRUE(h.waitForResults(before + 1));
        // The job inside the result carries the completed payload, so the heading can be read
        // there without searching the printed bytes.
        const OrderedJson& payload = h.results.back().job.payload.json();
        if (c.stationName.empty()) {
            EXPECT_FALSE(payload.contains("stationName"));
        } else {
            EXPECT_EQ(payload.at("stationName"), c.stationName);
        }
    }
}

TEST(PrintDispatcher, CashDrawerPulseFollowsReceiptsOnly) {
    FakeTcpPrinter device;
    Harness h;
    h.dispatcher.setPrinters({printer("till", tcp("127.0.0.1", device.port()))});
    const QByteArray pulse = QByteArray::fromHex("1B700019FA");
    struct Case {
        PrintJobType type;
        bool drawer;
        bool pulsed;
    };
    // It takes both the receipt type and the flag: a preReceipt with the flag set sends no pulse,
    // nor does a receipt without it.
    const Case cases[] = {
        {PrintJobType::receipt, true, true},
        {PrintJobType::preReceipt, true, false},
        {PrintJobType::receipt, false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        PrintJob j = job("D" + std::to_string(i), c.type, OrderedJson::object());
        j.openCashDrawer = c.drawer;
        h.dispatcher.dispatch(j);
        ASSERT_TRUE(h.waitForResults(i + 1));
        ASSERT_TRUE(test::spinUntil([&] { return device.received().size() == i + 1; }));
        const QByteArray& bytes = device.received()[i];
        // The pulse has to be the last thing sent, after the whole receipt, and the count below
        // makes sure it is not sent twice.
        EXPECT_EQ(bytes.endsWith(pulse), c.pulsed) << bytes.right(8).toHex().toStdString();
        EXPECT_EQ(bytes.count(pulse), c.pulsed ? 1 : 0);
    }
}

TEST(PrintDispatcher, QueueDepthsCountWaitingJobsUnderTheirPrinter) {
    ScriptedFactory transports{.script = {Step::hold}};
    PrintDispatcherOptions options;
    options.transportFactory = transports.factory();
    Harness h(options);
    EXPECT_TRUE(h.dispatcher.queueDepths().empty());

    const PrinterConfig a = printer("A", tcp("a.local", 9100));
    const PrinterConfig b = printer("B", tcp("b.local", 9100), PrinterRole::bar);
    h.dispatcher.setPrinters({a, b});
    using Depths = std::map<std::string, std::int64_t>;
    // A listed printer shows up with 0 even before its first job, while the map was empty before
    // any printer was set.
    EXPECT_EQ(h.dispatcher.queueDepths(), (Depths{{"A", 0}, {"B", 0}}));

    for (const char* id : {"1", "2", "3"})
        h.dispatcher.dispatch(job(id));
    ASSERT_TRUE(test::spinUntil([&] {
        return !transports.made.empty() && !transports.made[0].second->sendStarts.empty();
    }));
    // The job being printed is not waiting.
    EXPECT_EQ(h.dispatcher.queueDepths(), (Depths{{"A", 2}, {"B", 0}}));
    // A printer dropped from the list still shows what waits for it.
    h.dispatcher.setPrinters({b});
    EXPECT_EQ(h.dispatcher.queueDepths(), (Depths{{"A", 2}, {"B", 0}}));

    transports.made[0].second->released = true;
    ASSERT_TRUE(h.waitForResults(3));
    // Once its last job has left the queue, the dropped printer disappears from the map, whereas
    // the listed one stays with 0. Its waiting jobs were still printed on A, as the loop below
    // checks.
    EXPECT_EQ(h.dispatcher.queueDepths(), (Depths{{"B", 0}}));
    for (const PrintJobResult& r : h.results) {
        EXPECT_EQ(r.printerId, "A");
        EXPECT_EQ(r.status, PrintJobOutcome::completed);
    }
}

TEST(PrintDispatcher, BackgroundJobsGiveWayToNormalJobsOfTheSamePrinter) {
    ScriptedFactory transports{.script = {Step::hold}};
    PrintDispatcherOptions options;
    options.transportFactory = transports.factory();
    // Only the order matters here, so the six jobs run without pauses.
    options.jobGap = 0ms;
    Harness h(options);
    const PrinterConfig a = printer("A", tcp("a.local", 9100));
    h.dispatcher.setPrinters({a});

    h.dispatcher.dispatch(job("bg1"), PrintPriority::background);
    ASSERT_TRUE(test::spinUntil([&] {
        return !transports.made.empty() && !transports.made[0].second->sendStarts.empty();
    }));
    for (const char* id : {"bg2", "bg3"})
        h.dispatcher.dispatch(job(id), PrintPriority::background);
    // Three background jobs are present, one of them in hand, and none counts as normal.
    EXPECT_EQ(h.dispatcher.normalJobsAt(a), 0);
    h.dispatcher.dispatch(job("real1"));
    h.dispatcher.dispatch(job("bg4"), PrintPriority::background);
    h.dispatcher.dispatch(job("real2"));
    // Waiting normal jobs count, the background ones do not.
    EXPECT_EQ(h.dispatcher.normalJobsAt(a), 2);
    // The depth counts waiting jobs of both priorities: bg2, bg3, real1, bg4 and real2. bg1 is
    // being sent and is left out.
    EXPECT_EQ(h.dispatcher.queueDepths().at("A"), 5);

    transports.made[0].second->released = true;
    ASSERT_TRUE(h.waitForResults(6));
    std::vector<std::string> order;
    for (const PrintJobResult& r : h.results)
        order.push_back(r.job.id);
    // The job in hand finishes; then the real jobs in their own order, then the rest of the run.
    EXPECT_EQ(order, (std::vector<std::string>{"bg1", "real1", "real2", "bg2", "bg3", "bg4"}));
    EXPECT_EQ(h.dispatcher.normalJobsAt(a), 0);
}

TEST(PrintDispatcher, NormalJobInHandCountsAsHeldByThePrinter) {
    ScriptedFactory transports{.script = {Step::hold}};
    PrintDispatcherOptions options;
    options.transportFactory = transports.factory();
    Harness h(options);
    const PrinterConfig a = printer("A", tcp("a.local", 9100));
    // Same address as A: one queue.
    const PrinterConfig sameHost = printer("A2", tcp("A.LOCAL", 9100), PrinterRole::bar);
    const PrinterConfig kitchen = printer("K", tcp("k.local", 9100), PrinterRole::kitchen);
    h.dispatcher.setPrinters({a, sameHost, kitchen});
    h.dispatcher.dispatch(job("real"));
    ASSERT_TRUE(test::spinUntil([&] {
        return !transports.made.empty() && !transports.made[0].second->sendStarts.empty();
    }));
    // Unlike queueDepths, this count includes the job being sent. It belongs to the queue, so the
    // second printer at the same address reports it too.
    EXPECT_EQ(h.dispatcher.normalJobsAt(a), 1);
    EXPECT_EQ(h.dispatcher.normalJobsAt(sameHost), 1);
    EXPECT_EQ(h.dispatcher.normalJobsAt(kitchen), 0);
    // route only tells where a job would go and queues nothing, so "real" remains the one job with
    // a result.
    EXPECT_EQ(h.dispatcher.route(job("auto"))->id, "A");
    PrintJob targeted = job("k");
    targeted.targetPrinterId = "K";
    EXPECT_EQ(h.dispatcher.route(targeted)->id, "K");
    targeted.targetPrinterId = "gone";
    EXPECT_FALSE(h.dispatcher.route(targeted).has_value());
    transports.made[0].second->released = true;
    ASSERT_TRUE(h.waitForResults(1));
}

TEST(PrintDispatcher, DisposeFailsWaitingJobsAndLetsTheJobInHandFinish) {
    ScriptedFactory transports{.script = {Step::hold}};
    PrintDispatcherOptions options;
    options.transportFactory = transports.factory();
    Harness h(options);
    h.dispatcher.setPrinters({printer("P", tcp("printer.local", 9100))});
    for (const char* id : {"printing", "waiting 1", "waiting 2"})
        h.dispatcher.dispatch(job(id));
    ASSERT_TRUE(test::spinUntil([&] {
        return !transports.made.empty() && !transports.made[0].second->sendStarts.empty();
    }));
    auto& transport = *transports.made[0].second;

    bool disposed = false;
    // The lambda must stay a named local: the coroutine reaches its captures through the closure
    // object, which therefore has to live until the task is done.
    auto dispose = [&]() -> QCoro::Task<void> {
        co_await h.dispatcher.dispose();
        disposed = true;
    };
    auto disposing = dispose();
    // Checked without spinning the event loop: the waiting jobs have to be failed before dispose
    // first suspends. Their results thus come ahead of that of the job in hand.
    ASSERT_EQ(h.results.size(), 2u);
    for (const PrintJobResult& r : h.results) {
        EXPECT_EQ(r.status, PrintJobOutcome::failed);
        EXPECT_EQ(r.attempts, 0);
        EXPECT_EQ(r.printerId, "P");
        EXPECT_EQ(r.error, PrintDispatcher::kDisposedError);
    }
    EXPECT_EQ(h.results[0].job.id, "waiting 1");
    test::spinFor(50);
    EXPECT_FALSE(disposed);  // the job in hand is still being sent

    transport.released = true;
    ASSERT_TRUE(test::spinUntil([&] { return disposed; }));
    ASSERT_EQ(h.results.size(), 3u);
    EXPECT_EQ(h.results[2].job.id, "printing");
    EXPECT_EQ(h.results[2].status, PrintJobOutcome::completed);
    EXPECT_EQ(transport.disposals, 1);

    h.dispatcher.dispatch(job("after"));
    // A job dispatched after disposal is answered at once, inside the dispatch call, again without
    // spinning.
    ASSERT_EQ(h.results.size(), 4u);
    EXPECT_EQ(h.results[3].status, PrintJobOutcome::failed);
    EXPECT_EQ(h.results[3].error, PrintDispatcher::kDisposedError);
}

TEST(PrintDispatcher, ChangedTransportSettingsGiveTheQueueANewTransport) {
    ScriptedFactory transports;
    PrintDispatcherOptions options;
    options.transportFactory = transports.factory();
    Harness h(options);
    PrinterConfig p = printer("P", tcp("printer.local", 9100));
    h.dispatcher.setPrinters({p});
    h.dispatcher.dispatch(job("1"));
    ASSERT_TRUE(h.waitForResults(1));

    // The same settings again, and a renamed printer: nothing to rebuild.
    p.name = "Renamed";
    h.dispatcher.setPrinters({p});
    ASSERT_EQ(transports.made.size(), 1u);

    // A new connect time-out keeps the endpoint but not the transport.
    std::get<TcpPrinterTransport>(p.transport.settings).connectTimeout = 1500ms;
    h.dispatcher.setPrinters({p});
    // The new transport is made within setPrinters itself, not when the next job comes, and the
    // idle old one has already been disposed by then.
    ASSERT_EQ(transports.made.size(), 2u);
    EXPECT_EQ(transports.made[1].first.transport, p.transport);
    EXPECT_EQ(transports.made[0].second->disposals, 1);

    h.dispatcher.dispatch(job("2"));
    ASSERT_TRUE(h.waitForResults(2));
    // One job each: the first went out through the old transport, the second through the new one.
    EXPECT_EQ(transports.made[0].second->sent.size(), 1u);
    EXPECT_EQ(transports.made[1].second->sent.size(), 1u);
}

TEST(PrintDispatcher, JobsOfOnePrinterKeepTheGapEvenWhenTheQueueRanDry) {
    ScriptedFactory transports;
    PrintDispatcherOptions options;
    options.transportFactory = transports.factory();
    Harness h(options);
    h.dispatcher.setPrinters({printer("P", tcp("printer.local", 9100))});
    h.dispatcher.dispatch(job("1"));
    ASSERT_TRUE(h.waitForResults(1));
    // Dispatched when the first job is already reported and nothing waits, so the gap has to be
    // remembered by the queue, not just inserted between two waiting jobs.
    h.dispatcher.dispatch(job("2"));
    ASSERT_TRUE(h.waitForResults(2));
    const auto& starts = transports.made.at(0).second->sendStarts;
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(msBetween(h.resultTimes[0], starts[1]), 150);
}

TEST(PrintDispatcher, FailingResultCallbackDoesNotStopTheQueue) {
    std::vector<std::string> seen;
    PrintDispatcher dispatcher([&seen](const PrintJobResult& r) {
        seen.push_back(r.job.id);
        // The id is recorded before the throw, so the first result is counted although its
        // callback fails.
        if (seen.size() == 1) throw std::runtime_error("listener broke");
    });
    dispatcher.setPrinters({printer("P", noop())});
    dispatcher.dispatch(job("1"));
    dispatcher.dispatch(job("2"));
    // EXPECT rather than ASSERT, as ASSERT would leave the test early and skip the dispose below,
    // which no Harness does here.
    EXPECT_TRUE(test::spinUntil([&] { return seen.size() == 2; }));
    test::runTask(dispatcher.dispose());
}

TEST(PrintDispatcher, TemplateLoaderFailureStillPrintsWithTheDefaults) {
    std::vector<PrintJobType> asked;
    PrintDispatcher::TemplateLoader loader =
        [&asked](PrintJobType type) -> QCoro::Task<std::optional<ReceiptTemplate>> {
        asked.push_back(type);
        throw std::runtime_error("store unreadable");
        // Not reached, but co_return makes the lambda a coroutine: the exception is kept in the
        // task and comes out where the task is awaited, not at the call.
        co_return std::nullopt;
    };
    Harness h({}, loader);
    h.dispatcher.setPrinters({printer("P", noop(), PrinterRole::kitchen)});
    h.dispatcher.dispatch(job("J", PrintJobType::kitchenTicket));
    ASSERT_TRUE(h.waitForResults(1));
    EXPECT_EQ(h.results[0].status, PrintJobOutcome::completed) << h.results[0].error.value_or("");
    // The loader was asked exactly once, for the type of the job, so the job completed in spite of
    // the failure and not because the loader was passed over.
    EXPECT_EQ(asked, std::vector<PrintJobType>{PrintJobType::kitchenTicket});
}

// Printers with equal keys share a queue. Host and queue names are trimmed and lower-cased, so "
// Kitchen_1 " becomes kitchen_1, while a noop printer is keyed by its id and so does not share a
// queue with a noop printer of another id.
TEST(PrintDispatcher, EndpointKeys) {
    const struct {
        PrinterConfig printer;
        const char* key;
    } cases[] = {
        {printer("a", tcp("  Printer.LAN ", 9100)), "tcp://printer.lan:9100"},
        {printer("b", systemQueue(" Kitchen_1 ")), "system://kitchen_1"},
        {printer("c", noop()), "noop://c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrintDispatcher::endpointKey(c.printer), c.key);
}

}  // namespace
}  // namespace kelmor
