/*
 * Turns a print job into the bytes of one ESC/POS ticket. render opens with the preamble and code
 * table, writes the body for the job's type and ends with feed and cut. Receipts, bills and styled
 * kitchen tickets go through renderSections, which fetches a map of section writers and runs them
 * in section order through emitSection; reports and custom jobs are written directly. The parts
 * append to one buffer, and because the printer keeps its modes until told otherwise, the style
 * helpers undo what they switch on. A wrongly typed value can throw, and then no bytes are
 * returned.
 */
#include "printing/src/render/esc_pos_renderer.h"

#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "printing/src/esc_pos/esc_pos.h"
#include "printing/src/esc_pos/esc_pos_qr_code.h"
#include "printing/src/esc_pos/esc_pos_raster.h"
#include "printing/src/text/line_text.h"
#include "printing/src/text/receipt_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace kelmor {

namespace {

// Multiples of the normal character; the width also tells how many times fewer characters fit in a
// line.
struct CharSize {
    int width;
    int height;
};

CharSize charSize(ReceiptSectionSize size) {
    switch (size) {
        case ReceiptSectionSize::normal: return {1, 1};
        // Taller but not wider, so large text keeps the full line length, while double size halves
        // it.
        case ReceiptSectionSize::large: return {1, 2};
        case ReceiptSectionSize::doubleSize: return {2, 2};
        case ReceiptSectionSize::tripleSize: return {3, 3};
    }
    return {1, 1};
}

// A payload integer with a default: absent or null gives the default, any value that is not a
// number is a malformed payload.
std::int64_t integerOr(const OrderedJson& object, std::string_view key, std::int64_t fallback) {
    const OrderedJson* value = json::find(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_number()) json::throwWrongType(key, "a number", *value);
    return json::readInteger(*value, key);
}

// The cut is left out only when the payload asks for it with a "cut" that is not true.
bool cutRequested(const OrderedJson& payload) {
    const OrderedJson* cut = json::find(payload, "cut");
    // A "cut" of 1 or "true" is not a boolean, so it leaves the paper uncut just as false does.
    return cut == nullptr || (cut->is_boolean() && cut->get<bool>());
}

// Changes only A to Z, whatever the locale, and leaves the bytes of other UTF-8 letters as they
// are.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

EscAlign escAlign(ReceiptAlign align) {
    switch (align) {
        case ReceiptAlign::left: return EscAlign::left;
        case ReceiptAlign::center: return EscAlign::center;
        case ReceiptAlign::right: return EscAlign::right;
    }
    return EscAlign::left;
}

// The codec is made from the member because the parameter has been moved from by then. Members are
// initialized in the order of their declaration, so encoding_ must stay declared before codec_.
EscPosRenderer::EscPosRenderer(std::string encoding, int lineWidth)
    : encoding_(std::move(encoding)), codec_(TextCodec::forEncoding(encoding_)),
      lineWidth_(lineWidth) {}

QByteArray EscPosRenderer::render(const PrintJob& job,
                                  const ReceiptTemplate* receiptTemplate) const {
    const OrderedJson& payload = job.payload.json();
    QByteArray out = EscPos::preamble();
    // Sent ahead of any text: the codec's bytes above 127 stand for different letters in each
    // table, so the printer has to use the same one.
    out += EscPos::selectCharCodeTable(codec_.codeTable());
    switch (job.type) {
        case PrintJobType::receipt:
        case PrintJobType::preReceipt: renderSections(out, job, receiptTemplate); break;
        case PrintJobType::kitchenTicket: renderKitchen(out, job, receiptTemplate); break;
        case PrintJobType::report:
            logoIfAny(out, payload);
            renderReport(out, payload);
            break;
        case PrintJobType::custom:
            logoIfAny(out, payload);
            renderCustom(out, payload);
            break;
    }
    // Receipts and bills place their footer extras among their own sections.
    if (job.type != PrintJobType::receipt && job.type != PrintJobType::preReceipt)
        footerIfAny(out, payload);
    out += EscPos::feed(integerOr(payload, "feedAfter", 2));
    // "cutFeedDots" is read only when there is a cut, so a malformed one throws with a cut and
    // goes unnoticed with "cut": false.
    if (cutRequested(payload)) out += EscPos::cut(integerOr(payload, "cutFeedDots", 80));
    return out;
}

QByteArray EscPosRenderer::text(std::string_view utf8Text) const {
    return codec_.encode(utf8Text);
}

void EscPosRenderer::appendText(QByteArray& out, std::string_view utf8Text) const {
    codec_.encodeInto(out, utf8Text);
}

QByteArray EscPosRenderer::hr() const {
    QByteArray out = text(line_text::repeat("-", lineWidth_));
    out += '\n';
    return out;
}

std::string EscPosRenderer::twoColText(std::string_view left, std::string_view right,
                                       bool doubleWidth) const {
    // Double-width characters take two columns each, so the layout is made for half the line: 24
    // characters instead of 48.
    return line_text::twoColumns(left, right, doubleWidth ? lineWidth_ / 2 : lineWidth_);
}

QByteArray EscPosRenderer::twoCol(std::string_view left, std::string_view right,
                                  bool doubleWidth) const {
    return text(twoColText(left, right, doubleWidth));
}

std::string EscPosRenderer::money(const OrderedJson& value) {
    return receipt_text::money(value);
}

// Only real JSON numbers count here, so a text such as "12000" gives nothing.
std::optional<std::string> EscPosRenderer::moneyText(const OrderedJson& value) {
    if (!value.is_number()) return std::nullopt;
    return receipt_text::number(value.get<double>(), 2);
}

std::string EscPosRenderer::formatNumber(double value, int fractionDigits) {
    return receipt_text::number(value, fractionDigits);
}

// Reads a whole number of at least 1 from a number or a text. " 12 " gives 12 and "+3" gives 3,
// while "0", "-4", "1.5" and null give nothing. Bad input yields an empty result and not an error.
std::optional<std::int64_t> EscPosRenderer::positiveInt(const OrderedJson& value) {
    std::int64_t parsed = 0;
    if (value.is_number()) {
        try {
            parsed = json::readInteger(value, "value");
        } catch (const DecodingError&) {
            return std::nullopt;
        }
    } else if (!value.is_null()) {
        const std::string text(trimWhitespace(receipt_text::textForm(value)));
        // Letters, points and inner spaces are turned away here; signs in the wrong place, as in
        // "1-2" or "+-5", pass this test and are caught below, where strtoll has not reached the
        // end of the text.
        if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos)
            return std::nullopt;
        char* end = nullptr;
        // strtoll sets errno only on failure, so a value left by an earlier call would look like
        // an overflow.
        errno = 0;
        const long long read = std::strtoll(text.c_str(), &end, 10);
        if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
        parsed = read;
    } else {
        return std::nullopt;
    }
    if (parsed < 1) return std::nullopt;
    return parsed;
}

