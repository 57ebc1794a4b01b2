// Documents as the ESC/POS byte stream of one receipt printer: the frame every document gets
// (initialisation, code table, paper feed and cut), reports and free text, the optional extras of
// a payload (footer lines, barcode, QR code, logo rasters), and the text and style helpers the
// document bodies share. Every text reaches the printer through the code page of the printer's
// encoding, never as raw UTF-8.
#pragma once

#include "core/utils/json_fwd.h"
#include "printing/src/esc_pos/esc_pos.h"
#include "printing/src/esc_pos/esc_pos_barcode.h"
#include "printing/src/esc_pos/text_codec.h"
#include "printing/src/render/print_renderer.h"
#include "printing/src/render/section_document.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// The printer's alignment command for a section's alignment.
EscAlign escAlign(ReceiptAlign align);

class EscPosRenderer final : public PrintRenderer {
public:
    // Writes the section's bytes into the document.
    using SectionBuilder = std::function<void(const ResolvedSection&)>;
    using SectionBuilders = std::map<std::string, SectionBuilder, std::less<>>;
    // Writes a block of a widened section with a renderer of the narrower width.
    using BlockWriter = std::function<void(const EscPosRenderer&)>;

    // `encoding` names the code page (see TextCodec); `lineWidth` is the number of normal-size
    // characters in one line.
    EscPosRenderer(std::string encoding, int lineWidth);

    const std::string& encoding() const { return encoding_; }
    int lineWidth() const { return lineWidth_; }

    // Preamble and code table, the body by job type, the footer extras (not for receipts and
    // bills, whose bodies place them), the paper feed of "feedAfter" (2) and, unless "cut" is
    // there and not true, the cut after "cutFeedDots" (80). Throws when a payload value has the
    // wrong kind, a barcode's data does not fit its type or a raster does not match its size;
    // the whole stream is built before anything could be sent.
    QByteArray render(const PrintJob& job, const ReceiptTemplate* receiptTemplate) const override;

    // Text helpers at this renderer's encoding and width.
    QByteArray text(std::string_view utf8Text) const;
    void appendText(QByteArray& out, std::string_view utf8Text) const;
    // "-" over the line width, then a line feed.
    QByteArray hr() const;
    // One line of the width (half of it, rounded down, for double-width characters): left, then
    // blanks, then right ending at the last column; the left text is cut when both do not fit.
    // A right text that leaves no room for one blank is written alone.
    std::string twoColText(std::string_view left, std::string_view right,
                           bool doubleWidth = false) const;
    QByteArray twoCol(std::string_view left, std::string_view right,
                      bool doubleWidth = false) const;

    static std::string money(const OrderedJson& value);
    // None for a value that is not a number; a whole one as an integer, else two decimals.
    static std::optional<std::string> moneyText(const OrderedJson& value);
    // A whole value without a decimal point, any other with `fractionDigits` decimals.
    static std::string formatNumber(double value, int fractionDigits = 0);
    // A number's integer part, or a text holding a decimal integer; none below 1 or otherwise.
    static std::optional<std::int64_t> positiveInt(const OrderedJson& value);
    // The value's text form trimmed; none for null, absent or blank.
    static std::optional<std::string> nonEmptyString(const OrderedJson* value);
    // "2025.03.05 09:07" for an ISO-8601 text, or for a text holding 12 or 14 digits once
    // everything else is dropped; any other text unchanged; none for an empty one.
    static std::optional<std::string> formatDateTime(std::string_view text);
    // A member name in any letter case, or "upc-a", "upc-e", "ean-13", "ean", "ean-8".
    static std::optional<EscBarcodeType> parseBarcodeType(std::string_view text);

    // Runs the section's writer (none: nothing happens); when it wrote anything, adds the
    // section's divider line and its blank lines.
    void emitSection(QByteArray& out, const ResolvedSection& section,
                     const SectionBuilder* builder) const;

    // The rasters of "logoBits" and "footerLogoBits", centred; nothing unless the value is an
    // object with "width", "height" and "bits".
    void logoIfAny(QByteArray& out, const OrderedJson& payload) const;
    void footerLogoIfAny(QByteArray& out, const OrderedJson& payload) const;
    // The "footer" lines, the "barcode" and the "qr" of the payload, then left alignment.
    void footerIfAny(QByteArray& out, const OrderedJson& payload) const;

    // Style helpers of the section writers. A styled line: the text in the section's bold and
    // size, then a line feed.
    void styledLine(QByteArray& out, std::string_view utf8Text,
                    const ResolvedSection& section) const;
    // The content inside the section's bold and size, each switched back only when it was set.
    void withBlockStyle(QByteArray& out, const ResolvedSection& section,
                        const std::function<void()>& content) const;
    // The section's alignment (when not left) around withBlockStyle.
    void withKmetaStyle(QByteArray& out, const ResolvedSection& section,
                        const std::function<void()>& content) const;
    // The section's alignment, bold and size around a block written by a renderer whose width is
    // this one's divided by the section's character width, so that rules and columns fit the
    // widened characters.
    void emitComposite(QByteArray& out, const ResolvedSection& section,
                       const BlockWriter& block) const;
    // Between two items of a list section: its item divider over this renderer's width and its
    // item blank lines; an empty function when the section asks for neither.
    std::function<void()> itemSeparator(QByteArray& out, const ResolvedSection& section) const;
    // The section's alignment, a styled line, left alignment, then a rule over the full width.
    void centeredHeadline(QByteArray& out, std::string_view utf8Text,
                          const ResolvedSection& section) const;

    // The section writers of each document, writing into `out` at this renderer's width.
    SectionBuilders receiptBuilders(QByteArray& out, const SectionDocument& document) const;
    SectionBuilders preReceiptBuilders(QByteArray& out, const SectionDocument& document) const;
    SectionBuilders kitchenBuilders(QByteArray& out, const SectionDocument& document) const;

private:
    SectionBuilders sectionBuilders(QByteArray& out, const SectionDocument& document) const;
    void renderSections(QByteArray& out, const PrintJob& job,
                        const ReceiptTemplate* receiptTemplate) const;
    void renderKitchen(QByteArray& out, const PrintJob& job,
                       const ReceiptTemplate* receiptTemplate) const;
    void renderLegacyKitchen(QByteArray& out, const PrintJob& job) const;
    void renderReport(QByteArray& out, const OrderedJson& payload) const;
    void renderCustom(QByteArray& out, const OrderedJson& payload) const;
    void rasterIfAny(QByteArray& out, const OrderedJson* value) const;

    std::string encoding_;
    TextCodec codec_;
    int lineWidth_;
};

}  // namespace kelmor
