// The section writers of the receipt and the bill in ESC/POS, by section id (the kitchen
// ticket's are in esc_pos_kitchen.cpp). A section id without a writer prints nothing, so a
// document type prints only the sections listed here. What the sections print comes from
// receipt_body.h; this file adds the printer's styles, alignment and rules.
#include "printing/src/esc_pos/esc_pos.h"
#include "printing/src/render/esc_pos_renderer.h"
#include "printing/src/render/receipt_body.h"
#include "printing/src/render/receipt_section_helpers.h"
#include "printing/src/text/line_text.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace kelmor {

namespace {

// The alignment the printer is in. Sections that start in an alignment send the command only
// when the printer is in another one; sections that leave the printer in a known alignment
// record it, so every section prints in its own alignment whatever precedes it.
class PrinterAlignment {
public:
    explicit PrinterAlignment(QByteArray& out) : out_(out) {}

    void bringTo(EscAlign alignment) {
        if (alignment != current_) send(alignment);
    }
    void send(EscAlign alignment) {
        out_ += EscPos::align(alignment);
        current_ = alignment;
    }
    // A helper has left the printer in this alignment.
    void leftIn(EscAlign alignment) { current_ = alignment; }

private:
    QByteArray& out_;
    EscAlign current_ = EscAlign::left;  // as the document's preamble leaves it
};

void writeLine(const EscPosRenderer& renderer, QByteArray& out, std::string_view text) {
    renderer.appendText(out, text);
    out += '\n';
}

void writeLines(const EscPosRenderer& renderer, QByteArray& out,
                const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        writeLine(renderer, out, line);
}

std::optional<std::string> escPosDateTime(std::string_view text) {
    return EscPosRenderer::formatDateTime(text);
}

// The writers of one document, sharing its output, its payload and the printer's alignment.
class ReceiptWriters {
public:
    using BlockBody = std::function<void(const EscPosRenderer& narrow, QByteArray& out)>;

    ReceiptWriters(const EscPosRenderer& renderer, QByteArray& out, const SectionDocument& document)
        : r_(renderer), out_(out), doc_(document), align_(std::make_shared<PrinterAlignment>(out)) {
    }

    // The writers both documents share.
    EscPosRenderer::SectionBuilders common() const {
        EscPosRenderer::SectionBuilders builders;
        builders["logo"] = [w = *this](const ResolvedSection&) { w.raster(false); };
        builders["shop_name"] = [w = *this](const ResolvedSection& section) {
            w.styledLines(section, {receiptShopName(w.doc_.payload)});
        };
        builders["shop_address"] = [w = *this](const ResolvedSection& section) {
            if (const auto address = firstNonBlank(w.doc_.payload, {"shopAddress"}))
                w.styledLines(section, {*address});
        };
        builders["shop_phone"] = [w = *this](const ResolvedSection& section) {
            if (const auto phone = receiptShopPhone(w.doc_.payload, w.doc_.labels))
                w.styledLines(section, {*phone});
        };
        builders["stir"] = [w = *this](const ResolvedSection& section) {
            w.styledLines(section, receiptStirLines(w.doc_.payload, w.doc_.labels));
        };
        for (const std::string_view id : kReceiptMetaSectionIds) {
            builders[std::string(id)] = [w = *this](const ResolvedSection& section) {
                w.metaRow(section);
            };
        }
        builders["order_note"] = [w = *this](const ResolvedSection&) {
            const auto note = w.doc_.payload.find("orderNote");
            if (note == w.doc_.payload.end()) return;
            w.fromLeft(orderNoteLines(*note, w.doc_.labels.orderNote(), w.r_.lineWidth()));
        };
        builders["items"] = [w = *this](const ResolvedSection& section) { w.items(section); };
        builders["grand_total"] = [w = *this](const ResolvedSection&) { w.grandTotal(); };
        builders["split_table"] = [w = *this](const ResolvedSection& section) {
            const auto lines =
                receiptSplitTable(w.doc_.payload, w.doc_.labels, section, w.r_.lineWidth());
            if (lines.empty()) return;
            w.fromLeft(lines);
            w.out_ += w.r_.hr();
        };
        builders["qr"] = [w = *this](const ResolvedSection&) { w.footerExtras(); };
        return builders;
    }

