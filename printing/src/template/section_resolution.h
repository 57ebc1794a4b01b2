// Which sections of a document print, in which order and style: the stored template merged over
// the catalogue of the job's type, switched-off sections left out, fiscal sections kept exactly
// when the payload carries their data. Every renderer and the editor's preview resolve through
// here, so the preview and the paper agree. Also the one payload change of the print path: the
// shop header merged under the job's own keys.
#pragma once

#include "core/utils/json_fwd.h"
#include "printing/src/model/print_job.h"
#include "printing/src/template/receipt_template.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelmor {

// One section to print.
struct ResolvedSection {
    std::string id;
    ReceiptSectionSize size = ReceiptSectionSize::normal;
    ReceiptAlign align = ReceiptAlign::left;
    bool bold = false;
    int spaceAfter = 0;
    ReceiptDivider dividerAfter = ReceiptDivider::none;
    int itemSpaceAfter = 0;
    ReceiptDivider itemDivider = ReceiptDivider::none;
    std::optional<std::string> text;
    std::int64_t rangeFrom = 2;
    std::int64_t rangeTo = 16;

    bool operator==(const ResolvedSection&) const = default;
};

// Ids of the fiscal sections whose data a payload carries.
using SectionIds = std::set<std::string, std::less<>>;

// The sections of the type in print order: the template's sections by ascending `order` (stable,
// first of an id only, unknown ids skipped), then every catalogue entry the template lacks, in
// catalogue order. A fiscal entry prints only when its id is in `presentFiscalIds`; any other
// by its stored `enabled`, or its catalogue default without stored settings. Styles come from
// the first stored section of the id, else the catalogue. `receiptTemplate` may be null (nothing
// stored). Never fails, whatever the template holds.
std::vector<ResolvedSection> resolveSections(const SectionIds& presentFiscalIds,
                                             const ReceiptTemplate* receiptTemplate,
                                             PrintJobType type);

// "stir" (a non-blank "shopInn"), "item_fiscal_details" (an item with a "vatPercent"),
// "totals_vat" (VAT above 0: "tax", else the VAT contained in the items' prices), "fiscal_footer"
// (a "fiscal" object) and always "qr". Throws DecodingError when "items" is not a list, "tax"
// is not a number, or an item's "vatPercent" or "totalPrice" is not a number.
SectionIds presentFiscalIdsFromPayload(const OrderedJson& payload);

// The VAT of a payload: "tax" when above 0, else the sum of totalPrice × vatPercent /
// (vatPercent + 100) over the items whose rate and price are both above 0 (prices include VAT).
// Throws as presentFiscalIdsFromPayload does.
double payloadVatAmount(const OrderedJson& payload);

// Receipts, bills and kitchen tickets get the header's keys under their own (a key the job
// carries wins); reports and free text are returned as they are, without calling `header`, as
// is every job when the header is empty or not an object.
PrintJob withShopHeader(const PrintJob& job, const std::function<OrderedJson()>& header);

}  // namespace kelmor
