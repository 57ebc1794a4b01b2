// The ESC/POS commands the document renderers put together, each a fresh byte sequence.
// Integer arguments that end up in one byte send their low 8 bits.
#pragma once

#include "core/enums/enum_traits.h"

#include <QByteArray>

#include <cstdint>

namespace kelmor {

// The member's value is the one ESC a sends.
KELMOR_ENUM(EscAlign, left, center, right);

struct EscPos {
    EscPos() = delete;

    // Before every document: initialise (ESC @), leave Kanji mode (FS .), international
    // character set USA (ESC R 0).
    static QByteArray preamble();
    // ESC t n.
    static QByteArray selectCharCodeTable(std::int64_t table);
    // ESC a n.
    static QByteArray align(EscAlign alignment);
    // ESC E 1 / ESC E 0.
    static QByteArray bold(bool on);
    // GS ! with width and height each brought into 1..8.
    static QByteArray size(std::int64_t width = 1, std::int64_t height = 1);
    // ESC d n: print and feed n lines.
    static QByteArray feed(std::int64_t lines);
    // GS V 0 (full cut) below 1 dot, else GS V A n (feed n dots, then full cut).
    static QByteArray cut(std::int64_t feedDots);
    // ESC p: pulse on drawer pin 2, 50 ms on, 500 ms off.
    static QByteArray openDrawer();
    // GS h 80: bar height in dots.
    static QByteArray barcodeHeight();
    // GS w 2: module width.
    static QByteArray barcodeWidth();
    // GS H 2: human-readable text below the bars.
    static QByteArray barcodeHriPosition();
};

}  // namespace kelmor
