/*
 * Checks the two functions that turn the lines of a return into JSON text and back. Writing is
 * compared character by character, which pins key order and number format, and the written text is
 * then read again. Reading is lenient: text it cannot use gives an empty list instead of an error.
 */
#include "local_db/src/tables/order_returns_table.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using Json = OrderedJson;

TEST(OrderReturnsTable, ReadingLinesKeepsOnlyTheObjectsOfAnArray) {
    struct Case {
        const char* text;
        std::vector<Json> lines;
    };
    // Unlike OrderReturnsDao::decodeLines, which throws on "not json", this function returns no
    // lines for it. Only the array's own elements are considered: an object inside a nested array
    // is dropped together with that array.
    const std::vector<Case> cases = {
        {"{}", {}},
        {"[]", {}},
        {"null", {}},
        {"\"[{}]\"", {}},
        {"not json", {}},
        {"", {}},
        {"[1,{\"orderItemId\":\"a\",\"quantity\":1.0}]",
         {Json{{"orderItemId", "a"}, {"quantity", 1.0}}}},
        {"[{\"orderItemId\":\"a\"},[{\"orderItemId\":\"x\"}],\"b\",null,{\"orderItemId\":\"c\"}]",
         {Json{{"orderItemId", "a"}}, Json{{"orderItemId", "c"}}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(decodeReturnLines(tc.text), tc.lines);
    }
}

TEST(OrderReturnsTable, WritingLinesPutsRealNumbersAndLeavesOutWhatIsUnknown) {
    struct Case {
        const char* name;
        std::vector<ReturnLine> lines;
        const char* text;
    };
    // A quantity of 1 must be written as 1.0, and a field that is not set is left out rather than
    // written as null.
    const std::vector<Case> cases = {
        {"no lines", {}, "[]"},
        {"whole quantity",
         {{.orderItemId = "a", .quantity = 1}},
         R"([{"orderItemId":"a","quantity":1.0}])"},
        {"every key",
         {{.orderItemId = "b",
           .quantity = 2,
           .weight = 0.25,
           .productId = "p1",
           .variantId = "v1"}},
         R"([{"orderItemId":"b","quantity":2.0,"weight":0.25,"productId":"p1","variantId":"v1"}])"},
        {"product without variant, in line order",
         {{.orderItemId = "c", .quantity = 1.5, .productId = "p2"},
          {.orderItemId = "d", .quantity = 3, .weight = 2.0}},
         R"([{"orderItemId":"c","quantity":1.5,"productId":"p2"},)"
         R"({"orderItemId":"d","quantity":3.0,"weight":2.0}])"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string text = encodeReturnLines(tc.lines);
        EXPECT_EQ(text, tc.text);
        // Each written line must come back as an object, so no line is lost on the way through the
        // text.
        EXPECT_EQ(decodeReturnLines(text).size(), tc.lines.size());
    }
}

}  // namespace
}  // namespace kelmor::db
