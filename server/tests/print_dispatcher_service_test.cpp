// The print dispatcher service on the event bus, with a real WebSocket terminal, the real REST
// server and a printer on a loopback TCP port.
#include "server/core/services/print_dispatcher_service.h"

#include "printing/src/dispatch/print_dispatcher.h"
#include "printing/src/model/print_job_result.h"
#include "printing/src/render/print_renderer.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/print_result_buffer.h"
#include "server/tests/rest_test_support.h"
#include "server/tests/ws_test_client.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using test::spinFor;
using test::spinUntil;

// Prints the job's id and keeps every payload it was given, in order.
class RecordingRenderer final : public PrintRenderer {
public:
    explicit RecordingRenderer(std::shared_ptr<std::vector<Json>> seen) : seen_(std::move(seen)) {}
    // The method is const, yet it can record the payload because it writes through the shared
    // pointer. The returned text carries the job's id, so the bytes at the printer show which job
    // arrived and in what order.
    QByteArray render(const PrintJob& job, const ReceiptTemplate*) const override {
        seen_->push_back(job.payload.json());
        return QByteArray::fromStdString("job " + job.id + "\n");
    }
    // The job is taken by value, so the coroutine owns its copy for as long as it runs. Going
    // through render keeps the recording in one place.
    QCoro::Task<QByteArray> renderAsync(PrintJob job,
                                        std::optional<ReceiptTemplate>) const override {
        co_return render(job, nullptr);
    }

private:
    std::shared_ptr<std::vector<Json>> seen_;
};

// A complete print path on one machine. A request on the bus goes through the service and the
// dispatcher to the recording renderer, and the bytes go to the fake TCP printer. Results return
// through onResult, and the print.status events on the bus are gathered both in statuses and in
// the result buffer.
struct PrintLan {
    test::RestServerFixture f;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::FakeTcpPrinter printer;
    PrintResultBuffer results;
    std::shared_ptr<std::vector<Json>> rendered = std::make_shared<std::vector<Json>>();
    std::vector<Json> statuses;
    bool preReceiptEnabled = true;
    Json header = Json::object();
    std::shared_ptr<PrintDispatcherService> service;
    QObject context;
    quint16 port = 0;

    explicit PrintLan(PrintRequestLimits limits = {}) {
        RestServerDeps deps = f.deps();
        // The server and the print service must share this bus; otherwise a terminal's request
        // would not reach the service, nor its status the terminal.
        deps.eventBus = bus;
        f.server = std::make_unique<RestServer>(std::move(deps));
        port = f.start();
        // The buffer and the listener below are attached before the service starts, so no status
        // can be missed.
        results.attach(*bus);
        bus->listen(&context, [this](const WsMessage& m) {
            if (m.type == "print.status") statuses.push_back(*m.payload);
        });

        PrintDispatcherOptions options;
        // No pause between jobs, which keeps the test with many jobs short.
        options.jobGap = std::chrono::milliseconds(0);
        auto seen = rendered;
        options.rendererFactory = [seen](const PrinterConfig&) {
            return std::make_shared<const RecordingRenderer>(seen);
        };
        // The dispatcher needs its result callback before the service exists, and the service
        // needs the dispatcher. The shared cell breaks that circle: it is empty at first and
        // filled once the service is built. It holds a raw pointer, so the callback does not keep
        // the service alive.
        auto target = std::make_shared<PrintDispatcherService*>(nullptr);
        auto dispatcher = std::make_shared<PrintDispatcher>(
            [target](const PrintJobResult& r) { (*target)->onResult(r); }, nullptr, options);
        dispatcher->setPrinters({PrinterConfig{
            .id = "P1",
            .name = "Till",
            .role = PrinterRole::receipt,
            .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = printer.port()}}}});
        // The header and the switch are passed as functions that read this object's members, so a
        // test can change them after the service has started.
        service = std::make_shared<PrintDispatcherService>(
            bus, dispatcher, [this] { return header; }, [this] { return preReceiptEnabled; },
            limits);
        *target = service.get();
        // Starting comes last, because a result that arrived while the cell was still null would
        // be passed on through a null pointer.
        service->start();
    }
    // The service's functions and the listener use this object's members, so the stop is waited
    // for before those members are destroyed.
    ~PrintLan() { test::runTask(service->stop()); }

    // Puts the job straight on the bus, without the WebSocket route a terminal takes.
    void request(const Json& payload) {
        bus->emitMessage(WsMessage{.type = "print.requested", .payload = payload});
    }
    QUrl wsUrl(const std::string& query) const {
        return QUrl(
            QString("ws://127.0.0.1:%1/ws?%2").arg(port).arg(QString::fromStdString(query)));
    }
};

Json receiptJob(const std::string& id, Json payload = Json::object()) {
    return {{"id", id}, {"type", "receipt"}, {"payload", std::move(payload)}};
}

