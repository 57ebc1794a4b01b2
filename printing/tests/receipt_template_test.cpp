// Receipt templates: their JSON (lenient styles and spacing, strict ids and kinds), the section
// catalogue with its default templates and the repair of stored templates, divider lines and
// the printed labels.
#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "printing/src/template/receipt_labels.h"
#include "printing/src/template/receipt_template.h"
#include "printing/src/template/receipt_template_catalog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// Reads a single section on its own, outside a template. Malformed JSON throws from the parse and
// fails the calling test.
ReceiptSectionConfig sectionOf(const std::string& json) {
    return ReceiptSectionConfig::fromJson(OrderedJson::parse(json));
}

// Returns the decoding error as text, so a table of cases can compare whole messages. A template
// that is wrongly accepted yields "no error" and shows up as a mismatch; exceptions of other kinds
// are not caught.
std::string templateError(const std::string& json) {
    try {
        ReceiptTemplate::fromJson(OrderedJson::parse(json));
    } catch (const DecodingError& e) {
        return e.describe();
    }
    return "no error";
}

// Lists ids by position in the vector, not by the order field, so comparisons also check the
// arrangement.
std::vector<std::string> idsOf(const ReceiptTemplate& t) {
    std::vector<std::string> ids;
    for (const ReceiptSectionConfig& s : t.sections)
        ids.push_back(s.id);
    return ids;
}

// The 29 receipt sections in catalogue order. Both the default template and a rebuilt one must
// match this list exactly, so a change to the receipt catalogue has to be made here as well.
const std::vector<std::string> kReceiptIds = {
    "logo",          "shop_name",    "shop_address",
    "shop_phone",    "stir",         "meta_order_no",
    "meta_type",     "meta_place",   "meta_guests",
    "meta_waiter",   "meta_cashier", "meta_customer",
    "meta_phone",    "meta_address", "meta_date",
    "order_note",    "items",        "item_fiscal_details",
    "totals",        "totals_vat",   "grand_total",
    "split_table",   "payments",     "queue_ticket",
    "fiscal_footer", "qr",           "thanks",
    "footer_logo",   "app_version",
};

TEST(ReceiptTemplateJson, SpacingIsReadLenientlyAndClampedToThreeLines) {
    struct Case {
        const char* value;
        int expected;
    };
    // Numbers lose their fraction and are clamped to 0..3, so 2.9 gives 2 and 7 gives 3. Strings
    // may have blanks around a whole number, but "2.5" is not one and gives 0. Values too large
    // for an integer, such as 1e300 or the twenty-digit string, still end at 3, so they must be
    // limited rather than overflow or count as unreadable. Other kinds of value give 0.
    for (const Case& c : {Case{"7", 3}, Case{"-2", 0}, Case{R"("2")", 2}, Case{R"("two")", 0},
                          Case{"2.9", 2}, Case{R"(" 3 ")", 3}, Case{R"("-1")", 0},
                          Case{R"("2.5")", 0}, Case{R"("99999999999999999999")", 3},
                          Case{"1e300", 3}, Case{"true", 0}, Case{"null", 0}, Case{"[1]", 0}}) {
        SCOPED_TRACE(c.value);
        const std::string v = c.value;
        // The value is pasted in as raw JSON, so the cases with inner quotes arrive as strings.
        // Both spacing fields get the same value because they must follow the same rule.
        const auto section =
            sectionOf(R"({"id":"items","spaceAfter":)" + v + R"(,"itemSpaceAfter":)" + v + "}");
        EXPECT_EQ(section.spaceAfter, c.expected);
        EXPECT_EQ(section.itemSpaceAfter, c.expected);
    }
}

