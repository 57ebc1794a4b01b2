// kelmor-print: renders a print job the way a printer of the given settings gets it, and sends a
// rendered document to a network printer. For trying printers and templates at the counter and
// for checking the print path end to end.
//
//   kelmor-print render --job JOB.json --out FILE [--encoding NAME] [--paper-mm N]
//                       [--template TEMPLATE.json] [--plain]
//   kelmor-print send --tcp HOST:PORT [--connect-timeout-ms N] FILE
#include "core/utils/decoding_error.h"
#include "core/utils/json_parse.h"
#include "printing/src/model/print_job.h"
#include "printing/src/render/print_renderer_factory.h"
#include "printing/src/template/receipt_template.h"
#include "printing/src/transport/print_transport_factory.h"
#include "printing/src/transport/tcp_print_transport.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// Printed by run after the message of a UsageError. The option names here must be kept in step
// with the ones render and send look up.
constexpr const char* kUsage =
    "usage:\n"
    "  kelmor-print render --job JOB.json --out FILE [--encoding NAME] [--paper-mm N]\n"
    "                      [--template TEMPLATE.json] [--plain]\n"
    "  kelmor-print send --tcp HOST:PORT [--connect-timeout-ms N] FILE\n";

// Marks a mistake in the command line itself. run answers it with the usage text and exit code 2,
// while every other standard exception gives its message alone and exit code 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The words after the command, split by parse. render and send look options up by their full name,
// dashes included.
struct Arguments {
    std::map<std::string, std::string> options;  // "--name" -> value ("" for a switch)
    std::vector<std::string> positional;

    // Absent and empty are different answers: a given switch yields an engaged optional holding
    // "", so testing the optional tells whether the switch was there.
    std::optional<std::string> option(const std::string& name) const {
        const auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    std::string required(const std::string& name) const {
        if (auto value = option(name)) return *value;
        throw UsageError("missing " + name);
    }
};

// The words in switches stand alone; any other word that starts with "--" takes the next word as
// its value, even if that word starts with dashes too. With "send --tcp HOST:9100 a.bin", the
// option --tcp gets HOST:9100 and a.bin becomes positional. An option given twice keeps its last
// value.
Arguments parse(const QStringList& list, const std::vector<std::string>& switches) {
    Arguments args;
    // Index 0 is the program and index 1 the command, which run has already read.
    for (qsizetype i = 2; i < list.size(); ++i) {
        const std::string word = list[i].toStdString();
        if (!word.starts_with("--")) {
            args.positional.push_back(word);
            continue;
        }
        if (std::find(switches.begin(), switches.end(), word) != switches.end()) {
            args.options[word] = "";
            continue;
        }
        // Checked before ++i below, which would otherwise step past the end of the list.
        if (i + 1 >= list.size()) throw UsageError(word + " needs a value");
        args.options[word] = list[++i].toStdString();
    }
    return args;
}

std::int64_t integerArgument(const std::string& name, const std::string& text) {
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        // stoll stops at the first character it cannot use, so the whole text must have been
        // consumed: "80mm" gives 80 with used 2 against a size of 4, and falls through to the
        // UsageError. Text without digits and values too large for long long make stoll throw, and
        // end at the same error.
        if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    throw UsageError(name + " needs a whole number, got \"" + text + "\"");
}

QByteArray readFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path + ": " + file.errorString().toStdString());
    return file.readAll();
}

OrderedJson readJsonFile(const std::string& path) {
    const QByteArray bytes = readFile(path);
    try {
        // The view points into bytes without copying, so bytes has to outlive the parse. Only a
        // syntax error gets the path added here; a file that cannot be opened already names it in
        // readFile's error.
        return parseJson(std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())));
    } catch (const JsonSyntaxError& e) {
        throw std::runtime_error(path + " is not JSON: " + e.what());
    }
}

void writeFile(const std::string& path, const QByteArray& bytes) {
    QFile file(QString::fromStdString(path));
    // The checks run in this order and stop at the first failure. flush pushes out what QFile
    // still buffers, so a write that fails late, as on a full disk, is reported here and not lost
    // when the file closes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        throw std::runtime_error("cannot write " + path + ": " + file.errorString().toStdString());
    }
}

