/*
 * Builds one sequence that sets up the printer's QR function, stores the text and prints the
 * symbol. The order matters: the print command draws what was stored before it, using the settings
 * already sent.
 */
#include "printing/src/esc_pos/esc_pos_qr_code.h"

#include "printing/src/esc_pos/esc_bytes_p.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kelmor {

namespace {

// The store command counts the data and its three function bytes in 16 bits.
constexpr std::int64_t kMaxStoredBytes = 0xFFFF - 3;

}  // namespace

QByteArray EscPosQrCode::build(std::string_view utf8Text, std::int64_t moduleSize) {
    const auto length = static_cast<std::int64_t>(utf8Text.size());
    if (length > kMaxStoredBytes) {
        throw std::invalid_argument("QR data of " + std::to_string(length) +
                                    " bytes is longer than the printer can store (" +
                                    std::to_string(kMaxStoredBytes) + ")");
    }
    const std::int64_t module = std::clamp<std::int64_t>(moduleSize, 1, 16);
    // The length field also counts the bytes 49, 80, 48 that follow it. It goes out low byte
    // first: 300 bytes of text give 303, sent as 47 and 1.
    const std::int64_t stored = length + 3;
    QByteArray out;
    out.reserve(static_cast<qsizetype>(length) + 40);
    esc_detail::append(out, {29, 40, 107, 4, 0, 49, 65, 50, 0});
    esc_detail::append(out, {29, 40, 107, 3, 0, 49, 67, module});
    esc_detail::append(out, {29, 40, 107, 3, 0, 49, 69, 49});
    esc_detail::append(out, {29, 40, 107, stored & 0xFF, stored >> 8, 49, 80, 48});
    out.append(utf8Text.data(), static_cast<qsizetype>(utf8Text.size()));
    esc_detail::append(out, {29, 40, 107, 3, 0, 49, 81, 48});
    return out;
}

}  // namespace kelmor
