// Section resolution: print order from any stored template, visibility of ordinary and fiscal
// sections, the fiscal data a payload carries, and the shop header merged under a job.
#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/src/template/section_resolution.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor {
namespace {

std::vector<std::string> idsOf(const std::vector<ResolvedSection>& sections) {
    std::vector<std::string> ids;
    for (const ResolvedSection& s : sections)
        ids.push_back(s.id);
    return ids;
}

// Sets just the id, the place and the switch. Size, ranges, dividers and text stay at the struct's
// defaults, so a test that cares about them sets them itself.
ReceiptSectionConfig stored(const std::string& id, std::int64_t order, bool enabled = true) {
    ReceiptSectionConfig s;
    s.id = id;
    s.order = order;
    s.enabled = enabled;
    return s;
}

// The result points into the vector passed in, so keep that vector in a named variable while the
// pointer is used; a temporary would leave it dangling. An absent section gives null, which is how
// the tests below ask whether a section is shown.
const ResolvedSection* find(const std::vector<ResolvedSection>& sections, const char* id) {
    for (const ResolvedSection& s : sections) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// Joins the ids with single spaces in the order the container yields them, and turns a
// DecodingError into "error ..." text, so one table can hold both good and malformed payloads.
// Other exceptions, such as a JSON syntax error, still escape and fail the test.
std::string fiscalIdsOf(const std::string& payload) {
    try {
        std::string out;
        for (const std::string& id : presentFiscalIdsFromPayload(OrderedJson::parse(payload)))
            out += (out.empty() ? "" : " ") + id;
        return out;
    } catch (const DecodingError& e) {
        return "error " + e.describe();
    }
}

TEST(SectionResolution, AReceiptWithoutTemplateOrFiscalDataHasTwentyFourSections) {
    // Each key here is a near miss: the item has no vatPercent, the tax is 0 and shopInn is blank.
    // So the list below has "qr" but no "stir", "item_fiscal_details" or "totals_vat".
    const auto present = presentFiscalIdsFromPayload(OrderedJson::parse(
        R"({"items":[{"productName":"Osh","totalPrice":70000}],"tax":0,"shopInn":"  "})"));
    const auto sections = resolveSections(present, nullptr, PrintJobType::receipt);
    EXPECT_EQ(idsOf(sections),
              (std::vector<std::string>{"logo",         "shop_name",     "shop_address",
                                        "shop_phone",   "meta_order_no", "meta_type",
                                        "meta_place",   "meta_guests",   "meta_waiter",
                                        "meta_cashier", "meta_customer", "meta_phone",
                                        "meta_address", "meta_date",     "order_note",
                                        "items",        "totals",        "grand_total",
                                        "payments",     "queue_ticket",  "qr",
                                        "thanks",       "footer_logo",   "app_version"}));
    const ResolvedSection* name = find(sections, "shop_name");
    // Stops the test here if the section is missing, since the lines below dereference the
    // pointer.
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->size, ReceiptSectionSize::large);
    EXPECT_EQ(name->align, ReceiptAlign::center);
    EXPECT_TRUE(name->bold);
    // No template was given, so the range 2 to 16 comes from the defaults.
    EXPECT_EQ(name->rangeFrom, 2);
    EXPECT_EQ(name->rangeTo, 16);
}

TEST(SectionResolution, StoredOrderComesFirstAndMissingEntriesFollowInCatalogueOrder) {
    ReceiptTemplate t{.type = PrintJobType::kitchenTicket};
    // Sorted by order this reads promo 0, kitchen_items 1, kitchen_items 3, kmeta_waiter 3,
    // kmeta_time 20. "promo" comes first yet is absent from the result, so being stored and
    // enabled does not by itself put a section on a kitchen ticket. A repeated id appears once.
    t.sections = {stored("kmeta_time", 20), stored("promo", 0), stored("kitchen_items", 3),
                  stored("kmeta_waiter", 3), stored("kitchen_items", 1, false)};
    // Equal orders keep their stored order. The second "kitchen_items" (order 1) places the id,
    // while the first as stored gives its settings, so it is shown.
    const auto sections = resolveSections({}, &t, PrintJobType::kitchenTicket);
    EXPECT_EQ(idsOf(sections), (std::vector<std::string>{
                                   "kitchen_items", "kmeta_waiter", "kmeta_time", "station_title",
                                   "order_type_banner", "source_banner", "cancelled_flag",
                                   "kmeta_order", "kmeta_type", "kmeta_place"}));

    ReceiptTemplate receipt;
    // Stored entries go before the appended ones however large their order: totals (3), items
    // (20), then "logo", the first catalogue entry that is not stored.
    receipt.sections = {stored("items", 20), stored("totals", 3)};
    const auto ids = idsOf(resolveSections({"qr"}, &receipt, PrintJobType::receipt));
    // Guards the three index accesses below, which would be undefined on a shorter list.
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[0], "totals");
    EXPECT_EQ(ids[1], "items");
    EXPECT_EQ(ids[2], "logo");
}

