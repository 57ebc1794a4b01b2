// The section writers of the receipt and the bill in ESC/POS, by section id (the kitchen
// ticket's are in esc_pos_kitchen.cpp). A section id without a writer prints nothing, so a
// document type prints only the sections listed here.
#include "printing/src/render/esc_pos_renderer.h"

namespace kelmor {

EscPosRenderer::SectionBuilders
EscPosRenderer::receiptBuilders(QByteArray& out, const SectionDocument& document) const {
    return {};
}

EscPosRenderer::SectionBuilders
EscPosRenderer::preReceiptBuilders(QByteArray& out, const SectionDocument& document) const {
    return {};
}

}  // namespace kelmor
