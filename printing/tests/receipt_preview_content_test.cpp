// The editor preview's content: the sample order, and the strip of blocks, dividers and blank
// lines that must read exactly as the plain-text renderer prints the same job.
#include "printing/src/render/receipt_preview_content.h"

#include "printing/src/template/receipt_template_catalog.h"
#include "tests/support/local_time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace kelmor {
namespace {

// Holds just a name and a phone, so whatever else a sample shows comes from the sample builder. A
// test that needs more shop data copies it and adds a key.
const OrderedJson kPreviewShop = {{"shopName", "Choyxona Navro'z"},
                                  {"shopPhone", "+998 71 200 00 00"}};

// Hands out a reference into the caller's template, so an assignment through it edits that
// template in place. An id the template lacks throws, which fails the test at once instead of
// leaving an edit without effect.
ReceiptSectionConfig& previewSectionOf(ReceiptTemplate& t, const std::string& id) {
    for (ReceiptSectionConfig& s : t.sections)
        if (s.id == id) return s;
    throw std::runtime_error("no section " + id);
}

// The kind is tested before the id, so dividers, blank lines and the logo place can't match
// whatever their block id holds.
bool previewHasBlock(const std::vector<PreviewElement>& elements, const std::string& id) {
    return std::any_of(elements.begin(), elements.end(), [&](const PreviewElement& e) {
        return e.kind == PreviewElement::Kind::block && e.block.id == id;
    });
}

// Renders one sample job twice, through the preview strip and through the plain-text renderer, for
// three job types, two widths and both fiscal settings. A layout change made on one side alone
// shows up here.
TEST(ReceiptPreviewContent, TextIsWhatThePlainTextRendererPrintsOfTheSameJob) {
    ReceiptTemplate edited = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    // The edits cover a divider after a section, blank lines, a divider between items, a section
    // switched off and replaced text, so the comparison reaches beyond the default layout.
    previewSectionOf(edited, "shop_name").dividerAfter = ReceiptDivider::solid;
    previewSectionOf(edited, "items").spaceAfter = 2;
    previewSectionOf(edited, "items").itemDivider = ReceiptDivider::dotted;
    previewSectionOf(edited, "meta_waiter").enabled = false;
    previewSectionOf(edited, "thanks").text = "Yana keling!";
    for (const PrintJobType type :
         {PrintJobType::receipt, PrintJobType::preReceipt, PrintJobType::kitchenTicket}) {
        for (const int width : {kPreviewNarrowColumns, kPreviewWideColumns}) {
            for (const bool fiscal : {true, false}) {
                SCOPED_TRACE(std::string(enumName(type)) + " " + std::to_string(width) +
                             (fiscal ? " fiscal" : ""));
                // The edits belong to the receipt's sections, so the other two types run on their
                // own default template.
                const ReceiptTemplate t = type == PrintJobType::receipt
                                              ? edited
                                              : ReceiptTemplateCatalog::defaultTemplate(type);
                // A fixed local time keeps the sample the same from run to run.
                const PrintJob sample = receiptPreviewSampleJob(type, fiscal, kPreviewShop,
                                                                test::localAt(2026, 3, 5, 12, 30));
                const std::string text =
                    receiptPreviewText(receiptPreviewElements(sample, t, width));
                EXPECT_FALSE(text.empty());
                // The strip's text ends without a line feed while the renderer ends with one,
                // hence the added one.
                EXPECT_EQ(text + "\n", PlainTextRenderer(width).render(sample, &t).toStdString());
            }
        }
    }
}

// The elements after a block come in a fixed order: first its divider, then its blank lines as one
// element, then the next block.
TEST(ReceiptPreviewContent, DividersFollowThePaperWidthAndSpaceAddsEmptyLines) {
    ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    previewSectionOf(t, "shop_name").dividerAfter = ReceiptDivider::dashed;
    previewSectionOf(t, "shop_name").spaceAfter = 2;
    const PrintJob sample = receiptPreviewSampleJob(PrintJobType::receipt, true, kPreviewShop,
                                                    test::localAt(2026, 1, 2));
    for (const int width : {32, 48}) {
        const auto elements = receiptPreviewElements(sample, t, width);
        const auto block = std::find_if(elements.begin(), elements.end(), [](const auto& e) {
            return e.kind == PreviewElement::Kind::block && e.block.id == "shop_name";
        });
        // Stops the test when the block is missing, because the checks below index onward from
        // this iterator.
        ASSERT_NE(block, elements.end());
        ASSERT_LT(block + 2, elements.end());
        EXPECT_EQ(block[1].kind, PreviewElement::Kind::plainLine);
        // The divider is filled to the requested width: 32 dashes at 32 columns, 48 at 48.
        EXPECT_EQ(block[1].text, std::string(static_cast<std::size_t>(width), '-'));
        // One line break: a line two lines high, the two blank lines.
        EXPECT_EQ(block[2].text, "\n");
        EXPECT_EQ(block[3].kind, PreviewElement::Kind::block);
    }
    // Switched off: the block and its divider and space go.
    previewSectionOf(t, "shop_name").enabled = false;
    // The same sample is used again with the template changed in between, so the strip depends on
    // the template passed to this call.
    EXPECT_FALSE(previewHasBlock(receiptPreviewElements(sample, t, 32), "shop_name"));
}

TEST(ReceiptPreviewContent, LogoPlaceStaysAndTheFooterPictureIsNeverDrawn) {
    const ReceiptTemplate t = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    OrderedJson shop = kPreviewShop;
    // A picture one byte in size, eight dots wide and one row high, is enough to make the payload
    // carry a footer logo.
    shop["footerLogoBits"] = {{"width", 8}, {"height", 1}, {"bits", {255}}};
    const PrintJob sample =
        receiptPreviewSampleJob(PrintJobType::receipt, true, shop, test::localAt(2026, 1, 2));
    const auto elements = receiptPreviewElements(sample, t, 32);
    ASSERT_FALSE(elements.empty());
    // The shop data holds no logo picture, yet the strip opens with the place for it.
    EXPECT_EQ(elements.front().kind, PreviewElement::Kind::logo);
    EXPECT_FALSE(previewHasBlock(elements, "footer_logo"));
}

// Checks the missing fiscal data at both ends: first the keys in the payload, then the blocks that
// would be printed from them.
TEST(ReceiptPreviewContent, WithoutTaxIntegrationTheSampleCarriesNoFiscalData) {
    const PrintJob plain = receiptPreviewSampleJob(PrintJobType::receipt, false, kPreviewShop,
                                                   test::localAt(2026, 1, 2));
    const OrderedJson& payload = plain.payload.json();
    for (const char* key : {"shopInn", "tax", "fiscal"})
        EXPECT_FALSE(payload.contains(key)) << key;
    for (const OrderedJson& item : payload.at("items"))
        for (const char* key : {"vatPercent", "mxik", "barcode"})
            EXPECT_FALSE(item.contains(key)) << key;
    EXPECT_EQ(payload.at("shopName"), "Choyxona Navro'z");
    // The default template is used unedited, so the blocks are missing because their data is, not
    // because a test switched them off.
    const auto elements = receiptPreviewElements(
        plain, ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt), 32);
    for (const char* id : {"stir", "item_fiscal_details", "totals_vat", "fiscal_footer"})
        EXPECT_FALSE(previewHasBlock(elements, id)) << id;

    const PrintJob fiscal = receiptPreviewSampleJob(PrintJobType::receipt, true, kPreviewShop,
                                                    test::localAt(2026, 1, 2));
    // With the flag on the tax key is present, which shows that the flag makes the difference
    // above.
    EXPECT_EQ(fiscal.payload.json().at("tax"), 9428);
    EXPECT_EQ(fiscal.id, "preview-receipt");
    // A kitchen ticket is asked for with the fiscal flag on as well; it is addressed to a station
    // and carries its own two items.
    const PrintJob kitchen = receiptPreviewSampleJob(PrintJobType::kitchenTicket, true,
                                                     kPreviewShop, test::localAt(2026, 1, 2));
    EXPECT_EQ(kitchen.targetStationId, "kitchen");
    EXPECT_EQ(kitchen.payload.json().at("items").size(), 2u);
}

}  // namespace
}  // namespace kelmor
