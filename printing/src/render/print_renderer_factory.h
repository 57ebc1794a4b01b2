// Makes the renderer of a printer from its settings.
#pragma once

#include "printing/src/model/printer_config.h"
#include "printing/src/render/print_renderer.h"

#include <functional>
#include <memory>

namespace kelmor {

using PrintRendererFactory =
    std::function<std::shared_ptr<const PrintRenderer>(const PrinterConfig&)>;

// A printer without a device (no-op transport) gets the plain-text renderer at 32 columns, one
// instance shared by all; a TCP or system-queue printer a new ESC/POS renderer with its encoding
// and 48 columns on paper wider than 58 mm, else 32.
std::shared_ptr<const PrintRenderer> defaultPrintRendererFactory(const PrinterConfig& printer);

}  // namespace kelmor