TEST(ReceiptTemplateJson, StyleNamesMatchExactlyOrFallBackToTheDefault) {
    struct Case {
        const char* json;
        ReceiptSectionSize size;
        ReceiptAlign align;
        ReceiptDivider divider;
    };
    // Case matters: "Large" is not "large" and falls back to normal. A value of the wrong kind,
    // such as the number 2 or an array, also falls back instead of failing the section, unlike the
    // strict fields tested below.
    for (const Case& c : {
             Case{R"({"id":"a","size":"Large","align":"CENTER","dividerAfter":"Dashed"})",
                  ReceiptSectionSize::normal, ReceiptAlign::left, ReceiptDivider::none},
             Case{R"({"id":"a","size":"tripleSize","align":"right","dividerAfter":"dotted"})",
                  ReceiptSectionSize::tripleSize, ReceiptAlign::right, ReceiptDivider::dotted},
             Case{R"({"id":"a","size":2,"align":null,"dividerAfter":["solid"]})",
                  ReceiptSectionSize::normal, ReceiptAlign::left, ReceiptDivider::none},
         }) {
        SCOPED_TRACE(c.json);
        const auto section = sectionOf(c.json);
        EXPECT_EQ(section.size, c.size);
        EXPECT_EQ(section.align, c.align);
        EXPECT_EQ(section.dividerAfter, c.divider);
    }
}

TEST(ReceiptTemplateJson, ASectionWithOnlyAnIdTakesEveryDefault) {
    ReceiptSectionConfig expected;
    expected.id = "items";
    // The expected value is a default-constructed section with just the id set, so the reader's
    // defaults and the struct's own must agree. An explicit null counts as absent.
    EXPECT_EQ(sectionOf(R"({"id":"items"})"), expected);
    EXPECT_EQ(sectionOf(R"({"id":"items","enabled":null,"order":null,"text":null})"), expected);
}

TEST(ReceiptTemplateJson, UnreadableTemplates) {
    struct Case {
        const char* json;
        const char* error;
    };
    // One bad field rejects the whole template, not just its section. The message starts with the
    // path, counting sections from zero, so the second section is sections[1]. Here order refuses
    // the string "3", although the spacing fields would accept it.
    for (const Case& c : {
             Case{R"({"sections":[{"enabled":true}]})",
                  R"(sections[0].id: "id" is required but missing or null)"},
             Case{R"({"sections":[{"id":7}]})",
                  R"(sections[0].id: "id" must be a string, got number)"},
             Case{R"({"sections":[{"id":"a"},{"id":"b","bold":"yes"}]})",
                  R"(sections[1].bold: "bold" must be true or false, got string)"},
             Case{R"({"sections":[{"id":"a","order":"3"}]})",
                  R"(sections[0].order: "order" must be a number, got string)"},
             Case{R"({"sections":[{"id":"a","rangeTo":[16]}]})",
                  R"(sections[0].rangeTo: "rangeTo" must be a number, got array)"},
             Case{R"({"sections":[{"id":"a","text":3}]})",
                  R"(sections[0].text: "text" must be a string, got number)"},
             Case{R"({"type":5})", R"(type: "type" must be a string, got number)"},
             Case{R"({"sections":{"id":"a"}})", R"("sections" must be an array, got object)"},
             Case{R"({"version":"1"})", R"(version: "version" must be a number, got string)"},
             Case{R"([])", "ReceiptTemplate must be a JSON object, got array"},
         }) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(templateError(c.json), c.error);
    }
}

TEST(ReceiptTemplateJson, TemplateLevelDefaultsAndSkippedEntries) {
    // Array elements that are not objects are skipped, so 3, "x" and null vanish and the two real
    // sections keep their relative order. An object without an id is different: it is an error, as
    // shown above.
    const auto t = ReceiptTemplate::fromJson(
        OrderedJson::parse(R"({"sections":[3,{"id":"items"},"x",null,{"id":"totals"}]})"));
    EXPECT_EQ(t.version, 1);
    EXPECT_EQ(t.type, PrintJobType::receipt);
    EXPECT_EQ(idsOf(t), (std::vector<std::string>{"items", "totals"}));

    struct Case {
        const char* json;
        std::int64_t version;
        PrintJobType type;
    };
    // A fractional version is cut to its whole part, 2.7 to 2. A type name that does not match
    // exactly falls back to receipt, whereas a type that is not a string at all is an error.
    for (const Case& c :
         {Case{R"({"version":2.7,"type":"kitchenTicket"})", 2, PrintJobType::kitchenTicket},
          Case{R"({"type":"KitchenTicket"})", 1, PrintJobType::receipt},
          Case{R"({"type":null,"version":null})", 1, PrintJobType::receipt}}) {
        SCOPED_TRACE(c.json);
        const auto read = ReceiptTemplate::fromJson(OrderedJson::parse(c.json));
        EXPECT_EQ(read.version, c.version);
        EXPECT_EQ(read.type, c.type);
        EXPECT_TRUE(read.sections.empty());
    }
}