TEST(SectionResolution, FiscalSectionsFollowThePayloadOnReceiptsOnly) {
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // Switches off two fiscal sections and one ordinary one. On the receipt below the payload
    // overrules the switch for "qr" and "stir", while "meta_waiter" stays hidden.
    for (ReceiptSectionConfig& s : t.sections) {
        if (s.id == "qr" || s.id == "stir" || s.id == "meta_waiter") s.enabled = false;
    }
    const auto present =
        presentFiscalIdsFromPayload(OrderedJson::parse(R"({"shopInn":"123456789"})"));
    const auto receipt = resolveSections(present, &t, PrintJobType::receipt);
    EXPECT_NE(find(receipt, "qr"), nullptr);
    EXPECT_NE(find(receipt, "stir"), nullptr);
    EXPECT_EQ(find(receipt, "meta_waiter"), nullptr);
    // The payload has no "fiscal" object, so the footer is left out.
    EXPECT_EQ(find(receipt, "fiscal_footer"), nullptr);

    ReceiptTemplate bill = t;
    bill.type = PrintJobType::preReceipt;
    // Gets the same set of present ids as the receipt. On a bill they do not switch "qr" and
    // "stir" back on, so the stored switch keeps both hidden.
    const auto onBill = resolveSections(present, &bill, PrintJobType::preReceipt);
    EXPECT_EQ(find(onBill, "qr"), nullptr);
    EXPECT_EQ(find(onBill, "stir"), nullptr);
    EXPECT_NE(find(onBill, "preheader"), nullptr);  // not stored: the catalogue default shows it
}

TEST(SectionResolution, StoredSettingsCarryOverWithRangeDefaults) {
    ReceiptTemplate t;
    ReceiptSectionConfig split = stored("split_table", 0);
    // Only the lower end of the range is stored; the upper end has to be filled in as 16, as the
    // expected value shows.
    split.rangeFrom = 3;
    split.dividerAfter = ReceiptDivider::dotted;
    split.spaceAfter = 1;
    split.itemDivider = ReceiptDivider::dashed;
    split.itemSpaceAfter = 2;
    split.size = ReceiptSectionSize::doubleSize;
    split.text = "x";
    t.sections = {split};
    const auto sections = resolveSections({}, &t, PrintJobType::receipt);
    // Compared as a whole struct, so a setting lost on the way fails the test. Fields not named
    // here, such as align and bold, must equal the defaults of ResolvedSection.
    const ResolvedSection expected{.id = "split_table",
                                   .size = ReceiptSectionSize::doubleSize,
                                   .spaceAfter = 1,
                                   .dividerAfter = ReceiptDivider::dotted,
                                   .itemSpaceAfter = 2,
                                   .itemDivider = ReceiptDivider::dashed,
                                   .text = "x",
                                   .rangeFrom = 3,
                                   .rangeTo = 16};
    ASSERT_FALSE(sections.empty());
    // The stored entry is at index 0 because the catalogue sections missing from the template are
    // appended behind it.
    EXPECT_EQ(sections[0], expected);
}

