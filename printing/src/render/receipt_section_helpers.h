// The decisions of receipt, bill and kitchen-ticket sections that do not depend on the output
// format, made once for both renderers: dine-in and takeaway parts, combo groups, the measure
// lines of weighed goods, the split-bill table, the wrapped order note, the kitchen banners and
// the small texts of the totals. Each renderer passes its own money formatter and two-column
// layout and writes the returned lines its own way.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

// Item objects of a payload, by address: valid while the payload lives.
using ItemRefs = std::vector<const OrderedJson*>;

// A run of items printed together: a combo with its members, or one single item.
struct ReceiptGroup {
    std::optional<std::string> comboName;  // set for a combo group only
    ItemRefs items;                        // the combo's members, in payload order
    const OrderedJson* item = nullptr;     // the single item; null for a combo group

    // The members' "totalPrice" summed (absent counts 0); 0 for a single item. Throws
    // DecodingError for a member whose "totalPrice" is not a number.
    double total() const;
};

// One row of the split-bill table: each of `persons` pays `amount`, rounded up to whole sum so
// the shares never add up to less than the total.
struct SplitShare {
    std::int64_t persons = 0;
    double amount = 0;

    bool operator==(const SplitShare&) const = default;
};

using MoneyFormat = std::function<std::string(double)>;
using TwoColumns = std::function<std::string(std::string_view left, std::string_view right)>;

struct ItemParts {
    ItemRefs dineIn;
    ItemRefs takeaway;
};

// The objects of the list, takeaway ("takeaway" is true) apart from the rest, both in payload
// order; entries that are not objects (or a value that is not a list) give nothing.
ItemParts splitReceiptItems(const OrderedJson& items);

// Members of one combo instance (non-empty "comboInstanceId" and "comboName") gather where the
// first of them stands; every other item is a group of its own.
std::vector<ReceiptGroup> groupReceiptItems(const ItemRefs& items);

// The lines under a weighed or measured item: the measure with its weight, the ordered pieces
// and the weighing time, folded onto one line when they fit in `width`.
std::vector<std::string> measureLines(const OrderedJson& item, std::string_view unit, int width,
                                      const TwoColumns& twoCol, std::string_view measureLabel,
                                      std::string_view piecesLabel,
                                      std::string_view weighedAtLabel);

// One share per person count from `rangeFrom` to `rangeTo`; none when the total is not a finite
// amount above 0, `rangeFrom` is below 1 or `rangeTo` below `rangeFrom`. A range is stopped after
// kMaxSplitShares rows: the bounds are the operator's free input, and a table of millions of
// rows would exhaust the memory of the print path before any paper could hold it.
std::vector<SplitShare> splitShares(std::int64_t rangeTo, std::int64_t rangeFrom, double total);
inline constexpr std::int64_t kMaxSplitShares = 1000;

// The shares as cells "<n> <personLabel> <money>", in two columns (the first running down the
// smaller counts) when two fit in `width`, else one cell a line, a cell too long for the line
// split after its label.
std::vector<std::string> splitTableLines(const MoneyFormat& money, int width, std::int64_t rangeTo,
                                         std::int64_t rangeFrom, std::string_view personLabel,
                                         double total);

// "<label>: <note>" word-wrapped to `width`; no lines when the note is not a text or is blank.
std::vector<std::string> orderNoteLines(const OrderedJson& note, std::string_view label, int width);

// Words joined by single blanks into lines of at most `width` characters; a longer word is cut
// into pieces of `width`. A width below 1 gives the whole text as one line.
std::vector<std::string> wordWrap(std::string_view text, int width);

// The aggregator's name, upper-cased, when "orderSourceLabel" is a non-blank text.
std::optional<std::string> kitchenSourceBanner(const OrderedJson& payload);
// The upper-cased "orderTypeLabel" of an order that is not dine-in, unless a source banner
// stands in its place.
std::optional<std::string> kitchenTypeBanner(const OrderedJson& payload);

// "weighPending" is true and no "weight" above 0 has been set yet.
bool itemAwaitsWeighing(const OrderedJson& item);

// The first of the keys whose value, in its text form and trimmed, is not empty: that trimmed
// text. Absent and null values are passed over; numbers count as their text.
std::optional<std::string> firstNonBlank(const OrderedJson& object,
                                         std::initializer_list<std::string_view> keys);

// The printed name of an item: the first non-blank "productName" or "name", else "?".
std::string itemName(const OrderedJson& item);
// The item's "productName", else its "name", else "?", in text form as stored (not trimmed).
std::string storedItemName(const OrderedJson& item);
// How much of an item: a "weight" above 0 with three decimals (a whole one without), else a
// numeric "quantity" rounded to a whole number, another "quantity" as its text, or "1" without
// one.
std::string itemQuantityText(const OrderedJson& item);
// "weight" is a number above 0: the item was weighed.
bool itemIsWeighed(const OrderedJson& item);

// Each item's storedItemName.
std::vector<std::string> takeawayItemNames(const ItemRefs& items);
// "<label>: <names joined by ', '>"; none without names.
std::optional<std::string> takeawayExcludedNote(const std::vector<std::string>& names,
                                                std::string_view label);

// "<label> (<percent>%)" for a percent above 0, else the label alone.
std::string serviceChargeLabel(std::optional<double> percent, std::string_view label);
// A whole value as an integer, any other with one decimal: a rate is printed as given.
std::string formatPercent(double value);

}  // namespace kelmor