TEST(ReceiptTemplateJson, SectionsAreWrittenWithTheirKeysInOrder) {
    ReceiptSectionConfig plain;
    plain.id = "items";
    // The optional text, rangeFrom and rangeTo are omitted when unset instead of being written as
    // null. The exact string also pins the key order.
    EXPECT_EQ(encodeJson(plain.toJson()),
              R"({"id":"items","enabled":true,"order":0,"size":"normal","align":"left",)"
              R"("bold":false,"locked":false,"spaceAfter":0,"dividerAfter":"none",)"
              R"("itemSpaceAfter":0,"itemDivider":"none"})");

    // Each field is moved off its default, so a key that the writer forgets or mixes up shows in
    // the text below. The two spacings stay within 0..3; a larger one would be clamped on reading
    // and break the round trip.
    ReceiptSectionConfig full = plain;
    full.id = "split_table";
    full.enabled = false;
    full.order = 21;
    full.size = ReceiptSectionSize::doubleSize;
    full.align = ReceiptAlign::center;
    full.bold = true;
    full.locked = true;
    full.spaceAfter = 2;
    full.dividerAfter = ReceiptDivider::solid;
    full.itemSpaceAfter = 1;
    full.itemDivider = ReceiptDivider::dotted;
    full.text = "Xayr";
    full.rangeFrom = 3;
    full.rangeTo = 8;
    EXPECT_EQ(encodeJson(full.toJson()),
              R"({"id":"split_table","enabled":false,"order":21,"size":"doubleSize",)"
              R"("align":"center","bold":true,"locked":true,"spaceAfter":2,)"
              R"("dividerAfter":"solid","itemSpaceAfter":1,"itemDivider":"dotted",)"
              R"("text":"Xayr","rangeFrom":3,"rangeTo":8})");

    ReceiptTemplate t{.version = 1, .type = PrintJobType::preReceipt, .sections = {full, plain}};
    // The section with order 21 stands before the one with order 0 and must stay there: reading
    // keeps the array's sequence and does not sort by order.
    EXPECT_EQ(ReceiptTemplate::fromJson(t.toJson()), t);
    // A template without sections still writes an empty array, not a missing key.
    EXPECT_EQ(encodeJson(ReceiptTemplate{.type = PrintJobType::custom}.toJson()),
              R"({"version":1,"type":"custom","sections":[]})");
}

TEST(ReceiptTemplateJson, EqualSectionsHashAlike) {
    ReceiptSectionConfig a;
    a.id = "thanks";
    a.text = "Xayr";
    ReceiptSectionConfig b = a;
    // Equal sections must give equal hashes, or hashed containers would fail to find them. The
    // reverse is not promised, so after the text is cleared only inequality is checked, not the
    // hashes.
    EXPECT_EQ(std::hash<ReceiptSectionConfig>{}(a), std::hash<ReceiptSectionConfig>{}(b));
    b.text.reset();
    EXPECT_NE(a, b);
}

TEST(ReceiptTemplateJson, DividerLines) {
    // The divider's character is repeated to the full width. No divider gives an empty optional,
    // which a caller can tell apart from a line to print.
    EXPECT_EQ(dividerText(ReceiptDivider::solid, 32), std::string(32, '='));
    EXPECT_EQ(dividerText(ReceiptDivider::dashed, 5), "-----");
    EXPECT_EQ(dividerText(ReceiptDivider::dotted, 3), "...");
    EXPECT_EQ(dividerText(ReceiptDivider::none, 32), std::nullopt);
}