TEST(PrintDispatcherService, RefusesMalformedAndOversizedJobsWithOneStatus) {
    // The width is one above the limit of 384 and the height is well within it, so the width alone
    // causes the refusal.
    Json bigRaster = {{"width", 385}, {"height", 10}, {"bits", Json::array()}};
    Json manyItems = Json::array();
    for (int i = 0; i < 11; ++i)
        manyItems.push_back({{"name", "x"}});
    struct Case {
        const char* name;
        Json payload;
        // Json rather than a string, since the status echoes the id as it was sent: the number 7
        // stays a number, and a job without an id is answered with null.
        Json jobId;
        const char* errorStart;
    };
    const std::vector<Case> cases = {
        {"no id", {{"type", "receipt"}, {"payload", Json::object()}}, nullptr, "invalid payload: "},
        {"numeric id", {{"id", 7}, {"type", "receipt"}}, 7, "invalid payload: "},
        {"items over the cap", receiptJob("J1", {{"items", manyItems}}), "J1",
         "invalid payload: too many items"},
        {"logo wider than 384", receiptJob("J2", {{"logoBits", bigRaster}}), "J2",
         "invalid payload: logoBits width above 384"},
        {"footer logo higher than 384",
         receiptJob("J3", {{"footerLogoBits", {{"width", 8}, {"height", 1000}}}}), "J3",
         "invalid payload: footerLogoBits height above 384"},
        {"payload over the byte cap", receiptJob("J4", {{"text", std::string(3000, 'a')}}), "J4",
         "invalid payload: print job too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Small limits let short payloads exceed them. Eleven items pass the cap of 10 with only
        // about 150 bytes, so it is the item count that refuses them, whereas 3000 characters of
        // text exceed 2048 bytes.
        PrintLan lan(PrintRequestLimits{.maxPayloadBytes = 2048, .maxItems = 10});
        lan.request(c.payload);
        ASSERT_TRUE(spinUntil([&] { return !lan.statuses.empty(); }));
        // The extra wait gives a second status time to show up, so the size check below really
        // means exactly one.
        spinFor(50);
        ASSERT_EQ(lan.statuses.size(), 1u);
        const Json& s = lan.statuses[0];
        EXPECT_EQ(s["jobId"], c.jobId);
        EXPECT_EQ(s["status"], "failed");
        EXPECT_TRUE(s["error"].get<std::string>().starts_with(c.errorStart)) << s.dump();
        // A refused payload is answered with jobId, status and error only, without the count of
        // attempts.
        EXPECT_EQ(s.size(), 3u) << s.dump();
        EXPECT_TRUE(lan.rendered->empty());
    }
}

TEST(PrintDispatcherService, EventWithoutPayloadIsLoggedAndAnsweredWithNothing) {
    test::LogCapture log("print_dispatcher");
    PrintLan lan;
    lan.bus->emitMessage(WsMessage{.type = "print.requested"});
    // There is no event to wait for when nothing should happen, so the test lets a fixed time
    // pass.
    spinFor(100);
    EXPECT_TRUE(lan.statuses.empty());
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"print.requested without payload — ignored"});
}

TEST(PrintDispatcherService, BillRefusedWhileSwitchedOffAsReceiptPrintsForTerminal) {
    PrintLan lan;
    lan.preReceiptEnabled = false;
    test::WsTestClient terminal;
    ASSERT_TRUE(terminal.open(lan.wsUrl("deviceId=t1&role=pos")));
    terminal.send(R"({"type":"subscribe","payload":{"types":["print.status"]}})");
    // The jobs are sent only after a first frame has come back, as a status sent before the
    // subscription is in place could go unseen.
    ASSERT_TRUE(spinUntil([&] { return !terminal.frames().empty(); }));
    terminal.send(
        Json{{"type", "print.requested"},
             {"payload", {{"id", "B1"}, {"type", "preReceipt"}, {"payload", Json::object()}}}}
            .dump());
    terminal.send(Json{{"type", "print.requested"}, {"payload", receiptJob("R1")}}.dump());

    // Filters all frames received so far on each call, since other kinds of frame arrive on the
    // same connection. A frame without a type counts as an empty one and is passed over.
    auto statusesSeen = [&] {
        std::vector<Json> out;
        for (const Json& frame : terminal.frames())
            if (frame.value("type", "") == "print.status") out.push_back(frame["payload"]);
        return out;
    };
    ASSERT_TRUE(spinUntil([&] { return statusesSeen().size() >= 2; }));
    spinFor(100);
    const std::vector<Json> seen = statusesSeen();
    ASSERT_EQ(seen.size(), 2u);
    // The refused bill reports 0 attempts because it never got as far as the printer. It does not
    // hold up the receipt sent after it.
    EXPECT_EQ(seen[0], (Json{{"jobId", "B1"},
                             {"status", "failed"},
                             {"error", "Pre-chek chop etish o'chirilgan (Chek sozlamalari)"},
                             {"attempts", 0}}));
    EXPECT_EQ(seen[1]["jobId"], "R1");
    EXPECT_EQ(seen[1]["status"], "completed");

    ASSERT_TRUE(spinUntil([&] { return lan.printer.received().size() == 1; }));
    EXPECT_EQ(lan.printer.received()[0], QByteArray("job R1\n"));
    // The buffer listens on the same bus, so it holds the same two results in the same order as
    // the terminal saw them.
    const std::vector<Json> buffered = lan.results.results();
    ASSERT_EQ(buffered.size(), 2u);
    EXPECT_EQ(buffered[1]["jobId"], "R1");
    EXPECT_EQ(buffered[1]["status"], "completed");

    // The switch is asked again for every bill.
    lan.preReceiptEnabled = true;
    lan.request({{"id", "B2"}, {"type", "preReceipt"}, {"payload", Json::object()}});
    ASSERT_TRUE(spinUntil([&] { return lan.printer.received().size() == 2; }));
}

