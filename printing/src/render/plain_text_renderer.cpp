/*
 * Turns a print job into text of a fixed character width, either as one document or as separate
 * blocks for a preview. Receipts, bills and styled kitchen tickets are resolved into sections, and
 * a table of writers made for the job type is searched by section id; reports, free text and
 * legacy kitchen tickets skip this. The writers append to a string they hold by reference, along
 * with the document and the renderer, so all three must outlive the table. The document loop adds
 * dividers and blank lines after each written section, while the preview loop gives each section
 * its own string and width and leaves the spacing out.
 */
#include "printing/src/render/plain_text_renderer.h"

#include "core/utils/json_values.h"
#include "printing/src/render/plain_text_section_loop_p.h"
#include "printing/src/text/line_text.h"
#include "printing/src/text/receipt_text.h"

#include <algorithm>

namespace kelmor {

namespace {

// Lists whose characters are widened on paper, so the preview lays them out narrower.
bool isWidenedList(std::string_view id) {
    return id == "items" || id == "totals" || id == "totals_vat" || id == "payments" ||
           id == "kitchen_items";
}

// The division drops the remainder: a width of 32 gives 16 columns in double size and 10 in triple
// size. Other sections keep the full width whatever their size.
int previewWidth(int width, const ResolvedSection& section) {
    if (!isWidenedList(section.id)) return width;
    switch (section.size) {
        case ReceiptSectionSize::doubleSize: return width / 2;
        case ReceiptSectionSize::tripleSize: return width / 3;
        default: return width;
    }
}

}  // namespace

QByteArray PlainTextRenderer::render(const PrintJob& job,
                                     const ReceiptTemplate* receiptTemplate) const {
    std::string body;
    switch (job.type) {
        case PrintJobType::receipt:
        case PrintJobType::preReceipt: body = renderSections(job, receiptTemplate); break;
        case PrintJobType::kitchenTicket: body = renderKitchen(job, receiptTemplate); break;
        case PrintJobType::report: body = renderReport(job.payload.json()); break;
        case PrintJobType::custom: {
            const OrderedJson& payload = job.payload.json();
            const auto text = payload.find("text");
            // Only a "text" that is a string is printed alone, and an empty one counts. In every
            // other case the whole payload is printed in its text form.
            body = text != payload.end() && text->is_string() ? text->get<std::string>()
                                                              : receipt_text::textForm(payload);
            break;
        }
    }
    // Section and report text already ends its last line, so this adds a blank one there; free
    // text without a newline gets its line end here.
    body += '\n';
    return QByteArray::fromStdString(body);
}

std::vector<PreviewBlock>
PlainTextRenderer::previewBlocks(const PrintJob& job,
                                 const ReceiptTemplate* receiptTemplate) const {
    if (!isSectionDocument(job.type)) return {};
    const std::vector<ResolvedSection> sections = resolveDocumentSections(job, receiptTemplate);
    const SectionDocument document = sectionDocumentFor(job, sections);
    return plain_text::previewBlocks(*this, sections,
                                     [&](const PlainTextRenderer& renderer, std::string& out) {
                                         // The writers must come from the renderer passed in, not
                                         // from this one, because the preview loop passes one that
                                         // may be narrower.
                                         return renderer.sectionBuilders(out, document);
                                     });
}

const std::set<std::string_view>& PlainTextRenderer::styleableSectionIds() {
    // Built on the first call and kept. The views stay valid because they point at string
    // literals. Ids left out, such as "grand_total" or "split_table", keep the normal size, left
    // alignment and regular weight of a new PreviewBlock.
    static const std::set<std::string_view> ids = {
        "shop_name",     "shop_address",   "shop_phone",
        "stir",          "preheader",      "unpaid_note",
        "thanks",        "station_title",  "order_type_banner",
        "source_banner", "cancelled_flag", "queue_ticket",
        "app_version",   "meta_order_no",  "meta_type",
        "meta_place",    "meta_guests",    "meta_waiter",
        "meta_cashier",  "meta_customer",  "meta_phone",
        "meta_address",  "meta_date",      "kmeta_waiter",
        "kmeta_order",   "kmeta_type",     "kmeta_place",
        "kmeta_time",    "items",          "totals",
        "totals_vat",    "payments",       "kitchen_items",
    };
    return ids;
}

std::string PlainTextRenderer::hr() const {
    return line_text::repeat("-", width_);
}

std::string PlainTextRenderer::dashedHr() const {
    // An odd width loses a column: 33 gives 16 pairs, which is 32 characters.
    return line_text::repeat("- ", width_ / 2);
}

std::string PlainTextRenderer::center(std::string_view text) const {
    const std::size_t length = line_text::length(text);
    // A negative width is raised to 0 first, since the cast would turn it into a huge column count
    // and the padding below would follow it.
    const auto columns = static_cast<std::size_t>(std::max(width_, 0));
    // This also keeps the unsigned subtraction below from wrapping around.
    if (length >= columns) return std::string(text);
    // Only the left side is padded. A text of 7 characters at width 32 gets 12 blanks, and the odd
    // column stays on the right.
    return std::string((columns - length) / 2, ' ') + std::string(text);
}

std::string PlainTextRenderer::twoCol(std::string_view left, std::string_view right) const {
    return line_text::twoColumns(left, right, width_);
}

std::string PlainTextRenderer::money(const OrderedJson& value) {
    return receipt_text::money(value);
}

std::string PlainTextRenderer::money(double amount) {
    return receipt_text::money(amount);
}

std::optional<std::string> PlainTextRenderer::moneyText(const OrderedJson& value) {
    if (!value.is_number()) return std::nullopt;
    return receipt_text::number(value.get<double>(), 2);
}

std::optional<std::string> PlainTextRenderer::formatDateTime(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (auto written = receipt_text::isoDateTime(text)) return written;
    return std::string(text);
}

std::function<void()> PlainTextRenderer::itemSeparator(std::string& out,
                                                       const ResolvedSection& section) const {
    const std::optional<std::string> divider = dividerText(section.itemDivider, width_);
    const int blankLines = std::max(section.itemSpaceAfter, 0);
    // Callers test the returned function before they call it, so an empty one means that items
    // follow each other directly.
    if (!divider && blankLines == 0) return {};
    std::string separator;
    if (divider) separator = *divider + '\n';
    // The item before has ended its own line, so each newline here is one blank line: a divider
    // with a space of 2 gives the divider line and two blank lines.
    separator.append(static_cast<std::size_t>(blankLines), '\n');
    // The finished separator is copied into the function, but the text is held by reference and
    // must outlive it.
    return [&out, separator] { out += separator; };
}

void PlainTextRenderer::emitSection(std::string& out, const ResolvedSection& section,
                                    const SectionBuilder* builder) const {
    if (builder == nullptr) return;
    // Whether a section is empty is judged by the growth of the text, so a writer may only append
    // and must write nothing at all when it has nothing to show.
    const std::size_t before = out.size();
    (*builder)(section);
    if (out.size() == before) return;
    if (const auto divider = dividerText(section.dividerAfter, width_)) {
        out += *divider;
        out += '\n';
    }
    // A negative space counts as 0; the cast alone would ask for an enormous number of newlines.
    out.append(static_cast<std::size_t>(std::max(section.spaceAfter, 0)), '\n');
}

PlainTextRenderer::SectionBuilders
PlainTextRenderer::sectionBuilders(std::string& out, const SectionDocument& document) const {
    switch (document.job.type) {
        case PrintJobType::receipt: return receiptBuilders(out, document);
        case PrintJobType::preReceipt: return preReceiptBuilders(out, document);
        case PrintJobType::kitchenTicket: return kitchenBuilders(out, document);
        // With an empty table no section finds a writer, so these types would print nothing
        // through the section loops. They have their own branches in render.
        case PrintJobType::report:
        case PrintJobType::custom: return {};
    }
    return {};
}

std::string PlainTextRenderer::renderSections(const PrintJob& job,
                                              const ReceiptTemplate* receiptTemplate) const {
    const std::vector<ResolvedSection> sections = resolveDocumentSections(job, receiptTemplate);
    // The document and the sections stay on this stack frame until the loop has run, which keeps
    // the references inside the writers valid.
    const SectionDocument document = sectionDocumentFor(job, sections);
    return plain_text::renderSections(*this, sections,
                                      [&](const PlainTextRenderer& renderer, std::string& out) {
                                          return renderer.sectionBuilders(out, document);
                                      });
}

std::string PlainTextRenderer::renderReport(const OrderedJson& payload) const {
    const OrderedJson* title = json::find(payload, "title");
    std::string out = center(title != nullptr ? receipt_text::textForm(*title) : "HISOBOT");
    out += '\n';
    out += hr() + '\n';
    if (const OrderedJson* lines = json::find(payload, "lines")) {
        // A missing "lines" gives a report of two rules with nothing between them, but one that is
        // not a list throws.
        if (!lines->is_array()) json::throwWrongType("lines", "a list", *lines);
        for (const OrderedJson& line : *lines)
            out += receipt_text::textForm(line) + '\n';
    }
    out += hr() + '\n';
    return out;
}

namespace plain_text {

std::string renderSections(const PlainTextRenderer& renderer,
                           const std::vector<ResolvedSection>& sections,
                           const BuildersAt& buildersAt) {
    // The text is declared before the table because the writers keep a reference to it. One table
    // serves all sections, so they append in the order of the section list.
    std::string out;
    const PlainTextRenderer::SectionBuilders builders = buildersAt(renderer, out);
    for (const ResolvedSection& section : sections) {
        const auto builder = builders.find(section.id);
        renderer.emitSection(out, section, builder == builders.end() ? nullptr : &builder->second);
    }
    return out;
}

std::vector<PreviewBlock> previewBlocks(const PlainTextRenderer& renderer,
                                        const std::vector<ResolvedSection>& sections,
                                        const BuildersAt& buildersAt) {
    std::vector<PreviewBlock> blocks;
    for (const ResolvedSection& section : sections) {
        const PlainTextRenderer narrowed(previewWidth(renderer.width(), section));
        std::string text;
        // The width and the target text are bound when the writers are made, so the table is made
        // anew for each section.
        const PlainTextRenderer::SectionBuilders builders = buildersAt(narrowed, text);
        const auto builder = builders.find(section.id);
        if (builder == builders.end()) continue;
        // The writer is called directly and not through emitSection, which would put the divider
        // into the block's text.
        builder->second(section);
        // The preview draws the divider and blank lines itself, from the section.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        // Covers both a writer that wrote nothing and one that wrote only newlines, so neither
        // gives an empty block.
        if (text.empty()) continue;
        PreviewBlock block{.id = section.id, .text = std::move(text)};
        if (PlainTextRenderer::styleableSectionIds().contains(section.id)) {
            block.size = section.size;
            block.align = section.align;
            block.bold = section.bold;
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace plain_text

}  // namespace kelmor
