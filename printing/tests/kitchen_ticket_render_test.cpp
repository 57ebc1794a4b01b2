// Kitchen tickets in both renderers: the checked-in fire, cancellation and legacy tickets, the
// widened item block, the line parts and banners, the line texts and what a malformed payload
// does.
#include "core/utils/decoding_error.h"
#include "printing/src/render/esc_pos_renderer.h"
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/tests/golden_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

PrintJob ticketFixture(const std::string& name) {
    const QByteArray json = test::readSource("printing/tests/golden/" + name + ".json");
    // Parsing into the ordered JSON type keeps the keys in the order of the file.
    return PrintJob::fromJson(OrderedJson::parse(json.begin(), json.end()));
}

// Takes just the payload, since the layout tests vary nothing else. A test that needs a target
// station sets it on the returned job.
PrintJob ticket(OrderedJson payload) {
    return PrintJob{.id = "t1",
                    .type = PrintJobType::kitchenTicket,
                    .payload = PrintPayload(std::move(payload))};
}

// Without a template the renderer gets nullptr and lays out the default one. The default width is
// 32 columns here and 48 in ticketBytes, so expected rules and blanks differ between the two.
std::string ticketText(const PrintJob& job, const ReceiptTemplate* receiptTemplate = nullptr,
                       int width = 32) {
    return PlainTextRenderer(width).render(job, receiptTemplate).toStdString();
}

QByteArray ticketBytes(const PrintJob& job, const ReceiptTemplate* receiptTemplate = nullptr,
                       int width = 48) {
    return EscPosRenderer("cp866", width).render(job, receiptTemplate);
}

// Takes ints because values above 0x7F would be narrowing in a list of signed chars. It is also
// the way to get a zero byte into the expected output, since a string literal passed as text ends
// at its first zero.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

QByteArray asciiBytes(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// The line end is part of the rule, so it is width + 1 bytes long. LineTexts relies on that when
// it skips one.
QByteArray ruleLine(int width) {
    return QByteArray(width, '-') + '\n';
}

// An ASCII row with the right text ending at the last column.
std::string ticketRow(const std::string& left, const std::string& right, int width) {
    // Both texts must fit into the width together. The subtraction is unsigned, so a longer pair
    // would wrap around to a huge blank count. At width 24, "1 x Choy" and "12500" leave 24 - 8 -
    // 5 = 11 blanks.
    return left + std::string(static_cast<std::size_t>(width) - left.size() - right.size(), ' ') +
           right;
}

// The kitchen template with one section changed.
ReceiptTemplate kitchenTemplateWith(const std::string& id,
                                    const std::function<void(ReceiptSectionConfig&)>& change) {
    // The change is made on a local copy of the default template, so tests do not affect each
    // other.
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::kitchenTicket);
    for (ReceiptSectionConfig& section : t.sections) {
        // An id that matches no section changes nothing, and the caller would then be testing the
        // default template. The id must be spelled as in the catalog.
        if (section.id == id) change(section);
    }
    return t;
}

// The same job file feeds both renderers, so a change to a fixture needs the 48-column bytes and
// the 32-column text updated together.
TEST(KitchenTicketRendering, CheckedInTickets) {
    for (const char* name : {"kitchen_fire", "kitchen_cancel", "kitchen_legacy"}) {
        SCOPED_TRACE(name);
        const PrintJob job = ticketFixture(name);
        test::expectGoldenBytes(std::string("printing/tests/golden/") + name + ".escpos48.hex",
                                ticketBytes(job),
                                std::string(name) + ".json at 48 columns, cp866, default template");
        test::expectGoldenText(std::string("printing/tests/golden/") + name + ".plain32.txt",
                               ticketText(job));
    }
}

