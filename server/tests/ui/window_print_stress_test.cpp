// The printer stress test: the dialog over a port it is given (validation, the run, the tally of
// outcomes by job id, the question when real jobs wait) and the real port of the composition
// root, whose tickets go through the print dispatcher to loopback printers without holding up a
// kitchen ticket or a customer's receipt.
#include "server/ui/print_stress_test_dialog.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/print_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/print_dispatcher_service.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_tcp_printer.h"
#include "tests/support/log_capture.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// A port that records what the dialog sends and lets the test play the print outcomes.
struct StressPortRig {
    // Jobs in the order the dialog handed them over. They go no further, so a test plays each
    // outcome itself.
    std::vector<PrintJob> dispatched;
    // Open status subscriptions by id. The size of this map shows whether a new run replaced the
    // old subscription and whether closing the dialog dropped it.
    std::map<int, std::function<void(const OrderedJson&)>> listeners;
    // Ids only go up, so an unsubscribe function kept from an older subscription cannot erase a
    // newer one.
    int nextListener = 0;
    std::int64_t queued = 0;
    // The printer the run would reach and its real jobs; none: no printer matches.
    std::optional<std::pair<std::string, std::int64_t>> ahead =
        std::pair<std::string, std::int64_t>{"Kassa printeri", 0};
    // One entry for each question about real jobs, in order; nullopt stands for the automatic
    // printer choice.
    std::vector<std::optional<std::string>> askedAbout;
    // Copied when port() is called, so it must be filled before that. Left empty, the dialog
    // offers no printer choice at all.
    std::vector<PrintStressPrinterOption> printers;

    // The callbacks hold a pointer to this rig, so the rig must outlive the dialog; the tests
    // declare it first for that reason. Because ahead and queued are read at each call, a test can
    // change them while a question or a run is open.
    PrintStressTestPort port() {
        PrintStressTestPort p;
        p.dispatch = [this](PrintJob job) { dispatched.push_back(std::move(job)); };
        p.subscribeStatuses = [this](std::function<void(const OrderedJson&)> onStatus) {
            // The id is copied into the unsubscribe function, which then removes exactly this
            // entry, however many others came later.
            const int id = nextListener++;
            listeners[id] = std::move(onStatus);
            return std::function<void()>([this, id] { listeners.erase(id); });
        };
        p.printers = printers;
        p.queuedCount = [this] { return queued; };
        p.realJobsAhead = [this](const std::optional<std::string>& printerId) {
            askedAbout.push_back(printerId);
            return ahead;
        };
        // A fixed clock, so that the time printed on a ticket can be compared to the millisecond.
        p.now = [] { return *DateTime::tryParseIso("2026-03-05T09:07:04.020"); };
        return p;
    }
    void outcome(const OrderedJson& payload) {
        // Iterates over a copy, because a listener may unsubscribe while it is called, and erasing
        // from the map being walked would invalidate the iterator.
        const auto current = listeners;
        for (const auto& [id, listener] : current)
            listener(payload);
    }
};

// Gives an empty string for a counter that does not exist, so a wrong name fails the comparison
// instead of crashing the test.
QString stressCounterText(PrintStressTestDialog& dialog, const char* name) {
    QLabel* label = dialog.counter(name);
    return label ? label->text() : QString();
}

// Starts a run and answers the question the dialog asks before it; gives the question's text
// (empty when none was asked).
QString startAnswering(PrintStressTestDialog& dialog, bool yes,
                       const std::function<void()>& whileAsked = {}) {
    bool done = false;
    // A lambda coroutine reads its captures from the lambda object, not from the coroutine frame.
    // The lambda therefore has a name and lives until the end of this function; called as a
    // temporary, it would leave the coroutine with dangling references.
    auto run = [&dialog, &done]() -> QCoro::Task<void> {
        QCoro::Task<void> starting = dialog.start();
        co_await std::move(starting);
        done = true;
    };
    // QCoro tasks start at once, so start() has already run to its first suspension here. The task
    // is kept and not awaited, since the question still has to be answered below.
    auto running = run();
    QDialog* ask = nullptr;
    // Waits for whichever comes first: start() finishing by itself, which means no question was
    // asked, or the question becoming visible. The search is repeated on each pass because the
    // question may not exist yet on the first.
    EXPECT_TRUE(spinUntil([&] {
        ask = dialog.findChild<QDialog*>("askYesNo");
        return done || (ask && ask->isVisible());
    }));
    QString asked;
    if (!done && ask) {
        asked = ask->findChild<QLabel*>()->text();
        // Runs after the question is shown and before it is answered, which lets a test change the
        // queue in between and see whether the dialog checks it again.
        if (whileAsked) whileAsked();
        ask->findChild<QPushButton*>(yes ? "yes" : "no")->click();
    }
    // The coroutine writes to done by reference, so the function must not return before it has
    // ended.
    EXPECT_TRUE(spinUntil([&] { return done; }));
    return asked;
}

