// The plain-text renderer's frame: reports and free text, the text helpers the section bodies
// use, the section step and its loops, and the preview blocks cut from a document.
#include "core/utils/decoding_error.h"
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/render/plain_text_section_loop_p.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor {
namespace {

PrintJob textJobOf(PrintJobType type, const std::string& payload) {
    return PrintJob{.id = "j1", .type = type, .payload = PrintPayload(OrderedJson::parse(payload))};
}

std::string rendered(const PrintRenderer& renderer, PrintJobType type, const std::string& payload) {
    return renderer.render(textJobOf(type, payload), nullptr).toStdString();
}

// Built without the renderer, so the expected rules do not depend on hr(), which is itself under
// test.
std::string textRule(int width) {
    return std::string(static_cast<std::size_t>(width), '-');
}

ResolvedSection section(const std::string& id) {
    return ResolvedSection{.id = id};
}

// Writers that show which width they were made for: a list writes a rule of its width, a line
// writes its text, "empty" writes nothing.
plain_text::BuildersAt fakeBuilders(std::vector<int>* widthsSeen = nullptr) {
    // The pointer to the width list is copied into this function, while the writers made below
    // hold the renderer and the output string by reference. The writers may therefore be used only
    // while both of those still exist.
    return [=](const PlainTextRenderer& renderer, std::string& out) {
        // Noted once per call, so the list shows how often writers were made as well as for which
        // width.
        if (widthsSeen != nullptr) widthsSeen->push_back(renderer.width());
        PlainTextRenderer::SectionBuilders builders;
        for (const char* list : {"items", "totals", "payments", "grand_total"}) {
            builders[list] = [&renderer, &out](const ResolvedSection&) {
                out += renderer.hr() + "\n" + renderer.twoCol("Osh", "70 000") + "\n\n";
            };
        }
        builders["shop_name"] = [&out](const ResolvedSection&) { out += "Bahor\n"; };
        builders["thanks"] = [&out](const ResolvedSection& s) {
            out += s.text.value_or("") + "\n";
        };
        // This id has a writer that writes nothing, which is a different case from an id without a
        // writer, such as "promo" or "logo" in the tests below.
        builders["empty"] = [](const ResolvedSection&) {};
        return builders;
    };
}

TEST(PlainTextRenderer, ReportsAreACentredTitleBetweenRules) {
    const PlainTextRenderer renderer(32);
    struct Case {
        const char* payload;
        std::string text;
    };
    // A missing title falls back to HISOBOT, and missing or null lines give an empty body. The
    // left padding is half the free width rounded down: (32 - 7) / 2 = 12 for HISOBOT. The last
    // title has 38 characters, more than the width, and is neither cut nor wrapped. Lines that are
    // not strings are written as text, with objects and arrays spelled out without quotes.
    for (const Case& c : {
             Case{R"({})", "            HISOBOT\n" + textRule(32) + "\n" + textRule(32) + "\n\n"},
             Case{R"({"title":"Smena hisoboti","lines":["Naqd: 1 200 000",5,null,{"a":[1,true]}]})",
                  "         Smena hisoboti\n" + textRule(32) +
                      "\nNaqd: 1 200 000\n5\nnull\n{a: [1, true]}\n" + textRule(32) + "\n\n"},
             Case{R"({"title":12.5,"lines":null})",
                  "              12.5\n" + textRule(32) + "\n" + textRule(32) + "\n\n"},
             Case{R"({"title":"Kunlik savdo bo'yicha batafsil hisobot"})",
                  "Kunlik savdo bo'yicha batafsil hisobot\n" + textRule(32) + "\n" + textRule(32) +
                      "\n\n"},
         }) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(rendered(renderer, PrintJobType::report, c.payload), c.text);
    }
    // A single string is not accepted in place of the list; it fails the render instead of being
    // printed as one line.
    EXPECT_THROW(rendered(renderer, PrintJobType::report, R"({"lines":"Naqd"})"), DecodingError);
}

TEST(PlainTextRenderer, FreeTextIsPrintedAsSent) {
    const PlainTextRenderer renderer(32);
    struct Case {
        const char* payload;
        const char* text;
    };
    // Only a string under "text" is printed by itself, with one newline added, even when it is
    // empty; other keys such as "cut" then leave no trace. In the remaining cases, including a
    // numeric "text", the whole payload is written out as one line.
    for (const Case& c : {
             Case{R"({"text":"Oshxona: stol 5 tayyor\nСпасибо!","cut":false})",
                  "Oshxona: stol 5 tayyor\nСпасибо!\n"},
             Case{R"({"text":""})", "\n"},
             Case{R"({"message":"Salom","count":2,"ok":true,"list":[1.5,"a"],"x":null})",
                  "{message: Salom, count: 2, ok: true, list: [1.5, a], x: null}\n"},
             Case{R"({"text":5})", "{text: 5}\n"},
         }) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(rendered(renderer, PrintJobType::custom, c.payload), c.text);
    }
}