TEST(KitchenTicketRendering, AStyledFireTicketOpensWithTheStationHeadlineAndEndsWithTheCut) {
    const QByteArray out = ticketBytes(ticketFixture("kitchen_fire"));
    // The printer is set up first, then alignment, bold and size are switched on for the headline
    // and off again in reverse order. The rule comes after that, at normal size, and therefore has
    // the full 48 dashes.
    const QByteArray opening = bytes({0x1B, 0x40, 0x1C, 0x2E, 0x1B, 0x52, 0x00, 0x1B, 0x74, 0x11,
                                      0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x01}) +
                               "Oshxona" +
                               bytes({0x0A, 0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00}) +
                               ruleLine(48);
    EXPECT_TRUE(out.startsWith(opening)) << test::toGoldenHex(out);
    // In each row the label is plain and the value bold, with bold switched off before the line
    // end. The closing zero byte is added through bytes because it cannot stand inside the
    // literals.
    for (const QByteArray& ticketRow :
         {asciiBytes("Ofitsiant: \x1B\x45\x01") + "Dilshod\x1B\x45" + bytes({0x00, 0x0A}),
          asciiBytes("Buyurtma: \x1B\x45\x01") + "#47\x1B\x45" + bytes({0x00, 0x0A}),
          asciiBytes("Vaqt: \x1B\x45\x01") + "2025.03.05 14:07\x1B\x45" + bytes({0x00, 0x0A})}) {
        EXPECT_TRUE(out.contains(ticketRow)) << ticketRow.toStdString();
    }
    // The ticket ends left-aligned with a paper feed before the cut, and nothing may follow the
    // cut.
    EXPECT_TRUE(out.endsWith(bytes({0x1B, 0x61, 0x00, 0x1B, 0x64, 0x02, 0x1D, 0x56, 0x41, 0x50})));
    // The Cyrillic name goes out in the code page, one byte a letter (ғ as г).
    EXPECT_TRUE(out.contains(bytes({'2', ' ', 'x', ' ', 0x8B, 0xA0, 0xA3, 0xAC, 0xAE, 0xAD})));
    EXPECT_FALSE(out.contains("\xD0"));  // no UTF-8 lead byte of a Cyrillic letter
}

TEST(KitchenTicketRendering, WeighedLinesInTheStyledAndTheLegacyLayout) {
    // The two layouts write the same weight differently: the styled one keeps three decimals,
    // 0.350, while the legacy one drops the trailing zero, 0.35. Both renderers have to agree on
    // this.
    const std::string fire = ticketText(ticketFixture("kitchen_fire"));
    const std::string legacy = ticketText(ticketFixture("kitchen_legacy"));
    EXPECT_NE(fire.find("0.350 kg x Shashlik (qo'y)\n"), std::string::npos) << fire;
    EXPECT_NE(legacy.find("0.35 kg x Shashlik (qo'y)\n"), std::string::npos) << legacy;
    EXPECT_TRUE(
        ticketBytes(ticketFixture("kitchen_legacy")).contains("0.35 kg x Shashlik (qo'y)\n"));
    EXPECT_TRUE(
        ticketBytes(ticketFixture("kitchen_fire")).contains("0.350 kg x Shashlik (qo'y)\n"));
}

TEST(KitchenTicketRendering, ACancellationTicketOfACancelledOrderSaysSo) {
    const PrintJob job = ticketFixture("kitchen_cancel");
    // ASCII text passes through the code page unchanged, so the same searches work on printer
    // bytes and on plain text.
    for (const std::string& text : {ticketBytes(job).toStdString(), ticketText(job)}) {
        EXPECT_NE(text.find("BEKOR QILINDI"), std::string::npos);
        EXPECT_NE(text.find("   Sabab: Mijoz voz kechdi\n"), std::string::npos);
        EXPECT_NE(text.find("BUYURTMA BEKOR QILINDI\n"), std::string::npos);
    }
    // The headline stands under the title and the type banner, the message after the lines.
    const std::string text = ticketText(job);
    // The two leading blanks pick out the centred headline. The closing message also contains
    // BEKOR QILINDI, but with a single blank before it.
    EXPECT_LT(text.find("OLIB KETISH"), text.find("  BEKOR QILINDI"));
    EXPECT_LT(text.find("   Sabab:"), text.find("BUYURTMA BEKOR"));
}