// Covers the limits of both fields. No question may appear here: runTask waits for start() to end,
// and nobody would answer.
TEST(WindowPrintStressTest, WrongCountOrIntervalIsRefusedWithItsMessage) {
    struct Case {
        const char* count;
        const char* interval;
        const char* message;
    };
    // Each number lies just outside its range: 501 and 0 for 1..500, 60001 for 0..60000. Zero is a
    // valid interval, so the row with an empty interval shows that a blank field is refused and
    // not read as 0.
    for (const Case& c : {Case{"501", "1000", "Chek soni 1..500 oralig'ida bo'lsin"},
                          Case{"0", "1000", "Chek soni 1..500 oralig'ida bo'lsin"},
                          Case{"", "1000", "Chek soni 1..500 oralig'ida bo'lsin"},
                          Case{"10", "", "Interval 0..60000 ms oralig'ida bo'lsin"},
                          Case{"10", "60001", "Interval 0..60000 ms oralig'ida bo'lsin"}}) {
        SCOPED_TRACE(std::string(c.count) + " / " + c.interval);
        StressPortRig rig;
        PrintStressTestDialog dialog(rig.port());
        dialog.countField()->setText(c.count);
        dialog.intervalField()->setText(c.interval);
        runTask(dialog.start());
        EXPECT_EQ(dialog.message()->text(), c.message);
        // isHidden() is asked because the dialog is never shown: isVisible() would be false for
        // every child, while isHidden() tells only whether the label itself is hidden.
        EXPECT_FALSE(dialog.message()->isHidden());
        EXPECT_FALSE(dialog.running());
        EXPECT_TRUE(rig.dispatched.empty());
    }
}

// The smallest run. The spaces around the 1 are accepted, and with nothing left to send after the
// first ticket no timer is started.
TEST(WindowPrintStressTest, OneTicketIsSentAtOnceWithoutATimer) {
    StressPortRig rig;
    PrintStressTestDialog dialog(rig.port());
    // The rig lists no printers, so there is nothing to choose between and the combo box is not
    // made.
    EXPECT_EQ(dialog.printerChoice(), nullptr);
    dialog.countField()->setText(" 1 ");
    dialog.intervalField()->setText("0");
    const QString asked = startAnswering(dialog, true);
    EXPECT_TRUE(asked.contains("1 ta")) << asked.toStdString();
    ASSERT_EQ(rig.dispatched.size(), 1u);
    EXPECT_FALSE(dialog.timerActive());
    // Sending the last ticket does not end the run; no outcome has been reported yet.
    EXPECT_TRUE(dialog.running());
    const PrintJob& ticket = rig.dispatched[0];
    // The id is built from the run number and the ticket number within the run, so the first
    // ticket of a second run is stress-2-1.
    EXPECT_EQ(ticket.id, "stress-1-1");
    // No target printer in the job means the automatic choice.
    EXPECT_FALSE(ticket.targetPrinterId.has_value());
    EXPECT_EQ(ticket.payload.json()["lines"].back(), "05.03.2026 09:07:04.020");
    EXPECT_EQ(stressCounterText(dialog, "Yuborildi"), "Yuborildi: 1 / 1");
    // Asked about the automatic choice only: as the dialog opened, before the question and
    // after the answer.
    EXPECT_GE(rig.askedAbout.size(), 2u);
    // Every question has to carry nullopt, or the dialog checked another printer than the one the
    // ticket goes to.
    for (const std::optional<std::string>& printer : rig.askedAbout)
        EXPECT_EQ(printer, std::nullopt);
}