TEST(PlainTextRenderer, RenderAsyncGivesTheSameBytes) {
    const PlainTextRenderer renderer(32);
    const PrintJob job = textJobOf(PrintJobType::report, R"({"lines":["a"]})");
    // Neither call supplies the second argument: the async form takes an empty optional where the
    // direct one takes a null pointer.
    EXPECT_EQ(test::runTask(renderer.renderAsync(job, std::nullopt)),
              renderer.render(job, nullptr));
}

TEST(PlainTextRenderer, AMalformedReceiptPayloadFailsTheRender) {
    const PlainTextRenderer renderer(32);
    // One payload has an object where the item list belongs, the other has text in place of the
    // tax data. Rendering and previewing must both throw, so a bad receipt cannot look fine in the
    // preview and then fail in print.
    for (const char* payload : {R"({"items":{"a":1}})", R"({"tax":"5"})"}) {
        SCOPED_TRACE(payload);
        EXPECT_THROW(rendered(renderer, PrintJobType::receipt, payload), DecodingError);
        EXPECT_THROW(renderer.previewBlocks(textJobOf(PrintJobType::receipt, payload), nullptr),
                     DecodingError);
    }
    // Kitchen tickets carry no fiscal data to look for.
    EXPECT_NO_THROW(rendered(renderer, PrintJobType::kitchenTicket, R"({"tax":"5"})"));
}

