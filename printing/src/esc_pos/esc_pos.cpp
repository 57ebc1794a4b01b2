/*
 * Builds each printer command as a separate byte string, for callers to join in the order the
 * printer should act on them. No state is kept here: a setting such as bold or alignment lasts in
 * the printer until a later command changes it.
 */
#include "printing/src/esc_pos/esc_pos.h"

#include "printing/src/esc_pos/esc_bytes_p.h"

#include <algorithm>

namespace kelmor {

using esc_detail::bytes;

QByteArray EscPos::preamble() {
    return bytes({27, 64, 28, 46, 27, 82, 0});
}

QByteArray EscPos::selectCharCodeTable(std::int64_t table) {
    return bytes({27, 116, table});
}

QByteArray EscPos::align(EscAlign alignment) {
    return bytes({27, 97, static_cast<std::int64_t>(alignment)});
}

QByteArray EscPos::bold(bool on) {
    return bytes({27, 69, on ? 1 : 0});
}

QByteArray EscPos::size(std::int64_t width, std::int64_t height) {
    const std::int64_t w = std::clamp<std::int64_t>(width, 1, 8);
    const std::int64_t h = std::clamp<std::int64_t>(height, 1, 8);
    // One byte holds both factors less one, width in the high four bits: width 2 and height 3 give
    // 16 + 2 = 18. Unclamped, width 17 would give 256 and wrap to 0.
    return bytes({29, 33, (w - 1) * 16 + (h - 1)});
}

QByteArray EscPos::feed(std::int64_t lines) {
    return bytes({27, 100, lines});
}

QByteArray EscPos::cut(std::int64_t feedDots) {
    if (feedDots < 1) return bytes({29, 86, 0});
    return bytes({29, 86, 65, feedDots});
}

QByteArray EscPos::openDrawer() {
    return bytes({27, 112, 0, 25, 250});
}

QByteArray EscPos::barcodeHeight() {
    return bytes({29, 104, 80});
}

QByteArray EscPos::barcodeWidth() {
    return bytes({29, 119, 2});
}

QByteArray EscPos::barcodeHriPosition() {
    return bytes({29, 72, 2});
}

}  // namespace kelmor
