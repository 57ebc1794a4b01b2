// What a kitchen ticket shows, read once from a kitchenTicket job for both renderers: the header
// values, the lines in their dine-in and takeaway parts, and the texts of each line. The kitchen
// dispatch writes these payloads, but any sender of "print.requested" may, so the alternative
// keys other senders use are read too.
#pragma once

#include "core/utils/json_fwd.h"
#include "printing/src/model/print_job.h"
#include "printing/src/render/receipt_section_helpers.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

struct KitchenTicket {
    std::string title;  // the station, else "Taom cheki"
    std::optional<std::string> orderNumber;
    std::optional<std::string> typeLabel;
    std::optional<std::string> place;
    std::optional<std::string> waiter;
    std::optional<std::string> printedAt;  // as written; each renderer writes it its own way
    std::optional<std::string> message;
    bool cancelled = false;
    ItemParts lines;  // refer into the job's payload

    // Throws DecodingError when "items" is there and not a list.
    static KitchenTicket fromJob(const PrintJob& job);
};

// "legacyKitchenLayout" is true: the fixed layout of older terminals instead of the template's
// sections.
bool isLegacyKitchenLayout(const OrderedJson& payload);

// One line of the styled layout, without printer styles.
struct KitchenItemLine {
    std::string main;                   // quantity (" kg" when weighed), " x ", the name
    std::optional<std::string> price;   // the right column, when prices are shown
    std::vector<std::string> subLines;  // weighing, variant, modifiers, note, reason
};

// `notePrefix` differs between the renderers. Throws DecodingError when "modifiers" is there
// and not a list.
KitchenItemLine kitchenItemLine(const OrderedJson& line, bool showPrices,
                                std::string_view notePrefix);

// The main text of a line in the legacy layout: the quantity as sent, " x " and the stored
// name; a weighed line shows its weight and " kg x " instead of the quantity.
std::string legacyKitchenItemText(const OrderedJson& line);

// The dine-in lines, then the takeaway lines, each through `line`. Only when both parts have
// lines is each part headed (`heading` with its caption) and the takeaway part preceded by
// `rule`. `separator`, when set, runs between two lines of one part.
template <class Heading, class Rule, class Line>
void walkKitchenLines(const ItemParts& lines, const std::function<void()>& separator,
                      const Heading& heading, const Rule& rule, const Line& line) {
    const bool both = !lines.dineIn.empty() && !lines.takeaway.empty();
    const auto walk = [&](const ItemRefs& part) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (i > 0 && separator) separator();
            line(*part[i]);
        }
    };
    if (both) heading(std::string_view("Joyida"));
    walk(lines.dineIn);
    if (both) {
        rule();
        heading(std::string_view("OLIB KETISH"));
    }
    walk(lines.takeaway);
}

inline constexpr std::string_view kKitchenCancelledHeadline = "BEKOR QILINDI";
inline constexpr std::string_view kKitchenAwaitsWeighing = "   >> TORTILSIN";

}  // namespace kelmor
