/*
 * Builds a sample job for a document type and shows how a template would lay it out as plain text.
 * The sample goes through PlainTextRenderer, whose blocks are then looked up by section id and put
 * in the order of the resolved sections, with dividers, spacing and a logo marker between them.
 * receiptPreviewText joins those elements into one string and supplies the line break after each,
 * which the spacing elements count on.
 */
#include "printing/src/render/receipt_preview_content.h"

#include "printing/src/template/section_resolution.h"

#include <nlohmann/json.hpp>

#include <map>

namespace kelmor {

namespace {

OrderedJson previewSampleItems(bool fiscal) {
    OrderedJson first = {{"productName", "Osh"},
                         {"quantity", 2},
                         {"unitPrice", 35000},
                         {"totalPrice", 70000},
                         {"measure", "kg"}};
    if (fiscal) {
        first["vatPercent"] = 12;
        first["mxik"] = "01234567890123456";
        first["barcode"] = "4780012345678";
    }
    OrderedJson second = {{"productName", "Achchiq-chuchuk"},
                          {"quantity", 1},
                          {"unitPrice", 15000},
                          {"totalPrice", 15000}};
    return OrderedJson::array({std::move(first), std::move(second)});
}

// The sale and the bill share everything but the fiscal and payment keys.
void addOrderSample(OrderedJson& payload, bool receipt, bool fiscal, const std::string& printedAt) {
    // Assignment replaces a key of the same name that the shop payload brought along, so sample
    // values win over shop values here.
    if (receipt && fiscal) payload["shopInn"] = "123456789";
    payload["orderNo"] = "1024";
    if (receipt) payload["queueTicket"] = "024";
    payload["orderTypeLabel"] = "Zal";
    payload["placeName"] = "Stol 5";
    payload["guestCount"] = 4;
    payload["waiterName"] = "Aziz";
    payload["cashierName"] = "Dilnoza";
    payload["customerName"] = "Jasur";
    payload["customerPhone"] = "+998 90 123 45 67";
    payload["customerAddress"] = "Yunusobod 12-uy";
    payload["orderNote"] = "Tug'ilgan kun — shamlar bilan chiqarilsin";
    payload["printedAt"] = printedAt;
    payload["items"] = previewSampleItems(fiscal);
    // The sums agree with the items and each other: 70000 + 15000 = 85000, less 5000 is 80000,
    // plus 10 percent is 88000. Change them together.
    payload["subtotal"] = 85000;
    payload["discount"] = 5000;
    payload["serviceCharge"] = 8000;
    payload["serviceChargePercent"] = 10;
    payload["total"] = 88000;
    // The whole part of the VAT contained in the total at 12 percent: 88000 * 12 / 112 = 9428.57.
    if (receipt && fiscal) payload["tax"] = 9428;
    if (receipt) {
        // 90000 handed over less 2000 change is the total of 88000.
        payload["payments"] = OrderedJson::array(
            {{{"method", "cash"}, {"methodLabel", "Naqd"}, {"amount", 90000}, {"change", 2000}}});
    }
    // With only qrPayload inside, receiptFiscalRows returns no rows for this sample.
    if (receipt && fiscal) payload["fiscal"] = {{"qrPayload", "preview"}};
}

}  // namespace

PrintJob receiptPreviewSampleJob(PrintJobType type, bool taxIntegrationEnabled,
                                 const OrderedJson& shopPayload, const DateTime& printedAt) {
    // The keyed writes below throw on a JSON array or text, so anything but an object is replaced
    // by an empty one.
    OrderedJson payload = shopPayload.is_object() ? shopPayload : OrderedJson::object();
    const std::string at = printedAt.toIsoString();
    PrintJob job;
    job.type = type;
    switch (type) {
        case PrintJobType::receipt:
            job.id = "preview-receipt";
            addOrderSample(payload, true, taxIntegrationEnabled, at);
            break;
        case PrintJobType::preReceipt:
            job.id = "preview-pre-receipt";
            addOrderSample(payload, false, taxIntegrationEnabled, at);
            break;
        case PrintJobType::kitchenTicket:
            job.id = "preview-kitchen";
            job.targetStationId = "kitchen";
            payload["categoryName"] = "Oshxona";
            payload["orderNumber"] = "1024";
            payload["orderType"] = "takeaway";
            payload["orderTypeLabel"] = "Olib ketish";
            payload["placeName"] = "Stol 5";
            payload["waiterName"] = "Aziz";
            payload["printedAt"] = at;
            payload["items"] = OrderedJson::array(
                {{{"productName", "Osh"}, {"quantity", 2}, {"note", "Achchiq kam"}},
                 {{"productName", "Lag'mon"}, {"quantity", 1}}});
            break;
        case PrintJobType::report:
        case PrintJobType::custom:
            job.id = "preview";
            // These types have no sample, and the shop keys are dropped as well.
            payload = OrderedJson::object();
            break;
    }
    job.payload = PrintPayload(std::move(payload));
    return job;
}

std::vector<PreviewElement>
receiptPreviewElements(const PrintJob& sample, const ReceiptTemplate& receiptTemplate, int width) {
    const PlainTextRenderer renderer(width);
    std::map<std::string, PreviewBlock, std::less<>> blocks;
    // Should two blocks share an id, the later one stays.
    for (PreviewBlock& block : renderer.previewBlocks(sample, &receiptTemplate))
        blocks.insert_or_assign(block.id, std::move(block));
    SectionIds fiscalIds;
    try {
        fiscalIds = presentFiscalIdsFromPayload(sample.payload.json());
    } catch (...) {
        // The built-in sample always reads; an odd shop payload must not empty the preview.
    }
    std::vector<PreviewElement> elements;
    for (const ResolvedSection& section :
         resolveSections(fiscalIds, &receiptTemplate, sample.type)) {
        // The logo has no text block to look up, so it becomes a marker; continue also skips its
        // divider and spacing.
        if (section.id == "logo") {
            elements.push_back({.kind = PreviewElement::Kind::logo});
            continue;
        }
        const auto block = blocks.find(section.id);
        // A section that rendered nothing loses its divider and spacing too, so no stray lines
        // remain.
        if (block == blocks.end()) continue;
        elements.push_back({.kind = PreviewElement::Kind::block, .block = block->second});
        if (auto divider = dividerText(section.dividerAfter, width))
            elements.push_back({.kind = PreviewElement::Kind::plainLine, .text = *divider});
        if (section.spaceAfter > 0) {
            // One break fewer than asked for, because receiptPreviewText adds one after the
            // element: a spaceAfter of 3 gives two here and three in the text. The test above
            // keeps the count from going negative before the cast.
            elements.push_back(
                {.kind = PreviewElement::Kind::plainLine,
                 .text = std::string(static_cast<std::size_t>(section.spaceAfter - 1), '\n')});
        }
    }
    return elements;
}

std::string receiptPreviewText(const std::vector<PreviewElement>& elements) {
    std::string out;
    for (const PreviewElement& element : elements) {
        // Skipped before the line break is added, so a logo leaves no blank line.
        if (element.kind == PreviewElement::Kind::logo) continue;
        out += element.kind == PreviewElement::Kind::block ? element.block.text : element.text;
        out += '\n';
    }
    return out;
}

}  // namespace kelmor
