// The section helpers both renderers share: item parts and combo groups, measure lines, the
// split-bill table, word wrapping, kitchen banners and the small texts of the totals.
#include "core/utils/decoding_error.h"
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/render/receipt_section_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using Lines = std::vector<std::string>;

// Names come out in list order, so a test can compare order and membership at once. An absent
// "productName" reads as "?", but a value that is not a string makes value() throw.
std::vector<std::string> namesOf(const ItemRefs& items) {
    std::vector<std::string> names;
    for (const OrderedJson* item : items)
        names.push_back(item->value("productName", "?"));
    return names;
}

// One width goes both to the renderer behind the two-column callback and to measureLines itself;
// if they differed, the fit decision and the padding would disagree. The unit and the three labels
// are fixed, so a case varies only by item and width.
Lines measureAt(const std::string& item, int width) {
    const PlainTextRenderer renderer(width);
    const auto twoCol = [&](std::string_view l, std::string_view r) {
        return renderer.twoCol(l, r);
    };
    return measureLines(OrderedJson::parse(item), "kg", width, twoCol, "O'lchov birligi", "ta",
                        "Vaqt");
}

// This helper takes the lower bound first, while splitTableLines takes the upper bound first. Both
// are std::int64_t, so swapped arguments would still compile and give an empty table for a rising
// range.
Lines splitTableAt(int width, std::int64_t from, std::int64_t to, double total) {
    return splitTableLines([](double amount) { return PlainTextRenderer::money(amount); }, width,
                           to, from, "kishi", total);
}

TEST(ReceiptSectionHelpers, TakeawayItemsAreSplitOffInPayloadOrder) {
    // Only a boolean true marks takeaway: the text "true" leaves Choy with the dine-in items. The
    // bare 5 is not an object and lands in neither part.
    const auto items = OrderedJson::parse(
        R"([{"productName":"Osh"},{"productName":"Somsa","takeaway":true},5,
            {"productName":"Choy","takeaway":"true"},{"productName":"Non","takeaway":false}])");
    const ItemParts parts = splitReceiptItems(items);
    EXPECT_EQ(namesOf(parts.dineIn), (Lines{"Osh", "Choy", "Non"}));
    EXPECT_EQ(namesOf(parts.takeaway), (Lines{"Somsa"}));
    // A payload that is not an array gives no items instead of throwing.
    EXPECT_TRUE(splitReceiptItems(OrderedJson::parse(R"({"a":1})")).dineIn.empty());
}

TEST(ReceiptSectionHelpers, ComboMembersGatherWhereTheFirstStands) {
    // The three c1 members are spread over the list to show that grouping goes by id, not by
    // adjacency. B has an id but an empty name and C a name but an empty id, and either gap keeps
    // an item single.
    const auto items = OrderedJson::parse(R"([
        {"productName":"A1","comboInstanceId":"c1","comboName":"Tushlik","totalPrice":30000},
        {"productName":"X","totalPrice":5000},
        {"productName":"B","comboInstanceId":"c2","comboName":"","totalPrice":7000},
        {"productName":"A2","comboInstanceId":"c1","comboName":"Tushlik","totalPrice":12000.5},
        {"productName":"C","comboInstanceId":"","comboName":"Kechki"},
        {"productName":"A3","comboInstanceId":"c1","comboName":"Other name"}
    ])");
    const ItemParts parts = splitReceiptItems(items);
    const auto groups = groupReceiptItems(parts.dineIn);
    // Six items make four groups: c1 at the place of A1, then X, B and C.
    ASSERT_EQ(groups.size(), 4u);
    // The name on the first member stands; the differing one on A3 neither replaces it nor splits
    // the group.
    EXPECT_EQ(groups[0].comboName, "Tushlik");
    EXPECT_EQ(groups[0].item, nullptr);
    EXPECT_EQ(namesOf(groups[0].items), (Lines{"A1", "A2", "A3"}));
    // 30000 + 12000.5; A3 has no totalPrice and adds nothing.
    EXPECT_DOUBLE_EQ(groups[0].total(), 42000.5);
    // A single item is the reverse of a combo: item is set, items is empty and there is no name.
    // Its total() is 0 even where the item has a price, as X does with 5000, so the price must be
    // read from the item.
    for (std::size_t i = 1; i < groups.size(); ++i) {
        EXPECT_FALSE(groups[i].comboName);
        EXPECT_TRUE(groups[i].items.empty());
        ASSERT_NE(groups[i].item, nullptr);
        EXPECT_EQ(groups[i].total(), 0);
    }
    EXPECT_EQ(namesOf({groups[1].item, groups[2].item, groups[3].item}), (Lines{"X", "B", "C"}));

    const auto bad =
        OrderedJson::parse(R"([{"comboInstanceId":"c","comboName":"K","totalPrice":"100"}])");
    const auto badGroups = groupReceiptItems(splitReceiptItems(bad).dineIn);
    // A price given as text is not converted. Grouping accepts the item, and the error appears
    // only when the total is asked for.
    EXPECT_THROW(badGroups[0].total(), DecodingError);
}

