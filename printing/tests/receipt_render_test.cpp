// Receipts and bills in both renderers: the checked-in sale receipt and bill, the rows a guest
// reads (items, totals, VAT, grand total, split table, payments, fiscal block), the printer's
// alignment from section to section, what a bill leaves out, and what a malformed payload does.
#include "core/utils/decoding_error.h"
#include "printing/src/render/esc_pos_renderer.h"
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/tests/golden_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// Reads a complete job from the checked-in JSON, so the job's own fields are decoded too. The
// helpers below supply a payload alone.
PrintJob fixtureJob(const std::string& name) {
    const QByteArray json = test::readSource("printing/tests/golden/" + name + ".json");
    return PrintJob::fromJson(OrderedJson::parse(json.begin(), json.end()));
}

// Builds the job in memory with a fixed id; the members not named here keep their defaults. Text
// that isn't JSON throws from the parse, before a renderer is involved.
PrintJob receiptJobOf(PrintJobType type, const std::string& payload) {
    return PrintJob{.id = "r1", .type = type, .payload = PrintPayload(OrderedJson::parse(payload))};
}

PrintJob receipt(const std::string& payload) {
    return receiptJobOf(PrintJobType::receipt, payload);
}

PrintJob bill(const std::string& payload) {
    return receiptJobOf(PrintJobType::preReceipt, payload);
}

// A null template makes the renderer use the default one for the job's type. The width counts
// characters per line, and 32 is what the expected rows below are laid out for unless they pass
// another.
std::string plain(const PrintJob& job, const ReceiptTemplate* receiptTemplate = nullptr,
                  int width = 32) {
    return PlainTextRenderer(width).render(job, receiptTemplate).toStdString();
}

// The code page is fixed to cp866, so Cyrillic text has to be expected as cp866 bytes, while ASCII
// text can be compared as it is.
QByteArray escPos(const PrintJob& job, const ReceiptTemplate* receiptTemplate = nullptr,
                  int width = 32) {
    return EscPosRenderer("cp866", width).render(job, receiptTemplate);
}

// The plain text of one section, without its trailing line feeds; empty when it prints nothing.
std::string sectionText(const PrintJob& job, std::string_view id,
                        const ReceiptTemplate* receiptTemplate = nullptr, int width = 32) {
    // Goes through the blocks of the plain-text renderer, so this shows one section's text without
    // the printer's commands. An id that matches no block gives the same empty result as a section
    // that prints nothing, so a case expecting an empty text depends on the id being spelled
    // right.
    for (const PreviewBlock& block : PlainTextRenderer(width).previewBlocks(job, receiptTemplate)) {
        if (block.id == id) return block.text;
    }
    return "";
}

// The notation mixes hex pairs with quoted text that stands for its own bytes, so "JAMI" 0A is
// five bytes. Blanks and line breaks between the parts don't count.
QByteArray hexBytes(const std::string& text) {
    return test::fromGoldenHex(text);
}

