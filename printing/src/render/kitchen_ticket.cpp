/*
 * Turns a kitchen job's JSON into plain text pieces, without any printer commands or widths. The
 * ticket's head fields come from the first usable of several alternative payload keys, and its
 * item lines are then put into words one at a time, either as a main text with price and sub-lines
 * or as the single text of the legacy layout. A list field of another type throws, so a malformed
 * payload yields no partial ticket.
 */
#include "printing/src/render/kitchen_ticket.h"

#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "printing/src/text/receipt_text.h"

namespace kelmor {

namespace {

// Strict: only a JSON boolean true counts, so an absent key, the number 1 or the text "true" all
// read as false.
bool isTrue(const OrderedJson& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

KitchenTicket KitchenTicket::fromJob(const PrintJob& job) {
    const OrderedJson& payload = job.payload.json();
    KitchenTicket ticket;
    std::optional<std::string> title =
        firstNonBlank(payload, {"categoryName", "stationName", "stationId"});
    // The job's own station is consulted only when the payload names none; a blank one is skipped
    // so that the default title still applies.
    if (!title && job.targetStationId) {
        if (const std::string_view station = trimWhitespace(*job.targetStationId); !station.empty())
            title = std::string(station);
    }
    ticket.title = title.value_or("Taom cheki");
    ticket.orderNumber = firstNonBlank(payload, {"orderNumber", "orderNo"});
    ticket.typeLabel = firstNonBlank(payload, {"orderTypeLabel"});
    ticket.place = firstNonBlank(payload, {"placeName", "tableName"});
    ticket.waiter = firstNonBlank(payload, {"waiterName", "waiter"});
    ticket.printedAt = firstNonBlank(payload, {"printedAt", "createdAt"});
    ticket.message = firstNonBlank(payload, {"message", "note"});
    ticket.cancelled = isTrue(payload, "cancelled");
    if (const OrderedJson* items = json::find(payload, "items")) {
        if (!items->is_array()) json::throwWrongType("items", "a list", *items);
        ticket.lines = splitReceiptItems(*items);
    }
    return ticket;
}

bool isLegacyKitchenLayout(const OrderedJson& payload) {
    return isTrue(payload, "legacyKitchenLayout");
}

KitchenItemLine kitchenItemLine(const OrderedJson& line, bool showPrices,
                                std::string_view notePrefix) {
    KitchenItemLine out;
    std::string quantity = itemQuantityText(line);
    // The unit joins the quantity before the name is added: a quantity text of "1.5" gives "1.5 kg
    // x " and the name.
    if (itemIsWeighed(line)) quantity += " kg";
    out.main = quantity + " x " + itemName(line);
    if (showPrices) {
        // A price that is missing or not a number leaves the field unset instead of failing the
        // ticket.
        if (const OrderedJson* price = json::find(line, "totalPrice"); price && price->is_number())
            out.price = receipt_text::number(price->get<double>(), 2);
    }
    if (itemAwaitsWeighing(line)) out.subLines.emplace_back(kKitchenAwaitsWeighing);
    if (const auto variant = firstNonBlank(line, {"variant"}))
        out.subLines.push_back("  " + *variant);
    if (const OrderedJson* modifiers = json::find(line, "modifiers")) {
        if (!modifiers->is_array()) json::throwWrongType("modifiers", "a list", *modifiers);
        for (const OrderedJson& modifier : *modifiers)
            out.subLines.push_back("  + " + receipt_text::textForm(modifier));
    }
    // The prefix is joined to the note as it stands, so the caller supplies any indent or space.
    if (const auto note = firstNonBlank(line, {"note"}))
        out.subLines.push_back(std::string(notePrefix) + *note);
    if (const auto reason = firstNonBlank(line, {"reason"}))
        out.subLines.push_back("   Sabab: " + *reason);
    return out;
}

std::string legacyKitchenItemText(const OrderedJson& line) {
    // A weighed line is sent as one piece of so many kilograms: the weight is what the kitchen
    // has to prepare, the piece count of 1 says nothing.
    if (itemIsWeighed(line))
        return receipt_text::textForm(line.at("weight")) + " kg x " + storedItemName(line);
    // A line without a quantity counts as one piece, "1 x " and the name.
    const OrderedJson* quantity = json::find(line, "quantity");
    return (quantity != nullptr ? receipt_text::textForm(*quantity) : "1") + " x " +
           storedItemName(line);
}

}  // namespace kelmor
