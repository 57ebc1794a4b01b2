#include "printing/src/esc_pos/text_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace kelmor {

namespace {

constexpr char kUnknown = '?';
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and moves past it. A byte that starts no valid sequence
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short) is one unknown
// character, and decoding goes on at the next byte.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return kReplacement;
    }
    if (text.size() - i < static_cast<std::size_t>(extra)) return kReplacement;
    for (int k = 0; k < extra; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return kReplacement;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    i += extra;
    return cp;
}

// Document text comes from terminals and the cloud (names, notes). A control character in it
// would reach the printer as the start of a command (ESC p opens the cash drawer), so only the
// line and tab controls pass.
bool isBlockedControl(char32_t cp) {
    return (cp < 0x20 && cp != '\n' && cp != '\r' && cp != '\t') || cp == 0x7F;
}

bool isTypographicApostrophe(char32_t cp) {
    return cp == 0x02BB || cp == 0x02BC || cp == 0x2018 || cp == 0x2019 || cp == 0x2032;
}

// The characters outside the Russian alphabet that both Cyrillic tables place: each with its
// Windows-1251 and CP866 byte, 0 where the table has no place for it. The Uzbek letters
// without a place go to the nearest Russian letter.
struct CyrillicExtra {
    char32_t cp;
    unsigned char cp1251;
    unsigned char cp866;
};
constexpr std::array<CyrillicExtra, 19> kCyrillicExtras{{
    {0x00AB, 0xAB, 0},     // «
    {0x00BB, 0xBB, 0},     // »
    {0x00D7, 'x', 'x'},    // ×
    {0x0401, 0xA8, 0xF0},  // Ё
    {0x040E, 0xD3, 0x93},  // Ў as У
    {0x0451, 0xB8, 0xF1},  // ё
    {0x045E, 0xF3, 0xE3},  // ў as у
    {0x0492, 0xC3, 0x83},  // Ғ as Г
    {0x0493, 0xE3, 0xA3},  // ғ as г
    {0x049A, 0xCA, 0x8A},  // Қ as К
    {0x049B, 0xEA, 0xAA},  // қ as к
    {0x04A2, 0xCD, 0x8D},  // Ң as Н
    {0x04A3, 0xED, 0xAD},  // ң as н
    {0x04B2, 0xD5, 0x95},  // Ҳ as Х
    {0x04B3, 0xF5, 0xE5},  // ҳ as х
    {0x2013, 0x96, 0},     // en dash
    {0x2014, 0x97, 0},     // em dash
    {0x2116, 0xB9, 0},     // №
    {0x2500, '-', '-'},    // box-drawing line
}};

char cyrillicExtra(char32_t cp, bool cp1251) {
    for (const CyrillicExtra& e : kCyrillicExtras) {
        if (e.cp == cp) {
            const unsigned char b = cp1251 ? e.cp1251 : e.cp866;
            return b == 0 ? kUnknown : static_cast<char>(b);
        }
    }
    return kUnknown;
}

char toCp1251(char32_t cp) {
    if (cp >= 0x0410 && cp <= 0x044F) return static_cast<char>(cp - 848);
    return cyrillicExtra(cp, true);
}

char toCp866(char32_t cp) {
    if (cp >= 0x0410 && cp <= 0x043F) return static_cast<char>(cp - 912);
    if (cp >= 0x0440 && cp <= 0x044F) return static_cast<char>(cp - 864);
    return cyrillicExtra(cp, false);
}

// The upper halves (bytes 0x80 to 0xFF) of the Latin tables; 0 marks a byte with no
// character.
using UpperHalf = std::array<char16_t, 128>;

