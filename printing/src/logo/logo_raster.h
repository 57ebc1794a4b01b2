// The 1-bit picture form of the receipt logos: what is kept in the preferences, carried in print
// payloads as "logoBits" and "footerLogoBits", and printed with GS v 0. A picture becomes this
// form once, when it arrives, never at print time.
#pragma once

#include "core/utils/json_fwd.h"

#include <QByteArray>
#include <QCoroTask>

#include <cstdint>
#include <optional>

namespace kelmor {

// The widest and highest logo in dots: the printable width of 80 mm paper.
inline constexpr std::int64_t kMaxLogoDots = 384;

struct LogoRaster {
    std::int64_t width = 0;   // dots, 1..384
    std::int64_t height = 0;  // dots, 1..384
    // The rows from the top, widthBytes(width) bytes each, the most significant bit the leftmost
    // dot, a set bit black; the bits of a row's last byte beyond the width are 0.
    QByteArray bits;

    bool operator==(const LogoRaster&) const = default;

    static std::int64_t widthBytes(std::int64_t width) { return (width + 7) / 8; }

    // {"width", "height", "bits": [0..255, ...]}.
    OrderedJson toJson() const;
    // Throws DecodingError unless "width" and "height" are whole numbers of 1..384 and "bits" is
    // a list of exactly widthBytes × height integers of 0..255.
    static LogoRaster fromJson(const OrderedJson& json);
};

// The logo raster of a picture file (its format recognised from the content): trimmed to its ink
// plus a margin of 2 pixels, scaled down (never up) to fit 384 × 384 dots, and thresholded (a
// pixel is ink when it is mostly opaque and darker than mid-grey). None when the bytes are not a
// picture, the picture says it is larger than decodeLimits allow, or the result would be empty or
// higher than 384 dots.
std::optional<LogoRaster> buildLogoBits(const QByteArray& imageBytes);

// The same on a worker thread: decoding a large picture takes long enough to be felt on the
// event loop.
QCoro::Task<std::optional<LogoRaster>> buildLogoBitsAsync(QByteArray imageBytes);

// Pictures are refused before decoding when they say they are wider or higher than this, or hold
// more pixels: a small file can declare a picture whose decoded form would not fit in memory.
inline constexpr std::int64_t kMaxDecodedSide = 10'000;
inline constexpr std::int64_t kMaxDecodedPixels = 25'000'000;

// The form terminals fetch: {"width", "height", "bitsBase64"} with the bits in standard base64.
// None for a value that is not an object, whose "width" or "height" is not a number with an
// integer part above 0, or whose "bits" is not a list. Elements of "bits" that are numbers give
// their integer part's low 8 bits, any other element 0.
std::optional<OrderedJson> encodeLogoBitsForWire(const OrderedJson& raster);

}  // namespace kelmor
