/*
 * Puts an eight-byte size header before a finished bitmap, whose rows pass through unchanged. The
 * checks build on each other: the byte count is multiplied out only after both factors are known
 * to fit 16 bits, so it cannot overflow.
 */
#include "printing/src/esc_pos/esc_pos_raster.h"

#include "printing/src/esc_pos/esc_bytes_p.h"

#include <stdexcept>
#include <string>

namespace kelmor {

QByteArray EscPosRaster::build(const QByteArray& bits, std::int64_t height, std::int64_t width) {
    if (width < 1 || height < 1) throw std::invalid_argument("width/height must be > 0");
    // Rounds up to whole bytes, so 570 dots take 71 + 1 = 72. Adding 7 first could overflow for a
    // huge width.
    const std::int64_t widthBytes = width / 8 + (width % 8 != 0 ? 1 : 0);
    // Larger sizes would wrap in the command's fields and the image bytes would run on as
    // printer commands.
    if (widthBytes > 0xFFFF || height > 0xFFFF) {
        throw std::invalid_argument("raster too large: widthBytes=" + std::to_string(widthBytes) +
                                    ", height=" + std::to_string(height) + " (at most 65535)");
    }
    const std::int64_t expected = widthBytes * height;
    // With too few bytes the printer would take the commands that follow as image data.
    if (bits.size() != expected) {
        throw std::invalid_argument("bits.length=" + std::to_string(bits.size()) +
                                    " mismatches widthBytes*height=" + std::to_string(expected) +
                                    " (width=" + std::to_string(width) +
                                    ", widthBytes=" + std::to_string(widthBytes) +
                                    ", height=" + std::to_string(height) + ")");
    }
    QByteArray out;
    out.reserve(bits.size() + 8);
    esc_detail::append(
        out, {29, 118, 48, 0, widthBytes & 0xFF, widthBytes >> 8, height & 0xFF, height >> 8});
    out += bits;
    return out;
}

}  // namespace kelmor