    // The sections only a receipt has.
    void addReceiptOnly(EscPosRenderer::SectionBuilders& builders) const {
        builders["totals"] = [w = *this](const ResolvedSection& section) {
            w.block(section, [&](const EscPosRenderer& narrow, QByteArray& out) {
                writeLines(narrow, out,
                           receiptTotalsBody(w.doc_.payload, w.doc_.labels, narrow.lineWidth()));
            });
        };
        builders["totals_vat"] = [w = *this](const ResolvedSection& section) {
            w.block(section, [&](const EscPosRenderer& narrow, QByteArray& out) {
                if (const auto vat =
                        receiptVatLine(w.doc_.payload, w.doc_.labels, narrow.lineWidth()))
                    writeLine(narrow, out, *vat);
            });
        };
        builders["payments"] = [w = *this](const ResolvedSection& section) {
            w.block(section, [&](const EscPosRenderer& narrow, QByteArray& out) {
                const auto lines =
                    receiptPayments(w.doc_.payload, w.doc_.labels, narrow.lineWidth());
                if (lines.empty()) return;
                out += narrow.hr();
                writeLines(narrow, out, lines);
            });
        };
        builders["queue_ticket"] = [w = *this](const ResolvedSection& section) {
            if (const auto ticket = receiptQueueTicket(w.doc_.payload))
                w.styledLines(section, {*ticket});
        };
        builders["fiscal_footer"] = [w = *this](const ResolvedSection&) { w.fiscalFooter(); };
        builders["thanks"] = [w = *this](const ResolvedSection& section) {
            w.ownLine(section, receiptThanks(w.doc_.payload, section, w.doc_.labels));
        };
        builders["footer_logo"] = [w = *this](const ResolvedSection&) { w.raster(true); };
        builders["app_version"] = [w = *this](const ResolvedSection& section) {
            if (const auto version = receiptAppVersion(w.doc_.payload))
                w.ownLine(section, *version);
        };
    }

    // The sections only a bill has, and its totals with the VAT row under them.
    void addPreReceiptOnly(EscPosRenderer::SectionBuilders& builders) const {
        builders["totals"] = [w = *this](const ResolvedSection& section) {
            w.block(section, [&](const EscPosRenderer& narrow, QByteArray& out) {
                writeLines(narrow, out,
                           receiptTotalsBody(w.doc_.payload, w.doc_.labels, narrow.lineWidth()));
                if (const auto vat =
                        receiptVatLine(w.doc_.payload, w.doc_.labels, narrow.lineWidth()))
                    writeLine(narrow, out, *vat);
            });
        };
        builders["preheader"] = [w = *this](const ResolvedSection& section) {
            w.align_->bringTo(EscAlign::left);
            w.ownLine(section, w.doc_.labels.preheader());
        };
        builders["unpaid_note"] = [w = *this](const ResolvedSection& section) {
            w.ownLine(section, w.doc_.labels.unpaid());
        };
    }

private:
    // Lines in the section's bold and size, starting in its alignment.
    void styledLines(const ResolvedSection& section, const std::vector<std::string>& lines) const {
        if (lines.empty()) return;
        align_->bringTo(escAlign(section.align));
        for (const std::string& line : lines)
            r_.styledLine(out_, line, section);
    }

    // A line that sends its section's alignment whatever the printer is in, and ends at left.
    void ownLine(const ResolvedSection& section, std::string_view text) const {
        align_->send(escAlign(section.align));
        r_.styledLine(out_, text, section);
        align_->send(EscAlign::left);
    }

    // Plain lines from the left margin, ignoring the section's style.
    void fromLeft(const std::vector<std::string>& lines) const {
        if (lines.empty()) return;
        align_->bringTo(EscAlign::left);
        writeLines(r_, out_, lines);
    }

    void metaRow(const ResolvedSection& section) const {
        const auto row = receiptMetaRow(section.id, doc_.payload, doc_.labels, escPosDateTime);
        if (!row) return;
        align_->bringTo(escAlign(section.align));
        r_.withBlockStyle(out_, section,
                          [&] { writeLine(r_, out_, r_.twoColText(row->label, row->value)); });
    }