// The length is passed along because a string_view need not end in a zero byte. The bytes are
// copied, so the result outlives a temporary argument.
QByteArray ascii(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string rule(int width, char c = '-') {
    return std::string(static_cast<std::size_t>(width), c);
}

// An ASCII row with the right text ending at the last column.
std::string row(const std::string& left, const std::string& right, int width = 32) {
    // Both texts together must fit the width: the sizes are unsigned, so a longer pair would wrap
    // round to a huge count of blanks. "JAMI" and "88 000 UZS" take 4 + 10 of 32 columns and get
    // 18 blanks between them. Sizes are bytes, so a row with Cyrillic text is padded by hand in
    // the tests.
    return left + std::string(static_cast<std::size_t>(width) - left.size() - right.size(), ' ') +
           right;
}

// The line feed goes in front of a text once something has been written, so the result has none at
// its end, as sectionText returns it. An empty first text would therefore add no line.
std::string lines(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts)
        out += (out.empty() ? "" : "\n") + text;
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The default template of the type with one section changed.
ReceiptTemplate templateWith(PrintJobType type, const std::string& id,
                             const std::function<void(ReceiptSectionConfig&)>& change) {
    // Works on its own copy of the default template, so tests don't affect one another. An id that
    // the type's template lacks leaves the copy unchanged and raises no error.
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(type);
    for (ReceiptSectionConfig& section : t.sections) {
        if (section.id == id) change(section);
    }
    return t;
}

// Compares whole documents with the checked-in files, so a change to spacing, commands or order
// anywhere in a receipt or bill shows here even when the narrower tests below still pass.
TEST(ReceiptRendering, CheckedInReceiptAndBill) {
    for (const char* name : {"receipt_sale", "pre_receipt"}) {
        SCOPED_TRACE(name);
        const PrintJob job = fixtureJob(name);
        const std::string golden = std::string("printing/tests/golden/") + name;
        for (const int width : {32, 48}) {
            // The width is part of the golden file's name, so each fixture has one byte file for
            // 32 columns and one for 48; plain text is compared at 32 alone.
            test::expectGoldenBytes(golden + ".escpos" + std::to_string(width) + ".hex",
                                    escPos(job, nullptr, width),
                                    std::string(name) + ".json at " + std::to_string(width) +
                                        " columns, cp866, default template");
        }
        test::expectGoldenText(golden + ".plain32.txt", plain(job));
    }
}

// The item row takes 12 columns for "  2 x 35 000" and 6 for "70 000", which leaves 14 blanks of
// the 32. The order row needs 23 between "Chek" and "#1024".
TEST(ReceiptRendering, ItemRowOrderNumberAndGrandTotalAt32Columns) {
    const PrintJob job = receipt(R"({"orderNumber": 1024, "total": 88000,
        "items": [{"productName": "Osh", "quantity": 2, "unitPrice": 35000, "totalPrice": 70000}]})");
    const std::string itemRow = "  2 x 35 000" + std::string(14, ' ') + "70 000\n";
    const std::string orderRow = "Chek" + std::string(23, ' ') + "#1024\n";
    // Both rows must read the same in the two renderers. They are ASCII, so the printer's bytes
    // can be searched as text.
    for (const std::string& text : {plain(job), escPos(job).toStdString()}) {
        EXPECT_TRUE(contains(text, itemRow)) << text;
        EXPECT_TRUE(contains(text, orderRow)) << text;
    }
    EXPECT_TRUE(contains(plain(job), "Osh\n" + itemRow));
    // Bold, double width on 16 columns, no rule after it.
    EXPECT_TRUE(escPos(job).contains(ascii(rule(32) + "\n") +
                                     hexBytes(R"(1B 45 01 1D 21 10 "JAMI  88 000 UZS" 0A 1B 45 00
                                            1D 21 00)")))
        << test::toGoldenHex(escPos(job));
    // Plain text can't widen characters, so the row uses the full 32 columns and a second rule
    // closes the block, unlike on paper.
    EXPECT_EQ(sectionText(job, "grand_total"),
              lines({rule(32), row("JAMI", "88 000 UZS"), rule(32)}));
}

// Double-width characters halve the line, so 32 columns leave 16. "JAMI" and "1 234 567 UZS" need
// 4 + 13 = 17, so the label takes one line and the amount the next, with 3 blanks to bring its 13
// characters to the right edge.
TEST(ReceiptRendering, AGrandTotalTooLongForHalfTheLineGetsALineOfItsOwnLabel) {
    const PrintJob job = receipt(R"({"total": 1234567})");
    EXPECT_TRUE(
        escPos(job, nullptr, 32)
            .contains(hexBytes(R"(1B 45 01 1D 21 10 "JAMI" 0A "   1 234 567 UZS" 0A 1B 45 00)")))
        << test::toGoldenHex(escPos(job));
    // 24 double-width columns hold both.
    EXPECT_TRUE(escPos(job, nullptr, 48).contains(ascii(row("JAMI", "1 234 567 UZS", 24) + "\n")));
    // At normal width the same two texts fit in 32 columns, so plain text keeps them on one row.
    EXPECT_EQ(sectionText(job, "grand_total"),
              lines({rule(32), row("JAMI", "1 234 567 UZS"), rule(32)}));
    // An absent total is nothing due.
    EXPECT_TRUE(escPos(receipt("{}")).contains(ascii(row("JAMI", "0 UZS", 16))));
}

// The terminal id decides whether the block prints; the other fields add rows or have fallbacks.
// Checked are the smallest block, a full one, and payloads that give none.
TEST(ReceiptRendering, FiscalBlock) {
    // A divider after the block shows whether the section printed anything.
    const ReceiptTemplate t =
        templateWith(PrintJobType::receipt, "fiscal_footer", [](ReceiptSectionConfig& s) {
            s.dividerAfter = ReceiptDivider::solid;
            s.size = ReceiptSectionSize::doubleSize;  // the block ignores the section's style
        });
    const QByteArray terminalOnly = escPos(receipt(R"({"fiscal": {"terminalId": "UZ2103"}})"), &t);
    // With the terminal id alone, the serial row repeats that id and the receipt type falls back
    // to "Sotuv". The heading is bold and centred, and the rows return to the left margin in
    // normal size although the template asks for double size.
    EXPECT_TRUE(terminalOnly.contains(
        ascii(rule(32) + "\n") +
        hexBytes(R"(1B 61 01 1B 45 01 "FISKAL CHEK" 0A 1B 45 00 1B 61 00)") +
        ascii(row("FM raqami", "UZ2103") + "\n" + row("Virtual kassa S/R", "UZ2103") + "\n" +
              row("Chek turi", "Sotuv") + "\n" + rule(32, '=') + "\n")))
        << test::toGoldenHex(terminalOnly);

    const QByteArray full = escPos(receipt(R"({"fiscal": {"terminalId": "UZ2103",
        "vkSerial": "VK9", "appVersion": "2.4", "receiptSeq": 17, "sign": "8034",
        "dateTime": "20250305140712", "receiptType": "Qaytarish"}})"));
    // The serial now has its own value, the version gains a "v", and the packed date
    // 20250305140712 becomes 2025.03.05 14:07, its seconds dropped.
    EXPECT_TRUE(full.contains(
        ascii(row("FM raqami", "UZ2103") + "\n" + row("Virtual kassa S/R", "VK9") + "\n" +
              row("Virtual kassa versiyasi", "v2.4") + "\n" + row("Chek raqami", "17") + "\n" +
              row("Fiskal belgisi", "8034") + "\n" + row("Fiskal sana", "2025.03.05 14:07") + "\n" +
              row("Chek turi", "Qaytarish") + "\n")))
        << test::toGoldenHex(full);

    // Three ways to lack a terminal id: the key is absent, its value is blank, or the fiscal entry
    // is a string and no object. None of them is an error.
    for (const char* fiscal : {R"({"vkSerial": "VK9", "dateTime": "2025-03-05T14:07:12"})",
                               R"({"terminalId": "  "})", R"("UZ2103")"}) {
        SCOPED_TRACE(fiscal);
        const QByteArray out = escPos(receipt(std::string(R"({"fiscal": )") + fiscal + "}"), &t);
        EXPECT_FALSE(out.contains("FISKAL")) << test::toGoldenHex(out);
        // The divider is set to follow the block, so a missing row of equal signs means that the
        // section counted as empty, not merely that its heading was left out.
        EXPECT_FALSE(out.contains(ascii(rule(32, '='))));
    }
    // Plain text has no fiscal block.
    EXPECT_FALSE(contains(plain(receipt(R"({"fiscal": {"terminalId": "UZ2103"}})")), "FISKAL"));
}

// The block lists the payments in payload order, then totals by method when there is more than one
// method, then the change.
TEST(ReceiptRendering, Payments) {
    struct Case {
        const char* payments;
        std::string text;  // the plain-text section
    };
    // Dash and blank in turn across the 32 columns; it keeps its last blank, which the comparison
    // needs.
    const std::string dashed = "- - - - - - - - - - - - - - - - ";
    // In the second case the labels are equal once trimmed, so there is one method and no totals
    // follow, and a change of 0 prints no row. In the third a blank label gives way to the method
    // and a payment with neither is called "To'lov"; 5000.5 rounds up to 5 001, the string entry
    // is skipped, and the debt details go under their payment. Lists without a usable entry, and
    // null, print nothing.
    for (const Case& c : {
             Case{R"([{"methodLabel": "Naqd", "method": "cash", "amount": 50000, "change": 2000},
                      {"methodLabel": "Karta", "amount": 40000}])",
                  lines({"To'lov", row("  Naqd", "50 000"), row("  Karta", "40 000"), dashed,
                         row("  Naqd jami", "50 000"), row("  Karta jami", "40 000"),
                         row("Qaytim", "2 000"), rule(32)})},
             Case{R"([{"methodLabel": "Naqd", "amount": 50000},
                      {"methodLabel": " Naqd ", "amount": 38000, "change": 0}])",
                  lines({"To'lov", row("  Naqd", "50 000"), row("  Naqd", "38 000"), rule(32)})},
             Case{R"([{"methodLabel": " ", "method": "Payme", "amount": 10000},
                      {"amount": 5000.5}, "skipped", {"methodLabel": "Qarz", "amount": 73000,
                       "debtorName": "Aziz", "debtDueDate": "2025-04-01", "personName": "Malika"}])",
                  lines({"To'lov", row("  Payme", "10 000"), row("  To'lov", "5 001"),
                         row("  Qarz", "73 000"), "    Qarzdor: Aziz", "    Muddat: 2025-04-01",
                         "    Kishi: Malika", dashed, row("  Payme jami", "10 000"),
                         row("  To'lov jami", "5 001"), row("  Qarz jami", "73 000"), rule(32)})},
             Case{"[]", ""},
             Case{R"(["cash"])", ""},
             Case{"null", ""},
         }) {
        SCOPED_TRACE(c.payments);
        const PrintJob job = receipt(std::string(R"({"payments": )") + c.payments + "}");
        EXPECT_EQ(sectionText(job, "payments"), c.text);
    }
    // On paper the block opens with a rule instead of closing with one.
    const QByteArray out =
        escPos(receipt(R"({"payments": [{"methodLabel": "Naqd", "amount": 88000}]})"));
    // The payment row is followed at once by the thanks line's centring command, which shows that
    // no rule comes between them.
    EXPECT_TRUE(out.contains(ascii(rule(32) + "\nTo'lov\n" + row("  Naqd", "88 000") + "\n") +
                             hexBytes(R"(1B 61 01 "Rahmat!")")))
        << test::toGoldenHex(out);
}

