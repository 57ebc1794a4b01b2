// What the template editor's live preview shows: a built-in sample order of the edited document
// type, rendered with the plain-text renderer's blocks, so the preview and the paper come from
// the same code. The drawing itself belongs to the window.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "printing/src/model/print_job.h"
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/template/receipt_template.h"

#include <string>
#include <vector>

namespace kelmor {

// Line widths of the preview's two paper choices.
inline constexpr int kPreviewNarrowColumns = 32;  // "58mm"
inline constexpr int kPreviewWideColumns = 48;    // "80mm"

// The sample job of a document type. `shopPayload` is the shop identity's payload form (its keys
// start the payload); without tax integration the sample carries no fiscal data, so fiscal
// sections drop out as they would on paper.
PrintJob receiptPreviewSampleJob(PrintJobType type, bool taxIntegrationEnabled,
                                 const OrderedJson& shopPayload, const DateTime& printedAt);

// One element of the paper strip, top to bottom.
struct PreviewElement {
    enum class Kind { logo, block, plainLine };
    Kind kind = Kind::block;
    PreviewBlock block;  // Kind::block
    std::string text;    // Kind::plainLine: a divider, or the line breaks of blank lines

    bool operator==(const PreviewElement&) const = default;
};

// The elements of the sample printed with the template at `width` characters: the header logo's
// place, then each resolved section's block followed by its divider and blank lines. A section
// without a block shows nothing, neither divider nor space.
std::vector<PreviewElement>
receiptPreviewElements(const PrintJob& sample, const ReceiptTemplate& receiptTemplate, int width);

// The elements as text, one line break after each (the logo left out): what the plain-text
// renderer prints of the same job, without its closing line break.
std::string receiptPreviewText(const std::vector<PreviewElement>& elements);

}  // namespace kelmor
