/*
 * Holds parseJson and parseJsonOrDiscarded to the behaviour of the nlohmann parser, with a nesting
 * limit of 64 levels on top. Fixed tables cover the depth count, the refusals and the values
 * built. After that TextMaker generates random JSON, a test breaks it byte by byte, and both
 * parsers must agree on each variant. On a refusal parseJson throws JsonSyntaxError, while
 * parseJsonOrDiscarded returns a discarded value for the same text.
 */
#include "core/utils/json_parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// Gives depth openers followed by as many closers, so nested(3) is [[[]]]. The depth must not be
// negative, since the cast would turn it into a huge length.
std::string nested(int depth, char open = '[', char close = ']') {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonParse, CountsOnlyTheBracketsOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        bool tooDeep;
    };
    // These 200 openers are far over the limit, so the cases that put them inside a string pass
    // only if string content is skipped.
    const std::string deepText = std::string(200, '[');
    // Wrapping adds a level: an object around nested(64) reaches 65 and is too deep. In the
    // escaped backslash case the string ends after the backslash pair, so the 64 brackets behind
    // it count, and the outer array makes 65. Closers without openers must not add up to any
    // depth.
    const Case cases[] = {
        {"64 levels", nested(64), false},
        {"65 levels", nested(65), true},
        {"65 levels of objects", "{\"a\":" + nested(64) + "}", true},
        {"a deep body under a key", "{\"a\":" + nested(100000) + "}", true},
        {"brackets inside a string", "{\"s\":\"" + deepText + "\"}", false},
        {"an escaped quote does not end the string", "{\"s\":\"\\\"" + deepText + "\"}", false},
        {"an escaped backslash does", "[\"\\\\\"," + nested(64) + "]", true},
        {"an unclosed string", "[\"" + deepText, false},
        {"closing brackets only", std::string(500, ']'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nestedDeeperThan(c.text), c.tooDeep);
    }
}