    // A list section from the left, in its composite style at the width of its characters.
    // A block without a line leaves the section empty: no style commands, no divider.
    void block(const ResolvedSection& section, const BlockBody& body) const {
        QByteArray styled;
        bool wrote = false;
        r_.emitComposite(styled, section, [&](const EscPosRenderer& narrow) {
            const qsizetype before = styled.size();
            body(narrow, styled);
            wrote = styled.size() != before;
        });
        if (!wrote) return;
        align_->bringTo(EscAlign::left);
        out_ += styled;  // the composite style ends at left
    }

    void items(const ResolvedSection& section) const {
        block(section, [&](const EscPosRenderer& narrow, QByteArray& out) {
            const ReceiptLineSink sink{
                .line =
                    [&](std::string_view text, bool bold) {
                        if (bold) out += EscPos::bold(true);
                        writeLine(narrow, out, text);
                        if (bold) out += EscPos::bold(false);
                    },
                .separator = narrow.itemSeparator(out, section),
            };
            receiptItems(doc_.payload, doc_.labels, doc_.fiscalDetails, narrow.lineWidth(), sink);
        });
    }

    // The total in double-width characters: on one row of the half width when label and amount
    // fit there, else the label, then the amount at the right.
    void grandTotal() const {
        align_->bringTo(EscAlign::left);
        out_ += r_.hr();
        out_ += EscPos::bold(true);
        out_ += EscPos::size(2, 1);
        const std::string label = doc_.labels.grandTotal();
        const std::string amount = receiptGrandTotalAmount(doc_.payload);
        const std::size_t half = static_cast<std::size_t>(std::max(r_.lineWidth() / 2, 0));
        const std::size_t amountLength = line_text::length(amount);
        if (line_text::length(label) + amountLength + 1 > half) {
            writeLine(r_, out_, label);
            r_.appendText(out_, std::string(half > amountLength ? half - amountLength : 0, ' '));
            r_.appendText(out_, amount);
        } else {
            r_.appendText(out_, r_.twoColText(label, amount, true));
        }
        out_ += '\n';
        out_ += EscPos::bold(false);
        out_ += EscPos::size();
    }

    // At the full width whatever the section's style.
    void fiscalFooter() const {
        const auto rows =
            receiptFiscalRows(doc_.payload, doc_.labels, r_.lineWidth(), escPosDateTime);
        if (rows.empty()) return;
        out_ += r_.hr();
        align_->send(EscAlign::center);
        out_ += EscPos::bold(true);
        writeLine(r_, out_, doc_.labels.fiscalHeader());
        out_ += EscPos::bold(false);
        align_->send(EscAlign::left);
        writeLines(r_, out_, rows);
    }

    // The footer lines, barcode and QR code; nothing at all when the payload has none of them.
    void footerExtras() const {
        QByteArray extras;
        r_.footerIfAny(extras, doc_.payload);
        if (extras == EscPos::align(EscAlign::left)) return;
        out_ += extras;
        align_->leftIn(EscAlign::left);
    }

    void raster(bool footer) const {
        const qsizetype before = out_.size();
        if (footer) {
            r_.footerLogoIfAny(out_, doc_.payload);
        } else {
            r_.logoIfAny(out_, doc_.payload);
        }
        if (out_.size() != before) align_->leftIn(EscAlign::center);
    }

    const EscPosRenderer& r_;
    QByteArray& out_;
    const SectionDocument& doc_;
    std::shared_ptr<PrinterAlignment> align_;
};

}  // namespace

EscPosRenderer::SectionBuilders
EscPosRenderer::receiptBuilders(QByteArray& out, const SectionDocument& document) const {
    checkReceiptPayload(document.payload, PrintJobType::receipt);
    const ReceiptWriters writers(*this, out, document);
    SectionBuilders builders = writers.common();
    writers.addReceiptOnly(builders);
    return builders;
}

EscPosRenderer::SectionBuilders
EscPosRenderer::preReceiptBuilders(QByteArray& out, const SectionDocument& document) const {
    checkReceiptPayload(document.payload, PrintJobType::preReceipt);
    const ReceiptWriters writers(*this, out, document);
    SectionBuilders builders = writers.common();
    writers.addPreReceiptOnly(builders);
    return builders;
}

}  // namespace kelmor
