/*
 * Chooses the renderer by the kind of transport held in the settings. The plain-text one is a
 * function-local static, built on first use; the ESC/POS branch allocates on each call.
 */
#include "printing/src/render/print_renderer_factory.h"

#include "printing/src/render/esc_pos_renderer.h"
#include "printing/src/render/plain_text_renderer.h"

#include <variant>

namespace kelmor {

std::shared_ptr<const PrintRenderer> defaultPrintRendererFactory(const PrinterConfig& printer) {
    if (std::holds_alternative<NoopPrinterTransport>(printer.transport.settings)) {
        static const auto plainText = std::make_shared<const PlainTextRenderer>(32);
        return plainText;
    }
    return std::make_shared<const EscPosRenderer>(printer.encoding, printer.charactersPerLine());
}

}  // namespace kelmor