// Follows one dialog through two runs. Job ids decide which outcomes count, so real jobs and late
// outcomes of an earlier run must leave the counters alone.
TEST(WindowPrintStressTest, OutcomesCountByJobIdOfTheCurrentRunOnly) {
    StressPortRig rig;
    rig.printers = {{"T1", "Kassa · receipt"}, {"K1", "Oshxona · kitchen"}};
    PrintStressTestDialog dialog(rig.port());
    dialog.resize(560, 700);
    dialog.show();
    ASSERT_NE(dialog.printerChoice(), nullptr);
    // Two printers and the automatic entry in front of them make three, which shifts each
    // printer's index up by one: index 2 is K1.
    EXPECT_EQ(dialog.printerChoice()->count(), 3);
    EXPECT_EQ(dialog.printerChoice()->itemText(0), "Avtomatik (kassa cheki printeri)");
    dialog.printerChoice()->setCurrentIndex(2);
    // The rig answers with the same value whatever printer it is asked about, so the value is set
    // by hand to match the choice above.
    rig.ahead = std::pair<std::string, std::int64_t>{"Oshxona · kitchen", 0};
    dialog.countField()->setText("10");
    // The longest interval allowed keeps the second ticket from falling due during the test, so
    // exactly one job is dispatched.
    dialog.intervalField()->setText("60000");
    const QString asked = startAnswering(dialog, true);
    EXPECT_TRUE(asked.contains("Oshxona · kitchen")) << asked.toStdString();
    EXPECT_TRUE(asked.contains("10 ta")) << asked.toStdString();
    ASSERT_EQ(rig.dispatched.size(), 1u);
    EXPECT_EQ(rig.dispatched[0].targetPrinterId, "K1");
    EXPECT_TRUE(dialog.timerActive());
    EXPECT_FALSE(dialog.countField()->isEnabled());

    rig.outcome({{"jobId", "stress-1-1"}, {"status", "completed"}});
    // The id of a real job: it must not appear among the failures, although it did fail.
    rig.outcome({{"jobId", "R-17"}, {"status", "failed"}});
    rig.outcome({{"jobId", "stress-1-2"}});  // no status: failed
    EXPECT_EQ(stressCounterText(dialog, "Chiqdi"), "Chiqdi: 1");
    EXPECT_EQ(stressCounterText(dialog, "Xato"), "Xato: 1");
    // Waiting is the size of the run less the known outcomes: 10 - 1 completed - 1 failed = 8. The
    // real job R-17 is not in the sum.
    EXPECT_EQ(stressCounterText(dialog, "Kutilmoqda"), "Kutilmoqda: 8");
    // The ticket is counted as failed, yet its own status reads unknown, so a missing status can
    // still be told from a reported failure.
    EXPECT_EQ(dialog.statusOf("stress-1-2"), "unknown");
    test::spinFor(50);  // the scrolled content takes its new height a pass later
    test::saveScreenshot(&dialog, "print_stress_test_running");

    dialog.stopButton()->click();
    EXPECT_FALSE(dialog.timerActive());
    // Stopping ends the sending only; the count of tickets sent stays as it was.
    EXPECT_EQ(dialog.sent(), 1);
    // Outcomes of tickets already sent still count after a stop.
    rig.outcome({{"jobId", "stress-1-3"}, {"status", "stale"}});
    // A stale ticket has a counter of its own and is not added to the failures.
    EXPECT_EQ(stressCounterText(dialog, "Eskirgan"), "Eskirgan: 1");

    dialog.countField()->setText("2");
    dialog.intervalField()->setText("60000");
    startAnswering(dialog, true);
    // The run number went up, which is what keeps the ids of the two runs apart.
    EXPECT_EQ(rig.dispatched.back().id, "stress-2-1");
    // The subscription of the first run was dropped when the second began. With two open, each
    // outcome would reach the dialog twice.
    EXPECT_EQ(rig.listeners.size(), 1u);
    // A late outcome of the first run. The counters started again from zero and must not take it.
    rig.outcome({{"jobId", "stress-1-1"}, {"status", "failed"}});
    EXPECT_EQ(stressCounterText(dialog, "Xato"), "Xato: 0");
    // Waiting counts the whole run and not only what was sent: one ticket of two has gone out, and
    // both are still waiting.
    EXPECT_EQ(stressCounterText(dialog, "Kutilmoqda"), "Kutilmoqda: 2");

    // Closing must stop the timer and unsubscribe, otherwise either could call into a dialog that
    // no longer exists.
    dialog.reject();
    EXPECT_FALSE(dialog.timerActive());
    EXPECT_TRUE(rig.listeners.empty());
}