// A share is the total divided by the number of guests, rounded up so that the shares cover the
// bill: 88 000 / 3 = 29 333.33 prints as 29 334.
TEST(ReceiptRendering, SplitTable) {
    struct Case {
        std::int64_t from, to;
        const char* total;
        std::string text;
    };
    // Two columns are filled downwards, the left one taking the odd entry. From 2 to 16 there are
    // 15 counts, so 2 to 9 go left and 10 to 16 right, and the last row has a left part alone. A
    // range that runs backwards, a zero total and a null total each give an empty section.
    for (const Case& c : {
             Case{2, 4, "88000",
                  lines({"2 kishi 44 000  4 kishi 22 000", "3 kishi 29 334", rule(32)})},
             Case{2, 16, "88000",
                  lines({"2 kishi 44 000  10 kishi 8 800", "3 kishi 29 334  11 kishi 8 000",
                         "4 kishi 22 000  12 kishi 7 334", "5 kishi 17 600  13 kishi 6 770",
                         "6 kishi 14 667  14 kishi 6 286", "7 kishi 12 572  15 kishi 5 867",
                         "8 kishi 11 000  16 kishi 5 500", "9 kishi 9 778", rule(32)})},
             Case{5, 4, "88000", ""},
             Case{2, 4, "0", ""},
             Case{2, 4, "null", ""},
         }) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " " + c.total);
        for (const PrintJobType type : {PrintJobType::receipt, PrintJobType::preReceipt}) {
            // The section has to be switched on here, for receipts and bills alike, before the
            // range has any effect.
            const ReceiptTemplate t =
                templateWith(type, "split_table", [&](ReceiptSectionConfig& s) {
                    s.enabled = true;
                    s.rangeFrom = c.from;
                    s.rangeTo = c.to;
                });
            const PrintJob job = receiptJobOf(type, std::string(R"({"total": )") + c.total + "}");
            EXPECT_EQ(sectionText(job, "split_table", &t), c.text);
            // With an empty text the search would look for a bare line feed, which proves nothing,
            // so those cases rest on the section text alone.
            if (!c.text.empty()) {
                EXPECT_TRUE(escPos(job, &t).contains(ascii(c.text + "\n")));
            }
        }
    }
    // Off in the default template.
    EXPECT_FALSE(contains(plain(receipt(R"({"total": 88000})")), "kishi"));
}

