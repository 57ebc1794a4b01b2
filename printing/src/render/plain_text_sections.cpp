// The section writers of the receipt and the bill, by section id (the kitchen ticket's are in
// plain_text_kitchen.cpp). A section id without a writer prints nothing, so a document type
// prints only the sections listed here. What the sections print comes from receipt_body.h;
// plain text has no styles, so the header lines are centred with blanks and pictures, codes and
// the fiscal block are left out.
#include "printing/src/render/plain_text_renderer.h"
#include "printing/src/render/receipt_body.h"
#include "printing/src/render/receipt_section_helpers.h"
#include "printing/src/text/receipt_text.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

void writeLine(std::string& out, std::string_view text) {
    out += text;
    out += '\n';
}

void writeLines(std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        writeLine(out, line);
}

// Handed to receiptMetaRow as the way to write dates, so the shared row code stays free of this
// renderer's date format.
std::optional<std::string> plainDateTime(std::string_view text) {
    return PlainTextRenderer::formatDateTime(text);
}

// The writers both documents share.
PlainTextRenderer::SectionBuilders commonBuilders(const PlainTextRenderer& r, std::string& out,
                                                  const SectionDocument& doc) {
    // The writers below take this helper by copy, since it is gone when the function returns. The
    // renderer and the text inside it are references, so both must outlive the table.
    const auto centred = [&r, &out](const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            writeLine(out, r.center(line));
    };
    PlainTextRenderer::SectionBuilders builders;
    // The name is written without a test, so this section always prints a line. The address and
    // the phone below are skipped when they are absent.
    builders["shop_name"] = [centred, &doc](const ResolvedSection&) {
        centred({receiptShopName(doc.payload)});
    };
    builders["shop_address"] = [centred, &doc](const ResolvedSection&) {
        if (const auto address = firstNonBlank(doc.payload, {"shopAddress"})) centred({*address});
    };
    builders["shop_phone"] = [centred, &doc](const ResolvedSection&) {
        if (const auto phone = receiptShopPhone(doc.payload, doc.labels)) centred({*phone});
    };
    builders["stir"] = [centred, &doc](const ResolvedSection&) {
        centred(receiptStirLines(doc.payload, doc.labels));
    };
    // One writer body serves all of these ids: it picks its row by the id of the section it is run
    // for, not by the loop variable. A row without a value writes nothing, so its divider is
    // dropped as well.
    for (const std::string_view id : kReceiptMetaSectionIds) {
        builders[std::string(id)] = [&r, &out, &doc](const ResolvedSection& section) {
            if (const auto row = receiptMetaRow(section.id, doc.payload, doc.labels, plainDateTime))
                writeLine(out, r.twoCol(row->label, row->value));
        };
    }
    builders["order_note"] = [&r, &out, &doc](const ResolvedSection&) {
        const auto note = doc.payload.find("orderNote");
        if (note != doc.payload.end())
            writeLines(out, orderNoteLines(*note, doc.labels.orderNote(), r.width()));
    };
    builders["items"] = [&r, &out, &doc](const ResolvedSection& section) {
        // receiptItems decides what is printed and calls back for each line. The flag passed with
        // a line is ignored, because there is no style to apply here. The separator comes from
        // this section and this renderer's width, so in a narrowed preview it shrinks with the
        // items.
        const ReceiptLineSink sink{
            .line = [&out](std::string_view text, bool) { writeLine(out, text); },
            .separator = r.itemSeparator(out, section),
        };
        receiptItems(doc.payload, doc.labels, doc.fiscalDetails, r.width(), sink);
    };
    // The two rules frame the total and belong to the section itself, so they are printed whatever
    // divider the template sets.
    builders["grand_total"] = [&r, &out, &doc](const ResolvedSection&) {
        writeLine(out, r.hr());
        writeLine(out, r.twoCol(doc.labels.grandTotal(), receiptGrandTotalAmount(doc.payload)));
        writeLine(out, r.hr());
    };
    builders["split_table"] = [&r, &out, &doc](const ResolvedSection& section) {
        const auto lines = receiptSplitTable(doc.payload, doc.labels, section, r.width());
        // Leaving before the rule matters: a lone rule would count as output and bring the
        // section's divider and blank lines with it.
        if (lines.empty()) return;
        writeLines(out, lines);
        writeLine(out, r.hr());
    };
    builders["qr"] = [centred, &doc](const ResolvedSection&) {
        // The section prints only the footer texts, one centred line for each entry. A footer that
        // is missing or not a list prints nothing and does not throw.
        if (const auto footer = doc.payload.find("footer");
            footer != doc.payload.end() && footer->is_array()) {
            for (const OrderedJson& line : *footer)
                centred({receipt_text::textForm(line)});
        }
    };
    return builders;
}

}  // namespace