TEST(SectionResolution, FiscalDataOfAPayload) {
    struct Case {
        const char* payload;
        const char* ids;
    };
    // What the rows pin down: "qr" is in every readable payload. shopInn counts as trimmed text or
    // as a number. "fiscal" counts when it is an object, even an empty one, but not as a string. A
    // numeric vatPercent, 0 included, brings the item details, while null does not. "totals_vat"
    // needs a VAT amount above zero, so -3 brings none. List entries that are not objects are
    // skipped, but a wrong type under a known key is an error, with the item's zero-based index
    // when it lies inside an item.
    for (const Case& c : {
             Case{R"({})", "qr"},
             Case{R"({"shopInn":" 123 "})", "qr stir"},
             Case{R"({"shopInn":123456789})", "qr stir"},
             Case{R"({"shopInn":" ","fiscal":"done"})", "qr"},
             Case{R"({"shopInn":null,"fiscal":{}})", "fiscal_footer qr"},
             Case{R"({"items":[{"totalPrice":112,"vatPercent":12}]})",
                  "item_fiscal_details qr totals_vat"},
             Case{R"({"items":[{"totalPrice":112,"vatPercent":12}],"tax":5})",
                  "item_fiscal_details qr totals_vat"},
             Case{
                 R"({"items":[{"totalPrice":112,"vatPercent":0},{"totalPrice":5,"vatPercent":0}]})",
                 "item_fiscal_details qr"},
             Case{R"({"items":[{"totalPrice":112,"vatPercent":null},"x",7]})", "qr"},
             Case{R"({"items":[{"totalPrice":112}],"tax":9428})", "qr totals_vat"},
             Case{R"({"items":[{"totalPrice":-112,"vatPercent":12}],"tax":-3})",
                  "item_fiscal_details qr"},
             Case{R"({"items":"Osh"})", R"(error "items" must be a list, got string)"},
             Case{R"({"tax":"12"})", R"(error "tax" must be a number, got string)"},
             Case{R"({"items":[{"vatPercent":"12"}]})",
                  R"(error items[0]: "vatPercent" must be a number, got string)"},
             Case{R"({"items":[{},{"vatPercent":12,"totalPrice":"112"}]})",
                  R"(error items[1]: "totalPrice" must be a number, got string)"},
         }) {
        SCOPED_TRACE(c.payload);
        // The ids come out in alphabetical order, whichever key of the payload brought them in, so
        // the expected strings are written that way.
        EXPECT_EQ(fiscalIdsOf(c.payload), c.ids);
    }
}

TEST(SectionResolution, VatOfAPayload) {
    struct Case {
        const char* payload;
        double vat;
    };
    // Prices include the VAT, so an item's share is price * rate / (100 + rate): 112 * 12 / 112 =
    // 12, and 70000 * 12 / 112 = 7500. The 15000 item has no rate and adds nothing. A tax of 5 in
    // the payload wins over the 12 computed from the items.
    for (const Case& c :
         {Case{R"({"items":[{"totalPrice":112,"vatPercent":12}]})", 12},
          Case{R"({"items":[{"totalPrice":112,"vatPercent":12}],"tax":5})", 5},
          Case{R"({"items":[{"totalPrice":70000,"vatPercent":12},{"totalPrice":15000}]})", 7500},
          Case{R"({"items":[{"totalPrice":112,"vatPercent":0}],"tax":0})", 0}}) {
        SCOPED_TRACE(c.payload);
        // The amount may come from a floating-point division, so the comparison allows a few units
        // in the last place.
        EXPECT_DOUBLE_EQ(payloadVatAmount(OrderedJson::parse(c.payload)), c.vat);
    }
}

TEST(SectionResolution, ShopHeaderGoesUnderTheJobsOwnKeys) {
    PrintJob receipt{
        .id = "j1",
        .type = PrintJobType::receipt,
        .payload = PrintPayload(OrderedJson::parse(R"({"shopName":"Bahor filiali","items":[]})")),
        .targetPrinterId = "p1",
        .openCashDrawer = true};
    // Counts how often the header is built. The lambda captures it by reference, so the checks
    // below see both that it ran once and that later calls left it alone.
    int calls = 0;
    const auto header = [&] {
        ++calls;
        return OrderedJson::parse(
            R"({"shopName":"Bahor","shopPhone":"+998 71 200 00 00","appVersion":"1.4.0"})");
    };
    const PrintJob merged = withShopHeader(receipt, header);
    // The text comparison also fixes the key order. The header's keys come first in their own
    // order, with the job's value where both have the key, so shopName reads "Bahor filiali" and
    // not "Bahor". Keys known only to the job, here items, follow.
    EXPECT_EQ(encodeJson(merged.payload.json()),
              R"({"shopName":"Bahor filiali","shopPhone":"+998 71 200 00 00",)"
              R"("appVersion":"1.4.0","items":[]})");
    // Putting the old payload back must give the original job, which shows that the merge left the
    // id, the type, the target printer and the cash drawer flag as they were.
    EXPECT_EQ(merged.withPayload(receipt.payload), receipt);
    EXPECT_EQ(calls, 1);

    for (const PrintJobType type : {PrintJobType::report, PrintJobType::custom}) {
        PrintJob other = receipt;
        other.type = type;
        // Reports and custom jobs come back unchanged, and the count after the loop is still 1, so
        // for them the header is not even built.
        EXPECT_EQ(withShopHeader(other, header), other);
    }
    EXPECT_EQ(calls, 1);

    // A header that is empty or not an object adds nothing and raises no error; the job prints
    // with its own payload.
    for (const char* empty : {"{}", "null", "[1]"}) {
        SCOPED_TRACE(empty);
        EXPECT_EQ(withShopHeader(receipt, [&] { return OrderedJson::parse(empty); }), receipt);
    }
}

}  // namespace
}  // namespace kelmor