TEST(ReceiptTemplateCatalog, DefaultTemplatesFollowTheCatalogue) {
    const auto receipt = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    EXPECT_EQ(idsOf(receipt), kReceiptIds);
    EXPECT_EQ(receipt.version, 1);
    // In the default template each section's order equals its index, it is locked exactly when it
    // is fiscal for receipts, and only split_table starts switched off.
    for (std::size_t i = 0; i < receipt.sections.size(); ++i) {
        const ReceiptSectionConfig& s = receipt.sections[i];
        SCOPED_TRACE(s.id);
        EXPECT_EQ(s.order, static_cast<std::int64_t>(i));
        EXPECT_EQ(s.locked, ReceiptTemplateCatalog::isFiscal(PrintJobType::receipt, s.id));
        EXPECT_EQ(s.enabled, s.id != "split_table");
        EXPECT_EQ(s.spaceAfter, 0);
        EXPECT_EQ(s.dividerAfter, ReceiptDivider::none);
        // This tests whether the optionals hold a value, so a range of 0 or an empty text would
        // fail it too.
        EXPECT_FALSE(s.text || s.rangeFrom || s.rangeTo);
    }
    // Returns a copy of the section and dereferences the search result directly, so ask only for
    // ids that the receipt template contains.
    const auto at = [&](const char* id) {
        return *std::find_if(receipt.sections.begin(), receipt.sections.end(),
                             [&](const ReceiptSectionConfig& s) { return s.id == id; });
    };
    EXPECT_EQ(at("shop_name").size, ReceiptSectionSize::large);
    EXPECT_TRUE(at("shop_name").bold);
    EXPECT_EQ(at("queue_ticket").size, ReceiptSectionSize::tripleSize);
    EXPECT_EQ(at("queue_ticket").align, ReceiptAlign::center);
    EXPECT_EQ(at("grand_total").align, ReceiptAlign::left);
    EXPECT_EQ(at("meta_date").align, ReceiptAlign::left);
    EXPECT_EQ(at("thanks").align, ReceiptAlign::center);

    const auto bill = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::preReceipt);
    EXPECT_EQ(idsOf(bill), (std::vector<std::string>{"logo",          "shop_name",   "shop_address",
                                                     "shop_phone",    "stir",        "preheader",
                                                     "meta_order_no", "meta_type",   "meta_place",
                                                     "meta_guests",   "meta_waiter", "meta_cashier",
                                                     "meta_customer", "meta_phone",  "meta_address",
                                                     "meta_date",     "order_note",  "items",
                                                     "totals",        "grand_total", "split_table",
                                                     "unpaid_note",   "qr"}));
    // Nothing is locked here although stir and qr are present, because being fiscal depends on the
    // document type as well as on the id.
    EXPECT_TRUE(std::none_of(bill.sections.begin(), bill.sections.end(),
                             [](const ReceiptSectionConfig& s) { return s.locked; }));

    const auto kitchen = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::kitchenTicket);
    EXPECT_EQ(idsOf(kitchen),
              (std::vector<std::string>{"logo", "shop_name", "shop_address", "station_title",
                                        "order_type_banner", "source_banner", "cancelled_flag",
                                        "kitchen_items", "kitchen_item_price", "kmeta_waiter",
                                        "kmeta_order", "kmeta_type", "kmeta_place", "kmeta_time"}));
    // Collects the disabled sections in template order, so the comparison catches both a section
    // wrongly switched off and one wrongly left on.
    std::vector<std::string> offByDefault;
    for (const ReceiptSectionConfig& s : kitchen.sections) {
        if (!s.enabled) offByDefault.push_back(s.id);
    }
    EXPECT_EQ(offByDefault, (std::vector<std::string>{"logo", "shop_name", "shop_address",
                                                      "kitchen_item_price"}));

    // These types have no sections in the catalogue. Their default is an empty template that still
    // carries the requested type.
    for (const PrintJobType type : {PrintJobType::report, PrintJobType::custom}) {
        const auto none = ReceiptTemplateCatalog::defaultTemplate(type);
        EXPECT_EQ(none.type, type);
        EXPECT_TRUE(none.sections.empty());
    }
}