// Each case gives just the charges it is about, so the expected text also shows which rows stay
// away.
TEST(ReceiptRendering, TotalsRows) {
    struct Case {
        const char* payload;
        std::string text;
    };
    // Longer than 32 columns, and still expected as one unbroken line in plain text.
    const std::string excluded = "  Olib ketish uchun xizmat haqi olinmadi: Osh, Somsa";
    // The service charge includes the takeaway part: 10 000 with 2 000 for takeaway prints as 8
    // 000 and 2 000. A subtotal equal to the total and a zero discount print nothing. In the long
    // row the amount takes 5 columns and a blank 1, which leaves 26 for the label. A takeaway
    // charge of 0 beside takeaway items adds the note naming them, without "Choy". Delivery reads
    // "Bepul" when the fee is 0 or null and the flag is true; a missing fee, or the flag given as
    // a string, prints no row.
    for (const Case& c : {
             Case{R"({"subtotal": 85000, "discount": 5000, "serviceCharge": 8000,
                      "serviceChargePercent": 10, "total": 88000})",
                  lines({row("Jami", "85 000"), row("Chegirma", "-5 000"),
                         row("Xizmat haqi (10%)", "8 000")})},
             Case{R"({"subtotal": 88000, "total": 88000, "discount": 0})", ""},
             Case{R"({"serviceCharge": 10000, "takeawayServiceCharge": 2000,
                      "serviceChargePercent": 12.5,
                      "items": [{"productName": "Osh", "takeaway": true}]})",
                  lines({row("Xizmat haqi (12.5%)", "8 000"),
                         row("Olib ketish xizmat haqi", "2 000")})},
             // A row too long for the line loses the end of its label, never of its amount.
             Case{R"({"takeawayServiceCharge": 1200, "takeawayServicePercent": 10})",
                  "Olib ketish xizmat haqi (1 1 200"},
             Case{R"({"serviceCharge": 8000, "takeawayServiceCharge": 0,
                      "items": [{"productName": "Osh", "takeaway": true}, {"name": "Choy"},
                                {"name": "Somsa", "takeaway": true}]})",
                  lines({row("Xizmat haqi", "8 000"), excluded})},
             Case{R"({"roomCharge": 50000, "deliveryFee": 15000, "deliveryFree": true})",
                  lines({row("Xona haqi", "50 000"), row("Yetkazib berish", "15 000")})},
             Case{R"({"deliveryFee": 0, "deliveryFree": true})", row("Yetkazib berish", "Bepul")},
             Case{R"({"deliveryFee": null, "deliveryFree": true})",
                  row("Yetkazib berish", "Bepul")},
             Case{R"({"deliveryFree": true})", ""},
             Case{R"({"deliveryFee": 0, "deliveryFree": "true"})", ""},
         }) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(sectionText(receipt(c.payload), "totals"), c.text);
    }
}

// Prices include the tax, so a line's share is price x rate / (100 + rate): 70 000 x 12 / 112 = 7
// 500.
TEST(ReceiptRendering, VatIsPrintedAtTheRateGivenAndRoundedOnceHalvesAwayFromZero) {
    const std::string items = R"("items": [
        {"productName": "Osh", "totalPrice": 70000, "vatPercent": 12},
        {"productName": "Non", "totalPrice": 5000, "vatPercent": 12.5},
        {"productName": "Suv", "totalPrice": 14, "vatPercent": 12},
        {"productName": "Choy", "totalPrice": 15000, "vatPercent": 0},
        {"productName": "Qand", "vatPercent": 12}])";
    const PrintJob job = receipt("{" + items + "}");
    const std::string block = sectionText(job, "items");
    // 5 000 at 12.5% gives 555.56 and prints as 556; 14 at 12% gives exactly 1.5 and prints as 2.
    // A zero rate still gets its line, and an item without a total price counts as 0.
    for (const char* vat : {"  QQS 12%: 7 500\n", "  QQS 12.5%: 556\n", "  QQS 12%: 2\n",
                            "  QQS 0%: 0\n", "  QQS 12%: 0"}) {
        EXPECT_TRUE(contains(block, vat)) << vat << "\n" << block;
    }
    // 7 500 + 555.56 + 1.5, rounded once: 8 057.06, not the sum of rounded lines (8 058).
    EXPECT_EQ(sectionText(job, "totals_vat"), row("QQS", "8 057"));

    struct Case {
        const char* payload;
        std::string vatRow;
    };
    // An item without a rate adds nothing to the sum. A tax given in the payload wins over the
    // items: 9 428 prints although the item alone would give 7 500. Given as 2.5 it rounds to 3,
    // and a tax of 0 prints no row.
    for (const Case& c : {
             Case{R"({"items": [{"totalPrice": 70000, "vatPercent": 12}, {"totalPrice": 15000}]})",
                  row("QQS", "7 500")},
             Case{R"({"tax": 2.5})", row("QQS", "3")},
             Case{R"({"tax": 9428, "items": [{"totalPrice": 70000, "vatPercent": 12}]})",
                  row("QQS", "9 428")},
             Case{R"({"tax": 0, "items": [{"totalPrice": 70000, "vatPercent": 0}]})", ""},
         }) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(sectionText(receipt(c.payload), "totals_vat"), c.vatRow);
    }
}

// Items are split into those eaten in and those taken away, and a heading for each part appears
// once both are present.
TEST(ReceiptRendering, ItemBlockPartsAndSeparators) {
    const ReceiptTemplate t =
        templateWith(PrintJobType::receipt, "items",
                     [](ReceiptSectionConfig& s) { s.itemDivider = ReceiptDivider::dashed; });
    // The second item carries odd values on purpose: a quantity of 1.6 rounds to 2, a unit price
    // given as text prints as 0, a weight that isn't a number is ignored, and a number among the
    // modifiers is printed as it is. The bare 7 is no item and is skipped.
    const PrintJob job = receipt(R"({"items": [
        {"productName": "Osh", "quantity": 1, "unitPrice": 35000, "totalPrice": 35000},
        {"name": "Choy", "quantity": 1.6, "unitPrice": "5000", "totalPrice": 10000,
         "variant": " Ko'k ", "modifiers": ["Limon", 2], "weight": "abc"},
        7,
        {"productName": "Somsa", "quantity": 2, "unitPrice": 6000, "totalPrice": 12000,
         "takeaway": true}]})");
    // The item divider stands between items, also where the parts change, and there the heading
    // comes after it. The last item gets none, since the closing rule follows.
    EXPECT_EQ(sectionText(job, "items", &t),
              lines({rule(32), "Joyida", "Osh", row("  1 x 35 000", "35 000"), rule(32), "Choy",
                     row("  2 x 0", "10 000"), "  Ko'k", "  + Limon", "  + 2", rule(32),
                     "OLIB KETISH", "Somsa", row("  2 x 6 000", "12 000"), rule(32)}));
    // One part only: no headings. No items: the two rules.
    EXPECT_EQ(
        sectionText(receipt(R"({"items": [{"productName": "Somsa", "takeaway": true}]})"), "items"),
        lines({rule(32), "Somsa", row("  1 x 0", "0"), rule(32)}));
    EXPECT_EQ(sectionText(receipt("{}"), "items"), lines({rule(32), rule(32)}));
}