TEST(KitchenTicketRendering, AWidenedItemBlockLaysOutOnTheNarrowerWidth) {
    // The payload itself asks for prices. A whole price prints without decimals, 12500, and a
    // fractional one with two, 12.50.
    const PrintJob job = ticket(OrderedJson::parse(R"({
        "stationName": "Bar", "kitchenShowPrice": true,
        "items": [{"productName": "Choy", "quantity": 1, "totalPrice": 12500},
                  {"productName": "Kofe", "quantity": 2, "totalPrice": 12.5}]})"));
    // A wider font leaves fewer columns: 48 / 2 = 24 at double size and 48 / 3 = 16 at triple
    // size. The large size grows in height alone and keeps 48.
    struct Case {
        ReceiptSectionSize size;
        int ruleWidth;
        QByteArray sizeOn;
    };
    for (const Case& c : {Case{ReceiptSectionSize::doubleSize, 24, bytes({0x1D, 0x21, 0x11})},
                          Case{ReceiptSectionSize::large, 48, bytes({0x1D, 0x21, 0x01})},
                          Case{ReceiptSectionSize::tripleSize, 16, bytes({0x1D, 0x21, 0x22})}}) {
        SCOPED_TRACE(enumName(c.size));
        const ReceiptTemplate t =
            kitchenTemplateWith("kitchen_items", [&](ReceiptSectionConfig& s) { s.size = c.size; });
        const QByteArray out = ticketBytes(job, &t);
        // The size is set once around the whole block while bold is switched for each line. The
        // closing rule is still inside the block, so it too must be counted in wide characters; 48
        // dashes at double size would run onto a second line.
        const QByteArray block = c.sizeOn + bytes({0x1B, 0x45, 0x01}) +
                                 asciiBytes(ticketRow("1 x Choy", "12500", c.ruleWidth)) + '\n' +
                                 bytes({0x1B, 0x45, 0x00, 0x1B, 0x45, 0x01}) +
                                 asciiBytes(ticketRow("2 x Kofe", "12.50", c.ruleWidth)) + '\n' +
                                 bytes({0x1B, 0x45, 0x00}) + ruleLine(c.ruleWidth) +
                                 bytes({0x1D, 0x21, 0x00});
        EXPECT_TRUE(out.contains(block)) << test::toGoldenHex(out);
    }
}

TEST(KitchenTicketRendering, DineInAndTakeawayLinesAreHeadedOnlyWhenBothAreThere) {
    // Builds a ticket from the items list alone, since the takeaway marks in it are what decides
    // about the headings.
    const auto payload = [](const char* items) {
        return ticket(
            OrderedJson::parse(std::string(R"({"stationName":"Oshxona","items":)") + items + "}"));
    };
    // If the lines are all of one kind there is nothing to tell apart, so neither heading may
    // appear.
    const PrintJob takeawayOnly = payload(R"([{"productName":"Somsa","takeaway":true}])");
    const PrintJob both =
        payload(R"([{"productName":"Somsa","takeaway":true},{"productName":"Osh","quantity":2}])");
    for (const std::string& text :
         {ticketText(takeawayOnly), ticketBytes(takeawayOnly).toStdString()}) {
        EXPECT_EQ(text.find("Joyida"), std::string::npos);
        EXPECT_EQ(text.find("OLIB KETISH"), std::string::npos);
    }
    // The dine-in lines come first although the payload lists the takeaway line first. Headings
    // are centred with blanks: (32 - 6) / 2 = 13 before Joyida and (32 - 11) / 2 = 10 before OLIB
    // KETISH. Somsa has no quantity and counts as 1.
    EXPECT_NE(ticketText(both).find("             Joyida\n2 x Osh\n" + ruleLine(32).toStdString() +
                                    "          OLIB KETISH\n1 x Somsa\n" +
                                    ruleLine(32).toStdString()),
              std::string::npos)
        << ticketText(both);
    // On paper the heading is centred by a printer command, so no blanks stand before it as they
    // do in the plain text.
    const QByteArray heading = bytes({0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01});
    const QByteArray headingEnd = bytes({0x0A, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00});
    EXPECT_TRUE(ticketBytes(both).contains(
        heading + "Joyida" + headingEnd + bytes({0x1B, 0x45, 0x01}) + "2 x Osh\n" +
        bytes({0x1B, 0x45, 0x00}) + ruleLine(48) + heading + "OLIB KETISH" + headingEnd));
}

