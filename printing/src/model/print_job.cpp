/*
 * Reads a print job from JSON, writes it back and copies it with another payload. Reading goes
 * through the money_json and json helpers, which throw on bad fields, while an unknown type or an
 * odd drawer flag falls back to a default. Writing leaves out unset options, which read back as
 * unset.
 */
#include "printing/src/model/print_job.h"

#include "core/models/money_json.h"

#include <utility>

namespace kelmor {

PrintJob PrintJob::withPayload(PrintPayload newPayload) const {
    PrintJob copy = *this;
    // Until this line the copy shares the document of the original, which is read-only and stays
    // unchanged.
    copy.payload = std::move(newPayload);
    return copy;
}

PrintJob PrintJob::fromJson(const OrderedJson& json) {
    money_json::requireObject(json, "PrintJob");
    PrintJob job;
    job.id = money_json::readId(json, "id");
    if (const OrderedJson* type = json::find(json, "type")) {
        const std::string name =
            money_json::atKey("type", [&] { return json::readText(*type, "type"); });
        job.type = enumFromName<PrintJobType>(name).value_or(PrintJobType::custom);
    }
    if (const OrderedJson* payload = json::find(json, "payload")) {
        if (!payload->is_object()) {
            money_json::atKey("payload",
                              [&] { json::throwWrongType("payload", "a JSON object", *payload); });
        }
        job.payload = PrintPayload(*payload);
    }
    job.targetPrinterId = money_json::readOptionalText(json, "targetPrinterId");
    job.targetStationId = money_json::readOptionalText(json, "targetStationId");
    job.requestedBy = money_json::readOptionalText(json, "requestedBy");
    const auto drawer = json.find("openCashDrawer");
    // The order matters: the iterator must be valid before it is read, and get<bool> throws for
    // anything but a boolean.
    job.openCashDrawer = drawer != json.end() && drawer->is_boolean() && drawer->get<bool>();
    return job;
}

OrderedJson PrintJob::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["type"] = std::string(enumName(type));
    out["payload"] = payload.json();
    if (targetPrinterId) out["targetPrinterId"] = *targetPrinterId;
    if (targetStationId) out["targetStationId"] = *targetStationId;
    if (requestedBy) out["requestedBy"] = *requestedBy;
    if (openCashDrawer) out["openCashDrawer"] = true;
    return out;
}

}  // namespace kelmor