// The queue is checked twice, before the question and again after a yes, because real jobs can
// arrive while the operator is deciding.
TEST(WindowPrintStressTest, EveryRunIsConfirmedAndAPrinterWithRealJobsQueuedIsRefused) {
    using Ahead = std::optional<std::pair<std::string, std::int64_t>>;
    struct Case {
        const char* name;
        Ahead before;      // real jobs on the printer when Start is pressed
        Ahead whileAsked;  // … and when the operator answers
        bool yes;
        bool asks;
        bool runs;
        const char* refusal;  // part of the message shown, or nullptr
    };
    const Ahead idle = std::pair<std::string, std::int64_t>{"Kassa printeri", 0};
    const Ahead busy = std::pair<std::string, std::int64_t>{"Kassa printeri", 2};
    // In the busy row the answer plays no part, since the refusal comes before the question. The
    // last row is idle at Start and busy at the answer, so it asks and still does not run.
    const Case cases[] = {
        {"idle, yes", idle, idle, true, true, true, nullptr},
        {"idle, no", idle, idle, false, true, false, nullptr},
        {"busy", busy, busy, true, false, false, "\"Kassa printeri\" printeri navbatida 2 ta"},
        {"jobs arrive while asked", idle, busy, true, true, false, "navbatida 2 ta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StressPortRig rig;
        // Set before the dialog is built, because the dialog already asks about the queue as it
        // opens.
        rig.ahead = c.before;
        PrintStressTestDialog dialog(rig.port());
        dialog.show();
        dialog.countField()->setText("3");
        const QString asked =
            startAnswering(dialog, c.yes, [&rig, &c] { rig.ahead = c.whileAsked; });
        EXPECT_EQ(!asked.isEmpty(), c.asks) << asked.toStdString();
        if (c.asks) {
            EXPECT_TRUE(asked.contains("Kassa printeri")) << asked.toStdString();
            EXPECT_TRUE(asked.contains("3 ta")) << asked.toStdString();
        }
        // A confirmed run sends its first ticket at once and the other two later, so one job is
        // expected here, not three.
        EXPECT_EQ(rig.dispatched.size(), c.runs ? 1u : 0u);
        EXPECT_EQ(dialog.running(), c.runs);
        if (c.refusal) {
            EXPECT_FALSE(dialog.message()->isHidden());
            EXPECT_TRUE(dialog.message()->text().contains(c.refusal))
                << dialog.message()->text().toStdString();
        }
    }
}

// Failures are grouped by their reason, both on the screen and in the log, so a printer that is
// off does not fill either with one line per ticket.
TEST(WindowPrintStressTest, EachFailedTicketSaysWhyAndEachReasonIsLoggedOnce) {
    StressPortRig rig;
    PrintStressTestDialog dialog(rig.port());
    dialog.show();
    dialog.countField()->setText("4");
    dialog.intervalField()->setText("0");
    // Opened before the run, so that no warning written during it is missed.
    test::LogCapture log("print_stress_test");
    startAnswering(dialog, true);
    // Tickets after the first are sent from the event loop even at interval 0, so all four have to
    // be waited for.
    ASSERT_TRUE(spinUntil([&] { return rig.dispatched.size() == 4; }));
    EXPECT_TRUE(dialog.failures()->isHidden());
    // Used for tickets 1 and 3, which must end up in one group. Ticket 4 brings no reason and
    // forms a second one: 2 + 1 = 3 failures.
    const char* refused = "send to 10.0.0.7:9100 failed: Connection refused";
    rig.outcome({{"jobId", "stress-1-1"}, {"status", "failed"}, {"error", refused}});
    rig.outcome({{"jobId", "stress-1-2"}, {"status", "completed"}});
    rig.outcome({{"jobId", "stress-1-3"}, {"status", "failed"}, {"error", refused}});
    rig.outcome({{"jobId", "stress-1-4"}, {"status", "failed"}});
    EXPECT_EQ(stressCounterText(dialog, "Xato"), "Xato: 3");
    ASSERT_FALSE(dialog.failures()->isHidden());
    const QString shown = dialog.failures()->text();
    // In the dialog's words, with the printer's own as detail, and which tickets it hit.
    EXPECT_TRUE(shown.contains("2 ta chek (#1, #3): Ulanish rad etildi")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(refused)) << shown.toStdString();
    EXPECT_TRUE(shown.contains("1 ta chek (#4)")) << shown.toStdString();
    // Three failures give two lines: ticket 3 repeats the reason already logged for ticket 1.
    // Where no reason came, the line falls back to the status in brackets.
    const std::vector<std::string> lines = log.messages(LogLevel::Warning, "stress ticket");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "stress ticket stress-1-1 failed: " + std::string(refused),
                         "stress ticket stress-1-4 failed: no reason given (failed)"}));
}