// A null pointer, a JSON null and a blank text all give nothing, so the result of json::find can
// be passed in unchecked. Other values come back as trimmed text.
std::optional<std::string> EscPosRenderer::nonEmptyString(const OrderedJson* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    std::string text(trimWhitespace(receipt_text::textForm(*value)));
    if (text.empty()) return std::nullopt;
    return text;
}

// Tries the ISO form first, then bare digits, and otherwise returns the text as it came, so an
// unfamiliar form still reaches the paper. Only an empty text gives nothing.
std::optional<std::string> EscPosRenderer::formatDateTime(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (auto written = receipt_text::isoDateTime(text)) return written;
    // Some senders write the moment as bare digits (20250305090700).
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // Twelve digits end with the minutes and fourteen with the seconds, which are not printed:
    // 20250305090700 becomes "2025.03.05 09:07".
    if (digits.size() == 12 || digits.size() == 14) {
        return digits.substr(0, 4) + "." + digits.substr(4, 2) + "." + digits.substr(6, 2) + " " +
               digits.substr(8, 2) + ":" + digits.substr(10, 2);
    }
    return std::string(text);
}

// Matches without regard to ASCII case, first against the enum's own names and then against the
// aliases. The aliases must be written in lower case because they are compared with the lowered
// text: "EAN-13" becomes "ean-13" and gives ean13.
std::optional<EscBarcodeType> EscPosRenderer::parseBarcodeType(std::string_view text) {
    const std::string name = lowerAscii(text);
    for (std::size_t i = 0; i < EnumTraits<EscBarcodeType>::names.size(); ++i) {
        if (lowerAscii(EnumTraits<EscBarcodeType>::names[i]) == name)
            return static_cast<EscBarcodeType>(i);
    }
    static constexpr std::array<std::pair<std::string_view, EscBarcodeType>, 5> kAliases{{
        {"upc-a", EscBarcodeType::upcA},
        {"upc-e", EscBarcodeType::upcE},
        {"ean-13", EscBarcodeType::ean13},
        {"ean", EscBarcodeType::ean13},
        {"ean-8", EscBarcodeType::ean8},
    }};
    for (const auto& [alias, type] : kAliases) {
        if (alias == name) return type;
    }
    return std::nullopt;
}