// Members are joined by their combo instance id, not by their position. The combo prints as one
// item with the sum of its members' prices, here 25 000 + 4 000 + 1 000 = 30 000, and the members
// follow without prices of their own.
TEST(ReceiptRendering, CombosGatherWhereTheirFirstMemberStands) {
    const PrintJob job = receipt(R"({"items": [
        {"productName": "Lag'mon", "quantity": 1, "totalPrice": 25000, "variant": "Katta",
         "comboInstanceId": "c1", "comboName": "Tushlik", "modifiers": ["Achchiq"]},
        {"productName": "Somsa", "quantity": 1, "unitPrice": 6000, "totalPrice": 6000},
        {"productName": "Choy", "quantity": 1, "totalPrice": 4000, "comboInstanceId": "c1",
         "comboName": "Tushlik"},
        {"name": "Non", "totalPrice": 1000, "comboInstanceId": "c1", "comboName": "Tushlik"},
        {"productName": "Salat", "quantity": 1, "unitPrice": 9000, "totalPrice": 9000,
         "comboInstanceId": "c2", "comboName": ""}]})");
    // "Somsa" stood between two members in the payload and now comes after the whole combo. A
    // member's variant is indented below it, while its modifier isn't printed. "Salat" has an
    // instance id but an empty combo name, so it prints as an ordinary item.
    EXPECT_EQ(sectionText(job, "items"),
              lines({rule(32), "Tushlik", row("", "30 000"), "  1 x Lag'mon", "    Katta",
                     "  1 x Choy", "  1 x Non", "Somsa", row("  1 x 6 000", "6 000"), "Salat",
                     row("  1 x 9 000", "9 000"), rule(32)}));
}

// For weighed goods the weight takes the quantity's place in the price row, with three decimals
// when it is not whole: 1.25 becomes 1.250.
TEST(ReceiptRendering, MeasureLinesOfWeighedGoods) {
    const std::string weighed = R"({"productName": "Pomidor", "weight": 1.25, "quantity": 1,
        "unitPrice": 40000, "totalPrice": 50000, "measure": "kg", "orderedQuantity": 3,
        "weighedAt": "2025-03-05T09:05:00"})";
    const PrintJob job = receipt(R"({"items": [)" + weighed + "]}");
    // The measure text takes 34 columns and the time 11, so at 48 they share one row.
    EXPECT_EQ(sectionText(job, "items", nullptr, 48),
              lines({rule(48), "Pomidor", row("  1.250 x 40 000", "50 000", 48),
                     row("  O'lchov birligi: 1.250 kg (3 ta)", "Vaqt: 09:05", 48), rule(48)}));
    // At 32 columns even the 34 of the measure text are too many, so it wraps before "(3 ta)" and
    // the time gets a line to itself. The continued lines keep the indent of two.
    EXPECT_EQ(sectionText(job, "items"),
              lines({rule(32), "Pomidor", row("  1.250 x 40 000", "50 000"),
                     "  O'lchov birligi: 1.250 kg", "  (3 ta)", "  Vaqt: 09:05", rule(32)}));
    // Goods with the measure "Dona " print no measure line, and the whole weight 2 stands in the
    // price row without decimals.
    EXPECT_EQ(sectionText(receipt(R"({"items": [{"productName": "Non", "measure": "Dona ",
                                      "weight": 2}]})"),
                          "items"),
              lines({rule(32), "Non", row("  2 x 0", "0"), rule(32)}));
}

// The rate switches on the item's code, barcode, marking and tax lines together. The measure line
// doesn't depend on it and prints in both cases.
TEST(ReceiptRendering, FiscalItemLinesOnlyWhenAnItemCarriesAVatRate) {
    // The object is left open so that each check can append a rate or just the closing brace.
    const std::string item = R"({"productName": "Osh", "quantity": 1, "unitPrice": 1000,
        "totalPrice": 1000, "mxik": "109", "barcode": "478", "markCode": "0104",
        "measure": "kg", "weight": 1)";
    // The tax line is 1 000 x 15 / 115 = 130.43, printed as 130. The measure line stands between
    // the barcode and the marking.
    EXPECT_EQ(
        sectionText(receipt(R"({"items": [)" + item + R"(, "vatPercent": 15}]})"), "items"),
        lines({rule(32), "Osh", row("  1 x 1 000", "1 000"), "  MXIK: 109", "  Shtrix kod: 478",
               "  O'lchov birligi: 1 kg", "  Markirovka: 0104", "  QQS 15%: 130", rule(32)}));
    // Without a rate anywhere the fiscal lines stay off, whatever the template enables.
    EXPECT_EQ(
        sectionText(receipt(R"({"items": [)" + item + "}]}"), "items"),
        lines({rule(32), "Osh", row("  1 x 1 000", "1 000"), "  O'lchov birligi: 1 kg", rule(32)}));
}