TEST(KitchenTicketRendering, BannersTitleAndMetadata) {
    // The parts are pieces of the 32-column text. Where a part includes leading blanks or a rule,
    // the test also fixes its centring and what follows it.
    struct Case {
        const char* payload;
        std::optional<std::string> targetStation;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The source label is trimmed, put in capitals and takes the banner, while the type stays as a
    // row of its own. A dine-in order gets no banner at all. Without a station name the trimmed
    // target station is the title, and without either it is "Taom cheki". Values that are blank,
    // empty or null count as missing and lose their row.
    for (
        const Case& c : {
            // An aggregator's order shows its source instead of its type.
            Case{R"({"stationName":"Oshxona","orderType":"takeaway","orderTypeLabel":"Olib ketish",
                      "orderSourceLabel":" Uzum Tezkor "})",
                 std::nullopt,
                 {"          UZUM TEZKOR\n" + ruleLine(32).toStdString(), "Turi: Olib ketish\n"},
                 {"OLIB KETISH"}},
            Case{
                R"({"stationName":"Oshxona","orderType":"takeaway","orderTypeLabel":"Olib ketish"})",
                std::nullopt,
                {"          OLIB KETISH\n" + ruleLine(32).toStdString()},
                {}},
            Case{
                R"({"orderType":"dineIn","orderTypeLabel":"Zalda","orderNo":12,"tableName":"Stol 4",
                      "waiter":"Aziz","createdAt":"20250305090700"})",
                std::string(" Bar "),
                {"              Bar\n", "Buyurtma: #12\n", "Joy: Stol 4\n", "Ofitsiant: Aziz\n",
                 "Vaqt: 20250305090700\n"},
                {"ZALDA"}},
            Case{R"({"stationName":"  ","waiterName":"   ","orderNumber":"","placeName":null})",
                 std::nullopt,
                 {"           Taom cheki\n"},
                 {"Ofitsiant", "Buyurtma", "Joy"}},
        }) {
        SCOPED_TRACE(c.payload);
        PrintJob job = ticket(OrderedJson::parse(c.payload));
        // The station belongs to the job and not to the payload, so it is set after the ticket is
        // built.
        job.targetStationId = c.targetStation;
        const std::string text = ticketText(job);
        for (const std::string& part : c.present)
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        for (const std::string& part : c.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // Digits of a date-time without separators are read on paper only.
    EXPECT_TRUE(ticketBytes(ticket(OrderedJson::parse(R"({"printedAt":"20250305090700"})")))
                    .contains("2025.03.05 09:07"));
}

TEST(KitchenTicketRendering, LineTexts) {
    struct Case {
        const char* line;
        const char* text;  // plain text at 32 columns with prices shown
    };
    // A quantity is rounded, 2.6 to 3, may be given as text, and is 1 when missing. The name falls
    // back from a blank productName to name and then to "?". A weight or price given as text is
    // ignored, unlike a quantity: "0.5" leaves the line counted and "12500" prints no price.
    for (const Case& c : {
             Case{R"({"productName":" Osh ","quantity":2.6})", "3 x Osh\n"},
             Case{R"({"name":"Choy","quantity":"2"})", "2 x Choy\n"},
             Case{R"({"productName":"  ","name":"Non"})", "1 x Non\n"},
             Case{R"({})", "1 x ?\n"},
             Case{R"({"productName":"Go'sht","quantity":1,"weight":2})", "2 kg x Go'sht\n"},
             Case{R"({"productName":"Go'sht","weight":"0.5","quantity":1})", "1 x Go'sht\n"},
             Case{R"({"productName":"Osh","quantity":1,"totalPrice":12500})",
                  "1 x Osh                    12500\n"},
             Case{R"({"productName":"Osh","quantity":1,"totalPrice":12.5})",
                  "1 x Osh                    12.50\n"},
             Case{R"({"productName":"Osh","quantity":1,"totalPrice":"12500"})", "1 x Osh\n"},
             Case{R"({"productName":"Qazi","quantity":1,"weighPending":true,"variant":" Katta ",
                      "modifiers":["Piyoz",2],"note":"Tez","reason":"Xato"})",
                  "1 x Qazi\n   >> TORTILSIN\n  Katta\n  + Piyoz\n  + 2\n   * Tez\n"
                  "   Sabab: Xato\n"},
         }) {
        SCOPED_TRACE(c.line);
        // Prices are switched on for each case, so a case without one in its expected text also
        // shows that the value was not usable.
        const PrintJob job = ticket(
            OrderedJson{{"kitchenShowPrice", true}, {"items", {OrderedJson::parse(c.line)}}});
        const std::string text = ticketText(job);
        // The items begin after the first rule, the one under the title: 32 dashes and a line end
        // make 33 characters. The payload has no order type or source, so no banner with a rule of
        // its own comes in between.
        const std::size_t start = text.find(ruleLine(32).toStdString()) + 33;
        // The text up to the next rule must match exactly, so stray blanks or additional lines
        // also fail.
        EXPECT_EQ(text.substr(start, text.find(ruleLine(32).toStdString(), start) - start), c.text);
    }
    // The ESC/POS note prefix has two blanks; prices only where the template or the payload
    // asks for them.
    const PrintJob noted = ticket(OrderedJson::parse(
        R"({"items":[{"productName":"Osh","quantity":1,"note":"Tez","totalPrice":100}]})"));
    // Bold is switched off before the note, so only the item line itself stands out.
    EXPECT_TRUE(ticketBytes(noted).contains(bytes({0x1B, 0x45, 0x00}) + "  * Tez\n"));
    // The line has a totalPrice, but neither the payload nor the default template shows it, so the
    // row ends right after the name.
    EXPECT_NE(ticketText(noted).find("\n1 x Osh\n"), std::string::npos);
    // Here the template alone turns the price on. The row is filled to 32 columns: 32 - 7 - 3 = 22
    // blanks between "1 x Osh" and "100".
    const ReceiptTemplate priced = kitchenTemplateWith(
        "kitchen_item_price", [](ReceiptSectionConfig& s) { s.enabled = true; });
    EXPECT_NE(ticketText(noted, &priced).find("1 x Osh" + std::string(22, ' ') + "100\n"),
              std::string::npos);
}

TEST(KitchenTicketRendering, ItemSeparatorsStandOnlyBetweenLinesOfOneGroup) {
    // A and B form the dine-in group and C the takeaway group, so there is exactly one place where
    // a separator belongs: between A and B.
    const PrintJob job = ticket(OrderedJson::parse(R"({"items":[
        {"productName":"A"},{"productName":"B"},{"productName":"C","takeaway":true}]})"));
    const ReceiptTemplate separated = kitchenTemplateWith("kitchen_items", [](auto& s) {
        s.itemDivider = ReceiptDivider::dotted;
        s.itemSpaceAfter = 1;
    });
    const std::string text = ticketText(job, &separated);
    // The dotted line comes first, then the one blank line from itemSpaceAfter. After B and after
    // C the group's own rule follows directly, without a separator before it.
    EXPECT_NE(text.find("1 x A\n" + std::string(32, '.') + "\n\n1 x B\n" +
                        ruleLine(32).toStdString() + "          OLIB KETISH\n1 x C\n" +
                        ruleLine(32).toStdString()),
              std::string::npos)
        << text;
    EXPECT_TRUE(ticketBytes(job, &separated)
                    .contains("1 x A\n" + bytes({0x1B, 0x45, 0x00}) + QByteArray(48, '.') + "\n\n" +
                              bytes({0x1B, 0x45, 0x01}) + "1 x B\n"));
    // The default template has no item separator, so the lines stand directly below each other.
    EXPECT_NE(ticketText(job).find("1 x A\n1 x B\n"), std::string::npos);
}

