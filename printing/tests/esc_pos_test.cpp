/*
 * Pins the exact bytes of the low-level ESC/POS builders: plain commands, QR codes, barcodes and
 * raster images. Most tests run a table of inputs, turn the result into spaced hex and compare it
 * with a literal. Refused input is checked through the exception's message, with an empty message
 * meaning that the build succeeded. The tests share no state and need no event loop, so their
 * order is free.
 */
#include "printing/src/esc_pos/esc_pos.h"
#include "printing/src/esc_pos/esc_pos_barcode.h"
#include "printing/src/esc_pos/esc_pos_qr_code.h"
#include "printing/src/esc_pos/esc_pos_raster.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace kelmor {
namespace {

// Upper case with single spaces, the form in which the expected strings are written.
std::string hex(const QByteArray& bytes) {
    return bytes.toHex(' ').toUpper().toStdString();
}

// The message of the std::invalid_argument the builder throws, or "" when it throws nothing.
std::string invalidArgument(const std::function<void()>& build) {
    // Another exception type is not caught here and fails the calling test, so a builder can't
    // change its error type unnoticed.
    try {
        build();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(EscPos, CommandBytes) {
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* expected;
    };
    // Two ways of handling large arguments are fixed here. Table, feed and cut values keep their
    // low byte: 300 gives 2C (300 - 256 = 44) and 258 gives 02. Size factors are clamped to 1..8
    // and stored minus one, width in the high half and height in the low half, so size(0,9)
    // becomes 1 by 8, or 07. A cut of 0 or less uses the shorter command without a feed.
    const Case cases[] = {
        {"preamble", EscPos::preamble(), "1B 40 1C 2E 1B 52 00"},
        {"selectCharCodeTable(17)", EscPos::selectCharCodeTable(17), "1B 74 11"},
        {"selectCharCodeTable(300)", EscPos::selectCharCodeTable(300), "1B 74 2C"},
        {"align(left)", EscPos::align(EscAlign::left), "1B 61 00"},
        {"align(center)", EscPos::align(EscAlign::center), "1B 61 01"},
        {"align(right)", EscPos::align(EscAlign::right), "1B 61 02"},
        {"bold(true)", EscPos::bold(true), "1B 45 01"},
        {"bold(false)", EscPos::bold(false), "1B 45 00"},
        {"size()", EscPos::size(), "1D 21 00"},
        {"size(2,2)", EscPos::size(2, 2), "1D 21 11"},
        {"size(0,9)", EscPos::size(0, 9), "1D 21 07"},
        {"size(-5,1)", EscPos::size(-5, 1), "1D 21 00"},
        {"size(8,8)", EscPos::size(8, 8), "1D 21 77"},
        {"size(2,1)", EscPos::size(2, 1), "1D 21 10"},
        {"feed(2)", EscPos::feed(2), "1B 64 02"},
        {"feed(258)", EscPos::feed(258), "1B 64 02"},
        {"cut(80)", EscPos::cut(80), "1D 56 41 50"},
        {"cut(1)", EscPos::cut(1), "1D 56 41 01"},
        {"cut(0)", EscPos::cut(0), "1D 56 00"},
        {"cut(-3)", EscPos::cut(-3), "1D 56 00"},
        {"cut(300)", EscPos::cut(300), "1D 56 41 2C"},
        {"openDrawer", EscPos::openDrawer(), "1B 70 00 19 FA"},
        {"barcodeHeight", EscPos::barcodeHeight(), "1D 68 50"},
        {"barcodeWidth", EscPos::barcodeWidth(), "1D 77 02"},
        {"barcodeHriPosition", EscPos::barcodeHriPosition(), "1D 48 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(c.bytes), c.expected);
    }
}

TEST(EscPosQrCode, ModelSizeLengthAndUtf8Data) {
    struct Case {
        std::string text;
        std::int64_t module;
        const char* expected;
    };
    const char* const head = "1D 28 6B 04 00 31 41 32 00 ";
    const char* const level = " 1D 28 6B 03 00 31 45 31 ";
    const char* const tail = " 1D 28 6B 03 00 31 51 30";
    // The module size is clamped to 1..16, so 0 gives 01 and 20 gives 10 hex.
    const Case cases[] = {
        {"0123456789", 0, "1D 28 6B 03 00 31 43 01"},
        {"0123456789", 20, "1D 28 6B 03 00 31 43 10"},
        {"0123456789", 4, "1D 28 6B 03 00 31 43 04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        // The length 0D counts the 10 digits and the 3 parameter bytes 31 50 30.
        const std::string expected = std::string(head) + c.expected + level +
                                     "1D 28 6B 0D 00 31 50 30 30 31 32 33 34 35 36 37 38 39" + tail;
        EXPECT_EQ(hex(EscPosQrCode::build(c.text, c.module)), expected);
    }
    // Cyrillic stays UTF-8 inside the symbol: the phone reads it, not the printer's code page.
    const QByteArray cyrillic = EscPosQrCode::build("Чек", 4);
    // The explicit length 9 covers 3 parameter bytes and three letters of 2 bytes each.
    EXPECT_TRUE(cyrillic.contains(QByteArray("\x31\x50\x30\xD0\xA7\xD0\xB5\xD0\xBA", 9)));
    // The length field counts bytes, not letters: 6 + 3 = 9. The array needs its size of 8 given,
    // because the 00 inside would end the literal early.
    EXPECT_TRUE(cyrillic.contains(QByteArray("\x1D\x28\x6B\x09\x00\x31\x50\x30", 8)));
}

TEST(EscPosQrCode, LengthFieldCarriesLargeTextAndRefusesWhatItCannot) {
    // The longest text that fits: with the 3 parameter bytes it makes 65535, or FF FF in the two
    // length bytes. One more byte must be refused, not wrapped.
    const std::string fits(65532, 'A');
    const QByteArray bytes = EscPosQrCode::build(fits, 4);
    EXPECT_TRUE(bytes.contains(QByteArray("\x1D\x28\x6B\xFF\xFF\x31\x50\x30", 8)));
    EXPECT_TRUE(bytes.endsWith(QByteArray("\x1D\x28\x6B\x03\x00\x31\x51\x30", 8)));
    EXPECT_EQ(invalidArgument([] { EscPosQrCode::build(std::string(65533, 'A'), 4); }),
              "QR data of 65533 bytes is longer than the printer can store (65532)");
}

TEST(EscPosBarcode, LengthRangesAndBytes) {
    struct Case {
        EscBarcodeType type;
        std::string data;
        const char* error;  // nullptr: builds
    };
    // Lengths sit on or just outside the limits of their type, with both limits included. EAN-13
    // takes 12 or 13 digits, and ITF stops at 254 where code128 allows 255.
    const Case cases[] = {
        {EscBarcodeType::ean13, "12345678901",
         "Barcode data length 11 out of range [12..13] for ean13"},
        {EscBarcodeType::ean13, "123456789012", nullptr},
        {EscBarcodeType::ean13, "1234567890128", nullptr},
        {EscBarcodeType::ean13, "12345678901234",
         "Barcode data length 14 out of range [12..13] for ean13"},
        {EscBarcodeType::upcA, "1234567890",
         "Barcode data length 10 out of range [11..12] for upcA"},
        {EscBarcodeType::ean8, "1234567", nullptr},
        {EscBarcodeType::code39, "", "Barcode data length 0 out of range [1..255] for code39"},
        {EscBarcodeType::itf, std::string(254, '1'), nullptr},
        {EscBarcodeType::itf, std::string(255, '1'),
         "Barcode data length 255 out of range [2..254] for itf"},
        {EscBarcodeType::itf, "123", nullptr},  // an odd length is the sender's business
        {EscBarcodeType::code128, std::string(255, 'A'), nullptr},
        {EscBarcodeType::code128, "A", "Barcode data length 1 out of range [2..255] for code128"},
        // The ASCII check comes first: 12 bytes of UTF-8 would pass the length.
        {EscBarcodeType::ean13, "12345678901Я", "Barcode data is not ASCII"},
    };
    for (const Case& c : cases) {
        // Shortens the data so that a failing case of 255 characters stays readable.
        SCOPED_TRACE(std::string(enumName(c.type)) + " " + c.data.substr(0, 20));
        if (c.error != nullptr) {
            EXPECT_EQ(invalidArgument([&] { EscPosBarcode::build(c.data, c.type); }), c.error);
        } else {
            EXPECT_EQ(invalidArgument([&] { EscPosBarcode::build(c.data, c.type); }), "");
        }
    }

    EXPECT_EQ(hex(EscPosBarcode::build("12345670", EscBarcodeType::ean8)),
              "1D 68 50 1D 77 02 1D 48 02 1D 6B 44 08 31 32 33 34 35 36 37 30");
    const QByteArray long128 = EscPosBarcode::build(std::string(255, 'A'), EscBarcodeType::code128);
    // Skips the 9 bytes of height, width and text position. FF is the largest count the single
    // length byte can hold.
    EXPECT_EQ(hex(long128.mid(9, 4)), "1D 6B 49 FF");
    // 9 bytes of settings and 4 of command header precede the data.
    EXPECT_EQ(long128.size(), 13 + 255);
}

TEST(EscPosBarcode, SymbologyCodesFollowTheDeclarationOrder) {
    // Codes must rise by one from 65 in declaration order, so an enumerator inserted in the middle
    // or moved shifts the expected values and fails the test.
    int expectedCode = 65;
    for (const EscBarcodeType type : enumValues<EscBarcodeType>()) {
        SCOPED_TRACE(std::string(enumName(type)));
        EXPECT_EQ(escBarcodeSpec(type).code, expectedCode++);
    }
}

TEST(EscPosRaster, SizeChecksAndHeader) {
    struct Case {
        qsizetype bitsLength;
        std::int64_t height;
        std::int64_t width;
        const char* error;  // nullptr: builds
    };
    // Rows are padded to whole bytes: 9 dots take 2, so 3 rows need 6. The zero sizes come with 0
    // bytes, which would match the product, so they need a check of their own. The height of 70000
    // also has no data, which shows that the size limit is reported before a length mismatch.
    const Case cases[] = {
        {6, 3, 9, nullptr},
        {5, 3, 9, "bits.length=5 mismatches widthBytes*height=6 (width=9, widthBytes=2, height=3)"},
        {7, 3, 9, "bits.length=7 mismatches widthBytes*height=6 (width=9, widthBytes=2, height=3)"},
        {3, 3, 8, nullptr},
        {0, 0, 8, "width/height must be > 0"},
        {0, 3, 0, "width/height must be > 0"},
        {0, -1, -1, "width/height must be > 0"},
        {0, 70000, 8, "raster too large: widthBytes=1, height=70000 (at most 65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const QByteArray bits(c.bitsLength, '\x0F');
        EXPECT_EQ(invalidArgument([&] { EscPosRaster::build(bits, c.height, c.width); }),
                  c.error == nullptr ? "" : c.error);
    }

    const QByteArray bits = QByteArray::fromHex("800102030405");
    // The header gives bytes per row (2) and rows (3), low byte first, followed by the unchanged
    // picture data.
    EXPECT_EQ(hex(EscPosRaster::build(bits, 3, 9)), "1D 76 30 00 02 00 03 00 80 01 02 03 04 05");
    // Both 16-bit fields carry their high byte.
    const QByteArray wide = EscPosRaster::build(QByteArray(260 * 300, '\0'), 300, 2080);
    // 2080 dots are 260 bytes, or 0104 hex, sent as 04 01; 300 rows are 012C, sent as 2C 01.
    EXPECT_EQ(hex(wide.left(8)), "1D 76 30 00 04 01 2C 01");
}

}  // namespace
}  // namespace kelmor