TEST(PlainTextRenderer, Money) {
    struct Case {
        const char* value;
        const char* text;
    };
    // Halves round away from zero, so 2.5 gives 3 and -999.5 gives -1000, and the grouping is done
    // on the rounded digits: 999.5 becomes "1 000". A value that is not a number counts as 0, even
    // the string "12". The sign survives rounding, which is why -0.4 is written as "-0".
    for (const Case& c :
         {Case{"1234567.5", "1 234 568"}, Case{"-1500", "-1 500"}, Case{"999.5", "1 000"},
          Case{"-999.5", "-1 000"}, Case{R"("12")", "0"}, Case{"null", "0"}, Case{"0", "0"},
          Case{"0.4", "0"}, Case{"-0.4", "-0"}, Case{"100", "100"}, Case{"1000", "1 000"},
          Case{"88000", "88 000"}, Case{"2.5", "3"}, Case{"1e18", "1 000 000 000 000 000 000"}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(PlainTextRenderer::money(OrderedJson::parse(c.value)), c.text);
    }
    struct TextCase {
        const char* value;
        std::optional<std::string> text;
    };
    // Whole values lose their fraction, even when given as 12.0, and others get two decimals.
    // 0.125 is exact in binary and so a true tie, which goes up to 0.13. Unlike money(), text
    // gives no value here instead of 0.
    for (const TextCase& c : {TextCase{"12", "12"}, TextCase{"12.0", "12"},
                              TextCase{"12.5", "12.50"}, TextCase{"0.125", "0.13"},
                              TextCase{"-3.5", "-3.50"}, TextCase{R"("12")", std::nullopt}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(PlainTextRenderer::moneyText(OrderedJson::parse(c.value)), c.text);
    }
}

TEST(PlainTextRenderer, LineHelpers) {
    const PlainTextRenderer renderer(32);
    EXPECT_EQ(renderer.hr(), textRule(32));
    // The line is made of whole "- " pairs: 16 of them fill 32 columns, while a width of 7 holds
    // three pairs and ends one column short.
    EXPECT_EQ(renderer.dashedHr(), "- - - - - - - - - - - - - - - - ");
    EXPECT_EQ(PlainTextRenderer(7).dashedHr(), "- - - ");

    struct Case {
        std::string left, right, line;
    };
    // The right text is kept whole and the left one gives way. With 6 characters on the right, the
    // left may use 32 - 6 - 1 = 25, so 30 letters are cut to 25 and one space remains. At 31 on
    // the right only that space is left, and at 40 the left text is dropped and the line runs over
    // the width. Lengths are counted in characters, not bytes, or the Cyrillic rows would be
    // padded and cut wrongly.
    for (const Case& c : {
             Case{"Jami", "85 000", "Jami" + std::string(22, ' ') + "85 000"},
             Case{std::string(30, 'a'), "88 000", std::string(25, 'a') + " 88 000"},
             Case{"Итого", "88 000", "Итого" + std::string(21, ' ') + "88 000"},
             Case{"Манзил: Юнусобод", std::string(20, 'x'), "Манзил: Юну " + std::string(20, 'x')},
             Case{"", "70 000", std::string(26, ' ') + "70 000"},
             Case{"Manzil", std::string(31, 'x'), " " + std::string(31, 'x')},
             Case{"Manzil", std::string(40, 'x'), std::string(40, 'x')},
         }) {
        SCOPED_TRACE(c.left + " | " + c.right);
        EXPECT_EQ(renderer.twoCol(c.left, c.right), c.line);
    }

    EXPECT_EQ(renderer.center("HISOBOT"), std::string(12, ' ') + "HISOBOT");
    EXPECT_EQ(renderer.center("Kelmor"), std::string(13, ' ') + "Kelmor");
    // Seven Cyrillic letters take 14 bytes in UTF-8 but are centred like the seven letters of
    // HISOBOT, with 12 spaces. No padding is added on the right.
    EXPECT_EQ(renderer.center("Спасибо"), std::string(12, ' ') + "Спасибо");
    EXPECT_EQ(renderer.center(std::string(33, 'x')), std::string(33, 'x'));
    EXPECT_EQ(renderer.center(std::string(32, 'x')), std::string(32, 'x'));
}

TEST(PlainTextRenderer, DatesAreWrittenAsTheTextHasThem) {
    struct Case {
        const char* text;
        std::optional<std::string> written;
    };
    // The clock time is copied as written: an offset or Z is dropped without converting, and
    // seconds are cut, so 09:05:59.999999 stays 09:05. A date alone gets 00:00. Text that cannot
    // be read as a date comes back unchanged, including 30 February and the digit run without a T;
    // only the empty string gives no value.
    for (const Case& c : {
             Case{"2025-03-07T09:05:00", "2025.03.07 09:05"},
             Case{"2025-03-07T09:05:59.999999", "2025.03.07 09:05"},
             Case{"2025-03-07T09:05:00Z", "2025.03.07 09:05"},
             Case{"2025-03-07T09:05:00+05:00", "2025.03.07 09:05"},
             Case{"2025-03-07 23:30-0530", "2025.03.07 23:30"},
             Case{"2025-03-07", "2025.03.07 00:00"},
             Case{"20250307T0905", "2025.03.07 09:05"},
             Case{"20250307090500", "20250307090500"},
             Case{"07.03.2025", "07.03.2025"},
             Case{"2025-02-30T09:05:00", "2025-02-30T09:05:00"},
             Case{"ertaga", "ertaga"},
             Case{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PlainTextRenderer::formatDateTime(c.text), c.written);
    }
}

TEST(PlainTextRenderer, ASectionIsFollowedByItsDividerAndBlankLinesOnlyWhenItWroteSomething) {
    const PlainTextRenderer renderer(8);
    struct Case {
        const char* writes;  // null: no writer
        ReceiptDivider divider;
        int spaceAfter;
        std::string text;
    };
    // The divider is as wide as the paper, here 8, and its newline is followed by one more for
    // each unit of spaceAfter. Nothing is inserted before it, so a writer that does not end its
    // line gets the divider on that same line, as in "Osh--------".
    for (const Case& c : {
             Case{"", ReceiptDivider::solid, 2, ""},
             Case{nullptr, ReceiptDivider::solid, 2, ""},
             Case{"Osh\n", ReceiptDivider::solid, 2, "Osh\n========\n\n\n"},
             Case{"Osh\n", ReceiptDivider::dotted, 0, "Osh\n........\n"},
             Case{"Osh\n", ReceiptDivider::none, 1, "Osh\n\n"},
             Case{"Osh", ReceiptDivider::dashed, 0, "Osh--------\n"},
         }) {
        SCOPED_TRACE(c.text);
        // The output already holds text, so whether the section wrote something has to be judged
        // by what was added, not by whether the string is empty.
        std::string out = "head\n";
        ResolvedSection s = section("items");
        s.dividerAfter = c.divider;
        s.spaceAfter = c.spaceAfter;
        const std::string writes = c.writes != nullptr ? c.writes : "";
        const PlainTextRenderer::SectionBuilder builder = [&](const ResolvedSection&) {
            out += writes;
        };
        // A null pointer stands for a section without a writer and must have the same effect as a
        // writer that adds nothing.
        renderer.emitSection(out, s, c.writes != nullptr ? &builder : nullptr);
        EXPECT_EQ(out, "head\n" + c.text);
    }
}

TEST(PlainTextRenderer, TheSectionLoopWritesEverySectionThroughItsWriter) {
    const PlainTextRenderer renderer(16);
    ResolvedSection name = section("shop_name");
    name.dividerAfter = ReceiptDivider::dashed;
    ResolvedSection empty = section("empty");
    empty.spaceAfter = 3;
    ResolvedSection thanks = section("thanks");
    thanks.text = "Rahmat!";
    thanks.spaceAfter = 1;
    // "promo" has no writer and "empty" writes nothing, so neither leaves a mark and the three
    // blank lines asked for by "empty" are dropped too. The blank line after the items comes from
    // their writer, the one after the thanks from spaceAfter.
    const std::string text = plain_text::renderSections(
        renderer, {name, section("promo"), empty, section("items"), thanks}, fakeBuilders());
    // The dashed divider is an unbroken row of hyphens like hr(), not the spaced pattern of
    // dashedHr(). In the item line, 3 + 7 + 6 characters fill the 16 columns.
    EXPECT_EQ(text, "Bahor\n" + textRule(16) + "\n" + textRule(16) + "\nOsh       70 000\n\n" +
                        "Rahmat!\n\n");
}

TEST(PlainTextRenderer, PreviewBlocksNarrowWidenedListsAndStyleOnlyStyleableSections) {
    const PlainTextRenderer renderer(32);
    ResolvedSection items = section("items");
    items.size = ReceiptSectionSize::tripleSize;
    items.align = ReceiptAlign::right;
    items.bold = true;
    items.dividerAfter = ReceiptDivider::solid;
    ResolvedSection totals = section("totals");
    totals.size = ReceiptSectionSize::doubleSize;
    ResolvedSection payments = section("payments");
    payments.size = ReceiptSectionSize::large;
    ResolvedSection grand = section("grand_total");
    grand.size = ReceiptSectionSize::doubleSize;
    grand.bold = true;
    ResolvedSection name = section("shop_name");
    name.size = ReceiptSectionSize::large;
    name.align = ReceiptAlign::center;
    name.bold = true;
    // This writer still puts out a newline, but the block is left with no text once trailing
    // newlines are removed, so it is missing from the expected list.
    ResolvedSection blankThanks = section("thanks");
    blankThanks.text = "";

    std::vector<int> widths;
    const auto blocks = plain_text::previewBlocks(
        renderer,
        {name, section("logo"), items, totals, payments, grand, section("empty"), blankThanks},
        fakeBuilders(&widths));

    // Enlarged characters take more columns, so the lists are laid out narrower: 32 / 3 = 10 for
    // triple size and 32 / 2 = 16 for double, while large keeps 32. At width 10 "Osh 70 000" just
    // fits with one space. The block texts have lost their trailing newlines, and the solid
    // divider set on the items does not appear. Style fields left out here have their default
    // values.
    const std::vector<PreviewBlock> expected = {
        {"shop_name", "Bahor", ReceiptSectionSize::large, ReceiptAlign::center, true},
        {"items", textRule(10) + "\nOsh 70 000", ReceiptSectionSize::tripleSize,
         ReceiptAlign::right, true},
        {"totals", textRule(16) + "\nOsh       70 000", ReceiptSectionSize::doubleSize},
        {"payments", textRule(32) + "\nOsh" + std::string(23, ' ') + "70 000",
         ReceiptSectionSize::large},
        // Not a styled section, and not laid out narrower: it prints at the full width.
        {"grand_total", textRule(32) + "\nOsh" + std::string(23, ' ') + "70 000"},
    };
    EXPECT_EQ(blocks, expected);
    // Writers are made anew for each of the eight sections, at that section's own width, even for
    // "logo", which has none. The sixth entry shows that double size does not narrow the grand
    // total.
    EXPECT_EQ(widths, (std::vector<int>{32, 32, 10, 16, 32, 32, 32, 32}));
}

TEST(PlainTextRenderer, ReportsAndFreeTextHaveNoPreviewBlocks) {
    const PlainTextRenderer renderer(32);
    // Job types that are not built from sections give an empty list, not an exception.
    EXPECT_TRUE(renderer.previewBlocks(textJobOf(PrintJobType::report, "{}"), nullptr).empty());
    EXPECT_TRUE(renderer.previewBlocks(textJobOf(PrintJobType::custom, R"({"text":"x"})"), nullptr)
                    .empty());
    // Sections with these ids lose any size, alignment or bold set on them, as the grand total
    // does in the preview above; adding one of them to the set would change its preview block.
    for (const char* unstyled :
         {"logo", "footer_logo", "order_note", "item_fiscal_details", "grand_total", "split_table",
          "fiscal_footer", "qr", "kitchen_item_price"}) {
        EXPECT_FALSE(PlainTextRenderer::styleableSectionIds().contains(unstyled)) << unstyled;
    }
}

}  // namespace
}  // namespace kelmor
