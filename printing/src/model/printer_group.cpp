/*
 * Reads a printer group from JSON and writes it back, leaving the fields of each printer to
 * PrinterConfig. Reading throws on a bad id, name or printer list but is lenient about the kind,
 * and both directions keep the printers in list order.
 */
#include "printing/src/model/printer_group.h"

#include "core/models/money_json.h"

#include <string>

namespace kelmor {

std::vector<std::string> PrinterGroup::printerIds() const {
    std::vector<std::string> ids;
    ids.reserve(printers.size());
    for (const PrinterConfig& printer : printers)
        ids.push_back(printer.id);
    return ids;
}

PrinterGroup PrinterGroup::fromJson(const OrderedJson& json) {
    money_json::requireObject(json, "PrinterGroup");
    PrinterGroup group;
    group.id = money_json::readId(json, "id");
    group.name = money_json::readId(json, "name");
    // A kind that is not a string is treated like an unlisted name: {"kind": 5} gives an items
    // group instead of an error.
    if (const OrderedJson* kind = json::find(json, "kind"); kind != nullptr && kind->is_string()) {
        group.kind = enumFromName<PrinterGroupKind>(kind->get_ref<const std::string&>())
                         .value_or(PrinterGroupKind::items);
    }
    if (const OrderedJson* printers = json::find(json, "printers")) {
        money_json::atKey("printers", [&] {
            if (!printers->is_array()) json::throwWrongType("printers", "a list", *printers);
            for (std::size_t i = 0; i < printers->size(); ++i) {
                const std::string index = "[" + std::to_string(i) + "]";
                money_json::atKey(index, [&] {
                    const OrderedJson& printer = (*printers)[i];
                    // Checked before PrinterConfig::fromJson so that a stray text or number in the
                    // list is reported under its own index, such as "[2]".
                    if (!printer.is_object()) json::throwWrongType(index, "a JSON object", printer);
                    group.printers.push_back(PrinterConfig::fromJson(printer));
                });
            }
        });
    }
    return group;
}

OrderedJson PrinterGroup::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["name"] = name;
    out["kind"] = std::string(enumName(kind));
    // Starts as an array so that a group without printers writes [] and not null.
    OrderedJson list = OrderedJson::array();
    for (const PrinterConfig& printer : printers)
        list.push_back(printer.toJson());
    out["printers"] = std::move(list);
    return out;
}

}  // namespace kelmor
