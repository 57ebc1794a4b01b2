// Monochrome raster images through GS v 0 at normal scale (receipt logos).
#pragma once

#include <QByteArray>

#include <cstdint>

namespace kelmor {

struct EscPosRaster {
    EscPosRaster() = delete;

    // `bits` holds the rows from the top, (width + 7) / 8 bytes each, the most significant bit
    // the leftmost dot, a set bit black. Throws std::invalid_argument "width/height must be > 0",
    // then for sizes the command's 16-bit fields cannot carry, then for a bits length other
    // than widthBytes * height.
    static QByteArray build(const QByteArray& bits, std::int64_t height, std::int64_t width);
};

}  // namespace kelmor
