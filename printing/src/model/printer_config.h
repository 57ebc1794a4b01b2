// One printer as the operator configured it: who it prints for, how it is reached, its code
// page and its paper. Stored inside printer groups and in the printers setting.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/json_fwd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kelmor {

// Automatic routing uses receipt and kitchen only; bar and label printers print what names them.
KELMOR_ENUM(PrinterRole, receipt, kitchen, bar, label);

// A network printer taking raw ESC/POS on a TCP port.
struct TcpPrinterTransport {
    std::string host;
    std::int64_t port = 9100;
    std::chrono::milliseconds connectTimeout{4000};

    bool operator==(const TcpPrinterTransport&) const = default;
};

// A print queue of the operating system.
struct SystemPrinterTransport {
    std::string queue;

    bool operator==(const SystemPrinterTransport&) const = default;
};

// A printer that keeps what it is sent in memory: tests, previews, machines without a printer.
struct NoopPrinterTransport {
    bool operator==(const NoopPrinterTransport&) const = default;
};

struct PrinterTransportConfig {
    std::variant<TcpPrinterTransport, SystemPrinterTransport, NoopPrinterTransport> settings;

    bool operator==(const PrinterTransportConfig&) const = default;

    // By "type" (exact): "tcp", "system" or its older name "usb" (whose queue may come as
    // "path"), "noop". Any other type, missing or null, throws std::invalid_argument
    // "Unknown printer transport type: <type>"; a wrong or missing value of a listed type
    // throws DecodingError.
    static PrinterTransportConfig fromJson(const OrderedJson& json);
    // {"type": "tcp", "host", "port", "connectTimeoutMs"}, {"type": "system", "queue"} or
    // {"type": "noop"}.
    OrderedJson toJson() const;
};

struct PrinterConfig {
    std::string id;
    std::string name;
    PrinterRole role = PrinterRole::receipt;
    std::optional<std::string> stationId;  // kitchen printers: the station or group they serve
    PrinterTransportConfig transport;
    // The code page's name. The default names no listed code page and so prints with CP866.
    std::string encoding = "utf-8";
    std::int64_t paperWidthMm = 80;

    bool operator==(const PrinterConfig&) const = default;

    // Characters in one line of normal-size text: 48 on paper wider than 58 mm, else 32.
    int charactersPerLine() const { return paperWidthMm > 58 ? 48 : 32; }

    // Throws DecodingError for a missing or wrongly typed value, and std::invalid_argument
    // "Unknown printer role: <role>" or the transport's error.
    static PrinterConfig fromJson(const OrderedJson& json);
    // "id", "name", "role", "stationId" only when set, "transport", "encoding",
    // "paperWidthMm" as an integer.
    OrderedJson toJson() const;
};

}  // namespace kelmor