TEST(ReceiptSectionHelpers, MeasureLinesFoldOntoOneLineWhenTheyFit) {
    struct Case {
        const char* item;
        int width;
        Lines lines;
    };
    // A time goes on the same line only if text, gap and time fit: 34 + 3 + 11 characters fill 48
    // exactly, and 27 + 2 + 11 fill 40. Otherwise each part takes its own line. Weight text with a
    // point is read, with a comma it is not. A weight of 0 drops the number and the piece count
    // too, while unreadable text drops just the number. Pieces are cut to whole ones, 2.7 to 2,
    // and the clock time is taken as written, without applying the offset.
    for (const Case& c : {
             Case{R"({"weight":1.25,"orderedQuantity":3})",
                  48,
                  {"  O'lchov birligi: 1.250 kg (3 ta)"}},
             Case{R"({"weight":1.25,"orderedQuantity":3})",
                  32,
                  {"  O'lchov birligi: 1.250 kg", "  (3 ta)"}},
             Case{R"({"weight":1.25,"orderedQuantity":3,"weighedAt":"2025-03-07T09:05:00"})",
                  48,
                  {"  O'lchov birligi: 1.250 kg (3 ta)   Vaqt: 09:05"}},
             Case{R"({"weight":1.25,"orderedQuantity":3,"weighedAt":"2025-03-07T09:05:00"})",
                  32,
                  {"  O'lchov birligi: 1.250 kg", "  (3 ta)", "  Vaqt: 09:05"}},
             Case{R"({"weight":"1.5","weighedAt":" 2025-03-07T09:05:00+05:00 "})",
                  40,
                  {"  O'lchov birligi: 1.500 kg  Vaqt: 09:05"}},
             Case{
                 R"({"weight":2,"orderedQuantity":"2.7"})", 48, {"  O'lchov birligi: 2 kg (2 ta)"}},
             Case{R"({"weight":0,"orderedQuantity":3,"weighedAt":"soon"})",
                  48,
                  {"  O'lchov birligi: kg"}},
             Case{R"({"weight":"1,5","orderedQuantity":3})",
                  10,
                  {"  O'lchov birligi: kg", "  (3 ta)"}},
         }) {
        SCOPED_TRACE(std::string(c.item) + " at " + std::to_string(c.width));
        EXPECT_EQ(measureAt(c.item, c.width), c.lines);
    }
    // With no time to show, the line ends after its text without padding. Its 34 characters are
    // why the same item breaks at width 32.
    EXPECT_EQ(measureAt(R"({"weight":1.25,"orderedQuantity":3})", 48)[0].size(), 34u);
}

TEST(ReceiptSectionHelpers, SplitSharesRoundUpPerPerson) {
    // The upper bound comes first and both ends count, so 2 to 16 gives 15 shares. Rounding up
    // keeps the shares from falling short of the bill: 100000 / 3 becomes 33334, and three of
    // those make 100002.
    const auto shares = splitShares(16, 2, 100000);
    ASSERT_EQ(shares.size(), 15u);
    EXPECT_EQ(shares.front(), (SplitShare{2, 50000}));
    EXPECT_EQ(shares[1], (SplitShare{3, 33334}));
    EXPECT_EQ(shares.back(), (SplitShare{16, 6250}));

    struct Case {
        std::int64_t to, from;
        double total;
    };
    // A reversed range, a lower bound of 0 and a total that is zero, negative or not finite all
    // give no shares, and the table built from them is empty too.
    for (const Case& c : {Case{4, 5, 100}, Case{16, 2, 0}, Case{16, 2, -5}, Case{16, 0, 100},
                          Case{16, 2, std::numeric_limits<double>::quiet_NaN()},
                          Case{16, 2, std::numeric_limits<double>::infinity()}}) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        EXPECT_TRUE(splitShares(c.to, c.from, c.total).empty());
        EXPECT_TRUE(splitTableAt(32, c.from, c.to, c.total).empty());
    }
}

