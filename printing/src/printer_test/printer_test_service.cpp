/*
 * Prints test tickets directly and reports how each went. testPrinter and testGroup both go
 * through run, which makes a transport and a renderer for the printer, renders the ticket from
 * testTicket, sends the bytes and disposes of the transport. Errors on that path become the text
 * of the result, so one failing printer does not keep testGroup from going on to the next.
 */
#include "printing/src/printer_test/printer_test_service.h"

#include "core/utils/guarded_call.h"
#include "core/utils/text.h"

#include <QObject>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>
#include <variant>

namespace kelmor {

namespace {

std::string connectionSummary(const PrinterTransportConfig& transport) {
    if (const auto* tcp = std::get_if<TcpPrinterTransport>(&transport.settings)) {
        return "TCP " + tcp->host + ":" + std::to_string(tcp->port);
    }
    if (const auto* system = std::get_if<SystemPrinterTransport>(&transport.settings)) {
        return system->queue;
    }
    return "Test";
}

// "2025.03.03 09:05": the year unpadded.
std::string stamp(const DateTime& now) {
    // Converted to local time first, so the ticket shows the time of the machine's zone whatever
    // zone the clock reports in.
    const DateTimeFields f = fieldsOf(now.toLocal());
    char text[32];
    std::snprintf(text, sizeof text, "%d.%02d.%02d %02d:%02d", f.year, f.month, f.day, f.hour,
                  f.minute);
    return text;
}

// Column n shows the last digit of n.
std::string ruler(int columns) {
    std::string out;
    for (int n = 1; n <= columns; ++n)
        out += static_cast<char>('0' + n % 10);
    return out;
}

}  // namespace

PrinterTestService::PrinterTestService(PrintTransportFactory transportFactory,
                                       PrintRendererFactory rendererFactory, const Clock& clock)
    : tools_{std::move(transportFactory), std::move(rendererFactory), &clock} {}

PrintJob PrinterTestService::testTicket(const PrinterConfig& printer, std::string_view groupName,
                                        const DateTime& now) {
    OrderedJson lines = OrderedJson::array();
    if (!trimWhitespace(groupName).empty()) lines.push_back("Guruh: " + std::string(groupName));
    lines.push_back("Printer: " + printer.name);
    lines.push_back("Ulanish: " + connectionSummary(printer.transport));
    lines.push_back("Qog'oz: " + std::to_string(printer.paperWidthMm) + "mm - " + printer.encoding);
    lines.push_back("Sana: " + stamp(now));
    lines.push_back("");
    // On 80 mm paper the ruler ends with the 8 of column 48, on 58 mm with the 2 of column 32. A
    // ruler that wraps or stops short of the edge shows that the configured width does not match
    // the paper.
    lines.push_back(ruler(printer.charactersPerLine()));
    lines.push_back("");
    lines.push_back("Agar bu chekni to'liq o'qiy olsangiz,");
    lines.push_back("printer to'g'ri ishlayapti.");
    OrderedJson payload = OrderedJson::object();
    payload["title"] = "TEST PRINT";
    payload["lines"] = std::move(lines);
    // The id depends on the printer alone, so repeated tests repeat it: printer "k1" gives
    // "test-k1" each time.
    return PrintJob{.id = "test-" + printer.id,
                    .type = PrintJobType::report,
                    .payload = PrintPayload(std::move(payload))};
}

// Not a coroutine itself: run takes its parameters by value, so the task holds its own copies of
// them.
QCoro::Task<PrinterTestResult> PrinterTestService::testPrinter(PrinterConfig printer,
                                                               std::string groupName) const {
    return run(tools_, std::move(printer), std::move(groupName));
}

QCoro::Task<void> PrinterTestService::testGroup(PrinterGroup group, const QObject* listener,
                                                ResultCallback onResult) const {
    // A copy in the coroutine frame, so that later rounds do not read tools_ of a service
    // destroyed during an await.
    const Tools tools = tools_;
    const QPointer<const QObject> alive(listener);
    // The QPointer turns null when the listener is destroyed. The raw pointer is only compared
    // with nullptr, to tell a listener that was never given from one that is gone.
    const auto cancelled = [&alive, listener] { return listener != nullptr && alive.isNull(); };
    for (const PrinterConfig& printer : group.printers) {
        if (cancelled()) co_return;
        QCoro::Task<PrinterTestResult> testing = run(tools, printer, group.name);
        const PrinterTestResult result = co_await std::move(testing);
        // Asked again because the listener may be destroyed while the printer is awaited. The
        // check at the top of the loop covers a callback that destroys the listener itself.
        if (cancelled()) co_return;
        onResult(result);
    }
}

QCoro::Task<PrinterTestResult> PrinterTestService::run(Tools tools, PrinterConfig printer,
                                                       std::string groupName) {
    // Declared outside the try because it is disposed of after success and failure alike, and
    // co_await is not allowed inside a catch handler.
    std::shared_ptr<PrintTransport> transport;
    std::optional<std::string> error;
    try {
        transport = tools.transportFactory(printer);
        // A factory that returns null is turned into an exception, so it ends as a failed result
        // with a text like other errors.
        if (!transport) throw std::runtime_error("no transport for printer " + printer.id);
        const auto renderer = tools.rendererFactory(printer);
        if (!renderer) throw std::runtime_error("no renderer for printer " + printer.id);
        const PrintJob ticket = testTicket(printer, groupName, tools.clock->now());
        QCoro::Task<QByteArray> rendering = renderer->renderAsync(ticket, std::nullopt);
        QByteArray bytes = co_await std::move(rendering);
        QCoro::Task<void> sending = transport->send(std::move(bytes));
        co_await std::move(sending);
    } catch (const PrintTransportException& e) {
        error = e.message();
    } catch (...) {
        error = currentExceptionText();
    }
    if (transport) {
        try {
            co_await transport->dispose();
        } catch (...) {  // the ticket's outcome is already decided
        }
    }
    // ok is derived from error, so the two cannot disagree: a result has either ok or an error
    // text.
    co_return PrinterTestResult{.printer = std::move(printer), .ok = !error, .error = error};
}

}  // namespace kelmor
