// One-dimensional barcodes through GS k in its function-B form (length byte, then the data).
#pragma once

#include "core/enums/enum_traits.h"

#include <QByteArray>

#include <string_view>

namespace kelmor {

KELMOR_ENUM(EscBarcodeType, upcA, upcE, ean13, ean8, code39, itf, codabar, code93, code128);

struct EscBarcodeSpec {
    int code;       // m of GS k, function B
    int minLength;  // data lengths the symbology accepts
    int maxLength;
};

EscBarcodeSpec escBarcodeSpec(EscBarcodeType type);

struct EscPosBarcode {
    EscPosBarcode() = delete;

    // Height, module width and text position, then GS k m n and the data. Only the length is
    // checked: check digits, start characters and an even length for itf are the sender's.
    // Throws std::invalid_argument for data that is not ASCII, then for a length outside the
    // type's range ("Barcode data length 11 out of range [12..13] for ean13").
    static QByteArray build(std::string_view data, EscBarcodeType type);
};

}  // namespace kelmor
