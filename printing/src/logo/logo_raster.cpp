/*
 * Turns the bytes of a picture into a packed 1-bit raster and carries that raster between its JSON
 * forms. buildLogoBits decodes, crops to inkBounds, shrinks with nearestNeighbour and packs the
 * dots; isInk decides both the crop and the packing, so the two judge a pixel by the same rule.
 * toJson and fromJson mirror each other and fromJson is strict, while encodeLogoBitsForWire reads
 * a JSON value directly and tolerates odd elements. Nothing here keeps state between calls.
 */
#include "printing/src/logo/logo_raster.h"

#include "core/utils/json_values.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <string>

namespace kelmor {

namespace {

// Decoding allocates at most this much, also for formats that cannot tell their size up front.
constexpr int kDecodeAllocationLimitMb = 128;

// Expects straight, not premultiplied, ARGB. The weights follow perceived brightness: opaque pure
// red gives 0.299 × 255 = 76.2 and is ink, opaque pure green gives 149.7 and is not.
bool isInk(QRgb pixel) {
    if (qAlpha(pixel) < 128) return false;
    return 0.299 * qRed(pixel) + 0.587 * qGreen(pixel) + 0.114 * qBlue(pixel) < 128.0;
}

// The smallest rectangle holding every ink pixel, widened by 2 on every side within the picture;
// the picture itself when there is no ink.
QRect inkBounds(const QImage& image) {
    // The start values lie outside the picture on the opposite sides, so the first ink pixel sets
    // all four, and a right still at -1 means no ink was found.
    int left = image.width();
    int top = image.height();
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (!isInk(row[x])) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return image.rect();
    // The corners are inclusive. Ink in columns 1..97 of a picture 100 wide gives left max(-1, 0)
    // = 0 and right min(99, 99) = 99, a width of 100.
    left = std::max(left - 2, 0);
    top = std::max(top - 2, 0);
    right = std::min(right + 2, image.width() - 1);
    bottom = std::min(bottom + 2, image.height() - 1);
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Each new pixel takes the source pixel at its position scaled down.
QImage nearestNeighbour(const QImage& source, int width, int height) {
    QImage scaled(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        // Multiplied in 64 bits before dividing, and rounded down so that the row stays inside the
        // source: from 1000 rows to 384, the last row 383 reads source row 997.
        const auto sy = static_cast<int>(static_cast<std::int64_t>(y) * source.height() / height);
        const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(sy));
        auto* to = reinterpret_cast<QRgb*>(scaled.scanLine(y));
        for (int x = 0; x < width; ++x)
            to[x] = from[static_cast<std::int64_t>(x) * source.width() / width];
    }
    return scaled;
}

// Both sides and the product must pass: 6000 × 4000 is 24 million pixels and accepted, 6000 × 5000
// is 30 million and refused although each side is allowed.
bool withinDecodeLimits(const QSize& size) {
    const std::int64_t w = size.width();
    const std::int64_t h = size.height();
    return w <= kMaxDecodedSide && h <= kMaxDecodedSide && w * h <= kMaxDecodedPixels;
}

// A number that readInteger rejects becomes none here, so that encodeLogoBitsForWire can answer
// none instead of throwing.
std::optional<std::int64_t> positiveIntegerPart(const OrderedJson* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    try {
        const std::int64_t n = json::readInteger(*value, "value");
        if (n > 0) return n;
    } catch (const DecodingError&) {
    }
    return std::nullopt;
}

// The low 8 bits of a number's integer part; 0 for anything else. Integer parts beyond the
// 64-bit range are multiples of 256.
unsigned lowByte(const OrderedJson& value) {
    // Asked first because is_number_integer is also true for unsigned values.
    if (value.is_number_unsigned()) return static_cast<unsigned>(value.get<std::uint64_t>() & 0xFF);
    // Negative numbers wrap as in two's complement: -1 gives 255, and 300 gives 44.
    if (value.is_number_integer()) return static_cast<unsigned>(value.get<std::int64_t>() & 0xFF);
    if (!value.is_number()) return 0;
    const double whole = std::trunc(value.get<double>());
    // Converting a double outside the 64-bit range is undefined, so it is caught before the cast;
    // the negated form catches NaN too. Doubles between 9.2e18 and the end of the range are
    // multiples of 1024, so 0 is their low byte as well.
    if (!(whole > -9.2e18 && whole < 9.2e18)) return 0;
    return static_cast<unsigned>(static_cast<std::int64_t>(whole) & 0xFF);
}

}  // namespace

OrderedJson LogoRaster::toJson() const {
    OrderedJson bytes = OrderedJson::array();
    bytes.get_ref<OrderedJson::array_t&>().reserve(static_cast<std::size_t>(bits.size()));
    // char may be signed, and without the cast a byte 0x80 could be written as -128, which
    // fromJson refuses.
    for (const char b : bits)
        bytes.push_back(static_cast<unsigned char>(b));
    return OrderedJson{{"width", width}, {"height", height}, {"bits", std::move(bytes)}};
}

LogoRaster LogoRaster::fromJson(const OrderedJson& json) {
    if (!json.is_object()) json::throwWrongType("logo", "an object", json);
    LogoRaster raster;
    for (const auto& [key, field] :
         {std::pair{"width", &raster.width}, {"height", &raster.height}}) {
        const OrderedJson* value = json::find(json, key);
        if (value == nullptr) json::throwMissing(key);
        // Checked before reading so that a floating-point number such as 384.0 is refused rather
        // than converted.
        if (!value->is_number_integer()) json::throwWrongType(key, "a whole number", *value);
        *field = json::readInteger(*value, key);
        if (*field < 1 || *field > kMaxLogoDots) {
            throw DecodingError("\"" + std::string(key) + "\" must be 1.." +
                                std::to_string(kMaxLogoDots) + ", got " + std::to_string(*field));
        }
    }
    const OrderedJson* bits = json::find(json, "bits");
    if (bits == nullptr) json::throwMissing("bits");
    if (!bits->is_array()) json::throwWrongType("bits", "a list", *bits);
    // Both sides are within 1..384 by now, so this is at most 48 × 384 = 18432. A raster 10 dots
    // wide and 3 high needs 2 bytes a row, 6 in all.
    const std::int64_t expected = widthBytes(raster.width) * raster.height;
    if (static_cast<std::int64_t>(bits->size()) != expected) {
        throw DecodingError("\"bits\" holds " + std::to_string(bits->size()) + " bytes, " +
                            std::to_string(expected) + " expected");
    }
    raster.bits.reserve(static_cast<qsizetype>(expected));
    for (const OrderedJson& b : *bits) {
        // An unsigned value too large for 64 signed bits turns negative in the conversion and is
        // refused with the others.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
            throw DecodingError("\"bits\" must hold integers of 0..255, got " + b.dump());
        raster.bits.append(static_cast<char>(b.get<std::int64_t>()));
    }
    return raster;
}

std::optional<LogoRaster> buildLogoBits(const QByteArray& imageBytes) {
    QBuffer buffer;
    buffer.setData(imageBytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(kDecodeAllocationLimitMb);
    // The size is read without decoding the pixels. A quarter turn applied on reading swaps the
    // sides, which the limits treat alike.
    if (const QSize declared = reader.size(); declared.isValid() && !withinDecodeLimits(declared))
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    // isInk and the row casts need one 32-bit straight ARGB value per pixel; other formats lay out
    // their rows differently.
    image.convertTo(QImage::Format_ARGB32);

    // Cropped before scaling, so that an empty border does not use up dots of the logo.
    const QRect bounds = inkBounds(image);
    if (bounds.width() < image.width() || bounds.height() < image.height())
        image = image.copy(bounds);

    const std::int64_t width = image.width();
    const std::int64_t height = image.height();
    if (width <= 0 || height <= 0) return std::nullopt;
    // The width is fitted first, then the height if it is still too large. For 800 × 1200, a
    // target of 384 would be 576 high, so the target becomes floor(384 / 1.5) = 256 and the height
    // 384.
    std::int64_t target = std::min(width, kMaxLogoDots);
    if (static_cast<double>(target) * height / width > kMaxLogoDots) {
        target = static_cast<std::int64_t>(
            std::floor(kMaxLogoDots / (static_cast<double>(height) / width)));
    }
    // A very tall picture can round down to 0: 2 × 2000 gives floor(0.384), is raised to 1, and is
    // then refused below at a height of 1000.
    target = std::max<std::int64_t>(target, 1);
    if (target < width) {
        const auto newHeight =
            static_cast<std::int64_t>(std::llround(static_cast<double>(target) * height / width));
        // A very flat picture loses its height: 1000 × 1 scales to 0.384, which rounds to 0.
        if (newHeight < 1) return std::nullopt;
        image = nearestNeighbour(image, static_cast<int>(target), static_cast<int>(newHeight));
    }
    // A picture too narrow to scale down any further cannot fit the logo's height.
    if (image.height() > kMaxLogoDots) return std::nullopt;

    LogoRaster raster{.width = image.width(), .height = image.height()};
    const std::int64_t rowBytes = LogoRaster::widthBytes(raster.width);
    // Starts all white; only ink sets bits, which leaves the spare bits at the end of a row 0.
    raster.bits = QByteArray(static_cast<qsizetype>(rowBytes * raster.height), '\0');
    char* bits = raster.bits.data();
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The dot in column 10 goes to byte 1 of its row as 0x80 >> 2 = 0x20.
            if (isInk(row[x])) bits[y * rowBytes + x / 8] |= static_cast<char>(0x80 >> (x % 8));
        }
    }
    return raster;
}

