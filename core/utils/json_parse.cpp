#include "core/utils/json_parse.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

namespace {
constexpr const char* kTooDeep = "nesting too deep";

// The object of the gathered members, put in place once with room for all of them. The
// key-ordered object is a vector of pairs with a const key: growing it member by member copies
// every member already in place, and with them whole subtrees (an order's lines, each line's
// modifiers) once per doubling. Duplicate keys keep the first key's place and the last value,
// as the library's parser does.
OrderedJson objectOf(std::vector<std::pair<std::string, OrderedJson>>& gathered) {
    OrderedJson object(OrderedJson::value_t::object);
    auto& members = object.get_ref<OrderedJson::object_t&>();
    members.reserve(gathered.size());
    for (auto& [name, value] : gathered) {
        const std::string& key = name;
        auto same = std::find_if(members.begin(), members.end(),
                                 [&key](const auto& member) { return member.first == key; });
        if (same != members.end()) {
            same->second = std::move(value);
        } else {
            members.emplace_back(std::move(name), std::move(value));
        }
    }
    return object;
}

// The usual text (what terminals, the cloud and the database send) read in one pass over its
// bytes: strings are copied in runs, numbers converted in place. Anything it does not take at
// once (malformed text, a byte order mark, a number out of range, an unpaired surrogate) is left
// to the library's parser, which gives the value or the exact reason, so both readers agree on
// every text: non-negative integers are unsigned, negative ones signed, integers too large for
// either and numbers with a fraction or exponent are doubles, and strings must be UTF-8.
class FastReader {
public:
    explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
        // Room for every depth: a deeper object's list must not move a shallower one's.
        scratch_.reserve(kMaxJsonNesting + 2);
    }

    std::optional<OrderedJson> read() {
        OrderedJson value;
        skipSpace();
        if (!readValue(value, 0)) return std::nullopt;
        skipSpace();
        if (p_ != end_) return std::nullopt;
        return value;
    }

private:
    using Members = std::vector<std::pair<std::string, OrderedJson>>;

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool readValue(OrderedJson& out, int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return readObject(out, depth + 1);
            case '[': return readArray(out, depth + 1);
            case '"': {
                std::string text;
                if (!readString(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            default: return readNumber(out);
        }
    }

    bool readObject(OrderedJson& out, int depth) {
        if (depth > kMaxJsonNesting) return false;
        ++p_;
        Members& members = scratch(depth);
        members.clear();
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            out = OrderedJson(OrderedJson::value_t::object);
            return true;
        }
        while (true) {
            if (p_ == end_ || *p_ != '"') return false;
            std::string name;
            if (!readString(name)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skipSpace();
            OrderedJson value;
            if (!readValue(value, depth)) return false;
            members.emplace_back(std::move(name), std::move(value));
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == '}') break;
            if (*p_ != ',') return false;
            ++p_;
            skipSpace();
        }
        ++p_;
        out = objectOf(members);
        return true;
    }

    bool readArray(OrderedJson& out, int depth) {
        if (depth > kMaxJsonNesting) return false;
        ++p_;
        OrderedJson::array_t elements;
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            out = OrderedJson(OrderedJson::value_t::array);
            return true;
        }
        while (true) {
            OrderedJson value;
            if (!readValue(value, depth)) return false;
            elements.push_back(std::move(value));
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == ']') break;
            if (*p_ != ',') return false;
            ++p_;
            skipSpace();
        }
        ++p_;
        out = OrderedJson(OrderedJson::value_t::array);
        out.get_ref<OrderedJson::array_t&>() = std::move(elements);
        return true;
    }

    // At the opening quote; leaves the reader after the closing one.
    bool readString(std::string& out) {
        ++p_;
        const char* run = p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c == '\\') {
                out.append(run, p_);
                ++p_;
                if (!readEscape(out)) return false;
                run = p_;
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                ++p_;
            } else if (!skipUtf8()) {
                return false;
            }
        }
        return false;
    }

    // One well-formed UTF-8 sequence of two to four bytes (RFC 3629: no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    bool skipUtf8() {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const auto left = static_cast<std::size_t>(end_ - p_);
        const auto tail = [s](std::size_t i) { return s[i] >= 0x80 && s[i] <= 0xBF; };
        std::size_t length = 0;
        if (s[0] >= 0xC2 && s[0] <= 0xDF) {
            length = 2;
            if (left < 2 || !tail(1)) return false;
        } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
            length = 3;
            if (left < 3 || !tail(2)) return false;
            const unsigned low = s[0] == 0xE0 ? 0xA0 : 0x80;
            const unsigned high = s[0] == 0xED ? 0x9F : 0xBF;
            if (s[1] < low || s[1] > high) return false;
        } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
            length = 4;
            if (left < 4 || !tail(2) || !tail(3)) return false;
            const unsigned low = s[0] == 0xF0 ? 0x90 : 0x80;
            const unsigned high = s[0] == 0xF4 ? 0x8F : 0xBF;
            if (s[1] < low || s[1] > high) return false;
        } else {
            return false;
        }
        p_ += length;
        return true;
    }

    bool readHex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            out = out * 16 + digit;
        }
        return true;
    }

    // After the backslash.
    bool readEscape(std::string& out) {
        if (p_ == end_) return false;
        const char c = *p_++;
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        unsigned code = 0;
        if (!readHex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!readHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, code);
        return true;
    }

    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    bool readNumber(OrderedJson& out) {
        const char* start = p_;
        const auto digits = [this] {
            const char* from = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
            return p_ > from;
        };
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            integral = false;
            if (!digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            integral = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        if (integral && negative) {
            std::int64_t value = 0;
            const auto [at, error] = std::from_chars(start, p_, value);
            if (error != std::errc() || at != p_) return false;
            out = static_cast<OrderedJson::number_integer_t>(value);
            return true;
        }
        if (integral) {
            std::uint64_t value = 0;
            const auto [at, error] = std::from_chars(start, p_, value);
            if (error != std::errc() || at != p_) return false;
            out = static_cast<OrderedJson::number_unsigned_t>(value);
            return true;
        }
        double value = 0;
        const auto [at, error] = std::from_chars(start, p_, value);
        if (error != std::errc() || at != p_ || !std::isfinite(value)) return false;
        out = value;
        return true;
    }

    Members& scratch(int depth) {
        while (static_cast<int>(scratch_.size()) <= depth)
            scratch_.emplace_back();
        return scratch_[static_cast<std::size_t>(depth)];
    }

    const char* p_;
    const char* end_;
    // One list of members per depth, kept for the next object at that depth.
    std::vector<Members> scratch_;
};

