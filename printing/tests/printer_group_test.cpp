/*
 * Checks how printer groups are read from JSON and how they become the flat list of printers that
 * carry a role and a station. Reading is tested in two halves: what is tolerated, by writing the
 * group back as text, and what throws, by turning the exception into text. The derivation is
 * compared with whole printer values, so untouched fields count too. The last test feeds stored
 * rows through the same reading and shows that a bad row costs that row and a warning, not the
 * list.
 */
#include "printing/src/groups/printer_group_store.h"
#include "printing/src/model/printer_group.h"

#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// Role and station are parameters because they are the two fields that deriving printers from a
// group can replace.
PrinterConfig tcpPrinter(std::string id, PrinterRole role, std::optional<std::string> station) {
    return PrinterConfig{.id = std::move(id),
                         .name = "Printer " + id,
                         .role = role,
                         .stationId = std::move(station),
                         .transport = {TcpPrinterTransport{.host = "10.0.0.5"}},
                         .encoding = "cp866",
                         .paperWidthMm = 58};
}

// The prefix records which exception type was thrown, so the cases pin the type as well as the
// message. Text that is not JSON throws a parse error that is not caught here, and that would fail
// the test.
std::string readError(const std::string& text) {
    try {
        PrinterGroup::fromJson(OrderedJson::parse(text));
    } catch (const DecodingError& e) {
        return "DecodingError " + e.describe();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument ") + e.what();
    }
    return "no error";
}

