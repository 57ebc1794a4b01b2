// Kitchen tickets as plain text: the styled layout made of the template's sections, and the fixed
// legacy layout.
#include "core/utils/json_values.h"
#include "printing/src/render/kitchen_ticket.h"
#include "printing/src/render/plain_text_renderer.h"

#include <functional>
#include <memory>

namespace kelmor {

namespace {

void line(std::string& out, std::string_view text) {
    out += text;
    out += '\n';
}

template <class WriteLine>
void writeLineGroups(const PlainTextRenderer& renderer, std::string& out, const ItemParts& lines,
                     const std::function<void()>& separator, const WriteLine& writeLine) {
    // With two dine-in lines and one takeaway line this writes the centred "Joyida", a line, the
    // separator, a line, the rule, the centred "OLIB KETISH" and the last line. The separator
    // never runs at the rule, because each part starts its own count.
    walkKitchenLines(
        lines, separator, [&](std::string_view caption) { line(out, renderer.center(caption)); },
        [&] { line(out, renderer.hr()); }, writeLine);
}

void writeItemBlock(const PlainTextRenderer& renderer, std::string& out,
                    const KitchenTicket& ticket, const ResolvedSection& section, bool showPrices) {
    // The separator is built from the section once, before the walk, and appends to the same text
    // as the lines, so it lands between two blocks without the item writer knowing about it.
    writeLineGroups(renderer, out, ticket.lines, renderer.itemSeparator(out, section),
                    [&](const OrderedJson& item) {
                        const KitchenItemLine itemLine = kitchenItemLine(item, showPrices, "   * ");
                        // Only a line with a price goes through twoCol, which fits it to the
                        // width. Without a price the main text is written as it is, even when it
                        // is longer than the width.
                        line(out, itemLine.price ? renderer.twoCol(itemLine.main, *itemLine.price)
                                                 : itemLine.main);
                        for (const std::string& sub : itemLine.subLines)
                            line(out, sub);
                    });
    // The closing rule is written even when the ticket has no lines, so this section always counts
    // as written and emitSection adds its divider and blank lines.
    line(out, renderer.hr());
    // The message has no section of its own: it is part of the items block, so a template without
    // "kitchen_items" does not print it.
    if (ticket.message) {
        line(out, renderer.center(*ticket.message));
        line(out, renderer.hr());
    }
}

// The legacy layout prints a "note" or "reason" as sent: one that is not a text is a malformed
// line.
std::optional<std::string> legacyText(const OrderedJson& item, std::string_view key) {
    const OrderedJson* value = json::find(item, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) json::throwWrongType(key, "a string", *value);
    // An empty text counts as absent, so no bare "   * " or "   Sabab: " is printed. A text of
    // blanks is not empty and is printed.
    if (value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::string PlainTextRenderer::renderKitchen(const PrintJob& job,
                                             const ReceiptTemplate* receiptTemplate) const {
    // The choice is made from the payload before any section is resolved, so the template has no
    // influence on a legacy ticket.
    if (isLegacyKitchenLayout(job.payload.json())) return renderLegacyKitchen(job);
    return renderSections(job, receiptTemplate);
}

PlainTextRenderer::SectionBuilders
PlainTextRenderer::kitchenBuilders(std::string& out, const SectionDocument& document) const {
    // The writers run after this method has returned, so they share ownership of one parsed ticket
    // instead of each holding a copy. Its lines still refer into the job's payload, so the job
    // must outlive the returned table. A malformed "items" throws here, before anything is
    // written.
    const auto ticket = std::make_shared<const KitchenTicket>(KitchenTicket::fromJob(document.job));
    const OrderedJson& payload = document.payload;
    const bool showPrices = document.showPrices;

    const auto centred = [this, &out](std::string_view text) { line(out, center(text)); };
    // An absent text writes neither line nor rule, which leaves the section empty so that
    // emitSection skips its divider too.
    const auto banner = [this, &out](const std::optional<std::string>& text) {
        if (!text) return;
        line(out, center(*text));
        line(out, hr());
    };
    const auto metadataLine = [&out](std::string_view label,
                                     const std::optional<std::string>& value) {
        if (value) line(out, std::string(label) + ": " + *value);
    };

    SectionBuilders builders;
    builders["shop_name"] = [centred, &payload](const ResolvedSection&) {
        centred(firstNonBlank(payload, {"shopName"}).value_or("Kelmor"));
    };
    builders["shop_address"] = [centred, &payload](const ResolvedSection&) {
        if (const auto address = firstNonBlank(payload, {"shopAddress"})) centred(*address);
    };
    builders["station_title"] = [banner, ticket](const ResolvedSection&) { banner(ticket->title); };
    builders["order_type_banner"] = [banner, &payload](const ResolvedSection&) {
        banner(kitchenTypeBanner(payload));
    };
    builders["source_banner"] = [banner, &payload](const ResolvedSection&) {
        banner(kitchenSourceBanner(payload));
    };
    builders["cancelled_flag"] = [banner, ticket](const ResolvedSection&) {
        if (ticket->cancelled) banner(std::string(kKitchenCancelledHeadline));
    };
    // This is the one writer here that uses its section: the item divider and the blank lines
    // between items come from it.
    builders["kitchen_items"] = [this, &out, ticket, showPrices](const ResolvedSection& section) {
        writeItemBlock(*this, out, *ticket, section, showPrices);
    };
    builders["kmeta_waiter"] = [metadataLine, ticket](const ResolvedSection&) {
        metadataLine("Ofitsiant", ticket->waiter);
    };
    builders["kmeta_order"] = [metadataLine, ticket](const ResolvedSection&) {
        // The number is tested here because it is joined to "#" before metadataLine can see that
        // it is absent. Order 12 prints as "Buyurtma: #12".
        if (ticket->orderNumber) metadataLine("Buyurtma", "#" + *ticket->orderNumber);
    };
    builders["kmeta_type"] = [metadataLine, ticket](const ResolvedSection&) {
        metadataLine("Turi", ticket->typeLabel);
    };
    builders["kmeta_place"] = [metadataLine, ticket](const ResolvedSection&) {
        metadataLine("Joy", ticket->place);
    };
    builders["kmeta_time"] = [metadataLine, ticket](const ResolvedSection&) {
        // formatDateTime gives none for an empty text, so an empty time drops the whole row
        // instead of printing a bare label.
        if (ticket->printedAt) metadataLine("Vaqt", formatDateTime(*ticket->printedAt));
    };
    return builders;
}

std::string PlainTextRenderer::renderLegacyKitchen(const PrintJob& job) const {
    const KitchenTicket ticket = KitchenTicket::fromJob(job);
    std::string out;
    line(out, center(ticket.title));
    line(out, hr());
    line(out, "Stansiya: " + ticket.title);
    // The labels of this block are padded to ten characters, as in "Joy:      ", so the values
    // line up in one column. A new label must keep that width. The order number has no "#" here,
    // unlike in the styled layout.
    if (ticket.orderNumber) line(out, "Buyurtma: " + *ticket.orderNumber);
    if (ticket.place) line(out, "Joy:      " + *ticket.place);
    if (ticket.waiter) line(out, "Ofitsant: " + *ticket.waiter);
    line(out, hr());
    // The empty separator is tested by walkKitchenLines before it is called, so legacy items
    // follow each other directly.
    writeLineGroups(*this, out, ticket.lines, {}, [&](const OrderedJson& item) {
        line(out, legacyKitchenItemText(item));
        if (itemAwaitsWeighing(item)) line(out, kKitchenAwaitsWeighing);
        // A note that is not a text throws out of the whole render, so no partly written ticket is
        // returned.
        if (const auto note = legacyText(item, "note")) line(out, "   * " + *note);
        if (const auto reason = legacyText(item, "reason")) line(out, "   Sabab: " + *reason);
    });
    line(out, hr());
    return out;
}

}  // namespace kelmor
