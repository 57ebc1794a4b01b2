// The operator's check of a printer group: a test ticket printed on each of its printers, straight
// through the printer's own transport and renderer (no queue, no retries, no result event), so
// each printer's answer is known as soon as its bytes went out or the sending failed.
#pragma once

#include "core/utils/clock.h"
#include "printing/src/model/print_job.h"
#include "printing/src/model/printer_config.h"
#include "printing/src/model/printer_group.h"
#include "printing/src/render/print_renderer_factory.h"
#include "printing/src/transport/print_transport_factory.h"

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QObject;

namespace kelmor {

struct PrinterTestResult {
    PrinterConfig printer;
    bool ok = false;  // the bytes were sent
    // A transport failure's own message, or the text of any other error.
    std::optional<std::string> error;

    bool operator==(const PrinterTestResult&) const = default;
};

class PrinterTestService {
public:
    using ResultCallback = std::function<void(const PrinterTestResult&)>;

    explicit PrinterTestService(
        PrintTransportFactory transportFactory = defaultPrintTransportFactory,
        PrintRendererFactory rendererFactory = defaultPrintRendererFactory,
        const Clock& clock = systemClock());

    // Tests the group's printers one after another, never two at once, and gives each result
    // to onResult in the group's order; completes after the last. Once `listener` is destroyed
    // (the dialog closed) no further printer is started and nothing more is given to onResult;
    // a null listener never cancels.
    // The service, the factories and the clock need not outlive the call.
    QCoro::Task<void> testGroup(PrinterGroup group, const QObject* listener,
                                ResultCallback onResult) const;

    // Prints the test ticket on one printer through a transport of its own, made for this
    // ticket and released after it. Never fails: every error is a result with ok false.
    QCoro::Task<PrinterTestResult> testPrinter(PrinterConfig printer, std::string groupName) const;

    // The ticket: a report titled "TEST PRINT" naming the group (when not blank), the printer,
    // its connection, paper and code page and the time, and a digit ruler as wide as the paper.
    static PrintJob testTicket(const PrinterConfig& printer, std::string_view groupName,
                               const DateTime& now);

private:
    struct Tools {
        PrintTransportFactory transportFactory;
        PrintRendererFactory rendererFactory;
        const Clock* clock;
    };
    static QCoro::Task<PrinterTestResult> run(Tools tools, PrinterConfig printer,
                                              std::string groupName);

    Tools tools_;
};

}  // namespace kelmor
