/*
 * Turns payload JSON into pieces that do not depend on an output format: item references, combo
 * groups, wrapped lines, share rows and optional texts. Item lists can pass through
 * splitReceiptItems and then groupReceiptItems, which hand on pointers into the payload instead of
 * copies. The functions that fold or wrap lines count characters through line_text, not bytes, so
 * text outside ASCII is fitted correctly. Nothing is kept between calls. A value of an unexpected
 * type mostly counts as absent or is shown in its text form; a combo member's price is the
 * exception and throws.
 */
#include "printing/src/render/receipt_section_helpers.h"

#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "printing/src/text/line_text.h"
#include "printing/src/text/receipt_text.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace kelmor {

namespace {

// A JSON string that is not empty.
const std::string* nonEmptyText(const OrderedJson& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    // The pointer leads into the JSON itself, so it is valid only while that object lives
    // unchanged.
    return text.empty() ? nullptr : &text;
}

// A JSON string that is not blank, trimmed.
std::optional<std::string_view> nonBlankText(const OrderedJson& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string_view text = trimWhitespace(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// The detour through QString gives Unicode case mapping; a bytewise toupper would leave multi-byte
// UTF-8 letters as they are.
std::string upperCased(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toUpper()
        .toStdString();
}

// A number, or a text holding a plain decimal number; none for anything else.
std::optional<double> numberOrNumericText(const OrderedJson& item, std::string_view key) {
    const OrderedJson* value = json::find(item, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const std::string text(trimWhitespace(value->get_ref<const std::string&>()));
    // This filter keeps out the other forms strtod accepts, such as "inf", "nan" and hexadecimal
    // "0x1F".
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "1.5.2" stops after "1.5" and gives none. "1e999" passes
    // the filter but overflows to infinity, so it gives none as well.
    if (end != text.c_str() + text.size() || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}

}  // namespace

double ReceiptGroup::total() const {
    double sum = 0;
    for (const OrderedJson* member : items) {
        if (const OrderedJson* price = json::find(*member, "totalPrice")) {
            // Throwing, rather than skipping the member, keeps a combo from being printed with a
            // total that is too low.
            if (!price->is_number()) json::throwWrongType("totalPrice", "a number", *price);
            sum += price->get<double>();
        }
    }
    return sum;
}

ItemParts splitReceiptItems(const OrderedJson& items) {
    ItemParts parts;
    if (!items.is_array()) return parts;
    for (const OrderedJson& item : items) {
        if (!item.is_object()) continue;
        const auto takeaway = item.find("takeaway");
        // Only the boolean true marks takeaway; a 1 or the text "true" leaves the item in the
        // dine-in part.
        const bool isTakeaway =
            takeaway != item.end() && takeaway->is_boolean() && takeaway->get<bool>();
        (isTakeaway ? parts.takeaway : parts.dineIn).push_back(&item);
    }
    return parts;
}

std::vector<ReceiptGroup> groupReceiptItems(const ItemRefs& items) {
    std::vector<ReceiptGroup> groups;
    // Indexes are kept rather than pointers, because a growing vector moves its groups.
    std::map<std::string, std::size_t, std::less<>> comboAt;  // instance id -> group index
    for (const OrderedJson* item : items) {
        const std::string* instance = nonEmptyText(*item, "comboInstanceId");
        const std::string* name = nonEmptyText(*item, "comboName");
        // Both fields are needed to form a combo. For example, A (combo c1), X (no combo), B
        // (combo c1) become two groups: c1 with A and B, then X.
        if (instance == nullptr || name == nullptr) {
            groups.push_back(ReceiptGroup{.item = item});
            continue;
        }
        if (const auto it = comboAt.find(*instance); it != comboAt.end()) {
            // The group keeps the name of its first member; a different "comboName" on a later one
            // is ignored.
            groups[it->second].items.push_back(item);
            continue;
        }
        // The size before the push is the index of the group about to be added, so this line must
        // come first.
        comboAt.emplace(*instance, groups.size());
        groups.push_back(ReceiptGroup{.comboName = *name, .items = {item}});
    }
    return groups;
}

std::vector<std::string> measureLines(const OrderedJson& item, std::string_view unit, int width,
                                      const TwoColumns& twoCol, std::string_view measureLabel,
                                      std::string_view piecesLabel,
                                      std::string_view weighedAtLabel) {
    std::optional<std::string> weight;
    if (const auto w = numberOrNumericText(item, "weight"); w && *w > 0)
        weight = receipt_text::number(*w, 3);
    std::optional<std::string> pieces;
    if (const auto q = numberOrNumericText(item, "orderedQuantity"); q && *q > 0)
        pieces = receipt_text::number(std::trunc(*q)) + " " + std::string(piecesLabel);
    std::optional<std::string> time;
    if (const auto at = nonBlankText(item, "weighedAt")) time = receipt_text::isoClockTime(*at);

    std::string base = "  " + std::string(measureLabel) + ": ";
    if (weight) base += *weight + " ";
    base += unit;
    std::string first = weight && pieces ? base + " (" + *pieces + ")" : base;
    std::optional<std::string> extra;
    const auto columns = static_cast<std::size_t>(std::max(width, 0));
    // The pieces move to a line of their own when the measure would overflow. With the default
    // captions, "  O'lchov birligi: 1.250 kg (3 ta)" has 34 characters: it stays whole at width
    // 48, but at 32 it becomes a 27-character line followed by "  (3 ta)".
    if (line_text::length(first) > columns) {
        first = base;
        if (pieces) extra = "  (" + *pieces + ")";
    }

    std::vector<std::string> lines;
    if (!time) {
        lines.push_back(first);
        if (extra) lines.push_back(*extra);
        return lines;
    }
    const std::string timePart = std::string(weighedAtLabel) + ": " + *time;
    // The 1 is the blank that must at least separate the two sides. Continuing the example with a
    // five-character time, "Vaqt: " and the time take 11: 34 + 1 + 11 = 46 fits in 48, while 27 +
    // 1 + 11 = 39 does not fit in 32.
    if (line_text::length(first) + 1 + line_text::length(timePart) > columns) {
        lines.push_back(first);
        if (extra) lines.push_back(*extra);
        lines.push_back("  " + timePart);
    } else {
        lines.push_back(twoCol(first, timePart));
        if (extra) lines.push_back(*extra);
    }
    return lines;
}

// The upper bound comes first in the parameter list, here and in splitTableLines; swapped
// arguments give an empty table unless both are equal.
std::vector<SplitShare> splitShares(std::int64_t rangeTo, std::int64_t rangeFrom, double total) {
    std::vector<SplitShare> shares;
    // With rangeFrom at least 1, the division below never meets zero and the row count cannot
    // overflow. The finite check also stops NaN.
    if (!std::isfinite(total) || !(total > 0) || rangeFrom < 1 || rangeTo < rangeFrom)
        return shares;
    const std::int64_t rows = std::min(rangeTo - rangeFrom + 1, kMaxSplitShares);
    shares.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) {
        const std::int64_t persons = rangeFrom + i;
        // For example, 100000 among 3 gives 33333.33, rounded up to 33334 each, which makes 100002
        // together.
        shares.push_back({persons, std::ceil(total / static_cast<double>(persons))});
    }
    return shares;
}

std::vector<std::string> splitTableLines(const MoneyFormat& money, int width, std::int64_t rangeTo,
                                         std::int64_t rangeFrom, std::string_view personLabel,
                                         double total) {
    std::vector<std::string> heads;  // "<n> <label>"
    std::vector<std::string> cells;
    std::size_t longest = 0;
    for (const SplitShare& share : splitShares(rangeTo, rangeFrom, total)) {
        std::string head = std::to_string(share.persons) + " " + std::string(personLabel);
        cells.push_back(head + " " + money(share.amount));
        // The widest cell of the whole table decides the layout, so all cells are built before the
        // first line is written.
        longest = std::max(longest, line_text::length(cells.back()));
        heads.push_back(std::move(head));
    }
    std::vector<std::string> lines;
    if (cells.empty()) return lines;
    const auto columns = static_cast<std::size_t>(std::max(width, 0));
    // Two columns need twice the longest cell plus a gap of two blanks: cells of 15 characters fit
    // in 32 columns, cells of 16 need 34.
    if (columns < 2 * longest + 2) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (line_text::length(cells[i]) <= columns) {
                lines.push_back(cells[i]);
            } else {
                lines.push_back(heads[i]);
                // The cell starts with its head and one blank, so this byte offset leaves just the
                // money text.
                lines.push_back("  " + cells[i].substr(heads[i].size() + 1));
            }
        }
        return lines;
    }
    // Rounding up gives the left column the odd cell: five cells make three rows, 1 with 4, 2 with
    // 5, and 3 alone.
    const std::size_t rows = (cells.size() + 1) / 2;
    for (std::size_t i = 0; i < rows; ++i) {
        if (rows + i < cells.size()) {
            lines.push_back(line_text::padRight(cells[i], longest) + "  " + cells[rows + i]);
        } else {
            lines.push_back(cells[i]);
        }
    }
    return lines;
}

std::vector<std::string> orderNoteLines(const OrderedJson& note, std::string_view label,
                                        int width) {
    if (!note.is_string()) return {};
    const std::string_view text = trimWhitespace(note.get_ref<const std::string&>());
    if (text.empty()) return {};
    return wordWrap(std::string(label) + ": " + std::string(text), width);
}

std::vector<std::string> wordWrap(std::string_view text, int width) {
    if (width < 1) return {std::string(text)};
    const auto columns = static_cast<std::size_t>(width);
    std::vector<std::string> lines;
    std::string current;
    std::size_t currentLength = 0;
    // Ends the line in progress, if there is one. The clear is needed because a moved-from string
    // has no specified content.
    const auto close = [&] {
        if (current.empty()) return;
        lines.push_back(std::move(current));
        current.clear();
        currentLength = 0;
    };
    for (std::string_view word : line_text::words(text)) {
        std::size_t length = line_text::length(word);
        // The line in progress is closed first to keep the words in order. At width 4,
        // "abcdefghij" gives "abcd" and "efgh"; the rest, "ij", starts a new line that following
        // words may still join.
        if (length > columns) {
            close();
            while (length > columns) {
                const std::string_view piece = line_text::prefix(word, columns);
                lines.emplace_back(piece);
                word.remove_prefix(piece.size());
                length -= columns;
            }
        }
        // The 1 is the joining blank. A word that does not fit, or the first word of a line, takes
        // the other branch, where close does nothing if no line is open.
        if (!current.empty() && currentLength + 1 + length <= columns) {
            current += ' ';
            current += word;
            currentLength += 1 + length;
        } else {
            close();
            current = std::string(word);
            currentLength = length;
        }
    }
    // The last line is still open after the loop; a text without words leaves nothing here and
    // gives no lines.
    close();
    return lines;
}

std::optional<std::string> kitchenSourceBanner(const OrderedJson& payload) {
    const auto label = nonBlankText(payload, "orderSourceLabel");
    if (!label) return std::nullopt;
    return upperCased(*label);
}

std::optional<std::string> kitchenTypeBanner(const OrderedJson& payload) {
    // Asking the source banner first means at most one of the two banners exists for a payload.
    if (kitchenSourceBanner(payload)) return std::nullopt;
    const std::string* type = nonEmptyText(payload, "orderType");
    if (type == nullptr || *type == "dineIn") return std::nullopt;
    const auto label = nonBlankText(payload, "orderTypeLabel");
    if (!label) return std::nullopt;
    return upperCased(*label);
}

bool itemAwaitsWeighing(const OrderedJson& item) {
    const auto pending = item.find("weighPending");
    if (pending == item.end() || !pending->is_boolean() || !pending->get<bool>()) return false;
    // A weight above 0 overrules a pending flag that is still set.
    return !itemIsWeighed(item);
}

std::optional<std::string> firstNonBlank(const OrderedJson& object,
                                         std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) return std::nullopt;
    for (const std::string_view key : keys) {
        const OrderedJson* value = json::find(object, key);
        if (value == nullptr) continue;
        if (value->is_string()) {
            const std::string_view text = trimWhitespace(value->get_ref<const std::string&>());
            if (!text.empty()) return std::string(text);
            continue;
        }
        // The trimmed view points into a temporary string, so it is copied within the same
        // statement.
        std::string text(trimWhitespace(receipt_text::textForm(*value)));
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

std::string itemName(const OrderedJson& item) {
    return firstNonBlank(item, {"productName", "name"}).value_or("?");
}

std::string storedItemName(const OrderedJson& item) {
    const OrderedJson* name = json::find(item, "productName");
    // Only a missing "productName" leads to "name"; a blank one is returned as it stands, whereas
    // itemName would pass over it.
    if (name == nullptr) name = json::find(item, "name");
    return name != nullptr ? receipt_text::textForm(*name) : "?";
}

bool itemIsWeighed(const OrderedJson& item) {
    const OrderedJson* weight = json::find(item, "weight");
    return weight != nullptr && weight->is_number() && weight->get<double>() > 0;
}

std::string itemQuantityText(const OrderedJson& item) {
    // A weight takes precedence over any "quantity". itemIsWeighed has already established that it
    // is a number.
    if (itemIsWeighed(item)) return receipt_text::number(item.at("weight").get<double>(), 3);
    const OrderedJson* quantity = json::find(item, "quantity");
    if (quantity == nullptr) return "1";
    // Halves round away from zero, so 2.5 becomes "3".
    if (quantity->is_number()) return receipt_text::number(std::round(quantity->get<double>()));
    return receipt_text::textForm(*quantity);
}

std::vector<std::string> takeawayItemNames(const ItemRefs& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const OrderedJson* item : items)
        names.push_back(storedItemName(*item));
    return names;
}

std::optional<std::string> takeawayExcludedNote(const std::vector<std::string>& names,
                                                std::string_view label) {
    if (names.empty()) return std::nullopt;
    std::string out = std::string(label) + ": ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[i];
    }
    return out;
}

std::string serviceChargeLabel(std::optional<double> percent, std::string_view label) {
    // The negated comparison also catches NaN. A rate of 12.5 gives "<label> (12.5%)", a rate of
    // 10 gives "<label> (10%)".
    if (!percent || !(*percent > 0)) return std::string(label);
    return std::string(label) + " (" + formatPercent(*percent) + "%)";
}

std::string formatPercent(double value) {
    return receipt_text::number(value, 1);
}

}  // namespace kelmor
