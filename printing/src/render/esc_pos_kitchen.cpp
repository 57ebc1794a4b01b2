// Kitchen tickets in ESC/POS: the styled layout made of the template's sections, and the fixed
// legacy layout.
#include "core/utils/text.h"
#include "printing/src/esc_pos/esc_pos.h"
#include "printing/src/render/esc_pos_renderer.h"
#include "printing/src/render/kitchen_ticket.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace kelmor {

namespace {

// The printer keeps alignment and bold until told otherwise, so both are switched back for the
// next line. The line feed comes before the return to the left because ESC/POS takes an alignment
// command only at the start of a line.
void heading(const EscPosRenderer& renderer, QByteArray& out, std::string_view text) {
    out += EscPos::align(EscAlign::center);
    out += EscPos::bold(true);
    renderer.appendText(out, text);
    out += '\n';
    out += EscPos::bold(false);
    out += EscPos::align(EscAlign::left);
}

void line(const EscPosRenderer& renderer, QByteArray& out, std::string_view text) {
    renderer.appendText(out, text);
    out += '\n';
}

// Supplies the ESC/POS pieces that walkKitchenLines asks for: captions become centred bold
// headings, and rules are as wide as the given renderer's line. The styled and the legacy layout
// differ only in the separator and the item writer they pass.
template <class WriteLine>
void writeLineGroups(const EscPosRenderer& renderer, QByteArray& out, const ItemParts& lines,
                     const std::function<void()>& separator, const WriteLine& writeLine) {
    walkKitchenLines(
        lines, separator, [&](std::string_view caption) { heading(renderer, out, caption); },
        [&] { out += renderer.hr(); }, writeLine);
}

// Writes the body of the kitchen_items section. The renderer passed in is the one emitComposite
// made for the section's character size, so the rules, the price column and the item divider are
// all measured on its shorter line.
void writeItemBlock(const EscPosRenderer& renderer, QByteArray& out, const KitchenTicket& ticket,
                    const ResolvedSection& section, bool showPrices) {
    writeLineGroups(renderer, out, ticket.lines, renderer.itemSeparator(out, section),
                    [&](const OrderedJson& item) {
                        const KitchenItemLine itemLine = kitchenItemLine(item, showPrices, "  * ");
                        out += EscPos::bold(true);
                        // A price is set in a second column across the block's line; without one
                        // the main text stands alone.
                        line(renderer, out,
                             itemLine.price ? renderer.twoColText(itemLine.main, *itemLine.price)
                                            : itemLine.main);
                        out += EscPos::bold(false);
                        for (const std::string& sub : itemLine.subLines)
                            line(renderer, out, sub);
                    });
    out += renderer.hr();
    // The message gets a rule of its own below it; without a message the rule after the items
    // closes the block.
    if (ticket.message) {
        out += EscPos::align(EscAlign::center);
        line(renderer, out, *ticket.message);
        out += EscPos::align(EscAlign::left);
        out += renderer.hr();
    }
}

}  // namespace

// The payload, not the template, decides the layout: a legacy payload is printed in the fixed form
// and the template is not consulted.
void EscPosRenderer::renderKitchen(QByteArray& out, const PrintJob& job,
                                   const ReceiptTemplate* receiptTemplate) const {
    if (isLegacyKitchenLayout(job.payload.json())) {
        renderLegacyKitchen(out, job);
    } else {
        renderSections(out, job, receiptTemplate);
    }
}

