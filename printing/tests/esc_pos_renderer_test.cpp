// The ESC/POS renderer's frame: the bytes around every document, free text and reports, the
// footer extras and logo rasters, payload values of the wrong kind, the text helpers and the
// choice of renderer for a printer.
#include "core/utils/decoding_error.h"
#include "printing/src/render/esc_pos_renderer.h"
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/render/print_renderer_factory.h"
#include "printing/tests/golden_files.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace kelmor {
namespace {

// Parses the text as ordered JSON, so keys keep the order in which a case writes them. Malformed
// text throws here, before a renderer is involved.
PrintJob jobOf(PrintJobType type, const std::string& payload) {
    return PrintJob{.id = "j1", .type = type, .payload = PrintPayload(OrderedJson::parse(payload))};
}

// Uses a new renderer for each call and passes nullptr as render's second argument, so cases share
// no state. The defaults are UTF-8 and 32 columns.
QByteArray rendered(PrintJobType type, const std::string& payload,
                    const std::string& encoding = "utf-8", int width = 32) {
    return EscPosRenderer(encoding, width).render(jobOf(type, payload), nullptr);
}

// Lets expected bytes be written as hex pairs mixed with quoted text; spaces and line breaks
// between them don't count.
QByteArray bytesOf(const char* text) {
    return test::fromGoldenHex(text);
}

// The preamble (reset, FS ., character set 0) followed by the choice of code table 0x11 = 17. It
// fits the default "utf-8" encoding of rendered(); encodings with another table need their own
// opening.
constexpr const char* kOpening = "1B 40 1C 2E 1B 52 00 1B 74 11";

TEST(EscPosRenderer, FreeTextBetweenTheOpeningAndTheCut) {
    struct Case {
        const char* payload;
        std::string bytes;
    };
    const std::string opening = kOpening;
    // The text line, then left alignment and the default feed of 2 lines, with no cut. Cases that
    // switch the cut off must therefore equal this string exactly.
    const std::string hello = opening + R"( "HELLO" 0A 1B 61 00 1B 64 02)";
    // An absent, null or true "cut" cuts, while false, "x" and 1 all leave the paper whole.
    // Fractions are truncated, so feedAfter 5.7 feeds 5 lines. A cutFeedDots of 0 selects the
    // short cut command, and 300 keeps its low byte: 300 - 256 = 44 = 2C. A payload without "text"
    // is printed as its own key and value listing.
    for (const Case& c : {
             Case{R"({"text":"HELLO"})", hello + " 1D 56 41 50"},
             Case{R"({"text":"HELLO","cut":true})", hello + " 1D 56 41 50"},
             Case{R"({"text":"HELLO","cut":null})", hello + " 1D 56 41 50"},
             Case{R"({"text":"HELLO","cut":false})", hello},
             Case{R"({"text":"HELLO","cut":"x"})", hello},
             Case{R"({"text":"HELLO","cut":1})", hello},
             Case{R"({"text":"HELLO","feedAfter":5.7,"cutFeedDots":0})",
                  opening + R"( "HELLO" 0A 1B 61 00 1B 64 05 1D 56 00)"},
             Case{R"({"text":"HELLO","cutFeedDots":300})", hello + " 1D 56 41 2C"},
             Case{R"({"n":1,"ok":true})",
                  opening + R"( "{n: 1, ok: true}" 0A 1B 61 00 1B 64 02 1D 56 41 50)"},
         }) {
        SCOPED_TRACE(c.payload);
        // Both sides pass through toGoldenHex, so spacing in the expected text is irrelevant and a
        // failure shows readable commands.
        EXPECT_EQ(test::toGoldenHex(rendered(PrintJobType::custom, c.payload)),
                  test::toGoldenHex(bytesOf(c.bytes.c_str())));
    }
}

TEST(EscPosRenderer, TextReachesThePrinterOnlyThroughTheCodePage) {
    // Cyrillic in CP866 and Windows-1251, a typographic apostrophe as the ASCII one, and an ESC
    // inside the text never reaching the printer as a command (it would open the drawer).
    struct Case {
        const char* encoding;
        const char* table;
        const char* text;
    };
    // Each encoding selects its own table number as well as its own letter bytes. Latin-1 has no
    // Cyrillic, so the six letters become six question marks: one per character, not one per UTF-8
    // byte, of which there are twelve. In all three rows the ESC is replaced by "?" and the "p"
    // after it stays plain text.
    for (const Case& c : {Case{"cp866", "11", "8F E0 A8 A2 A5 E2 \" o'g'il ?p\" 0A"},
                          Case{"Win-1251", "2E", "CF F0 E8 E2 E5 F2 \" o'g'il ?p\" 0A"},
                          Case{"latin1", "00", "\"?????? o'g'il ?p\" 0A"}}) {
        SCOPED_TRACE(c.encoding);
        const QByteArray out = rendered(
            PrintJobType::custom, R"({"text":"Привет oʻgʻil \u001bp","cut":false})", c.encoding);
        EXPECT_EQ(test::toGoldenHex(out),
                  test::toGoldenHex(bytesOf((std::string("1B 40 1C 2E 1B 52 00 1B 74 ") + c.table +
                                             " " + c.text + " 1B 61 00 1B 64 02")
                                                .c_str())));
    }
}

TEST(EscPosRenderer, Reports) {
    const std::string opening = kOpening;
    // Without a title the report is headed "HISOBOT", centred, bold and double size, and those
    // modes are switched off before the first ruler. With no "lines" the two rulers follow each
    // other directly.
    EXPECT_EQ(test::toGoldenHex(rendered(PrintJobType::report, R"({"cut":false})")),
              test::toGoldenHex(bytesOf((opening + R"( 1B 61 01 1B 45 01 1D 21 11 "HISOBOT" 0A
                                       1D 21 00 1B 45 00 1B 61 00 "--------------------------------" 0A
                                       "--------------------------------" 0A 1B 61 00 1B 64 02)")
                                            .c_str())));
    // Entries of "lines" need not be strings: 5 and null are printed as their JSON text instead of
    // failing the job.
    const QByteArray withLines =
        rendered(PrintJobType::report, R"({"title":"Smena","lines":["Naqd: 100",5,null]})");
    EXPECT_TRUE(withLines.contains("Smena\n"));
    // Matching the rulers and lines as one run also proves their order and that nothing is printed
    // between them.
    EXPECT_TRUE(withLines.contains(QByteArray(32, '-') + "\nNaqd: 100\n5\nnull\n" +
                                   QByteArray(32, '-') + "\n"));
}

TEST(EscPosRenderer, LogoRastersOfReportsAndFreeText) {
    // A width of 9 dots needs 2 bytes per row, so 2 rows take exactly 4 values. Numbers are
    // reduced to bytes: 1.9 is truncated to 01 and -1 wraps to FF.
    const QByteArray out =
        rendered(PrintJobType::report,
                 R"({"logoBits":{"width":9,"height":2,"bits":[255,128,1.9,-1]},"cut":false})");
    // The picture comes before the title and is centred on its own. Its header carries 2 bytes per
    // row and 2 rows, each as a low and a high byte. The expected prefix ends with the title's
    // centring and bold commands, which pins the order.
    EXPECT_TRUE(out.startsWith(bytesOf("1B 40 1C 2E 1B 52 00 1B 74 11 1B 61 01 1D 76 30 00 "
                                       "02 00 02 00 FF 80 01 FF 0A 1B 61 01 1B 45 01")))
        << test::toGoldenHex(out);
    // Without one of the three keys there is no picture, and nothing fails.
    for (const char* logo : {R"({"width":8,"height":1})", R"("x")", R"({"width":8,"bits":[1]})"}) {
        SCOPED_TRACE(logo);
        const QByteArray text =
            rendered(PrintJobType::custom, std::string(R"({"text":"A","logoBits":)") + logo + "}");
        // 1D 76 30 starts a raster command, and the printed text is just "A", so finding it would
        // mean that a picture was sent.
        EXPECT_FALSE(text.contains(bytesOf("1D 76 30")));
    }
    // A picture on a receipt comes from the receipt's own sections, not from the frame: once.
    EXPECT_EQ(rendered(PrintJobType::receipt, R"({"logoBits":{"width":8,"height":1,"bits":[1]}})")
                  .count(bytesOf("1D 76 30")),
              1);
}

TEST(EscPosRenderer, FooterLinesBarcodeAndQrCode) {
    // Mixes value kinds on purpose: a number among the footer lines, a hyphenated barcode type and
    // a fractional module size, which is truncated from 6.8 to 06.
    const QByteArray out = rendered(PrintJobType::report, R"({
        "footer": ["Rahmat!", 7],
        "barcode": {"type": "EAN-13", "data": "4780000000017"},
        "qr": {"data": "https://kelmor.uz/c/1", "moduleSize": 6.8},
        "cut": false})");
    // Steps back 3 bytes to include the centring command 1B 61 01 in front of the first footer
    // line; the report's own body is left out of the comparison.
    const std::string tail = test::toGoldenHex(out.mid(out.indexOf("Rahmat!") - 3));
    // The order is footer lines, barcode, QR code, then left alignment and feed. The barcode's 0D
    // is its 13 digits. The QR store command counts 3 parameter bytes as well as the data: 21 + 3
    // = 24 = 18 hex.
    EXPECT_EQ(tail, test::toGoldenHex(bytesOf(R"(1B 61 01 "Rahmat!" 0A "7" 0A
        1B 61 01 1D 68 50 1D 77 02 1D 48 02 1D 6B 43 0D "4780000000017" 0A
        1B 61 01 1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 06 1D 28 6B 03 00 31 45 31
        1D 28 6B 18 00 31 50 30 "https://kelmor.uz/c/1" 1D 28 6B 03 00 31 51 30 0A
        1B 61 00 1B 64 02)")));

    struct Case {
        const char* barcode;
        bool printed;
    };
    // A barcode with an unknown or missing type, with empty or non-string data, or that is not an
    // object is skipped and the job still prints. This differs from a known type with string data
    // of a bad length, which fails the job. The 12 digits of the first case are accepted because
    // EAN-13 may come without its check digit.
    for (const Case& c :
         {Case{R"({"type":"ean13","data":"478000000001"})", true},
          Case{R"({"type":"Code128","data":"AB"})", true},
          Case{R"({"type":"qr","data":"4780000000017"})", false},
          Case{R"({"type":"ean13","data":""})", false},
          Case{R"({"type":"ean13","data":4780000000017})", false},
          Case{R"({"data":"4780000000017"})", false}, Case{R"("4780000000017")", false}}) {
        SCOPED_TRACE(c.barcode);
        const QByteArray footer = rendered(
            PrintJobType::custom, std::string(R"({"text":"","barcode":)") + c.barcode + "}");
        EXPECT_EQ(footer.contains(bytesOf("1D 6B")), c.printed);
    }
    // Without "moduleSize" the size is 4, the last byte of this command.
    const QByteArray defaultModule = rendered(PrintJobType::custom, R"({"qr":{"data":"x"}})");
    EXPECT_TRUE(defaultModule.contains(bytesOf("1D 28 6B 03 00 31 43 04")));
    // Empty QR data emits none of the symbol's commands, not even its model or size.
    EXPECT_FALSE(
        rendered(PrintJobType::custom, R"({"qr":{"data":""}})").contains(bytesOf("1D 28 6B")));
}

TEST(EscPosRenderer, PayloadValuesOfTheWrongKindFailTheJob) {
    struct Case {
        PrintJobType type;
        const char* payload;
        const char* message;  // contained in the error
    };
    // Shows where leniency ends: once a value is used, its kind must fit, and a numeric string or
    // a boolean does not count as a number. The raster of width 8 and height 2 needs 1 * 2 = 2
    // bytes but has 1. The Cyrillic barcode is 4 bytes long, within the code128 range of 2 to 255,
    // so only the ASCII check can refuse it.
    for (const Case& c : {
             Case{PrintJobType::report, R"({"logoBits":{"width":0,"height":1,"bits":[]}})",
                  "width/height must be > 0"},
             Case{PrintJobType::custom, R"({"logoBits":{"width":8,"height":2,"bits":[1]}})",
                  "bits.length=1 mismatches widthBytes*height=2"},
             Case{PrintJobType::report, R"({"logoBits":{"width":"8","height":1,"bits":[1]}})",
                  "\"width\" must be a number"},
             Case{PrintJobType::report, R"({"logoBits":{"width":8,"height":1,"bits":"AQ=="}})",
                  "\"bits\" must be a list"},
             Case{PrintJobType::report, R"({"logoBits":{"width":8,"height":1,"bits":["1"]}})",
                  "\"bits\" must be a list of numbers"},
             Case{PrintJobType::report, R"({"lines":"Naqd"})", "\"lines\" must be a list"},
             Case{PrintJobType::custom, R"({"footer":"Rahmat"})", "\"footer\" must be a list"},
             Case{PrintJobType::custom, R"({"feedAfter":"2"})", "\"feedAfter\" must be a number"},
             Case{PrintJobType::custom, R"({"cutFeedDots":true})",
                  "\"cutFeedDots\" must be a number"},
             Case{PrintJobType::custom, R"({"qr":{"data":"x","moduleSize":"4"}})",
                  "\"moduleSize\" must be a number"},
             Case{PrintJobType::kitchenTicket, R"({"barcode":{"type":"ean13","data":"47800"}})",
                  "Barcode data length 5 out of range [12..13] for ean13"},
             Case{PrintJobType::custom, R"({"barcode":{"type":"code128","data":"Пр"}})",
                  "not ASCII"},
         }) {
        SCOPED_TRACE(c.payload);
        try {
            rendered(c.type, c.payload);
            // Reached when nothing was thrown; without it, a payload that rendered normally would
            // pass the test.
            ADD_FAILURE() << "rendered";
        } catch (const std::exception& e) {
            // Looks for a fragment, so wording around the message may change without breaking the
            // case.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(EscPosRenderer, TextHelpers) {
    const EscPosRenderer narrow("cp866", 32);
    const EscPosRenderer wide("cp866", 48);
    // The gap fills the line: 32 - 4 - 6 = 22 spaces.
    EXPECT_EQ(narrow.twoColText("Jami", "85 000"), "Jami" + std::string(22, ' ') + "85 000");
    // The third argument halves the columns, as for double-width text: 48 / 2 - 4 - 6 = 14 spaces.
    EXPECT_EQ(wide.twoColText("Jami", "85 000", true), "Jami" + std::string(14, ' ') + "85 000");
    // The left text gives way, never the amount: 32 - 6 leaves 26 columns, one of them a space, so
    // 25 letters remain.
    EXPECT_EQ(narrow.twoColText(std::string(30, 'a'), "88 000"), std::string(25, 'a') + " 88 000");
    // Width is counted in characters, not UTF-8 bytes: 32 - 6 - 1 = 25 spaces.
    EXPECT_EQ(narrow.twoColText("Лағмон", "1"), "Лағмон" + std::string(25, ' ') + "1");
    // A right part that fills the line leaves no room for the left one, which is dropped whole.
    EXPECT_EQ(narrow.twoColText("a", std::string(32, '9')), std::string(32, '9'));
    // twoCol returns the same layout encoded for the printer, here one CP866 byte per letter, and
    // adds no line feed; hr below does end with one.
    EXPECT_EQ(narrow.twoCol("Итого", "5"),
              bytesOf("88 E2 AE A3 AE \"                          5\""));
    EXPECT_EQ(narrow.hr(), QByteArray(32, '-') + '\n');

    struct MoneyCase {
        const char* value;
        const char* text;
    };
    // Amounts are rounded to whole units and grouped by thousands with spaces. The sign survives
    // rounding, so -0.4 gives "-0", and a string counts as 0 even when it holds digits.
    for (const MoneyCase& c :
         {MoneyCase{"1234567.5", "1 234 568"}, MoneyCase{"-1500", "-1 500"}, MoneyCase{"0.4", "0"},
          MoneyCase{"-0.4", "-0"}, MoneyCase{R"("12")", "0"}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(EscPosRenderer::money(OrderedJson::parse(c.value)), c.text);
    }
    // Unlike money, moneyText keeps two decimals for a fractional amount and answers a string with
    // nothing rather than "0".
    EXPECT_EQ(EscPosRenderer::moneyText(OrderedJson(12.5)), "12.50");
    EXPECT_EQ(EscPosRenderer::moneyText(OrderedJson("12.5")), std::nullopt);
    EXPECT_EQ(EscPosRenderer::formatNumber(2.0), "2");
    EXPECT_EQ(EscPosRenderer::formatNumber(2.5, 2), "2.50");

    struct IntCase {
        const char* value;
        std::optional<std::int64_t> result;
    };
    // A JSON number is truncated (3.9 gives 3), but a string must be a whole number, apart from
    // blanks around it, so "3.5" is refused. Zero and negative values give nothing, and so do
    // values beyond 64 bits, such as 1e300, instead of wrapping.
    for (const IntCase& c :
         {IntCase{R"("3")", 3}, IntCase{"3.9", 3}, IntCase{"0", std::nullopt},
          IntCase{R"(" 12 ")", 12}, IntCase{R"("3.5")", std::nullopt},
          IntCase{R"("-2")", std::nullopt}, IntCase{"null", std::nullopt},
          IntCase{"1e300", std::nullopt}, IntCase{R"("99999999999999999999")", std::nullopt}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(EscPosRenderer::positiveInt(OrderedJson::parse(c.value)), c.result);
    }
    // Text made only of blanks counts as empty, a null pointer is accepted as a missing value, and
    // a number is turned into its text.
    const OrderedJson blank = " \t", number = 47;
    EXPECT_EQ(EscPosRenderer::nonEmptyString(&blank), std::nullopt);
    EXPECT_EQ(EscPosRenderer::nonEmptyString(nullptr), std::nullopt);
    EXPECT_EQ(EscPosRenderer::nonEmptyString(&number), "47");

    struct DateCase {
        const char* text;
        std::optional<std::string> written;
    };
    // The written clock time is kept: an offset or Z is dropped without conversion, and seconds
    // are cut, not rounded, so 09:07:59.999 stays 09:07. Text that is not recognised as a date
    // with a time comes back unchanged, as with the eight digits 05032025; only empty text gives
    // nothing.
    for (const DateCase& c :
         {DateCase{"2025-03-05T09:07:00", "2025.03.05 09:07"},
          DateCase{"2025-03-05T09:07:59.999Z", "2025.03.05 09:07"},
          DateCase{"2025-03-05T23:30:00+05:00", "2025.03.05 23:30"},
          DateCase{"20250305090700", "2025.03.05 09:07"},
          DateCase{"2025/03/05 09:07", "2025.03.05 09:07"}, DateCase{"05032025", "05032025"},
          DateCase{"kecha", "kecha"}, DateCase{"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EscPosRenderer::formatDateTime(c.text), c.written);
    }

    struct BarcodeCase {
        const char* text;
        std::optional<EscBarcodeType> type;
    };
    // Letter case and hyphens are ignored, but a space is not, so "ean 13" is unknown while
    // "EAN-13" is found. A bare "ean" means EAN-13.
    for (const BarcodeCase& c :
         {BarcodeCase{"EAN-13", EscBarcodeType::ean13}, BarcodeCase{"ean", EscBarcodeType::ean13},
          BarcodeCase{"UPCA", EscBarcodeType::upcA}, BarcodeCase{"upc-e", EscBarcodeType::upcE},
          BarcodeCase{"Ean-8", EscBarcodeType::ean8},
          BarcodeCase{"CODE128", EscBarcodeType::code128}, BarcodeCase{"itf", EscBarcodeType::itf},
          BarcodeCase{"qr", std::nullopt}, BarcodeCase{"ean 13", std::nullopt},
          BarcodeCase{"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EscPosRenderer::parseBarcodeType(c.text), c.type);
    }
}

TEST(EscPosRenderer, ASectionGetsItsDividerAndBlankLinesOnlyWhenItWroteSomething) {
    const EscPosRenderer renderer("cp866", 32);
    const ResolvedSection section{
        .id = "x", .spaceAfter = 2, .dividerAfter = ReceiptDivider::dashed};
    // Starts with content, so a section that writes nothing must be recognised by what it adds and
    // not by an empty document.
    QByteArray out = "A";
    const EscPosRenderer::SectionBuilder empty = [](const ResolvedSection&) {};
    // A builder receives only the section, so it writes through a reference to `out`, the same
    // array that is handed to emitSection.
    const EscPosRenderer::SectionBuilder writes = [&](const ResolvedSection&) { out += "B\n"; };
    renderer.emitSection(out, section, nullptr);
    renderer.emitSection(out, section, &empty);
    EXPECT_EQ(out, "A");
    renderer.emitSection(out, section, &writes);
    // The first line feed after the dashes ends the ruler; the other two are the section's
    // spaceAfter of 2.
    EXPECT_EQ(out, "AB\n" + QByteArray(32, '-') + "\n\n\n");
}

TEST(EscPosRenderer, RenderAsyncGivesTheSameBytes) {
    const EscPosRenderer renderer("cp1251", 48);
    const PrintJob job = jobOf(PrintJobType::report, R"({"lines":["Салом"]})");
    // runTask drives the coroutine to its result. std::nullopt here corresponds to the nullptr
    // passed to render.
    EXPECT_EQ(test::runTask(renderer.renderAsync(job, std::nullopt)),
              renderer.render(job, nullptr));
}

TEST(EscPosRenderer, TheRendererOfAPrinterFollowsItsTransportPaperAndEncoding) {
    const auto printer = [](const char* json) {
        return PrinterConfig::fromJson(OrderedJson::parse(json));
    };
    const auto noop = defaultPrintRendererFactory(
        printer(R"({"id":"a","name":"A","role":"receipt","transport":{"type":"noop"}})"));
    // Differs from the first printer in id, role and paper width, to show that none of these
    // matters for the noop transport.
    const auto noopAgain = defaultPrintRendererFactory(printer(
        R"({"id":"b","name":"B","role":"kitchen","transport":{"type":"noop"},"paperWidthMm":80})"));
    // Stops the test on a wrong type, since the next line dereferences the cast pointer.
    ASSERT_NE(dynamic_cast<const PlainTextRenderer*>(noop.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const PlainTextRenderer*>(noop.get())->width(), 32);
    // Compares pointers: both noop printers receive the same renderer object, which is why the 80
    // mm paper can't widen it.
    EXPECT_EQ(noop, noopAgain);

    struct Case {
        const char* json;
        int width;
        const char* encoding;
    };
    // The two widths sit on either side of the limit: 58 mm gives 32 columns and 59 mm already
    // gives 48. A printer without "encoding" gets "utf-8".
    for (const Case& c : {
             Case{R"({"id":"t","name":"T","role":"receipt","transport":{"type":"tcp","host":"h"},
                      "paperWidthMm":58})",
                  32, "utf-8"},
             Case{
                 R"({"id":"s","name":"S","role":"receipt","transport":{"type":"system","queue":"q"},
                      "encoding":"cp1251","paperWidthMm":59})",
                 48, "cp1251"},
         }) {
        SCOPED_TRACE(c.json);
        const auto renderer = defaultPrintRendererFactory(printer(c.json));
        const auto* escPos = dynamic_cast<const EscPosRenderer*>(renderer.get());
        ASSERT_NE(escPos, nullptr);
        EXPECT_EQ(escPos->lineWidth(), c.width);
        EXPECT_EQ(escPos->encoding(), c.encoding);
    }
}

}  // namespace
}  // namespace kelmor