TEST(PrinterGroupJson, KindAndPrintersReadLeniently) {
    struct Case {
        std::string json;
        std::string written;
    };
    // A kind that is absent, misspelt ("Receipt" with a capital) or not a string falls back to
    // items, and null printers count as an empty list. The last case gives the keys in another
    // order and a usb transport: it is written back in the fixed order, as a system queue named by
    // the old path, with utf-8 and 80 mm filled in.
    const Case cases[] = {
        {R"({"id":"g","name":"Bar"})", R"({"id":"g","name":"Bar","kind":"items","printers":[]})"},
        {R"({"id":"g","name":"Bar","kind":"Receipt","printers":null})",
         R"({"id":"g","name":"Bar","kind":"items","printers":[]})"},
        {R"({"id":"g","name":"Bar","kind":7})",
         R"({"id":"g","name":"Bar","kind":"items","printers":[]})"},
        {R"({"id":"g","name":"Till","kind":"receipt"})",
         R"({"id":"g","name":"Till","kind":"receipt","printers":[]})"},
        {R"({"printers":[{"id":"p","name":"P","role":"bar","transport":{"type":"usb","path":"q"}}],)"
         R"("kind":"receipt","name":"Till","id":"g"})",
         R"({"id":"g","name":"Till","kind":"receipt","printers":[{"id":"p","name":"P","role":"bar",)"
         R"("transport":{"type":"system","queue":"q"},"encoding":"utf-8","paperWidthMm":80}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Comparing encoded text rather than JSON values also fixes the order in which the keys
        // are written.
        EXPECT_EQ(encodeJson(PrinterGroup::fromJson(OrderedJson::parse(c.json)).toJson()),
                  c.written);
    }
}

TEST(PrinterGroupJson, OneBadPrinterFailsTheWholeGroup) {
    struct Case {
        std::string json;
        std::string error;
    };
    // Null printers are accepted, but an object in their place is an error. An error inside the
    // list carries the index in its path, as in printers[0]. A printer's role is strict where the
    // group's kind is lenient: "Kitchen" with a capital throws.
    const Case cases[] = {
        {R"({"name":"Bar"})", R"(DecodingError id: "id" is required but missing or null)"},
        {R"({"id":"g","name":5})", "DecodingError name: \"name\" must be a string, got number"},
        {R"({"id":"g","name":"Bar","printers":{}})",
         "DecodingError printers: \"printers\" must be a list, got object"},
        {R"({"id":"g","name":"Bar","printers":["p1"]})",
         "DecodingError printers[0]: \"[0]\" must be a JSON object, got string"},
        {R"({"id":"g","name":"Bar","printers":[{"id":"p","name":"P","role":"Kitchen",)"
         R"("transport":{"type":"noop"}}]})",
         "invalid_argument Unknown printer role: Kitchen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readError(c.json), c.error);
    }
}

TEST(PrinterGroupStore, DerivedPrintersTakeTheirGroupsKind) {
    // The starting roles and stations are chosen to differ from most of the expected ones, so a
    // value that is merely copied shows up: P2's label role appears in no expected list, and P1's
    // "Hot" must give way to "Bar".
    const PrinterConfig p1 = tcpPrinter("P1", PrinterRole::receipt, "Hot");
    const PrinterConfig p2 = tcpPrinter("P2", PrinterRole::label, std::nullopt);
    const PrinterConfig p3 = tcpPrinter("P3", PrinterRole::kitchen, "Grill");
    const PrinterGroup bar{
        .id = "g1", .name = "Bar", .kind = PrinterGroupKind::items, .printers = {p1, p2}};
    const PrinterGroup till{
        .id = "g2", .name = "Till", .kind = PrinterGroupKind::receipt, .printers = {p3, p2}};
    const PrinterGroup empty{.id = "g3", .name = "Empty", .kind = PrinterGroupKind::items};

    // Takes the printer by value and changes two fields of the copy, so an expected printer still
    // requires the id, transport, encoding and paper width to come through unchanged.
    const auto as = [](PrinterConfig p, PrinterRole role, std::optional<std::string> station) {
        p.role = role;
        p.stationId = std::move(station);
        return p;
    };
    struct Case {
        std::vector<PrinterGroup> groups;
        std::vector<PrinterConfig> printers;
    };
    // An items group gives its printers the kitchen role and its own name as station. A receipt
    // group gives the receipt role and keeps each printer's station: P3 stays at "Grill" and P2
    // stays without one. A group with no printers adds nothing.
    const Case cases[] = {
        {{}, {}},
        {{empty}, {}},
        {{bar}, {as(p1, PrinterRole::kitchen, "Bar"), as(p2, PrinterRole::kitchen, "Bar")}},
        {{till}, {as(p3, PrinterRole::receipt, "Grill"), as(p2, PrinterRole::receipt, {})}},
        // A printer in two groups is listed once for each, in group order.
        {{till, empty, bar},
         {as(p3, PrinterRole::receipt, "Grill"), as(p2, PrinterRole::receipt, {}),
          as(p1, PrinterRole::kitchen, "Bar"), as(p2, PrinterRole::kitchen, "Bar")}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PrinterGroupStore::derivePrinters(cases[i].groups), cases[i].printers);
    }
    EXPECT_EQ(bar.printerIds(), (std::vector<std::string>{"P1", "P2"}));
}

TEST(PrinterGroupStore, RowThatDoesNotReadIsSkippedWithAWarning) {
    test::LogCapture log("printer_group_store");
    // The readable rows stand first and last, so the result shows that reading goes on after a
    // failure. "[]" is valid JSON but not an object, which makes it a different failure from the
    // cut-off "{".
    const std::vector<StoredPrinterGroup> rows = {
        {"a", R"({"id":"a","name":"Hot"})"},
        {"broken", R"({"id":"broken","name":"X","printers":[{"id":"p","name":"P","role":"Kitchen",)"
                   R"("transport":{"type":"noop"}}]})"},
        {"not json", "{"},
        {"array", "[]"},
        {"b", R"({"id":"b","name":"Till","kind":"receipt"})"},
    };
    const std::vector<PrinterGroup> groups = decodeStoredPrinterGroups(rows);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].id, "a");
    EXPECT_EQ(groups[1].id, "b");
    const auto warnings = log.messages(LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 3u);
    // The warning names the row by its stored id, which still works when the JSON itself can't be
    // parsed. For the next two only the start is compared, so the wording of the reason is left
    // open.
    EXPECT_EQ(warnings[0],
              "printer group broken skipped, it does not read: Unknown printer role: Kitchen");
    EXPECT_TRUE(warnings[1].starts_with("printer group not json skipped, it does not read: "));
    EXPECT_TRUE(warnings[2].starts_with("printer group array skipped, it does not read: "));
}

}  // namespace
}  // namespace kelmor