TEST(PrintDispatcherService, ShopHeaderFillsReceiptsAndLeavesCustomJobsAlone) {
    PrintLan lan;
    lan.header = {{"shopName", "Header Shop"}, {"shopAddress", "Bozor 5"}, {"shopPhone", "+998"}};
    lan.request(receiptJob("R1", {{"shopName", "Own Shop"}, {"total", 10}}));
    lan.request({{"id", "C1"}, {"type", "custom"}, {"payload", {{"text", "hello"}}}});
    // Waits for the renderer and not the printer, because the payload handed to rendering is what
    // is compared.
    ASSERT_TRUE(spinUntil([&] { return lan.rendered->size() == 2; }));
    // The job's own shopName wins over the header's, and only the missing address and phone are
    // filled in. An ordered_json object also compares the order of its keys, so the header's
    // fields must stand before "total".
    EXPECT_EQ((*lan.rendered)[0], (Json{{"shopName", "Own Shop"},
                                        {"shopAddress", "Bozor 5"},
                                        {"shopPhone", "+998"},
                                        {"total", 10}}));
    EXPECT_EQ((*lan.rendered)[1], (Json{{"text", "hello"}}));
}

// Jobs on the bus are not limited by the sender they name (the kitchen firing publishes a ticket
// per printer and line group itself): a burst from one sender prints whole, and a second start
// prints nothing twice.
TEST(PrintDispatcherService, StartsOnceAndPrintsEveryJobOfOneSender) {
    PrintLan lan;
    // The fixture has already started the service once. If this call subscribed it again, each job
    // would be handled twice.
    lan.service->start();
    constexpr int kJobs = 40;
    for (int i = 0; i < kJobs; ++i) {
        Json job = receiptJob("K" + std::to_string(i));
        job["requestedBy"] = "waiter-1";
        lan.request(job);
    }
    // Forty jobs go through one printer, so this wait is given a longer limit than the others. The
    // further wait after it would let duplicates push the count above 40.
    ASSERT_TRUE(spinUntil([&] { return lan.statuses.size() == kJobs; }, 10000));
    spinFor(100);
    ASSERT_EQ(lan.statuses.size(), std::size_t{kJobs});
    for (const Json& s : lan.statuses)
        EXPECT_EQ(s["status"], "completed") << s.dump();
    EXPECT_TRUE(spinUntil([&] { return lan.printer.received().size() == kJobs; }));
}

TEST(PrintDispatcherService, CashDrawerOpensOnlyWithReceipts) {
    PrintLan lan;
    // The drawer command goes after the rendered bytes; only the receipt's connection carries it.
    lan.request(
        {{"id", "K1"}, {"type", "report"}, {"payload", Json::object()}, {"openCashDrawer", true}});
    // The first job must reach the printer before the second is sent, so that index 0 is K1 and
    // index 1 is R1.
    ASSERT_TRUE(spinUntil([&] { return lan.printer.received().size() == 1; }));
    lan.request(
        {{"id", "R1"}, {"type", "receipt"}, {"payload", Json::object()}, {"openCashDrawer", true}});
    ASSERT_TRUE(spinUntil([&] { return lan.printer.received().size() == 2; }));
    EXPECT_EQ(lan.printer.received()[0], QByteArray("job K1\n"));
    // The receipt's bytes begin with the rendered text but are longer than it; the rest is the
    // drawer command. The report asked for the drawer too, yet its bytes are the rendered text
    // alone.
    EXPECT_NE(lan.printer.received()[1], QByteArray("job R1\n"));
    EXPECT_TRUE(lan.printer.received()[1].startsWith("job R1\n"));
}

}  // namespace
}  // namespace kelmor