constexpr UpperHalf kCp437{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// PC850 with the euro sign in place of the dotless i.
constexpr UpperHalf kCp858{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x20AC, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Windows-1252 differs from Latin-1 only in 0x80 to 0x9F.
constexpr UpperHalf kCp1252 = [] {
    UpperHalf half{
        0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x0000, 0x017D, 0x0000, 0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
    };
    for (std::size_t b = 0x20; b < half.size(); ++b)
        half[b] = static_cast<char16_t>(0x80 + b);
    return half;
}();

// The upper half inverted and sorted by code point, for a binary search per character.
struct LatinEntry {
    char16_t cp;
    unsigned char byte;
};
using LatinIndex = std::array<LatinEntry, 128>;

constexpr LatinIndex indexOf(const UpperHalf& half) {
    LatinIndex index{};
    for (std::size_t b = 0; b < half.size(); ++b)
        index[b] = {half[b], static_cast<unsigned char>(0x80 + b)};
    std::sort(index.begin(), index.end(),
              [](const LatinEntry& a, const LatinEntry& b) { return a.cp < b.cp; });
    return index;
}

constexpr LatinIndex kCp437Index = indexOf(kCp437);
constexpr LatinIndex kCp858Index = indexOf(kCp858);
constexpr LatinIndex kCp1252Index = indexOf(kCp1252);

char toLatin(char32_t cp, const LatinIndex& index) {
    const auto it = std::lower_bound(index.begin(), index.end(), cp,
                                     [](const LatinEntry& e, char32_t c) { return e.cp < c; });
    if (it != index.end() && it->cp == cp) return static_cast<char>(it->byte);
    // The same folding the Cyrillic tables apply, for the tables without these signs.
    if (cp == 0x00D7) return 'x';
    if (cp == 0x2500) return '-';
    return kUnknown;
}

std::string normalisedName(std::string_view encoding) {
    std::string out;
    out.reserve(encoding.size());
    for (const char c : encoding) {
        if (c == '-' || c == '_' || c == ' ') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

TextCodec TextCodec::forEncoding(std::string_view encoding) {
    const std::string name = normalisedName(encoding);
    if (name == "cp1251" || name == "windows1251" || name == "win1251") {
        return TextCodec(Charset::cp1251);
    }
    if (name == "cp858") return TextCodec(Charset::cp858);
    if (name == "cp1252" || name == "windows1252" || name == "win1252") {
        return TextCodec(Charset::cp1252);
    }
    if (name == "cp437" || name == "latin1" || name == "ascii") return TextCodec(Charset::cp437);
    return TextCodec(Charset::cp866);
}

int TextCodec::codeTable() const {
    switch (charset_) {
        case Charset::cp866: return 17;
        case Charset::cp1251: return 46;
        case Charset::cp858: return 19;
        case Charset::cp1252: return 32;
        case Charset::cp437: return 0;
    }
    return 17;
}

void TextCodec::encodeInto(QByteArray& out, std::string_view utf8Text) const {
    // Every character takes at least one input byte and gives exactly one output byte.
    const qsizetype start = out.size();
    out.resize(start + static_cast<qsizetype>(utf8Text.size()));
    char* const first = out.data() + start;
    char* next = first;
    std::size_t i = 0;
    while (i < utf8Text.size()) {
        char32_t cp = nextCodePoint(utf8Text, i);
        if (isTypographicApostrophe(cp)) cp = '\'';
        if (isBlockedControl(cp)) cp = kUnknown;
        if (cp < 0x80) {
            *next++ = static_cast<char>(cp);
            continue;
        }
        switch (charset_) {
            case Charset::cp866: *next++ = toCp866(cp); break;
            case Charset::cp1251: *next++ = toCp1251(cp); break;
            case Charset::cp858: *next++ = toLatin(cp, kCp858Index); break;
            case Charset::cp1252: *next++ = toLatin(cp, kCp1252Index); break;
            case Charset::cp437: *next++ = toLatin(cp, kCp437Index); break;
        }
    }
    out.truncate(start + (next - first));
}

QByteArray TextCodec::encode(std::string_view utf8Text) const {
    QByteArray out;
    encodeInto(out, utf8Text);
    return out;
}

int escposCodeTable(std::string_view encoding) {
    return TextCodec::forEncoding(encoding).codeTable();
}

QByteArray encodeForCodepage(std::string_view utf8Text, std::string_view encoding) {
    return TextCodec::forEncoding(encoding).encode(utf8Text);
}

}  // namespace kelmor