TEST(KitchenTicketRendering, AMetadataRowWithoutAValueLeavesItsSectionEmpty) {
    // The section gets an alignment, bold and a divider so that a leftover of any of these would
    // be noticeable when the row has no value.
    const ReceiptTemplate styled = kitchenTemplateWith("kmeta_waiter", [](auto& s) {
        s.align = ReceiptAlign::right;
        s.bold = true;
        s.dividerAfter = ReceiptDivider::solid;
    });
    const PrintJob blank = ticket(OrderedJson::parse(R"({"waiterName":" "})"));
    const PrintJob named = ticket(OrderedJson::parse(R"({"waiterName":"Aziz"})"));
    EXPECT_FALSE(ticketBytes(blank, &styled).contains("Ofitsiant"));
    // A solid divider prints as equals signs, unlike the dashes of the ordinary rule, so a single
    // row of 48 would show that the divider outlived its row.
    EXPECT_FALSE(ticketBytes(blank, &styled).contains(QByteArray(48, '=')));
    // Bold is switched on twice, once for the section and once for the value, and off twice as
    // well: for the value before the line end, for the section after it. The divider follows once
    // the alignment is back to the left.
    EXPECT_TRUE(ticketBytes(named, &styled)
                    .contains(bytes({0x1B, 0x61, 0x02, 0x1B, 0x45, 0x01}) +
                              "Ofitsiant: " + bytes({0x1B, 0x45, 0x01}) + "Aziz" +
                              bytes({0x1B, 0x45, 0x00, 0x0A, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00}) +
                              QByteArray(48, '=') + "\n"));
}