TEST(ReceiptSectionHelpers, AnEnormousRangeStopsAtTheRowLimit) {
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const auto shares = splitShares(most, 1, 100000);
    ASSERT_EQ(shares.size(), static_cast<std::size_t>(kMaxSplitShares));
    EXPECT_EQ(shares.back().persons, kMaxSplitShares);
    // The range ends on the largest std::int64_t, so a counter stepped past the last person would
    // overflow, which is undefined for signed integers.
    EXPECT_EQ(splitShares(most, most - 1, 100000).size(), 2u);
}

TEST(ReceiptSectionHelpers, SplitTableLayout) {
    struct Case {
        int width;
        std::int64_t from, to;
        double total;
        Lines lines;
    };
    // Cells run down the left column first, and an odd count leaves the extra one there. Each
    // column is as wide as the widest cell, with two blanks between: 14 + 2 + 14 = 30 fits in 32
    // but not in 29, where the table becomes one column. At width 10 even one cell is too long, so
    // the amount moves to its own line, indented by two.
    for (const Case& c : {
             Case{32, 2, 4, 88000, {"2 kishi 44 000  4 kishi 22 000", "3 kishi 29 334"}},
             Case{32, 2, 3, 88000, {"2 kishi 44 000  3 kishi 29 334"}},
             Case{29, 2, 3, 88000, {"2 kishi 44 000", "3 kishi 29 334"}},
             Case{10, 9, 10, 88000, {"9 kishi", "  9 778", "10 kishi", "  8 800"}},
             Case{32, 9, 11, 1000, {"9 kishi 112   11 kishi 91", "10 kishi 100"}},
         }) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(splitTableAt(c.width, c.from, c.to, c.total), c.lines);
    }
    // The widest cell, "10 kishi 10 000", has 15 characters, so the right column starts after 17
    // and the row fills 32 exactly.
    EXPECT_EQ(splitTableAt(32, 2, 16, 100000), (Lines{
                                                   "2 kishi 50 000   10 kishi 10 000",
                                                   "3 kishi 33 334   11 kishi 9 091",
                                                   "4 kishi 25 000   12 kishi 8 334",
                                                   "5 kishi 20 000   13 kishi 7 693",
                                                   "6 kishi 16 667   14 kishi 7 143",
                                                   "7 kishi 14 286   15 kishi 6 667",
                                                   "8 kishi 12 500   16 kishi 6 250",
                                                   "9 kishi 11 112",
                                               }));
}

TEST(ReceiptSectionHelpers, WordWrap) {
    struct Case {
        const char* text;
        int width;
        Lines lines;
    };
    // Width counts characters, not bytes, as the Cyrillic case shows. A word longer than the line
    // starts on a new one and is cut there, so "Izoh:" stays alone. Runs of blanks collapse, the
    // no-break and ideographic spaces also separate words, blank text gives no lines, and width 0
    // turns wrapping off.
    for (const Case& c : {
             Case{"abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},
             Case{"Izoh: abcdefghijklmnopqrst", 10, {"Izoh:", "abcdefghij", "klmnopqrst"}},
             Case{"aa bb   cc\tdd\nee", 5, {"aa bb", "cc dd", "ee"}},
             Case{"aa bb", 5, {"aa bb"}},
             Case{"  ", 5, {}},
             Case{"shamlar bilan", 0, {"shamlar bilan"}},
             Case{"Tug'ilgan kun — shamlar bilan", 12, {"Tug'ilgan", "kun —", "shamlar", "bilan"}},
             Case{"Без лука, пожалуйста", 8, {"Без", "лука,", "пожалуйс", "та"}},
             Case{"a\u00A0b\u3000c", 1, {"a", "b", "c"}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wordWrap(c.text, c.width), c.lines);
    }
}

TEST(ReceiptSectionHelpers, OrderNoteLines) {
    EXPECT_EQ(orderNoteLines(OrderedJson("  Tug'ilgan kun  "), "Izoh", 32),
              (Lines{"Izoh: Tug'ilgan kun"}));
    // Label and note wrap as one text: "Izoh: shamlar" takes 13 of 16 characters, and "bilan
    // chiqarilsin" would need 17.
    EXPECT_EQ(orderNoteLines(OrderedJson("shamlar bilan chiqarilsin"), "Izoh", 16),
              (Lines{"Izoh: shamlar", "bilan", "chiqarilsin"}));
    // Blank text and values that are not strings print nothing, not even the label.
    for (const char* note : {R"("   ")", "12", "null", R"(["a"])"}) {
        SCOPED_TRACE(note);
        EXPECT_TRUE(orderNoteLines(OrderedJson::parse(note), "Izoh", 32).empty());
    }
}

TEST(ReceiptSectionHelpers, KitchenBanners) {
    struct Case {
        const char* payload;
        std::optional<std::string> source;
        std::optional<std::string> type;
    };
    // A source banner suppresses the type banner, so at most one is set. A blank or non-string
    // source label counts as absent and lets the type through. Dine-in and an empty order type
    // never get a banner here, whatever their label. Labels are trimmed and put in capitals,
    // Cyrillic included.
    for (const Case& c : {
             Case{R"({"orderType":"takeaway","orderTypeLabel":" Olib ketish ",
                      "orderSourceLabel":" Yandex Eats "})",
                  "YANDEX EATS", std::nullopt},
             Case{R"({"orderType":"takeaway","orderTypeLabel":" Olib ketish "})", std::nullopt,
                  "OLIB KETISH"},
             Case{R"({"orderType":"delivery","orderTypeLabel":"Доставка","orderSourceLabel":" "})",
                  std::nullopt, "ДОСТАВКА"},
             Case{R"({"orderType":"dineIn","orderTypeLabel":"Zal"})", std::nullopt, std::nullopt},
             Case{R"({"orderType":"","orderTypeLabel":"Zal"})", std::nullopt, std::nullopt},
             Case{R"({"orderType":"kiosk","orderTypeLabel":"  "})", std::nullopt, std::nullopt},
             Case{R"({"orderType":"kiosk","orderTypeLabel":5,"orderSourceLabel":7})", std::nullopt,
                  std::nullopt},
         }) {
        SCOPED_TRACE(c.payload);
        const auto payload = OrderedJson::parse(c.payload);
        EXPECT_EQ(kitchenSourceBanner(payload), c.source);
        EXPECT_EQ(kitchenTypeBanner(payload), c.type);
    }
}