// The largest run allowed, with half of it failing, must not push the dialog beyond the screen.
TEST(WindowPrintStressTest, TheDialogKeepsItsSizeWhenARunFillsIt) {
    StressPortRig rig;
    PrintStressTestDialog dialog(rig.port());
    dialog.show();
    ASSERT_TRUE(spinUntil([&] { return dialog.isVisible(); }));
    const QRect screen = dialog.screen()->availableGeometry();
    // Taken before the run, as the height the filled dialog is compared with.
    const int before = dialog.height();
    dialog.countField()->setText("500");
    dialog.intervalField()->setText("0");
    startAnswering(dialog, true);
    ASSERT_TRUE(spinUntil([&] { return dialog.sent() == 500; }, 20000));
    // The odd tickets fail, 250 in all, and i % 7 spreads them over seven reasons, so the failure
    // text has many groups with long lists of numbers.
    for (int i = 1; i <= 500; i += 2)
        rig.outcome({{"jobId", "stress-1-" + std::to_string(i)},
                     {"status", "failed"},
                     {"error", "printer " + std::to_string(i % 7) + " is off"}});
    // Layout changes are posted as events; without this pass the old height would be measured.
    QApplication::processEvents();
    EXPECT_LE(dialog.height(), std::max(before, 640));
    // The frame includes the title bar, which has to fit on the screen as well.
    EXPECT_LE(dialog.frameGeometry().height(), screen.height());
    test::saveScreenshot(&dialog, "print_stress_test_failures");
}

// The composition root's port over a real container: printer groups in a database file, the
// print dispatcher service, the event bus, and two loopback printers.
struct StressShell {
    // Declared first and so destroyed last: the directory must outlast the database whose file
    // lies in it.
    test::TempDir dir;
    test::FakeTcpPrinter till;
    test::FakeTcpPrinter kitchen;
    std::shared_ptr<db::AppDatabase> database;
    ServiceContainer container;
    std::shared_ptr<EventBus> bus;
    // The latest status of each job by its id; a later message for the same job replaces the
    // earlier one.
    std::map<std::string, OrderedJson> statuses;
    std::vector<std::string> finishedOrder;
    QObject listener;