TEST(JsonParse, RefusesTooDeepAndMalformedText) {
    // The deepest text still allowed. The outermost array holds one element, the next array, hence
    // size 1.
    EXPECT_EQ(parseJson(nested(64)).size(), 1u);
    EXPECT_TRUE(parseJson(R"({"s":"[[[[","n":[1,2]})").is_object());

    struct Case {
        const char* name;
        std::string text;
        std::string message;  // what() starts with it
    };
    const Case cases[] = {
        {"too deep", "{\"a\":" + nested(100000) + "}", "nesting too deep"},
        {"cut off", R"({"a":)", "[json.exception.parse_error"},
        {"a number out of range", R"({"lsn":1e400})", "[json.exception"},
        {"empty", "", "[json.exception.parse_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain EXPECT_THROW could not look at the message. If nothing is thrown, ADD_FAILURE
        // reports it, since the catch block with its check would be skipped.
        try {
            (void)parseJson(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const JsonSyntaxError& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test. It
            // leaves out the rest of the library's message, which carries details such as the
            // error position.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(parseJsonOrDiscarded(c.text).is_discarded());
    }
}

// The value is built apart from the library's parser: it must be the very value that parser
// gives, key order and duplicate keys included.
TEST(JsonParse, BuildsTheSameValueAsTheLibrarysParser) {
    const char* const texts[] = {
        R"({})",
        R"([])",
        R"("text")",
        R"(-12)",
        R"(18446744073709551615)",
        R"(true)",
        R"(null)",
        R"({"z":1,"a":2,"m":{"y":[1,2.5,-3,"x",null,false],"b":{}},"e":[]})",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"k":[1]},"b":2,"a":{"k":[2,3]}})",
        R"([{"id":"l-1","modifiers":[{"g":"x","price":3000.0}]},{"id":"l-2","modifiers":[]}])",
        R"({"s":"\u00e9\ud83d\ude00\n\"q\"","n":1e-7,"big":-9223372036854775808})",
        R"([[[[{"deep":[[{"k":"v"}]]}]]]])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const OrderedJson built = parseJson(text);
        const OrderedJson library = OrderedJson::parse(text);
        // Equality treats 1 and 1.0 as the same number, so the dumped text is compared as well:
        // there the two differ, and the order of keys shows too.
        EXPECT_EQ(built, library);
        EXPECT_EQ(built.dump(), library.dump());
        EXPECT_EQ(parseJsonOrDiscarded(text).dump(), library.dump());
    }

    // An object of many members, each holding a subtree: order and values kept.
    std::string wide = "{";
    // Keys run down from k299 to k0 while the numbers run up, so a parser that sorted the keys
    // would be caught. The x strings take lengths from 0 to 39, which mixes empty, short and
    // longer text.
    for (int i = 0; i < 300; ++i) {
        if (i > 0) wide += ",";
        wide += "\"k" + std::to_string(299 - i) + "\":{\"lines\":[" + std::to_string(i) +
                ",{\"x\":\"" + std::string(static_cast<std::size_t>(i % 40), 'y') + "\"}]}";
    }
    wide += "}";
    EXPECT_EQ(parseJson(wide).dump(), OrderedJson::parse(wide).dump());
}

// Same value, same types (an unsigned 1 and a signed 1 compare equal, but are told apart here).
bool sameTree(const OrderedJson& a, const OrderedJson& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // The loop below tests only ia against its end, so equal sizes are what keep ib from
        // running past its own. Walking both in step also makes key order part of the comparison.
        if (a.size() != b.size()) return false;
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !sameTree(ia.value(), ib.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        // Compares the bits, because 0.0 == -0.0 holds for doubles and would hide a lost sign.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

// Random JSON text as terminals, the cloud and our own encoder write it, and as they might not:
// spacing, escapes, multi-byte UTF-8, surrogate pairs, duplicate keys, integers past both
// 64-bit ranges, exponents at the ends of the double range.
class TextMaker {
public:
    // A fixed seed lets the same build produce the same texts on each run, so a failure can be
    // repeated.
    explicit TextMaker(unsigned seed) : random_(seed) {}

    std::string value(int depth) {
        // Beyond depth 4 only choices 0 to 4 remain, all of them scalars, which ends the
        // recursion. From value(0) at most five containers nest, well under the limit of 64, so
        // the depth check never refuses a generated text. Numbers hold two of the choices and so
        // come up more often.
        switch (pick(depth > 4 ? 5 : 7)) {
            case 0: return number();
            case 1: return string();
            case 2: return pick(2) ? "true" : "false";
            case 3: return "null";
            case 4: return number();
            case 5: return object(depth + 1);
            default: return array(depth + 1);
        }
    }

private:
    // The distribution includes both bounds, so the result lies in 0 to n - 1 and can index an
    // array of n entries. n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    std::string space() {
        // Three of the seven entries are empty, so compact and spaced text both turn up.
        static const char* const kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
        return kSpaces[pick(7)];
    }
    std::string object(int depth) {
        std::string out = "{" + space();
        const int members = pick(6);
        for (int i = 0; i < members; ++i) {
            if (i > 0) out += "," + space();
            // About one member in five takes the fixed key, so an object with several members can
            // hold the same key twice.
            out += (pick(5) == 0 ? std::string("\"dup\"") : string()) + space() + ":" + space() +
                   value(depth) + space();
        }
        return out + "}";
    }
    std::string array(int depth) {
        std::string out = "[" + space();
        const int elements = pick(6);
        for (int i = 0; i < elements; ++i)
            out += (i > 0 ? "," + space() : std::string()) + value(depth) + space();
        return out + "]";
    }
    std::string number() {
        // Neighbours on both sides of the integer limits: 9223372036854775807 still fits a signed
        // 64-bit integer, 9223372036854775808 only an unsigned one, and 18446744073709551616
        // neither, so the library reads it as a double. The type check in sameTree notices a wrong
        // choice.
        static const char* const kNumbers[] = {"0",
                                               "-0",
                                               "7",
                                               "-42",
                                               "32000",
                                               "9223372036854775807",
                                               "9223372036854775808",
                                               "18446744073709551615",
                                               "18446744073709551616",
                                               "-9223372036854775808",
                                               "-9223372036854775809",
                                               "123456789012345678901234567890",
                                               "0.5",
                                               "-0.0",
                                               "32000.0",
                                               "1e5",
                                               "1E+5",
                                               "2.5e-3",
                                               "1e308",
                                               "1.7976931348623157e308",
                                               "4.9e-324",
                                               "1e-320",
                                               "0.1",
                                               "3.141592653589793238",
                                               "-1.5E-7"};
        return kNumbers[pick(static_cast<int>(std::size(kNumbers)))];
    }
    std::string string() {
        // Pieces are JSON source, not decoded text: "\\n" is a backslash and an n. The surrogate
        // pair is one piece, so it is split only when a byte is broken later. The last piece puts
        // brackets and an escaped quote inside a string, where they must not count as structure.
        static const char* const kPieces[] = {"a",
                                              "Palov",
                                              "o'g'il",
                                              "\\\"",
                                              "\\\\",
                                              "\\/",
                                              "\\n",
                                              "\\t",
                                              "\\b",
                                              "\\f",
                                              "\\r",
                                              "\\u00e9",
                                              "\\u0000",
                                              "\\u20AC",
                                              "\\ud83d\\ude00",
                                              "\xc3\xa9",
                                              "\xd0\x9f\xd0\xbb",
                                              "\xe2\x82\xac",
                                              "\xf0\x9f\x98\x80",
                                              "\xef\xbf\xbf",
                                              " ",
                                              "{[\\\"]}"};
        std::string out = "\"";
        const int pieces = pick(5);
        for (int i = 0; i < pieces; ++i)
            out += kPieces[pick(static_cast<int>(std::size(kPieces)))];
        return out + "\"";
    }

    std::mt19937 random_;
};

// The quick reader and the library's parser agree on every text: the same value with the same
// types where the library accepts it, a refusal where it does not. Broken texts are the
// generated ones with a byte cut, doubled or replaced.
TEST(JsonParse, AgreesWithTheLibraryOnGeneratedAndBrokenTexts) {
    TextMaker maker(20261217);
    // Breaking draws from its own generator, so changing the number of broken variants leaves the
    // generated texts as they were.
    std::mt19937 random(7);
    // Replacement bytes: JSON punctuation, characters found in numbers and escapes, and bytes
    // outside ASCII that can spoil UTF-8.
    const std::string bytes = "{}[]\",:\\ 0-1.eE+u\x80\xc3\xed\xa0\xf4\x90";
    int accepted = 0;
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = maker.value(0);
        // The unbroken text is tested too, so a round gives seven variants, one intact and six
        // broken.
        std::vector<std::string> variants{text};
        for (int m = 0; m < 6 && !text.empty(); ++m) {
            std::string broken = text;
            const std::size_t at = random() % broken.size();
            switch (random() % 3) {
                case 0: broken.erase(at, 1); break;
                case 1: broken.insert(at, 1, broken[at]); break;
                default: broken[at] = bytes[random() % bytes.size()]; break;
            }
            variants.push_back(std::move(broken));
        }
        for (const std::string& variant : variants) {
            // With no callback and exceptions turned off, the library returns a discarded value
            // for bad text, the same form parseJsonOrDiscarded uses.
            const OrderedJson library = OrderedJson::parse(variant, nullptr, false);
            const OrderedJson ours = parseJsonOrDiscarded(variant);
            // A breakage may leave valid JSON, so the library's verdict decides, not the fact that
            // a byte was changed.
            ASSERT_EQ(ours.is_discarded(), library.is_discarded()) << variant;
            if (library.is_discarded()) {
                ++refused;
                EXPECT_THROW((void)parseJson(variant), JsonSyntaxError) << variant;
                continue;
            }
            ++accepted;
            ASSERT_TRUE(sameTree(ours, library)) << variant << "\n" << ours.dump();
        }
    }
    // Both sides of the comparison were exercised.
    EXPECT_GT(accepted, 3000);
    // At most 3000 of the accepted texts can be unbroken ones, so the check above also needs
    // broken variants that still parse, such as 7 doubled to 77.
    EXPECT_GT(refused, 3000);
}

TEST(JsonParse, RefusesTrailingTextAndBrokenValuesAsTheLibraryDoes) {
    // Covers text after a complete value, a trailing comma, an unclosed array, a missing colon, a
    // cut literal, a raw control character in a string and an unknown escape.
    for (const char* text : {R"({"a":1} x)", R"({"a":1,})", R"([1,2)", R"({"a" 1})", R"(nul)",
                             "\"\x01\"", R"({"a":"\q"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)parseJson(text), JsonSyntaxError);
        EXPECT_TRUE(parseJsonOrDiscarded(text).is_discarded());
    }
}

}  // namespace
}  // namespace kelmor