// Covers the short sections one at a time, mostly for their fallbacks and for values of an
// unexpected kind. Centred texts are indented by half the free columns, rounded down: 15
// characters in 32 leave 17, so 8 blanks go in front.
TEST(ReceiptRendering, HeaderMetaAndClosingLines) {
    struct Case {
        const char* payload;
        const char* section;
        std::string text;
    };
    // An order number in "orderNo" comes before "orderNumber", and a blank place name gives way to
    // the table name. Guest counts are cut to whole numbers, not rounded, and may come as text:
    // 2.9 prints as 2 and " 3 " as 3, while anything that ends below 1 or can't be read prints
    // nothing. A date that can't be read is printed as it came. A number is accepted as queue
    // ticket but not as order note, and a blank label in the payload leaves the built-in one.
    for (const Case& c : {
             Case{R"({})", "shop_name", std::string(13, ' ') + "Kelmor"},
             Case{R"({"shopPhone": "+998 71 200"})", "shop_phone",
                  std::string(8, ' ') + "Tel: +998 71 200"},
             Case{R"({"shopInn": 305123, "header": ["QQS to'lovchisi", 5]})", "stir",
                  lines({std::string(10, ' ') + "STIR: 305123",
                         std::string(8, ' ') + "QQS to'lovchisi", std::string(15, ' ') + "5"})},
             // The header lines belong to the STIR section, which needs the number.
             Case{R"({"header": ["QQS to'lovchisi"]})", "stir", ""},
             Case{R"({"orderNo": " A-7 ", "orderNumber": 1024})", "meta_order_no",
                  row("Chek", "#A-7")},
             Case{R"({"tableName": "Stol 4", "placeName": " "})", "meta_place",
                  row("Joy", "Stol 4")},
             Case{R"({"guestCount": 2.9})", "meta_guests", row("Mehmonlar", "2")},
             Case{R"({"guestCount": " 3 "})", "meta_guests", row("Mehmonlar", "3")},
             Case{R"({"guestCount": "0"})", "meta_guests", ""},
             Case{R"({"guestCount": "abc"})", "meta_guests", ""},
             Case{R"({"guestCount": 0.5})", "meta_guests", ""},
             Case{R"({"guestCount": "-2"})", "meta_guests", ""},
             Case{R"({"createdAt": "2025-03-05T14:07:12Z"})", "meta_date",
                  row("Sana", "2025.03.05 14:07")},
             Case{R"({"printedAt": "ertaga"})", "meta_date", row("Sana", "ertaga")},
             Case{R"({"customerAddress": "Toshkent shahri, Yunusobod tumani, 4-mavze"})",
                  "meta_address", "Toshkent shahri, Yunusobod tumani, 4-mavze"},
             Case{R"({"orderNote": 5})", "order_note", ""},
             Case{R"({"queueTicket": 24})", "queue_ticket", "#24"},
             Case{R"({"thanks": "  "})", "thanks", std::string(12, ' ') + "Rahmat!"},
             Case{R"({"appVersion": "1.8.0"})", "app_version", std::string(13, ' ') + "v1.8.0"},
             Case{R"({"labels": {"orderNo": "  ", "cashier": "Кассир "}, "orderNo": 7,
                      "cashierName": "Malika"})",
                  "meta_order_no", row("Chek", "#7")},
             Case{R"({"labels": {"cashier": "Кассир "}, "cashierName": "Malika"})", "meta_cashier",
                  "Кассир " + std::string(19, ' ') + "Malika"},
         }) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(sectionText(receipt(c.payload), c.section), c.text);
    }
    // A word longer than the line is cut into pieces of the line.
    const std::string word = "Qalampir" + std::string(28, 'z');
    // The long word has 8 + 28 = 36 characters, so it starts on a new line and splits into 32 and
    // 4.
    EXPECT_EQ(sectionText(receipt(R"({"orderNote": " Piyozsiz, iltimos. )" + word + R"("})"),
                          "order_note"),
              lines({"Izoh: Piyozsiz, iltimos.", word.substr(0, 32), word.substr(32)}));
    // The thanks line falls back to the template's own text before the label.
    const ReceiptTemplate t = templateWith(PrintJobType::receipt, "thanks",
                                           [](ReceiptSectionConfig& s) { s.text = "Yana keling"; });
    EXPECT_EQ(sectionText(receipt(R"({"thanks": " "})"), "thanks", &t),
              std::string(10, ' ') + "Yana keling");
    // The payload's text wins over the template's. The indent counts characters, not bytes: 7
    // letters leave 25 columns, so 12 blanks go in front, though the word takes 14 bytes in UTF-8.
    EXPECT_EQ(sectionText(receipt(R"({"thanks": "Спасибо"})"), "thanks", &t),
              std::string(12, ' ') + "Спасибо");
}

// On a receipt the payload decides about these sections, in both directions: switching one on
// can't print data that isn't there, and switching one off doesn't hide data that is.
TEST(ReceiptRendering, FiscalSectionsFollowThePayloadNotTheTemplate) {
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // Sets the template against the expected outcome: the QR section off although the payload has
    // its data, the STIR and VAT sections on although it has no number and a tax of 0.
    for (ReceiptSectionConfig& section : t.sections) {
        if (section.id == "qr") section.enabled = false;
        if (section.id == "stir" || section.id == "totals_vat") section.enabled = true;
    }
    const PrintJob job = receipt(R"({"header": ["Wi-Fi: bahor"], "footer": ["kelmor.uz"],
        "qr": {"data": "https://kelmor.uz/c/1"}, "tax": 0,
        "items": [{"productName": "Osh", "totalPrice": 70000}]})");
    const std::string text = plain(job, &t);
    // The header line is part of the STIR section, so it goes missing along with the shop's
    // number.
    EXPECT_FALSE(contains(text, "Wi-Fi")) << text;
    EXPECT_FALSE(contains(text, "QQS")) << text;
    EXPECT_TRUE(contains(text, std::string(11, ' ') + "kelmor.uz\n")) << text;
    EXPECT_TRUE(escPos(job, &t).contains(hexBytes("1D 28 6B")));  // the QR code
}

