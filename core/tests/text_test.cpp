// Outside text made safe for a log line.
#include "core/utils/text.h"

#include <gtest/gtest.h>

namespace kelmor {
namespace {

TEST(EscapeForLog, KeepsTextAndEscapesWhatCouldBreakALine) {
    struct Case {
        const char* name;
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"plain", "/api/v1/pos/orders?x=1", "/api/v1/pos/orders?x=1"},
        {"UTF-8 kept", "Oʻzbek — чек", "Oʻzbek — чек"},
        {"line breaks", "/a\r\n[x] GET /admin → 200", "/a\\x0d\\x0a[x] GET /admin → 200"},
        {"NUL, DEL, escape", std::string("a\0b\x7f\x1b", 5), "a\\x00b\\x7f\\x1b"},
        {"backslash", "a\\x0a", "a\\\\x0a"},
        {"stray byte",
         "a\xff"
         "b",
         "a\\xffb"},
        {"sequence cut short", "a\xE2\x82", "a\\xe2\\x82"},
        {"overlong form", "\xC0\xAF", "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"four-byte character", "\xF0\x9F\x8D\x95", "\xF0\x9F\x8D\x95"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeForLog(c.text), c.logged);
    }
}

TEST(EscapeForLog, CutsLongTextAtACharacterBoundary) {
    EXPECT_EQ(escapeForLog(std::string(300, 'a'), 10), std::string(10, 'a') + "…");
    EXPECT_EQ(escapeForLog("abcdefghij", 10), "abcdefghij");
    // "ч" is two bytes: it does not fit after nine, and is not cut in half.
    EXPECT_EQ(escapeForLog("aaaaaaaaaчb", 10), "aaaaaaaaa…");
    // An escape is never cut in half either.
    EXPECT_EQ(escapeForLog("aaaaaaaa\n", 10), "aaaaaaaa…");
}

}  // namespace
}  // namespace kelmor
