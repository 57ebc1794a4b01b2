// A named set of printers of one kind, the unit in which the operator configures printing: an
// items group is a kitchen station whose bound products get their tickets on each of its
// printers, a receipt group holds the cashier's printers.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/json_fwd.h"
#include "printing/src/model/printer_config.h"

#include <string>
#include <vector>

namespace kelmor {

// Written as the member name; a missing or unknown kind reads as items.
KELMOR_ENUM(PrinterGroupKind, items, receipt);

struct PrinterGroup {
    std::string id;
    std::string name;  // items groups: the station name their tickets carry
    PrinterGroupKind kind = PrinterGroupKind::items;
    std::vector<PrinterConfig> printers;  // in the operator's order

    bool operator==(const PrinterGroup&) const = default;

    std::vector<std::string> printerIds() const;

    // "id" and "name" are required texts; "kind" compares exactly ("Receipt" reads as items);
    // "printers" may be missing, otherwise it is a list of printer objects, and one printer
    // that does not read fails the whole group with that printer's error.
    static PrinterGroup fromJson(const OrderedJson& json);
    // "id", "name", "kind", "printers".
    OrderedJson toJson() const;
};

}  // namespace kelmor