// The renderer sends an alignment command when the alignment changes, not before each section. The
// whole output is compared, so a superfluous command fails the test just as a missing one does.
TEST(ReceiptRendering, EachSectionPrintsInItsOwnAlignment) {
    const PrintJob job = receipt(R"({"logoBits": {"width": 8, "height": 1, "bits": [255]},
        "shopAddress": "Chilonzor", "orderNo": 7, "thanks": "Rahmat", "cut": false})");
    // The name follows the centred logo without a command; the order row goes back to the left
    // margin; the list blocks are already there; thanks sends its own alignments.
    const QByteArray out = escPos(job);
    // The three rules in a row are the two of the empty item block and the one above the total.
    // The total line is padded to 16 double-width columns, and with "cut" false the output ends in
    // a paper feed.
    const QByteArray expected =
        hexBytes(R"(1B 40 1C 2E 1B 52 00 1B 74 11 1B 61 01 1D 76 30 00 01 00 01 00 FF 0A
               1B 45 01 1D 21 01 "Kelmor" 0A 1D 21 00 1B 45 00 "Chilonzor" 0A 1B 61 00)") +
        ascii(row("Chek", "#7") + "\n" + rule(32) + "\n" + rule(32) + "\n" + rule(32) + "\n") +
        hexBytes(R"(1B 45 01 1D 21 10 "JAMI" 20 20 20 20 20 20 20 "0 UZS" 0A 1B 45 00 1D 21 00
               1B 61 01 "Rahmat" 0A 1B 61 00 1B 64 02)");
    EXPECT_EQ(test::toGoldenHex(out), test::toGoldenHex(expected));

    // A right-aligned row then a left one: each sends its own; two centred rows share one.
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // The rows fill all 32 columns, so their text is the same in any alignment and the commands
    // alone tell the sections apart.
    for (ReceiptSectionConfig& section : t.sections) {
        if (section.id == "meta_type") section.align = ReceiptAlign::right;
        if (section.id == "meta_waiter" || section.id == "meta_cashier")
            section.align = ReceiptAlign::center;
    }
    const QByteArray meta = escPos(receipt(R"({"orderTypeLabel": "Zalda", "placeName": "Stol 4",
        "waiterName": "Dilshod", "cashierName": "Malika"})"),
                                   &t);
    // Expected is right for the type, left for the place, centre once for waiter and cashier
    // together, and left again before the item block's rule.
    EXPECT_TRUE(meta.contains(hexBytes("1B 61 02") + ascii(row("Turi", "Zalda") + "\n") +
                              hexBytes("1B 61 00") + ascii(row("Joy", "Stol 4") + "\n") +
                              hexBytes("1B 61 01") + ascii(row("Ofitsant", "Dilshod") + "\n") +
                              ascii(row("Kassir", "Malika") + "\n") + hexBytes("1B 61 00") +
                              ascii(rule(32))))
        << test::toGoldenHex(meta);
}

// Double size on 48 columns leaves 24, and rules, names and price rows are all laid out for that
// number; otherwise the printer would break them in the wrong places.
TEST(ReceiptRendering, AWidenedListIsLaidOutForItsCharacters) {
    const ReceiptTemplate t =
        templateWith(PrintJobType::receipt, "items", [](ReceiptSectionConfig& s) {
            s.size = ReceiptSectionSize::doubleSize;
            s.align = ReceiptAlign::center;
        });
    const QByteArray out = escPos(receipt(R"({"items": [{"productName": "Osh", "quantity": 2,
        "unitPrice": 35000, "totalPrice": 70000}]})"),
                                  &t, 48);
    // Alignment and size are set once before the block and reset after it, size first. The item
    // name switches bold on and off inside the block without touching either.
    EXPECT_TRUE(out.contains(hexBytes("1B 61 01 1D 21 11") + ascii(rule(24) + "\n") +
                             hexBytes(R"(1B 45 01 "Osh" 0A 1B 45 00)") +
                             ascii(row("  2 x 35 000", "70 000", 24) + "\n" + rule(24) + "\n") +
                             hexBytes("1D 21 00 1B 61 00")))
        << test::toGoldenHex(out);
}

// Gives five sections a style, a divider and blank lines, then a payload without data for them. A
// renderer that wrote the trimmings before it knew whether there was content would be caught here.
TEST(ReceiptRendering, ASectionThatPrintsNothingGetsNoDividerOrStyle) {
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    for (ReceiptSectionConfig& section : t.sections) {
        if (section.id == "totals" || section.id == "payments" || section.id == "shop_address" ||
            section.id == "qr" || section.id == "queue_ticket") {
            section.bold = true;
            section.dividerAfter = ReceiptDivider::solid;
            section.spaceAfter = 2;
        }
    }
    // The total keeps the document from being empty, and the empty payment list shows that a list
    // without entries counts as no content.
    const PrintJob job = receipt(R"({"total": 5000, "payments": []})");
    const QByteArray out = escPos(job, &t);
    EXPECT_FALSE(out.contains(ascii(rule(32, '=')))) << test::toGoldenHex(out);
    // Bold switched on and straight off again would be the trace of a style wrapped round nothing.
    EXPECT_FALSE(out.contains(hexBytes("1B 45 01 1B 45 00"))) << test::toGoldenHex(out);
    EXPECT_FALSE(contains(plain(job, &t), rule(32, '=')));
}