// The value of the text, or the library's reason it is not JSON.
std::optional<OrderedJson> parseRead(std::string_view text, std::string* reason) {
    if (std::optional<OrderedJson> quick = FastReader(text).read()) return quick;
    // What the quick reader left: the library decides, with its own value or reason.
    try {
        return OrderedJson::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        if (reason) *reason = e.what();
        return std::nullopt;
    }
}
}  // namespace

bool nestedDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        switch (c) {
            case '"':
                // Skip the string: to its closing quote, stepping over escaped characters.
                while (p < end) {
                    const void* stop = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                    if (stop == nullptr) return false;
                    const char* quote = static_cast<const char*>(stop);
                    std::size_t backslashes = 0;
                    for (const char* b = quote; b > p && b[-1] == '\\'; --b)
                        ++backslashes;
                    p = quote + 1;
                    if (backslashes % 2 == 0) break;
                }
                break;
            case '{':
            case '[':
                if (++depth > maxDepth) return true;
                break;
            case '}':
            case ']': --depth; break;
            default: break;
        }
    }
    return false;
}

OrderedJson parseJson(std::string_view text) {
    if (nestedDeeperThan(text)) throw JsonSyntaxError(kTooDeep);
    std::string reason;
    std::optional<OrderedJson> value = parseRead(text, &reason);
    if (!value) throw JsonSyntaxError(reason);
    return std::move(*value);
}

OrderedJson parseJsonOrDiscarded(std::string_view text) {
    if (nestedDeeperThan(text)) return OrderedJson(OrderedJson::value_t::discarded);
    std::optional<OrderedJson> value = parseRead(text, nullptr);
    if (!value) return OrderedJson(OrderedJson::value_t::discarded);
    return std::move(*value);
}

}  // namespace kelmor