TEST(ReceiptTemplateCatalog, FiscalSections) {
    struct Case {
        PrintJobType type;
        const char* id;
        bool fiscal;
    };
    // The same id can differ by type: qr is fiscal on a receipt but not on a pre-receipt, kitchen
    // ticket or report. An id outside the catalogue is simply not fiscal, not an error.
    for (const Case& c :
         {Case{PrintJobType::receipt, "qr", true}, Case{PrintJobType::receipt, "stir", true},
          Case{PrintJobType::receipt, "item_fiscal_details", true},
          Case{PrintJobType::receipt, "totals_vat", true},
          Case{PrintJobType::receipt, "fiscal_footer", true},
          Case{PrintJobType::receipt, "thanks", false},
          Case{PrintJobType::receipt, "unknown", false},
          Case{PrintJobType::preReceipt, "qr", false},
          Case{PrintJobType::preReceipt, "stir", false},
          Case{PrintJobType::kitchenTicket, "qr", false},
          Case{PrintJobType::report, "qr", false}}) {
        SCOPED_TRACE(std::string(enumName(c.type)) + " " + c.id);
        EXPECT_EQ(ReceiptTemplateCatalog::isFiscal(c.type, c.id), c.fiscal);
    }
}

TEST(ReceiptTemplateCatalog, ATemplateWithTheCatalogueIdsIsKeptAsStored) {
    // Matching looks only at which ids are present. The changes below to sequence, version, lock,
    // duplicates and type leave that set intact, so reconcile must return the template unchanged,
    // even with a type other than the one asked for.
    ReceiptTemplate stored = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    std::reverse(stored.sections.begin(), stored.sections.end());
    stored.version = 7;
    stored.sections[0].locked = true;               // app_version: not fiscal, locked by hand
    // After the reversal index 3 holds qr, so the template now has 30 sections but still 29
    // distinct ids.
    stored.sections.push_back(stored.sections[3]);  // a duplicate id
    stored.type = PrintJobType::preReceipt;

    EXPECT_TRUE(ReceiptTemplateCatalog::matchesCatalog(stored, PrintJobType::receipt));
    EXPECT_EQ(ReceiptTemplateCatalog::reconcile(stored, PrintJobType::receipt), stored);
}

TEST(ReceiptTemplateCatalog, ReconcileRebuildsInCatalogueOrderKeepingStoredSettings) {
    // The operator's settings that a rebuild must keep.
    const auto customise = [](ReceiptSectionConfig& s) {
        if (s.id == "shop_name") {
            s.size = ReceiptSectionSize::doubleSize;
            s.align = ReceiptAlign::right;
            s.bold = false;
            s.dividerAfter = ReceiptDivider::solid;
            s.spaceAfter = 2;
        } else if (s.id == "thanks") {
            s.text = "Yana keling!";
            s.enabled = false;
        } else if (s.id == "split_table") {
            s.enabled = true;
            s.rangeFrom = 3;
            s.rangeTo = 6;
            s.itemDivider = ReceiptDivider::dashed;
            s.itemSpaceAfter = 1;
        }
    };
    ReceiptTemplate stored = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    stored.version = 3;
    // The missing id is what forces the rebuild; the other changes alone would leave the template
    // as stored. It must be removed before the reversal, while app_version is still last.
    stored.sections.pop_back();  // app_version
    std::reverse(stored.sections.begin(), stored.sections.end());
    for (ReceiptSectionConfig& s : stored.sections) {
        customise(s);
        s.order = 100;                       // discarded: the catalogue order wins
        if (s.id == "qr") s.locked = false;  // rebuilt from the catalogue
    }

    const ReceiptTemplate rebuilt =
        ReceiptTemplateCatalog::reconcile(stored, PrintJobType::receipt);
    EXPECT_FALSE(ReceiptTemplateCatalog::matchesCatalog(stored, PrintJobType::receipt));
    ASSERT_EQ(idsOf(rebuilt), kReceiptIds);
    // The stored version 3 is not carried over: a rebuilt template gets the catalogue's version.
    EXPECT_EQ(rebuilt.version, 1);
    EXPECT_EQ(rebuilt.type, PrintJobType::receipt);

    // Built from the default template with the same settings applied, so equality proves that
    // size, alignment, text, ranges and the like survive, while order and lock come from the
    // catalogue. The missing app_version returns with its defaults.
    ReceiptTemplate expected = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    for (ReceiptSectionConfig& s : expected.sections)
        customise(s);
    EXPECT_EQ(rebuilt, expected);
}