TEST(KitchenTicketRendering, MalformedPayloads) {
    // The two renderers have separate flags because they do not fail on the same payloads.
    struct Case {
        const char* payload;
        bool escPosFails;
        bool plainFails;
    };
    // A list that has another type, be it items or modifiers, is an error in both renderers. A
    // note or reason of the wrong type in the legacy layout stops just the plain text. Null items
    // count as none, and a station name that is a number does no harm.
    for (const Case& c : {
             Case{R"({"items":{"productName":"Osh"}})", true, true},
             Case{R"({"items":[{"productName":"Osh","modifiers":"Piyoz"}]})", true, true},
             Case{R"({"legacyKitchenLayout":true,"items":"Osh"})", true, true},
             // The legacy layout prints a note or reason only as text.
             Case{R"({"legacyKitchenLayout":true,"items":[{"productName":"Osh","note":5}]})", false,
                  true},
             Case{R"({"legacyKitchenLayout":true,"items":[{"productName":"Osh","reason":[1]}]})",
                  false, true},
             // Lines that are not objects and weights that are not numbers are passed over.
             Case{R"({"items":[1,"x",null,{"productName":"Osh","weight":"heavy"}]})", false, false},
             Case{R"({"items":null,"stationName":5})", false, false},
         }) {
        SCOPED_TRACE(c.payload);
        const PrintJob job = ticket(OrderedJson::parse(c.payload));
        if (c.escPosFails) {
            // The exception type is part of the check: a raw JSON library error escaping from the
            // renderer would fail here.
            EXPECT_THROW(ticketBytes(job), DecodingError);
        } else {
            EXPECT_NO_THROW(ticketBytes(job));
        }
        if (c.plainFails) {
            EXPECT_THROW(ticketText(job), DecodingError);
        } else {
            EXPECT_NO_THROW(ticketText(job));
        }
    }
}

TEST(KitchenTicketRendering, TheLogoAndTheShopHeaderPrintWhenTheTemplateShowsThem) {
    // The default kitchen template leaves these sections off, so they are enabled on a copy before
    // rendering.
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::kitchenTicket);
    for (ReceiptSectionConfig& section : t.sections) {
        if (section.id == "logo" || section.id == "shop_name" || section.id == "shop_address")
            section.enabled = true;
    }
    // The logo is as small as it can be: eight dots in one row fit into the single byte 255. There
    // is no shop name in the payload, and the expected output shows Kelmor in its place.
    const PrintJob job = ticket(OrderedJson::parse(
        R"({"shopAddress":"Navoiy 5","logoBits":{"width":8,"height":1,"bits":[255]}})"));
    const QByteArray out = ticketBytes(job, &t);
    // The image header gives the width in bytes, 8 / 8 = 1, and the height in rows, 1, each with
    // the low byte first. One data byte, 0xFF, follows. The contiguous match also fixes the order:
    // logo, shop name, address.
    EXPECT_TRUE(out.contains(
        bytes({0x1B, 0x74, 0x11, 0x1B, 0x61, 0x01, 0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01,
               0x00, 0xFF, 0x0A, 0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x01}) +
        "Kelmor\n" +
        bytes({0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00, 0x1B, 0x61, 0x01}) +
        "Navoiy 5\n" + bytes({0x1B, 0x61, 0x00})))
        << test::toGoldenHex(out);
    // The plain text leaves the logo out and starts with the name. The two lines take 13 + 6 + 1
    // and 12 + 8 characters, 40 in total, so the comparison stops just before the line end of the
    // address.
    EXPECT_EQ(ticketText(job, &t).substr(0, 40),
              std::string("             Kelmor\n            Navoiy 5\n").substr(0, 40));
}

TEST(KitchenTicketRendering, PreviewBlocksOfAKitchenTicket) {
    const PrintJob job = ticketFixture("kitchen_fire");
    // The preview uses the default template here, because none is passed.
    const std::vector<PreviewBlock> blocks = PlainTextRenderer(32).previewBlocks(job, nullptr);
    std::vector<std::string> ids;
    for (const PreviewBlock& block : blocks)
        ids.push_back(block.id);
    // The blocks come in template order. Sections that are switched off, such as the logo and the
    // shop name, have no block.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"station_title", "kitchen_items", "kmeta_waiter",
                                        "kmeta_order", "kmeta_type", "kmeta_place", "kmeta_time"}));
    // The rule belongs to the title's block, and the block text has no line end after it. The
    // title is centred for 32 normal columns, (32 - 7) / 2 = 12 blanks, even though the section is
    // large.
    EXPECT_EQ(blocks[0].text, "            Oshxona\n" + std::string(32, '-'));
    // The size is handed over next to the text instead of being worked into it, so whoever draws
    // the preview has to apply it.
    EXPECT_EQ(blocks[0].size, ReceiptSectionSize::large);
}

}  // namespace
}  // namespace kelmor