    // Without the till: a kitchen station only, as a branch that prints no receipts has.
    explicit StressShell(bool withTill = true)
        : database(std::make_shared<db::AppDatabase>(
              [file = dir.file("kelmor_pos.db")] { return file; }, db::appSchemaHooks())) {
        // The stores are put in place before anything is fetched from the container, since the
        // services made below may read them.
        usePlatformStores(container, std::make_shared<InMemoryPreferences>(),
                          std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        // A group of the receipt kind is what the automatic choice looks for; without one the
        // dialog refuses to start on it.
        PrinterGroup tillGroup{.id = "till", .name = "Kassa", .kind = PrinterGroupKind::receipt};
        tillGroup.printers.push_back(PrinterConfig{
            .id = "T1",
            .name = "Kassa printeri",
            .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = till.port()}}});
        PrinterGroup kitchenGroup{.id = "hot", .name = "Oshxona", .kind = PrinterGroupKind::items};
        kitchenGroup.printers.push_back(PrinterConfig{
            .id = "K1",
            .name = "Oshxona printeri",
            .transport = {TcpPrinterTransport{.host = "127.0.0.1", .port = kitchen.port()}}});
        if (withTill) runTask(DatabasePrinterGroupStore(database).save(tillGroup));
        runTask(DatabasePrinterGroupStore(database).save(kitchenGroup));
        // The bus is listened to before the dispatcher is fetched, so no status can be published
        // unheard.
        bus = runTask(container.get(eventBusProvider()));
        bus->listen(&listener, [this](const WsMessage& m) {
            // Other message types also travel on the bus, and a status without a payload has no
            // job id to file it under.
            if (m.type != "print.status" || !m.payload) return;
            const std::string id = (*m.payload)["jobId"].get<std::string>();
            statuses[id] = *m.payload;
            finishedOrder.push_back(id);
        });
        auto service = runTask(container.get(printDispatcherProvider()));
        const std::size_t printers = withTill ? 2 : 1;
        // The printers are loaded in the background. A job requested before they are there would
        // find no printer, so the constructor waits for the full number.
        EXPECT_TRUE(spinUntil([&] { return service->dispatcher().printers().size() == printers; }));
    }
    // The dispatcher is stopped before the database is closed, so it does not work over a closed
    // one. The service is only peeked at, and the stop is skipped if there is none.
    ~StressShell() {
        if (auto service = container.peek(printDispatcherProvider())) runTask(service->stop());
        if (!database->isClosed()) runTask(database->close());
    }
    // Puts a real job on the bus, past the dialog's port, so it competes with the stress tickets
    // as an ordinary order would.
    void request(const OrderedJson& job) {
        bus->emitMessage(WsMessage{.type = "print.requested", .payload = job});
    }
    // The prefix leaves out real jobs such as K-1 and R-1, and since statuses has one entry per
    // id, no ticket is counted twice.
    int completedStress() const {
        int n = 0;
        for (const auto& [id, status] : statuses)
            if (id.starts_with("stress-") && status["status"] == "completed") ++n;
        return n;
    }
};

// Checks both ways past a stress run: the kitchen job has a printer of its own, while the receipt
// shares the till with the fifty tickets and has to overtake them there.
TEST(WindowPrintStressTest, FiftyTicketsPrintWhileKitchenAndReceiptJobsGoFirst) {
    StressShell shell;
    const PrintStressTestPortSource source = printStressTestPortSource(shell.container);
    PrintStressTestPort port = runTask(source());
    ASSERT_EQ(port.printers.size(), 2u);
    EXPECT_EQ(port.printers[0].label, "Kassa printeri · receipt");
    EXPECT_EQ(port.printers[1].label, "Oshxona printeri · kitchen");
    PrintStressTestDialog dialog(std::move(port));
    dialog.resize(560, 720);
    dialog.show();
    dialog.countField()->setText("50");
    // No pause between tickets, so they pile up at the till faster than it takes them.
    dialog.intervalField()->setText("0");
    const QString asked = startAnswering(dialog, true);
    EXPECT_TRUE(asked.contains("Kassa printeri")) << asked.toStdString();
    EXPECT_TRUE(asked.contains("50 ta")) << asked.toStdString();
    // Ten sent is enough for the run to be under way when the kitchen ticket comes.
    ASSERT_TRUE(spinUntil([&] { return dialog.sent() >= 10; }));

    shell.request({{"id", "K-1"},
                   {"type", "kitchenTicket"},
                   {"payload", {{"items", {{{"productName", "Osh"}, {"quantity", 2}}}}}}});
    ASSERT_TRUE(spinUntil([&] { return shell.statuses.contains("K-1"); }, 10000));
    EXPECT_EQ(shell.statuses["K-1"]["status"], "completed");
    EXPECT_EQ(shell.statuses["K-1"]["printerId"], "K1");
    EXPECT_LT(shell.completedStress(), 50) << "the kitchen ticket waited for the stress run";

    // All fifty must be handed over before the receipt is requested; only then does an early
    // receipt prove that it passed tickets already waiting.
    ASSERT_TRUE(spinUntil([&] { return dialog.sent() == 50; }));
    const int doneBefore = shell.completedStress();
    // At least two tickets must be left. With 48 done, one is in hand and #50 still waits, so the
    // receipt can pass it; with 49 done there would be nothing to overtake.
    ASSERT_LT(doneBefore, 49);
    shell.request(
        {{"id", "R-1"}, {"type", "receipt"}, {"payload", {{"orderNo", "77"}, {"total", 1000}}}});
    ASSERT_TRUE(spinUntil([&] { return shell.statuses.contains("R-1"); }, 10000));
    EXPECT_EQ(shell.statuses["R-1"]["status"], "completed");
    // The receipt waited for the ticket in hand at most.
    EXPECT_LE(shell.completedStress(), doneBefore + 1);

    ASSERT_TRUE(
        spinUntil([&] { return stressCounterText(dialog, "Chiqdi") == "Chiqdi: 50"; }, 40000))
        << stressCounterText(dialog, "Chiqdi").toStdString();
    EXPECT_EQ(stressCounterText(dialog, "Yuborildi"), "Yuborildi: 50 / 50");
    EXPECT_EQ(stressCounterText(dialog, "Xato"), "Xato: 0");
    EXPECT_EQ(stressCounterText(dialog, "Eskirgan"), "Eskirgan: 0");
    EXPECT_EQ(stressCounterText(dialog, "Kutilmoqda"), "Kutilmoqda: 0");
    test::saveScreenshot(&dialog, "print_stress_test_done");
    // Fifty tickets and the receipt; the kitchen ticket went to the other printer.
    ASSERT_TRUE(spinUntil([&] { return shell.till.received().size() == 51; }));
    // Each stress ticket carries its number as "#n / 50", which tells it from the receipt on the
    // same printer.
    int stressTickets = 0;
    for (const QByteArray& paper : shell.till.received())
        if (paper.contains("/ 50")) ++stressTickets;
    EXPECT_EQ(stressTickets, 50);
    // The customer's receipt went ahead: the run's last ticket is the last paper.
    EXPECT_TRUE(shell.till.received().back().contains("#50 / 50"));
}