PlainTextRenderer::SectionBuilders
PlainTextRenderer::receiptBuilders(std::string& out, const SectionDocument& document) const {
    // The payload is checked before any writer exists, so the check comes ahead of the first line
    // of the document.
    checkReceiptPayload(document.payload, PrintJobType::receipt);
    // The shared writers come first and the receipt's own are added to them. An id assigned again
    // below would replace the shared writer.
    SectionBuilders builders = commonBuilders(*this, out, document);
    // A reference to the caller's document, not a copy: the writers use it after this method has
    // returned, so the caller must keep the document alive until they have run.
    const SectionDocument& doc = document;
    builders["totals"] = [this, &out, &doc](const ResolvedSection&) {
        writeLines(out, receiptTotalsBody(doc.payload, doc.labels, width_));
    };
    // The tax line is a section of its own on a receipt, so a template can place or leave it out
    // apart from the totals.
    builders["totals_vat"] = [this, &out, &doc](const ResolvedSection&) {
        if (const auto vat = receiptVatLine(doc.payload, doc.labels, width_)) writeLine(out, *vat);
    };
    builders["payments"] = [this, &out, &doc](const ResolvedSection&) {
        const auto lines = receiptPayments(doc.payload, doc.labels, width_);
        // Without payments the closing rule is left out too, so the section stays empty and gets
        // no divider.
        if (lines.empty()) return;
        writeLines(out, lines);
        writeLine(out, hr());
    };
    // Written from the left edge, while the thanks and the version below are centred.
    builders["queue_ticket"] = [&out, &doc](const ResolvedSection&) {
        if (const auto ticket = receiptQueueTicket(doc.payload)) writeLine(out, *ticket);
    };
    // The section is passed on with the payload and the labels, so what the template sets for it
    // can reach the text.
    builders["thanks"] = [this, &out, &doc](const ResolvedSection& section) {
        writeLine(out, center(receiptThanks(doc.payload, section, doc.labels)));
    };
    builders["app_version"] = [this, &out, &doc](const ResolvedSection&) {
        if (const auto version = receiptAppVersion(doc.payload)) writeLine(out, center(*version));
    };
    return builders;
}

PlainTextRenderer::SectionBuilders
PlainTextRenderer::preReceiptBuilders(std::string& out, const SectionDocument& document) const {
    checkReceiptPayload(document.payload, PrintJobType::preReceipt);
    SectionBuilders builders = commonBuilders(*this, out, document);
    const SectionDocument& doc = document;
    // The bill has no "totals_vat" writer, so its tax line is written here, below the totals. A
    // "totals_vat" section in a bill's template prints nothing.
    builders["totals"] = [this, &out, &doc](const ResolvedSection&) {
        writeLines(out, receiptTotalsBody(doc.payload, doc.labels, width_));
        if (const auto vat = receiptVatLine(doc.payload, doc.labels, width_)) writeLine(out, *vat);
    };
    // This and the unpaid note come from the labels alone, so each prints whenever the template
    // has its section, whatever the payload holds.
    builders["preheader"] = [this, &out, &doc](const ResolvedSection&) {
        writeLine(out, center(doc.labels.preheader()));
    };
    builders["unpaid_note"] = [this, &out, &doc](const ResolvedSection&) {
        writeLine(out, center(doc.labels.unpaid()));
    };
    return builders;
}

}  // namespace kelmor