// Runs one section's writer and adds the section's divider and blank lines after it. A section id
// without a writer is skipped.
void EscPosRenderer::emitSection(QByteArray& out, const ResolvedSection& section,
                                 const SectionBuilder* builder) const {
    if (builder == nullptr) return;
    const qsizetype before = out.size();
    (*builder)(section);
    // Growth of the buffer is the only sign that something was printed. A writer with no content
    // must therefore append nothing at all; even a lone style command would bring a divider and
    // blank lines after an empty section.
    if (out.size() == before) return;
    if (const auto divider = dividerText(section.dividerAfter, lineWidth_)) {
        appendText(out, *divider);
        out += '\n';
    }
    // A negative space counts as none.
    out.append(std::max(section.spaceAfter, 0), '\n');
}

void EscPosRenderer::logoIfAny(QByteArray& out, const OrderedJson& payload) const {
    rasterIfAny(out, json::find(payload, "logoBits"));
}

void EscPosRenderer::footerLogoIfAny(QByteArray& out, const OrderedJson& payload) const {
    rasterIfAny(out, json::find(payload, "footerLogoBits"));
}

// Prints a bitmap given as width, height and a list of byte values. An absent value, one that is
// not an object or one lacking any of the three prints nothing, but a field of the wrong type
// throws.
void EscPosRenderer::rasterIfAny(QByteArray& out, const OrderedJson* value) const {
    if (value == nullptr || !value->is_object()) return;
    const OrderedJson* width = json::find(*value, "width");
    const OrderedJson* height = json::find(*value, "height");
    const OrderedJson* bits = json::find(*value, "bits");
    if (width == nullptr || height == nullptr || bits == nullptr) return;
    if (!width->is_number()) json::throwWrongType("width", "a number", *width);
    if (!height->is_number()) json::throwWrongType("height", "a number", *height);
    if (!bits->is_array()) json::throwWrongType("bits", "a list", *bits);
    QByteArray raster;
    raster.reserve(static_cast<qsizetype>(bits->size()));
    for (const OrderedJson& b : *bits) {
        if (!b.is_number()) json::throwWrongType("bits", "a list of numbers", b);
        // Keeps the low eight bits, so both 255 and -1 become the byte FF.
        raster.append(static_cast<char>(json::readInteger(b, "bits") & 0xFF));
    }
    const QByteArray image = EscPosRaster::build(raster, json::readInteger(*height, "height"),
                                                 json::readInteger(*width, "width"));
    out += EscPos::align(EscAlign::center);
    out += image;
    out += '\n';
}