TEST(ReceiptTemplateCatalog, ReconcileDropsUnknownIdsAndLetsTheLaterDuplicateWin) {
    ReceiptTemplate stored = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::kitchenTicket);
    stored.type = PrintJobType::receipt;  // stored under the wrong type: the given type wins
    ReceiptSectionConfig promo;
    promo.id = "promo";
    promo.order = 2;
    // The unknown id makes the set differ from the catalogue and so triggers the rebuild. With
    // only the duplicate logo added below, the template would have been kept as stored.
    stored.sections.insert(stored.sections.begin() + 2, promo);
    ReceiptSectionConfig later = stored.sections[0];  // "logo" again, switched on
    later.enabled = true;
    later.align = ReceiptAlign::right;
    stored.sections.push_back(later);

    const ReceiptTemplate rebuilt =
        ReceiptTemplateCatalog::reconcile(stored, PrintJobType::kitchenTicket);
    EXPECT_EQ(rebuilt.type, PrintJobType::kitchenTicket);
    // Of the 16 stored sections, promo is dropped and the two logo entries become one, which
    // leaves the 14 of the kitchen catalogue.
    ASSERT_EQ(rebuilt.sections.size(), 14u);
    for (std::size_t i = 0; i < rebuilt.sections.size(); ++i) {
        EXPECT_NE(rebuilt.sections[i].id, "promo");
        // Orders are numbered afresh from 0 without gaps, so dropping promo leaves no hole.
        EXPECT_EQ(rebuilt.sections[i].order, static_cast<std::int64_t>(i));
    }
    // The first logo entry is off by default, so an enabled, right-aligned one can only come from
    // the later duplicate, which still takes the catalogue's first place.
    EXPECT_TRUE(rebuilt.sections[0].enabled);
    EXPECT_EQ(rebuilt.sections[0].align, ReceiptAlign::right);
}

TEST(ReceiptLabels, OverridesNeedSomethingBesidesBlanks) {
    // A label of blanks only counts as no override, and so does one that is not a string, such as
    // the number for vat. An accepted label is kept exactly as given, with the blanks around it.
    // Labels not mentioned keep their defaults.
    const auto labels = ReceiptLabels::fromPayload(OrderedJson::parse(
        R"({"labels":{"thanks":"  ","grandTotal":" ИТОГО ","vat":5,"change":"Сдача"}})"));
    EXPECT_EQ(labels.thanks(), "Rahmat!");
    EXPECT_EQ(labels.grandTotal(), " ИТОГО ");
    EXPECT_EQ(labels.vat(), "QQS");
    EXPECT_EQ(labels.change(), "Сдача");
    EXPECT_EQ(labels.fiscalVkVersion(), "Virtual kassa versiyasi");

    // Labels of the wrong kind, no labels at all, or a payload that is not an object must all give
    // the default texts without throwing.
    for (const char* payload : {R"({"labels":["Salom"]})", R"({"labels":"x"})", R"({})", "[]"}) {
        SCOPED_TRACE(payload);
        const auto none = ReceiptLabels::fromPayload(OrderedJson::parse(payload));
        EXPECT_EQ(none.preheader(), "HISOB (PRE-CHEK)");
        EXPECT_EQ(none.measure(), "O'lchov birligi");
        EXPECT_EQ(none.takeawayExcluded(), "Olib ketish uchun xizmat haqi olinmadi");
    }
}

}  // namespace
}  // namespace kelmor
