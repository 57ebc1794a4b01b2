/*
 * Reads printer settings from JSON and writes them back. PrinterConfig::fromJson checks the
 * printer's own fields and hands the nested transport to PrinterTransportConfig::fromJson, which
 * picks a reader by its type name. Missing optional fields keep the defaults of the structs, and
 * unknown roles and transport types throw std::invalid_argument with the value found.
 */
#include "printing/src/model/printer_config.h"

#include "core/models/money_json.h"

#include <stdexcept>

namespace kelmor {

namespace {

// The given value as the error texts show it: a text as it is, anything else as JSON.
std::string shown(const OrderedJson* value) {
    if (value == nullptr) return "null";
    return value->is_string() ? value->get<std::string>() : value->dump();
}

std::int64_t readIntegerOr(const OrderedJson& object, std::string_view key,
                           std::int64_t whenMissing) {
    // Only a missing key gives the default; a value that readInteger rejects throws, with atKey
    // told which key was being read.
    return money_json::atKey(key, [&] {
        const OrderedJson* value = json::find(object, key);
        return value == nullptr ? whenMissing : json::readInteger(*value, key);
    });
}

TcpPrinterTransport readTcp(const OrderedJson& json) {
    TcpPrinterTransport tcp;
    tcp.host = money_json::readId(json, "host");
    // The default passed in is the field's own initial value, so defaults are kept in one place,
    // the struct.
    tcp.port = readIntegerOr(json, "port", tcp.port);
    tcp.connectTimeout = std::chrono::milliseconds(
        readIntegerOr(json, "connectTimeoutMs", tcp.connectTimeout.count()));
    return tcp;
}

SystemPrinterTransport readSystem(const OrderedJson& json) {
    // "path" is used only when "queue" is missing; when both are there "queue" wins, and when
    // neither is, readId is asked for "queue".
    const char* key = json::find(json, "queue") == nullptr && json::find(json, "path") != nullptr
                          ? "path"
                          : "queue";
    return SystemPrinterTransport{.queue = money_json::readId(json, key)};
}

}  // namespace

PrinterTransportConfig PrinterTransportConfig::fromJson(const OrderedJson& json) {
    money_json::requireObject(json, "PrinterTransportConfig");
    const OrderedJson* type = json::find(json, "type");
    if (type != nullptr && type->is_string()) {
        const auto& name = type->get_ref<const std::string&>();
        if (name == "tcp") return {readTcp(json)};
        // "usb" is another name for the same transport: it is read into a system queue, and toJson
        // writes it back as "system".
        if (name == "system" || name == "usb") return {readSystem(json)};
        if (name == "noop") return {NoopPrinterTransport{}};
    }
    // Reached for a missing type, a type that is not a text and an unknown name alike; shown
    // accepts the null pointer of the first case.
    throw std::invalid_argument("Unknown printer transport type: " + shown(type));
}

OrderedJson PrinterTransportConfig::toJson() const {
    OrderedJson out = OrderedJson::object();
    if (const auto* tcp = std::get_if<TcpPrinterTransport>(&settings)) {
        out["type"] = "tcp";
        out["host"] = tcp->host;
        out["port"] = tcp->port;
        out["connectTimeoutMs"] = tcp->connectTimeout.count();
    } else if (const auto* system = std::get_if<SystemPrinterTransport>(&settings)) {
        out["type"] = "system";
        out["queue"] = system->queue;
    } else {
        // Stands for whatever is neither TCP nor system, so a transport added to the variant needs
        // its own branch above or it would be written as "noop".
        out["type"] = "noop";
    }
    return out;
}

PrinterConfig PrinterConfig::fromJson(const OrderedJson& json) {
    money_json::requireObject(json, "PrinterConfig");
    PrinterConfig printer;
    printer.id = money_json::readId(json, "id");
    printer.name = money_json::readId(json, "name");
    const OrderedJson* role = json::find(json, "role");
    // throwMissing has to leave by exception, as role is dereferenced right after.
    if (role == nullptr) money_json::atKey("role", [] { json::throwMissing("role"); });
    const auto member =
        role->is_string() ? enumFromName<PrinterRole>(role->get<std::string>()) : std::nullopt;
    // A role that is not a text has also become none by here, so both cases give the same error.
    if (!member) throw std::invalid_argument("Unknown printer role: " + shown(role));
    printer.role = *member;
    printer.stationId = money_json::readOptionalText(json, "stationId");
    const OrderedJson* transport = json::find(json, "transport");
    money_json::atKey("transport", [&] {
        // These checks run inside atKey, as does the nested read, so errors from within the
        // transport pass through it as well.
        if (transport == nullptr) json::throwMissing("transport");
        if (!transport->is_object()) json::throwWrongType("transport", "a JSON object", *transport);
        printer.transport = PrinterTransportConfig::fromJson(*transport);
    });
    // value_or falls back to the encoding the struct started with.
    printer.encoding = money_json::readOptionalText(json, "encoding").value_or(printer.encoding);
    printer.paperWidthMm = readIntegerOr(json, "paperWidthMm", printer.paperWidthMm);
    return printer;
}

OrderedJson PrinterConfig::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["name"] = name;
    out["role"] = std::string(enumName(role));
    if (stationId) out["stationId"] = *stationId;
    out["transport"] = transport.toJson();
    out["encoding"] = encoding;
    out["paperWidthMm"] = paperWidthMm;
    return out;
}

}  // namespace kelmor