QCoro::Task<std::optional<LogoRaster>> buildLogoBitsAsync(QByteArray imageBytes) {
    // buildLogoBits works only on its argument and its locals, which lets it run on a pool thread;
    // run keeps its own copy of the byte array for it.
    QFuture<std::optional<LogoRaster>> converting = QtConcurrent::run(&buildLogoBits, imageBytes);
    co_return co_await converting;
}

std::optional<OrderedJson> encodeLogoBitsForWire(const OrderedJson& raster) {
    if (!raster.is_object()) return std::nullopt;
    const auto width = positiveIntegerPart(json::find(raster, "width"));
    const auto height = positiveIntegerPart(json::find(raster, "height"));
    const OrderedJson* bits = json::find(raster, "bits");
    if (!width || !height || bits == nullptr || !bits->is_array()) return std::nullopt;
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(bits->size()));
    // An element that is no number still yields a byte, so the later ones keep their positions:
    // [255, 300, "x"] becomes the bytes 255, 44, 0 and the text "/ywA".
    for (const OrderedJson& b : *bits) {
        bytes.append(static_cast<char>(lowByte(b)));
    }
    return OrderedJson{
        {"width", *width}, {"height", *height}, {"bitsBase64", bytes.toBase64().toStdString()}};
}

}  // namespace kelmor