// Adds the payload's footer lines, barcode and QR code, in that order. A footer that is not a list
// throws, while a barcode or QR object without usable data is passed over.
void EscPosRenderer::footerIfAny(QByteArray& out, const OrderedJson& payload) const {
    if (const OrderedJson* footer = json::find(payload, "footer")) {
        if (!footer->is_array()) json::throwWrongType("footer", "a list", *footer);
        if (!footer->empty()) {
            out += EscPos::align(EscAlign::center);
            for (const OrderedJson& line : *footer) {
                appendText(out, receipt_text::textForm(line));
                out += '\n';
            }
        }
    }
    if (const OrderedJson* barcode = json::find(payload, "barcode");
        barcode && barcode->is_object()) {
        const OrderedJson* type = json::find(*barcode, "type");
        const auto symbology =
            type != nullptr ? parseBarcodeType(receipt_text::textForm(*type)) : std::nullopt;
        const OrderedJson* data = json::find(*barcode, "data");
        // An unknown barcode type, or data that is missing, empty or not a text, leaves the
        // barcode out and the rest of the ticket goes on.
        if (symbology && data != nullptr && data->is_string() &&
            !data->get_ref<const std::string&>().empty()) {
            const QByteArray code =
                EscPosBarcode::build(data->get_ref<const std::string&>(), *symbology);
            out += EscPos::align(EscAlign::center);
            out += code;
            out += '\n';
        }
    }
    if (const OrderedJson* qr = json::find(payload, "qr"); qr && qr->is_object()) {
        const OrderedJson* data = json::find(*qr, "data");
        if (data != nullptr && data->is_string() && !data->get_ref<const std::string&>().empty()) {
            // Read only once there is data to print; a module size that is not a number then
            // throws.
            const std::int64_t moduleSize = integerOr(*qr, "moduleSize", 4);
            out += EscPos::align(EscAlign::center);
            out += EscPosQrCode::build(data->get_ref<const std::string&>(), moduleSize);
            out += '\n';
        }
    }
    out += EscPos::align(EscAlign::left);
}

void EscPosRenderer::styledLine(QByteArray& out, std::string_view utf8Text,
                                const ResolvedSection& section) const {
    withBlockStyle(out, section, [&] {
        appendText(out, utf8Text);
        out += '\n';
    });
}

// Sets bold and size around the content and undoes them in reverse order. Alignment is left to the
// caller, and a normal, non-bold section adds no commands of its own.
void EscPosRenderer::withBlockStyle(QByteArray& out, const ResolvedSection& section,
                                    const std::function<void()>& content) const {
    const bool sized = section.size != ReceiptSectionSize::normal;
    if (section.bold) out += EscPos::bold(true);
    if (sized) {
        const CharSize size = charSize(section.size);
        out += EscPos::size(size.width, size.height);
    }
    content();
    if (sized) out += EscPos::size();
    if (section.bold) out += EscPos::bold(false);
}

// Puts the section's alignment around withBlockStyle. Left is taken as the resting state and gets
// no command. The content must end with a line feed, because the return to the left works only at
// the start of a line.
void EscPosRenderer::withKmetaStyle(QByteArray& out, const ResolvedSection& section,
                                    const std::function<void()>& content) const {
    const bool aligned = section.align != ReceiptAlign::left;
    if (aligned) out += EscPos::align(escAlign(section.align));
    withBlockStyle(out, section, content);
    if (aligned) out += EscPos::align(EscAlign::left);
}

// Styles a block of many lines as a whole and lets the callback write it with a renderer fitted to
// the section's character width.
void EscPosRenderer::emitComposite(QByteArray& out, const ResolvedSection& section,
                                   const BlockWriter& block) const {
    const bool aligned = section.align != ReceiptAlign::left;
    const bool sized = section.size != ReceiptSectionSize::normal;
    const CharSize size = charSize(section.size);
    if (aligned) out += EscPos::align(escAlign(section.align));
    if (section.bold) out += EscPos::bold(true);
    if (sized) out += EscPos::size(size.width, size.height);
    // The width is divided without remainder: triple size leaves 16 characters of 48 and 10 of 32.
    // The renderer is a temporary that ends with this call, so the block must not keep a reference
    // to it.
    block(EscPosRenderer(encoding_, lineWidth_ / size.width));
    if (sized) out += EscPos::size();
    if (section.bold) out += EscPos::bold(false);
    if (aligned) out += EscPos::align(EscAlign::left);
}