// Amounts and lists are checked for their kind before anything is returned, so one bad value stops
// the document instead of printing a wrong sum.
TEST(ReceiptRendering, AValueOfTheWrongKindFailsTheWholeDocument) {
    struct Case {
        PrintJobType type;
        const char* payload;
        const char* message;
    };
    // Text that looks like a number is refused as well: "88000" isn't converted. The check reaches
    // into lists, as in the second payment, whose amount is missing but whose change is text.
    // Receipts and bills report in the same words, naming the key and the kind found.
    for (const Case& c : {
             Case{PrintJobType::receipt, R"({"total": "abc"})",
                  R"("total" must be a number, got string)"},
             Case{PrintJobType::preReceipt, R"({"total": "abc"})",
                  R"("total" must be a number, got string)"},
             Case{PrintJobType::receipt, R"({"total": "88000"})",
                  R"("total" must be a number, got string)"},
             Case{PrintJobType::receipt, R"({"discount": true})",
                  R"("discount" must be a number, got boolean)"},
             Case{PrintJobType::preReceipt, R"({"deliveryFee": {}})",
                  R"("deliveryFee" must be a number, got object)"},
             Case{PrintJobType::receipt, R"({"payments": {"amount": 5}})",
                  R"("payments" must be a list, got object)"},
             Case{PrintJobType::receipt, R"({"payments": [{"amount": 5}, {"change": "5"}]})",
                  R"("change" must be a number, got string)"},
             Case{PrintJobType::receipt, R"({"items": [{"productName": "Osh", "modifiers": "x"}]})",
                  R"("modifiers" must be a list, got string)"},
             Case{PrintJobType::preReceipt, R"({"items": [{"totalPrice": "70000"}]})",
                  R"("totalPrice" must be a number, got string)"},
             Case{PrintJobType::preReceipt, R"({"header": "Wi-Fi"})",
                  R"("header" must be a list, got string)"},
             Case{PrintJobType::receipt, R"({"footer": 5})",
                  R"("footer" must be a list, got number)"},
         }) {
        SCOPED_TRACE(c.payload);
        // Even with every money section switched off.
        ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(c.type);
        // Keeps just the sections that can't be switched off, so the check can't depend on the
        // section being printed.
        for (ReceiptSectionConfig& section : t.sections)
            section.enabled = section.locked;
        const PrintJob job = receiptJobOf(c.type, c.payload);
        // Null stands for the default template, so each payload is tried with the usual sections
        // and with the bare minimum.
        for (const ReceiptTemplate* tmpl : std::vector<const ReceiptTemplate*>{nullptr, &t}) {
            try {
                escPos(job, tmpl);
                // Reached when nothing was thrown. It records the failure and lets the remaining
                // cases run.
                ADD_FAILURE() << "ESC/POS rendered";
            } catch (const DecodingError& e) {
                // The text is compared exactly, so rewording a decoding message means changing
                // this table too.
                EXPECT_STREQ(e.what(), c.message);
            }
            try {
                plain(job, tmpl);
                ADD_FAILURE() << "plain text rendered";
            } catch (const DecodingError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // A bill reads no payments; prices that are no numbers print as 0.
    EXPECT_NO_THROW(escPos(bill(R"({"payments": "x"})")));
    // Unit price and weight are read leniently, in contrast to the total price above, which must
    // be a number.
    EXPECT_NO_THROW(plain(receipt(R"({"items": [{"unitPrice": "x", "weight": "y"}]})")));
}

// The payload is filled with what a receipt would print, so the lines are missing because the job
// is a bill and not for want of data.
TEST(PreReceiptRendering, ABillPrintsNoPaymentFiscalOrQueueLines) {
    const PrintJob job = bill(R"({"tax": 9428, "subtotal": 95000, "total": 88000,
        "discount": 7000, "payments": [{"methodLabel": "Naqd", "amount": 88000}],
        "fiscal": {"terminalId": "UZ2103"}, "queueTicket": 24, "thanks": "Rahmat",
        "appVersion": "1.8.0", "footerLogoBits": {"width": 8, "height": 1, "bits": [255]},
        "items": [{"productName": "Osh", "quantity": 2, "unitPrice": 35000, "totalPrice": 70000,
                   "mxik": "109", "vatPercent": 12}]})");
    // A bill shows the tax as the last row of its totals.
    EXPECT_EQ(sectionText(job, "totals"),
              lines({row("Jami", "95 000"), row("Chegirma", "-7 000"), row("QQS", "9 428")}));
    EXPECT_EQ(sectionText(job, "items"),
              lines({rule(32), "Osh", row("  2 x 35 000", "70 000"), rule(32)}));
    // Both renderers are searched, because the fiscal block appears on paper alone and plain text
    // couldn't show that it was left out.
    const std::string text = plain(job);
    const QByteArray bytes = escPos(job);
    // "QQS 12%" is the tax line of an item, so the search doesn't hit the "QQS" row of the totals.
    // The closing line of a bill begins with "To'lov", so that word can't serve as a sign of
    // payments; the method's name does.
    for (const char* absent : {"Naqd", "FISKAL", "#24", "Rahmat", "v1.8.0", "MXIK", "QQS 12%"}) {
        EXPECT_FALSE(contains(text, absent)) << absent;
        EXPECT_FALSE(bytes.contains(absent)) << absent;
    }
    EXPECT_FALSE(bytes.contains(hexBytes("1D 76 30")));  // no footer logo
    EXPECT_TRUE(contains(text, std::string(7, ' ') + "To'lov qilinmagan\n")) << text;
}

// A bill's header lines and heading follow rules of their own, unlike the same payload on a
// receipt.
TEST(PreReceiptRendering, HeadingAndHeaderLines) {
    // The STIR section follows the bill's template, so header lines print without a number.
    const PrintJob job = bill(R"({"header": ["Wi-Fi: bahor"], "cut": false,
        "labels": {"preheader": "СЧЁТ"}})");
    EXPECT_EQ(sectionText(job, "stir"), std::string(10, ' ') + "Wi-Fi: bahor");
    // The label from the payload replaces the built-in heading and is centred by its 4 characters,
    // which leaves 14 blanks in front; a blank label falls back to "HISOB (PRE-CHEK)".
    EXPECT_EQ(sectionText(job, "preheader"), std::string(14, ' ') + "СЧЁТ");
    EXPECT_EQ(sectionText(bill(R"({"labels": {"preheader": " "}})"), "preheader"),
              std::string(8, ' ') + "HISOB (PRE-CHEK)");
    // On paper: back to the left as a block would, then its own alignment and style.
    const QByteArray out = escPos(job);
    // The heading is bold and double height, and its four letters are expected as the cp866 bytes
    // 91 97 F0 92. Style and alignment are both reset after it, so the next section starts from
    // the left margin.
    EXPECT_TRUE(out.contains(hexBytes(R"("Wi-Fi: bahor" 0A 1B 61 00 1B 61 01 1B 45 01
                                    1D 21 01 91 97 F0 92 0A 1D 21 00 1B 45 00 1B 61 00)")))
        << test::toGoldenHex(out);
    // The closing line also sends its own centring and returns to the left margin.
    EXPECT_TRUE(out.contains(hexBytes(R"(1B 61 01 "To'lov qilinmagan" 0A 1B 61 00)")));
}

}  // namespace
}  // namespace kelmor
