// A document to print, as terminals and the kitchen firing send it in "print.requested", and
// the kind of document it is.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/json_fwd.h"
#include "printing/src/model/print_payload.h"

#include <optional>
#include <string>

namespace kelmor {

// The member name is the JSON text and the key suffix of stored receipt templates.
KELMOR_ENUM(PrintJobType, receipt, preReceipt, kitchenTicket, report, custom);

struct PrintJob {
    std::string id;
    PrintJobType type = PrintJobType::custom;
    PrintPayload payload;
    std::optional<std::string> targetPrinterId;  // only this printer may print the job
    std::optional<std::string> targetStationId;  // kitchen tickets: the station's printer
    std::optional<std::string> requestedBy;      // carried along, never interpreted
    bool openCashDrawer = false;

    bool operator==(const PrintJob&) const = default;

    // The same job with another document.
    PrintJob withPayload(PrintPayload newPayload) const;

    // Throws DecodingError for a missing or non-text "id", a non-text "type", target or
    // "requestedBy", and a "payload" that is not an object. A "type" naming no member reads as
    // custom, and only the JSON boolean true opens the drawer: senders differ in what they put
    // there, and neither may make a job undeliverable.
    static PrintJob fromJson(const OrderedJson& json);
    // "id", "type", "payload", then the targets and "requestedBy" when set, and
    // "openCashDrawer" only when true.
    OrderedJson toJson() const;
};

}  // namespace kelmor
