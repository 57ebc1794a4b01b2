/*
 * Checks barcode data against ASCII and the length range of its type, then builds the whole print
 * sequence, so refused data never leaves a partial command. The settings from EscPos go first
 * because they act on the barcode printed after them.
 */
#include "printing/src/esc_pos/esc_pos_barcode.h"

#include "printing/src/esc_pos/esc_bytes_p.h"
#include "printing/src/esc_pos/esc_pos.h"

#include <array>
#include <stdexcept>
#include <string>

namespace kelmor {

namespace {

// In the declaration order of EscBarcodeType.
constexpr std::array<EscBarcodeSpec, 9> kSpecs{{
    {65, 11, 12},  // upcA
    {66, 11, 12},  // upcE
    {67, 12, 13},  // ean13
    {68, 7, 8},    // ean8
    {69, 1, 255},  // code39
    {70, 2, 254},  // itf
    {71, 1, 255},  // codabar
    {72, 1, 255},  // code93
    {73, 2, 255},  // code128
}};
// This compares counts only. Reordering the enum without the table would give types each other's
// codes and limits.
static_assert(kSpecs.size() == EnumTraits<EscBarcodeType>::names.size());

}  // namespace

EscBarcodeSpec escBarcodeSpec(EscBarcodeType type) {
    return kSpecs.at(static_cast<std::size_t>(type));
}

QByteArray EscPosBarcode::build(std::string_view data, EscBarcodeType type) {
    for (const char c : data) {
        // Where char is signed, bytes from 0x80 up are negative and would pass this test without
        // the cast.
        if (static_cast<unsigned char>(c) > 0x7F) {
            throw std::invalid_argument("Barcode data is not ASCII");
        }
    }
    const EscBarcodeSpec barcode = escBarcodeSpec(type);
    const auto length = static_cast<std::int64_t>(data.size());
    if (length < barcode.minLength || length > barcode.maxLength) {
        throw std::invalid_argument("Barcode data length " + std::to_string(length) +
                                    " out of range [" + std::to_string(barcode.minLength) + ".." +
                                    std::to_string(barcode.maxLength) + "] for " +
                                    std::string(enumName(type)));
    }
    QByteArray out = EscPos::barcodeHeight();
    out += EscPos::barcodeWidth();
    out += EscPos::barcodeHriPosition();
    // The printer finds the end of the data by the length byte. No maximum in the table exceeds
    // 255, so it is never cut short.
    esc_detail::append(out, {29, 107, barcode.code, length});
    out.append(data.data(), static_cast<qsizetype>(data.size()));
    return out;
}

}  // namespace kelmor