// Prepares what goes between two items: the divider, if there is one, then the blank lines. With
// neither, the returned function is empty, so it must be tested before it is called.
std::function<void()> EscPosRenderer::itemSeparator(QByteArray& out,
                                                    const ResolvedSection& section) const {
    const std::optional<std::string> divider = dividerText(section.itemDivider, lineWidth_);
    const int blankLines = std::max(section.itemSpaceAfter, 0);
    if (!divider && blankLines == 0) return {};
    QByteArray separator;
    if (divider) {
        appendText(separator, *divider);
        separator += '\n';
    }
    separator.append(blankLines, '\n');
    // The finished bytes are copied in and this renderer is not captured, so the function may
    // outlive the short-lived renderer of emitComposite; out must still exist when it is called.
    return [&out, separator] { out += separator; };
}

// Takes its alignment from the section, so the headline is centred only if the section says so. It
// returns to the left before the rule, which is always written, so callers must not come here
// without a text.
void EscPosRenderer::centeredHeadline(QByteArray& out, std::string_view utf8Text,
                                      const ResolvedSection& section) const {
    out += EscPos::align(escAlign(section.align));
    styledLine(out, utf8Text, section);
    out += EscPos::align(EscAlign::left);
    out += hr();
}

EscPosRenderer::SectionBuilders
EscPosRenderer::sectionBuilders(QByteArray& out, const SectionDocument& document) const {
    switch (document.job.type) {
        case PrintJobType::receipt: return receiptBuilders(out, document);
        case PrintJobType::preReceipt: return preReceiptBuilders(out, document);
        case PrintJobType::kitchenTicket: return kitchenBuilders(out, document);
        // Reports and custom jobs have no sections; render writes them with renderReport and
        // renderCustom.
        case PrintJobType::report:
        case PrintJobType::custom: return {};
    }
    return {};
}

// The order on paper is that of the resolved sections, not that of the builder map.
void EscPosRenderer::renderSections(QByteArray& out, const PrintJob& job,
                                    const ReceiptTemplate* receiptTemplate) const {
    const std::vector<ResolvedSection> sections = resolveDocumentSections(job, receiptTemplate);
    // Must stay alive through the loop, because the builders keep references into it.
    const SectionDocument document = sectionDocumentFor(job, sections);
    const SectionBuilders builders = sectionBuilders(out, document);
    for (const ResolvedSection& section : sections) {
        const auto builder = builders.find(section.id);
        // An id the job's type has no builder for is passed on as null, which emitSection skips,
        // so a template may name sections that this kind of ticket does not know.
        emitSection(out, section, builder == builders.end() ? nullptr : &builder->second);
    }
}

// Writes a large centred title, a rule, the lines and a closing rule. Both printer test tickets
// are reports and take this path.
void EscPosRenderer::renderReport(QByteArray& out, const OrderedJson& payload) const {
    out += EscPos::align(EscAlign::center);
    out += EscPos::bold(true);
    out += EscPos::size(2, 2);
    const OrderedJson* title = json::find(payload, "title");
    // Only an absent title is replaced by "HISOBOT"; a title that is not a text is printed in its
    // text form.
    appendText(out, title != nullptr ? receipt_text::textForm(*title) : "HISOBOT");
    out += '\n';
    // The size is reset before the rule below, which is counted in normal characters.
    out += EscPos::size();
    out += EscPos::bold(false);
    out += EscPos::align(EscAlign::left);
    out += hr();
    if (const OrderedJson* lines = json::find(payload, "lines")) {
        // The lines may be missing, which leaves just the two rules, but a value that is not a
        // list throws.
        if (!lines->is_array()) json::throwWrongType("lines", "a list", *lines);
        for (const OrderedJson& line : *lines) {
            appendText(out, receipt_text::textForm(line));
            out += '\n';
        }
    }
    out += hr();
}

void EscPosRenderer::renderCustom(QByteArray& out, const OrderedJson& payload) const {
    const auto text = payload.find("text");
    // Without a "text" that is a string, the whole payload is printed in its text form, so a
    // custom job does not come out empty for lack of that key.
    appendText(out, text != payload.end() && text->is_string() ? text->get_ref<const std::string&>()
                                                               : receipt_text::textForm(payload));
    out += '\n';
}

}  // namespace kelmor
