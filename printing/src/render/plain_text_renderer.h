// Documents as lines of plain text of a fixed width, UTF-8 encoded: what printers without a real
// device (the no-op transport) are given, so a branch without a printer still runs the whole
// print path, and what the template editor's live preview is drawn from. The same sections and
// section helpers as the ESC/POS renderer, without printer commands.
#pragma once

#include "core/utils/json_fwd.h"
#include "printing/src/render/print_renderer.h"
#include "printing/src/render/section_document.h"
#include "printing/src/template/receipt_labels.h"
#include "printing/src/template/section_resolution.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

// One section of the editor preview: its rendered text (lines joined by "\n", no trailing
// newline) and the style the preview draws it in.
struct PreviewBlock {
    std::string id;
    std::string text;
    ReceiptSectionSize size = ReceiptSectionSize::normal;
    ReceiptAlign align = ReceiptAlign::left;
    bool bold = false;

    bool operator==(const PreviewBlock&) const = default;
};

class PlainTextRenderer final : public PrintRenderer {
public:
    // Writes the section's lines into the document's text.
    using SectionBuilder = std::function<void(const ResolvedSection&)>;
    using SectionBuilders = std::map<std::string, SectionBuilder, std::less<>>;

    // `width` characters per line: 32 for the no-op printer, the preview's own otherwise.
    explicit PlainTextRenderer(int width) : width_(width) {}

    int width() const { return width_; }

    // The document's text followed by one "\n". Reports and free text take no template.
    QByteArray render(const PrintJob& job, const ReceiptTemplate* receiptTemplate) const override;

    // One block per resolved section that writes something, in print order; none for reports
    // and free text. Lists drawn in double or triple width are laid out on a half or a third of
    // the width, as the printer lays them out.
    std::vector<PreviewBlock> previewBlocks(const PrintJob& job,
                                            const ReceiptTemplate* receiptTemplate) const;

    // The ids whose blocks take their section's size, alignment and bold in the preview.
    static const std::set<std::string_view>& styleableSectionIds();

    // Text helpers of the section writers, at this renderer's width.
    std::string hr() const;        // "-" over the width
    std::string dashedHr() const;  // "- " width ÷ 2 times
    // Blanks in front of a text shorter than the width to centre it; a longer one unchanged.
    std::string center(std::string_view text) const;
    // One line of exactly the width: left at the left, right ending at the last column; the left
    // text is cut when both do not fit. A right text that leaves no room for one blank is
    // printed alone.
    std::string twoCol(std::string_view left, std::string_view right) const;
    static std::string money(const OrderedJson& value);
    static std::string money(double amount);
    // None for a value that is not a number; a whole one as an integer, else two decimals.
    static std::optional<std::string> moneyText(const OrderedJson& value);
    // None for an empty text; "2025.03.07 09:05" for an ISO-8601 text, any other unchanged.
    static std::optional<std::string> formatDateTime(std::string_view text);

    // Between two items of a list section: its item divider over this renderer's width and its
    // item blank lines; an empty function when the section asks for neither.
    std::function<void()> itemSeparator(std::string& out, const ResolvedSection& section) const;

    // Runs the section's writer (none: nothing happens); when it wrote anything, adds the
    // section's divider line and its blank lines. An empty section gets neither.
    void emitSection(std::string& out, const ResolvedSection& section,
                     const SectionBuilder* builder) const;

    // The section writers of each document, writing into `out` at this renderer's width.
    SectionBuilders receiptBuilders(std::string& out, const SectionDocument& document) const;
    SectionBuilders preReceiptBuilders(std::string& out, const SectionDocument& document) const;
    SectionBuilders kitchenBuilders(std::string& out, const SectionDocument& document) const;

private:
    SectionBuilders sectionBuilders(std::string& out, const SectionDocument& document) const;
    std::string renderSections(const PrintJob& job, const ReceiptTemplate* receiptTemplate) const;
    std::string renderKitchen(const PrintJob& job, const ReceiptTemplate* receiptTemplate) const;
    std::string renderLegacyKitchen(const PrintJob& job) const;
    std::string renderReport(const OrderedJson& payload) const;

    int width_;
};

}  // namespace kelmor