// The same real port, with a kitchen group alone. The tickets must not drift to the kitchen
// printer just because it is the only one.
TEST(WindowPrintStressTest, WithoutAReceiptPrinterTheAutomaticChoiceIsRefusedBeforeItStarts) {
    StressShell shell(false);
    PrintStressTestPort port = runTask(printStressTestPortSource(shell.container)());
    PrintStressTestDialog dialog(std::move(port));
    dialog.show();
    // Said as the dialog opens, on the default choice.
    ASSERT_EQ(dialog.printerChoice()->currentIndex(), 0);
    ASSERT_FALSE(dialog.routeWarning()->isHidden());
    EXPECT_TRUE(dialog.routeWarning()->text().contains("Kassa cheki printeri guruhi yo'q"))
        << dialog.routeWarning()->text().toStdString();
    dialog.countField()->setText("5");
    // An empty text means that start() ended without asking; the yes passed here is never used.
    EXPECT_TRUE(startAnswering(dialog, true).isEmpty()) << "nothing to confirm";
    EXPECT_FALSE(dialog.running());
    EXPECT_FALSE(dialog.message()->isHidden());
    EXPECT_TRUE(dialog.message()->text().contains("Kassa cheki printeri guruhi yo'q"));
    // Gives a wrongly sent ticket time to report a status, because the check below is that none
    // exists.
    test::spinFor(100);
    for (const auto& [id, status] : shell.statuses)
        EXPECT_FALSE(id.starts_with("stress-")) << id;

    // The kitchen printer, chosen by hand, is reached.
    dialog.printerChoice()->setCurrentIndex(1);
    // The warning belongs to the choice, not to the dialog, and goes away as soon as a reachable
    // printer is selected.
    EXPECT_TRUE(dialog.routeWarning()->isHidden());
    startAnswering(dialog, true);
    EXPECT_TRUE(dialog.running());
    // The run is still number 1: the refused start used up no run number.
    ASSERT_TRUE(spinUntil([&] { return shell.statuses.contains("stress-1-1"); }, 10000));
    EXPECT_EQ(shell.statuses["stress-1-1"]["printerId"], "K1");
}

}  // namespace
}  // namespace kelmor::ui