int render(const Arguments& args) {
    // Asked for first, so a missing --out is reported before any file is read.
    const std::string out = args.required("--out");
    const PrintJob job = PrintJob::fromJson(readJsonFile(args.required("--job")));
    std::optional<ReceiptTemplate> receiptTemplate;
    if (const auto path = args.option("--template"))
        receiptTemplate = ReceiptTemplate::fromJson(readJsonFile(*path));

    PrinterConfig printer{.id = "kelmor-print", .name = "kelmor-print"};
    // Nothing is sent from here: the transport settings are part of the printer description from
    // which the factory picks a renderer. TcpPrinterTransport stays at its defaults because no
    // connection is made.
    if (args.option("--plain")) {
        printer.transport.settings = NoopPrinterTransport{};
    } else {
        printer.transport.settings = TcpPrinterTransport{};
    }
    // Without --encoding or --paper-mm the defaults of PrinterConfig stay in force.
    if (const auto encoding = args.option("--encoding")) printer.encoding = *encoding;
    if (const auto paper = args.option("--paper-mm"))
        printer.paperWidthMm = integerArgument("--paper-mm", *paper);

    const auto renderer = defaultPrintRendererFactory(printer);
    const QByteArray bytes = renderer->render(job, receiptTemplate ? &*receiptTemplate : nullptr);
    writeFile(out, bytes);
    return 0;
}

struct Endpoint {
    std::string host;
    std::int64_t port = 0;
};

// HOST:PORT, with an IPv6 host in brackets ([::1]:9100).
Endpoint endpointOf(const std::string& text) {
    // The last colon splits the text, which keeps the colons of a bracketed IPv6 host together. In
    // "[::1]:9100" it is at index 5, so the host part is "[::1]", which loses its brackets below,
    // and the port text is "9100".
    const std::size_t colon = text.rfind(':');
    // Refuses a text with no colon, with nothing before it (":9100") or with nothing after it
    // ("HOST:").
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw UsageError("--tcp needs HOST:PORT, got \"" + text + "\"");
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::int64_t port = integerArgument("--tcp port", text.substr(colon + 1));
    // Compared as a 64-bit number, so 70000 is refused here and cannot wrap round to a valid port.
    if (port < 1 || port > 65535) throw UsageError("--tcp port must be 1..65535");
    return {host, port};
}

// A coroutine, so args is taken by value: the copy lives in the coroutine frame and stays valid
// after the caller's temporary is gone.
QCoro::Task<int> send(Arguments args) {
    if (args.positional.size() != 1) throw UsageError("send needs exactly one FILE");
    // The endpoint and the timeout are checked before the file is read and sent, so a mistyped
    // command line sends nothing.
    const Endpoint endpoint = endpointOf(args.required("--tcp"));
    std::chrono::milliseconds connectTimeout{4000};
    if (const auto timeout = args.option("--connect-timeout-ms"))
        connectTimeout =
            std::chrono::milliseconds(integerArgument("--connect-timeout-ms", *timeout));
    TcpPrintTransport transport(endpoint.host, endpoint.port, connectTimeout,
                                kTcpPrintWriteTimeout);
    const QByteArray bytes = readFile(args.positional.front());
    QCoro::Task<void> sending = transport.send(bytes);
    co_await std::move(sending);
    co_return 0;
}

// Turns every outcome into an exit code: 0 for success, 2 for a wrong command line, 1 for a
// failure while working. render runs to its end without suspending; send is awaited inside the
// try, so its errors reach the same handlers.
QCoro::Task<int> run(QStringList list) {
    try {
        const std::string command = list.size() > 1 ? list[1].toStdString() : "";
        if (command == "render") co_return render(parse(list, {"--plain"}));
        if (command == "send") {
            QCoro::Task<int> sending = send(parse(list, {}));
            co_return co_await std::move(sending);
        }
        throw UsageError(command.empty() ? "no command" : "unknown command " + command);
    } catch (const UsageError& e) {
        // This handler has to stand before the one for std::exception, which is a base of
        // UsageError and would catch it first.
        std::fprintf(stderr, "kelmor-print: %s\n%s", e.what(), kUsage);
        co_return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelmor-print: %s\n", e.what());
        co_return 1;
    }
}

}  // namespace
}  // namespace kelmor

namespace {

// Hands the result over through code and then ends the event loop. The 0 given to exit is not the
// program's result: main returns code.
QCoro::Task<void> runAndQuit(int& code) {
    QCoro::Task<int> running = kelmor::run(QCoreApplication::arguments());
    code = co_await std::move(running);
    QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Stays 1 unless run delivers a result, so a loop that ends early for another reason counts as
    // a failure.
    int code = 1;
    // Holds the task in main's frame after the timer callback has returned. It is declared after
    // code, which the coroutine refers to, and is therefore destroyed before it.
    std::optional<QCoro::Task<void>> running;
    // Started from inside the event loop, because QCoreApplication::exit does nothing before exec
    // runs. A render finishes without suspending, so calling it directly would leave exec waiting
    // forever.
    QTimer::singleShot(0, &app, [&] { running.emplace(runAndQuit(code)); });
    app.exec();
    return code;
}
