#include "core/utils/json_parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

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
    const std::string deepText = std::string(200, '[');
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
        try {
            (void)parseJson(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const JsonSyntaxError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(parseJsonOrDiscarded(c.text).is_discarded());
    }
}

}  // namespace
}  // namespace kelmor
