// QR codes through the GS ( k functions of the printer's own QR symbology.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <string_view>

namespace kelmor {

struct EscPosQrCode {
    EscPosQrCode() = delete;

    // Model 2, module size brought into 1..16, error correction M, the text's UTF-8 bytes
    // stored, then printed. Model 2 because Model 1 symbols are not read by the phone scanners
    // customers point at receipts. Throws std::invalid_argument only for text longer than the
    // store command's 16-bit length can say, which would otherwise run on as printer commands.
    static QByteArray build(std::string_view utf8Text, std::int64_t moduleSize);
};

}  // namespace kelmor
