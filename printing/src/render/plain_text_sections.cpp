// The section writers of the receipt and the bill, by section id (the kitchen ticket's are in
// plain_text_kitchen.cpp). A section id without a writer prints nothing, so a document type
// prints only the sections listed here.
#include "printing/src/render/plain_text_renderer.h"

namespace kelmor {

PlainTextRenderer::SectionBuilders
PlainTextRenderer::receiptBuilders(std::string& out, const SectionDocument& document) const {
    return {};
}

PlainTextRenderer::SectionBuilders
PlainTextRenderer::preReceiptBuilders(std::string& out, const SectionDocument& document) const {
    return {};
}

}  // namespace kelmor