TEST(ReceiptSectionHelpers, ItemsAwaitingWeighing) {
    struct Case {
        const char* item;
        bool awaits;
    };
    // The flag must be a boolean true, and only a positive weight stored as a number ends the
    // wait. Text such as "1.2" does not, although measureLines reads a text weight.
    for (const Case& c :
         {Case{R"({"weighPending":true})", true}, Case{R"({"weighPending":true,"weight":0})", true},
          Case{R"({"weighPending":true,"weight":"1.2"})", true},
          Case{R"({"weighPending":true,"weight":0.35})", false},
          Case{R"({"weighPending":"true"})", false}, Case{R"({"weight":0})", false}}) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(itemAwaitsWeighing(OrderedJson::parse(c.item)), c.awaits);
    }
}

TEST(ReceiptSectionHelpers, TotalsTexts) {
    const auto items = OrderedJson::parse(R"([{"productName":"Osh","name":"x"},{"name":"Somsa"},{},
                               {"productName":12},{"productName":null,"name":"Non"}])");
    // No item here is marked takeaway, so all five sit in dineIn; the function names whatever list
    // it is given. A missing or null productName falls back to name, then to "?", and a number is
    // printed as text.
    const auto names = takeawayItemNames(splitReceiptItems(items).dineIn);
    EXPECT_EQ(names, (Lines{"Osh", "Somsa", "?", "12", "Non"}));
    EXPECT_EQ(takeawayExcludedNote({"Osh", "Somsa"}, "Olib ketish uchun xizmat haqi olinmadi"),
              "Olib ketish uchun xizmat haqi olinmadi: Osh, Somsa");
    EXPECT_EQ(takeawayExcludedNote({}, "x"), std::nullopt);

    struct Case {
        std::optional<double> percent;
        const char* label;
    };
    // 12.25 is exact in binary, and its tie goes up to 12.3, where printf-style rounding to even
    // would give 12.2. A zero, negative or absent percent leaves the bare label.
    for (const Case& c : {Case{10.0, "Xizmat haqi (10%)"}, Case{12.5, "Xizmat haqi (12.5%)"},
                          Case{12.25, "Xizmat haqi (12.3%)"}, Case{0.0, "Xizmat haqi"},
                          Case{-5.0, "Xizmat haqi"}, Case{std::nullopt, "Xizmat haqi"}}) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(serviceChargeLabel(c.percent, "Xizmat haqi"), c.label);
    }
    EXPECT_EQ(formatPercent(12.5), "12.5");
    EXPECT_EQ(formatPercent(10.0), "10");
    EXPECT_EQ(formatPercent(15), "15");
}

}  // namespace
}  // namespace kelmor