// Returns the section writers by section id; nothing is printed until renderSections runs them.
// They hold references to out and to the document's payload, so both must outlive the returned
// map.
EscPosRenderer::SectionBuilders
EscPosRenderer::kitchenBuilders(QByteArray& out, const SectionDocument& document) const {
    // Parsed once for all sections. The builders share ownership, which keeps the ticket alive
    // after this function has returned.
    const auto ticket = std::make_shared<const KitchenTicket>(KitchenTicket::fromJob(document.job));
    const OrderedJson& payload = document.payload;
    const bool showPrices = document.showPrices;

    // These helpers are captured by value in the builders below, because the builders run when the
    // locals of this function are gone.
    const auto alignedLine = [this, &out](const ResolvedSection& section, std::string_view text) {
        withKmetaStyle(out, section, [&] { line(*this, out, text); });
    };
    const auto headline = [this, &out](const ResolvedSection& section,
                                       const std::optional<std::string>& text) {
        // Without a text nothing is written, not even an alignment command, so emitSection leaves
        // out the divider and the space as well.
        if (text) centeredHeadline(out, *text, section);
    };
    // A row prints only for a value: a blank one leaves the section empty, without divider.
    const auto metadataRow = [this, &out](const ResolvedSection& section, std::string_view label,
                                          const std::optional<std::string>& value) {
        if (!value) return;
        withKmetaStyle(out, section, [&] {
            appendText(out, label);
            appendText(out, ": ");
            out += EscPos::bold(true);
            appendText(out, *value);
            out += EscPos::bold(false);
            out += '\n';
        });
    };

    SectionBuilders builders;
    builders["logo"] = [this, &out, &payload](const ResolvedSection&) { logoIfAny(out, payload); };
    builders["shop_name"] = [alignedLine, &payload](const ResolvedSection& section) {
        // A payload without a shop name prints "Kelmor", so unlike the address this section is not
        // left empty.
        alignedLine(section, firstNonBlank(payload, {"shopName"}).value_or("Kelmor"));
    };
    builders["shop_address"] = [alignedLine, &payload](const ResolvedSection& section) {
        if (const auto address = firstNonBlank(payload, {"shopAddress"}))
            alignedLine(section, *address);
    };
    builders["station_title"] = [headline, ticket](const ResolvedSection& section) {
        headline(section, ticket->title);
    };
    builders["order_type_banner"] = [headline, &payload](const ResolvedSection& section) {
        headline(section, kitchenTypeBanner(payload));
    };
    builders["source_banner"] = [headline, &payload](const ResolvedSection& section) {
        headline(section, kitchenSourceBanner(payload));
    };
    builders["cancelled_flag"] = [headline, ticket](const ResolvedSection& section) {
        if (ticket->cancelled) headline(section, std::string(kKitchenCancelledHeadline));
    };
    builders["kitchen_items"] = [this, &out, ticket, showPrices](const ResolvedSection& section) {
        // The items must be written through block and not through this renderer: in double size a
        // 48-character line holds only 24, and text laid out for 48 would wrap.
        emitComposite(out, section, [&](const EscPosRenderer& block) {
            writeItemBlock(block, out, *ticket, section, showPrices);
        });
    };
    builders["kmeta_waiter"] = [metadataRow, ticket](const ResolvedSection& section) {
        metadataRow(section, "Ofitsiant", ticket->waiter);
    };
    builders["kmeta_order"] = [metadataRow, ticket](const ResolvedSection& section) {
        // Tested here because the number is read before metadataRow could see that it is missing.
        // Order 57 prints as "Buyurtma: #57".
        if (ticket->orderNumber) metadataRow(section, "Buyurtma", "#" + *ticket->orderNumber);
    };
    builders["kmeta_type"] = [metadataRow, ticket](const ResolvedSection& section) {
        metadataRow(section, "Turi", ticket->typeLabel);
    };
    builders["kmeta_place"] = [metadataRow, ticket](const ResolvedSection& section) {
        metadataRow(section, "Joy", ticket->place);
    };
    builders["kmeta_time"] = [metadataRow, ticket](const ResolvedSection& section) {
        // An empty time gives no value from formatDateTime, and the row is then left out.
        if (ticket->printedAt) metadataRow(section, "Vaqt", formatDateTime(*ticket->printedAt));
    };
    return builders;
}

// Writes the fixed layout from top to bottom with this renderer: a large title, the order's
// details between two rules, then the items. It uses no section settings, so each size, bold and
// alignment command is paired with its reset here.
void EscPosRenderer::renderLegacyKitchen(QByteArray& out, const PrintJob& job) const {
    const KitchenTicket ticket = KitchenTicket::fromJob(job);
    out += EscPos::align(EscAlign::center);
    out += EscPos::size(2, 2);
    out += EscPos::bold(true);
    line(*this, out, ticket.title);
    out += EscPos::bold(false);
    // Back to normal size before the rule, whose length is counted in normal characters; in double
    // width it would run over two lines.
    out += EscPos::size();
    out += EscPos::align(EscAlign::left);
    out += hr();
    line(*this, out, "Stansiya: " + ticket.title);
    if (ticket.orderNumber) line(*this, out, "Buyurtma: " + *ticket.orderNumber);
    // The labels are padded to ten characters so that the values stand in one column.
    if (ticket.place) line(*this, out, "Joy:      " + *ticket.place);
    if (ticket.waiter) line(*this, out, "Ofitsant: " + *ticket.waiter);
    out += hr();
    // The empty function means that no separator is wanted between the items.
    writeLineGroups(*this, out, ticket.lines, {}, [&](const OrderedJson& item) {
        // Only the height is doubled, so an item keeps the full number of characters in a line.
        out += EscPos::size(1, 2);
        out += EscPos::bold(true);
        line(*this, out, legacyKitchenItemText(item));
        out += EscPos::bold(false);
        out += EscPos::size();
        if (itemAwaitsWeighing(item)) line(*this, out, kKitchenAwaitsWeighing);
        const auto note = item.find("note");
        // A note counts only if it is a text with something besides white space; it is then
        // printed untrimmed.
        if (note != item.end() && note->is_string() &&
            !trimWhitespace(note->get_ref<const std::string&>()).empty()) {
            line(*this, out, "   * " + note->get<std::string>());
        }
    });
}

}  // namespace kelmor
