// Pictures turned into logo rasters (trim, scale, threshold, the size checked before decoding),
// the stored JSON form and the wire form terminals fetch.
#include "core/utils/decoding_error.h"
#include "printing/src/logo/logo_raster.h"
#include "tests/support/event_loop.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

// A failed save is recorded as a test failure but does not stop the caller, which then gets
// whatever bytes were written.
QByteArray encoded(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

QImage filled(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// The painter is a temporary, so it is destroyed at the end of its statement. That ends the
// painting before the image is returned; a named painter would still be active on the image at
// that point.
QImage withBlackSquare(int width, int height, QRect square) {
    QImage image = filled(width, height, Qt::white);
    QPainter(&image).fillRect(square, Qt::black);
    return image;
}

// An empty array also passes, since 0 == 0; check the size separately where that matters.
bool allZero(const QByteArray& bits) {
    return bits.count('\0') == bits.size();
}

// The larger side is brought down to 384 and the other follows in proportion: 1000x500 becomes
// 384x192, while 40x30 already fits and keeps its size. For 3000x10 the height works out at 10 *
// 384 / 3000 = 1.28 and ends as a single row.
TEST(LogoRaster, PicturesAreScaledDownToFitAndNeverUp) {
    struct Case {
        QImage image;
        std::int64_t width, height;
    };
    for (const Case& c :
         {Case{filled(1000, 500, Qt::black), 384, 192},
          Case{filled(500, 1000, Qt::black), 192, 384}, Case{filled(384, 384, Qt::black), 384, 384},
          Case{filled(40, 30, Qt::black), 40, 30}, Case{filled(3000, 10, Qt::black), 384, 1}}) {
        SCOPED_TRACE(std::to_string(c.image.width()) + "x" + std::to_string(c.image.height()));
        const auto raster = buildLogoBits(encoded(c.image));
        ASSERT_TRUE(raster);
        EXPECT_EQ(raster->width, c.width);
        EXPECT_EQ(raster->height, c.height);
        // Full ink: every dot of a row is set, the padding bits of its last byte are not.
        const std::int64_t rowBytes = (c.width + 7) / 8;
        // Asserted before any indexing, because the byte at rowBytes - 1 exists only if the raster
        // has the expected length.
        ASSERT_EQ(raster->bits.size(), rowBytes * c.height);
        const auto last =
            static_cast<unsigned char>(raster->bits[static_cast<qsizetype>(rowBytes - 1)]);
        // The leftmost dot is the highest bit, so unused bits are the low ones. A width of 14
        // leaves 6 dots in the last byte: 0xFF << 2 is 0x3FC as an int, and the mask brings it
        // back to 0xFC.
        EXPECT_EQ(last, c.width % 8 == 0 ? 0xFF : (0xFF << (8 - c.width % 8)) & 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(raster->bits[0]), 0xFF);
    }
}

TEST(LogoRaster, APictureIsTrimmedToItsInkWithAMarginOfTwo) {
    const auto raster = buildLogoBits(encoded(withBlackSquare(100, 50, QRect(45, 20, 10, 10))));
    ASSERT_TRUE(raster);
    // The square covers columns 45 to 54, and two blank columns on each side give 10 + 2 + 2 = 14.
    // The height follows the same sum, and nothing is scaled because 14 is far below 384.
    EXPECT_EQ(raster->width, 14);
    EXPECT_EQ(raster->height, 14);
    QByteArray expected;
    for (int y = 0; y < 14; ++y) {
        // Rows 2 to 11 carry ink. In them dots 2 to 11 are set, 00111111 11110000, which is 0x3F
        // 0xF0; the last two bits are padding, as 14 dots take two bytes.
        const bool ink = y >= 2 && y < 12;
        expected += static_cast<char>(ink ? 0x3F : 0x00);
        expected += static_cast<char>(ink ? 0xF0 : 0x00);
    }
    EXPECT_EQ(raster->bits.toHex(), expected.toHex());

    // Ink at the edge keeps the margin inside the picture.
    const auto corner = buildLogoBits(encoded(withBlackSquare(100, 50, QRect(0, 0, 5, 5))));
    ASSERT_TRUE(corner);
    // The ink starts at column 0, so the margin can only be added on the right and below: 5 + 2 =
    // 7.
    EXPECT_EQ(corner->width, 7);
    EXPECT_EQ(corner->height, 7);
}

TEST(LogoRaster, APictureWithoutInkIsKeptWholeAndBlank) {
    // Light grey is not ink, nor is a black pixel that is mostly transparent.
    QImage faint = filled(120, 60, QColor(200, 200, 200));
    // If this pixel counted as ink, the picture would be trimmed to the few dots around it and the
    // width check for 120 below would fail.
    faint.setPixelColor(10, 10, QColor(0, 0, 0, 100));
    for (const QImage& image :
         {filled(1000, 500, Qt::white), filled(100, 50, Qt::transparent), faint}) {
        SCOPED_TRACE(std::to_string(image.width()));
        const auto raster = buildLogoBits(encoded(image));
        ASSERT_TRUE(raster);
        // With no ink there is nothing to trim to, so only the scaling applies: 1000 becomes 384,
        // while 100 and 120 stay.
        EXPECT_EQ(raster->width, std::min<std::int64_t>(image.width(), 384));
        EXPECT_TRUE(allZero(raster->bits));
    }
}

// Failure is reported as an empty result, not as an exception. The 1x500 picture would need the
// factor 384 / 500 = 0.768, which leaves less than one dot of width.
TEST(LogoRaster, WhatIsNotAUsablePictureGivesNone) {
    EXPECT_FALSE(buildLogoBits(QByteArray()));
    EXPECT_FALSE(buildLogoBits("not a picture at all"));
    // Sixty bytes still hold the PNG signature and header, 33 bytes together, so the size can be
    // read but the pixel data is cut short.
    EXPECT_FALSE(buildLogoBits(encoded(filled(40, 40, Qt::black)).left(60)));
    // Declared larger than may be decoded: refused before the pixels are allocated.
    EXPECT_FALSE(buildLogoBits(encoded(filled(12000, 1, Qt::black))));
    // Too narrow to scale down to the logo's height.
    EXPECT_FALSE(buildLogoBits(encoded(filled(1, 500, Qt::black))));
    // Other formats are recognised from the content.
    const auto jpeg = buildLogoBits(encoded(filled(64, 32, Qt::black), "JPEG"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 64);
}

TEST(LogoRaster, ATurnedPhotoIsPrintedUpright) {
    // Black on the left half; stored with an orientation tag that turns it by a quarter.
    QImage image = withBlackSquare(32, 16, QRect(0, 0, 16, 16));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    // JPEG is lossy, and dark specks beyond the edge of the black area would change the trimmed
    // size; the highest quality keeps such noise small.
    writer.setQuality(100);
    // The pixels stay stored as 32x16 and only the tag asks for the turn. A reader that ignored it
    // would find ink 16 wide and 16 high with the margin on the right, giving 18x16 instead of
    // 16x18.
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(image));
    const auto raster = buildLogoBits(bytes);
    ASSERT_TRUE(raster);
    // Turned upright the ink is the top half: 16 wide, 16 high and the margin below.
    EXPECT_EQ(raster->width, 16);
    EXPECT_EQ(raster->height, 18);
}

TEST(LogoRaster, AsyncBuildGivesTheSameRaster) {
    const QByteArray bytes = encoded(withBlackSquare(100, 50, QRect(45, 20, 10, 10)));
    EXPECT_EQ(test::runTask(buildLogoBitsAsync(bytes)), buildLogoBits(bytes));
}

TEST(LogoRaster, JsonForm) {
    // Nine dots need two bytes per row, so two rows make four bytes: ff 80 and 01 80. The ninth
    // dot is the top bit of the second byte.
    const LogoRaster raster{.width = 9, .height = 2, .bits = QByteArray::fromHex("ff800180")};
    const OrderedJson json = raster.toJson();
    // Comparing the dumped text also fixes the key order and shows that bytes are written
    // unsigned, 255 and not -1.
    EXPECT_EQ(json.dump(), R"({"width":9,"height":2,"bits":[255,128,1,128]})");
    EXPECT_EQ(LogoRaster::fromJson(json), raster);

    // Reading is strict: the root must be an object, width a whole number from 1 to 384, and bits
    // an array of whole bytes from 0 to 255. Its length must match the size, so 9x2 with three
    // entries is refused because it needs four.
    for (const char* bad :
         {R"([])", R"({"height":2,"bits":[1,2,3,4]})",
          R"({"width":9.5,"height":2,"bits":[1,2,3,4]})", R"({"width":0,"height":2,"bits":[]})",
          R"({"width":385,"height":1,"bits":[]})", R"({"width":9,"height":2,"bits":[1,2,3]})",
          R"({"width":9,"height":2,"bits":[1,2,3,256]})",
          R"({"width":9,"height":2,"bits":[1,2,3,"4"]})",
          R"({"width":9,"height":2,"bits":"/4ABgA=="})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(LogoRaster::fromJson(OrderedJson::parse(bad)), DecodingError);
    }
}

TEST(LogoRaster, WireForm) {
    struct Case {
        const char* raster;
        const char* wire;  // null: none
    };
    // This conversion is more lenient than fromJson. A width of 8.9 is cut to 8, 511 and -1 keep
    // their low eight bits and become 255, 2.7 becomes 2, and entries that are not numbers become
    // 0. The bytes FF FF 02 00 00 then encode as //8CAAA=, although 8x1 needs only one. A width of
    // 0.5 is cut to 0 and gives no wire form.
    for (const Case& c : {
             Case{R"({"width":9,"height":2,"bits":[255,128,1,128]})",
                  R"({"width":9,"height":2,"bitsBase64":"/4ABgA=="})"},
             Case{R"({"width":8.9,"height":1,"bits":[511,-1,2.7,"x",null]})",
                  R"({"width":8,"height":1,"bitsBase64":"//8CAAA="})"},
             Case{R"({"width":0,"height":2,"bits":[]})", nullptr},
             Case{R"({"width":0.5,"height":2,"bits":[]})", nullptr},
             Case{R"({"width":"8","height":2,"bits":[]})", nullptr},
             Case{R"({"width":8,"height":2,"bits":"AA=="})", nullptr},
             Case{R"({"width":8,"height":2})", nullptr},
             Case{"null", nullptr},
         }) {
        SCOPED_TRACE(c.raster);
        const auto wire = encodeLogoBitsForWire(OrderedJson::parse(c.raster));
        if (c.wire == nullptr) {
            EXPECT_FALSE(wire);
        } else {
            ASSERT_TRUE(wire);
            EXPECT_EQ(wire->dump(), c.wire);
        }
    }
}

}  // namespace
}  // namespace kelmor
