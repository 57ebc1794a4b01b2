/*
 * Checks when the returns of an order add up to the whole order. Each case builds order lines,
 * parses the return lines from JSON text and passes both to orderFullyReturned, which sums returns
 * per line id. Lines with a positive weight are covered by returned weight, the others by returned
 * quantity. One line that falls short, or an order with no lines, makes the answer false.
 */
#include "core/rules/full_return.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmor {
namespace {

// Leaves the weight unset, so only returned quantities can cover this line.
OrderItem counted(std::string id, std::int64_t quantity) {
    return OrderItem{
        .id = std::move(id), .productId = "p", .productName = "Somsa", .quantity = quantity};
}

// The quantity stays 1 whatever the weight, so a case can return that 1 and still fall short by
// weight. With weight 0.0 the line is covered by quantity instead.
OrderItem weighed(std::string id, double weight) {
    return OrderItem{.id = std::move(id),
                     .productId = "p",
                     .productName = "Apples",
                     .quantity = 1,
                     .weight = weight};
}

// Copies the elements of a JSON array without checking their type, so the bare string "a" in the
// garbage case reaches the rule as it is.
std::vector<OrderedJson> lines(const char* json) {
    std::vector<OrderedJson> out;
    for (const OrderedJson& line : OrderedJson::parse(json))
        out.push_back(line);
    return out;
}

TEST(FullReturn, CoveredLines) {
    struct Case {
        const char* name;
        std::vector<OrderItem> items;
        const char* returnLines;  // all returns of the order, oldest first
        bool full;
    };
    // Sums run across entries with the same id: 0.5 + 0.25 covers 0.75, and 1 + 1 covers 2. The
    // tolerance is small: 1.9999995 of 2 lacks 0.0000005 and passes, but 0.7 of 0.75 fails. For a
    // weighed line an absent or null weight means the whole line, while a weight of the wrong
    // type, such as "0.5" in quotes, adds nothing.
    const Case cases[] = {
        {"quantity 2 returned as 1 and 1",
         {counted("a", 2)},
         R"([{"orderItemId":"a","quantity":1},{"orderItemId":"a","quantity":1}])",
         true},
        {"within the tolerance",
         {counted("a", 2)},
         R"([{"orderItemId":"a","quantity":1.9999995}])",
         true},
        {"1.5 of 2", {counted("a", 2)}, R"([{"orderItemId":"a","quantity":1.5}])", false},
        {"one line of two",
         {counted("a", 1), counted("b", 1)},
         R"([{"orderItemId":"a","quantity":1}])",
         false},
        {"both lines, ids with blanks",
         {counted("a", 1), counted("b", 3)},
         R"([{"orderItemId":" a ","quantity":1},{"orderItemId":"b","quantity":3}])",
         true},
        {"blank id is ignored", {counted("a", 1)}, R"([{"orderItemId":"  ","quantity":1}])", false},
        {"quantity missing counts 0", {counted("a", 1)}, R"([{"orderItemId":"a"}])", false},
        {"weights 0.5 and 0.25 of 0.75",
         {weighed("w", 0.75)},
         R"([{"orderItemId":"w","quantity":1,"weight":0.5},)"
         R"({"orderItemId":"w","quantity":0,"weight":0.25}])",
         true},
        {"weight 0.7 of 0.75",
         {weighed("w", 0.75)},
         R"([{"orderItemId":"w","quantity":1,"weight":0.7}])",
         false},
        // The whole line came back without its weight being stated.
        {"weighed line returned without weight",
         {weighed("w", 0.75)},
         R"([{"orderItemId":"w","quantity":1}])",
         true},
        {"weighed line, null weight",
         {weighed("w", 0.75)},
         R"([{"orderItemId":"w","quantity":0,"weight":null}])",
         true},
        // Quantities do not cover a weighed line; weights do not cover a counted one.
        {"weighed line by quantity",
         {weighed("w", 0.75)},
         R"([{"orderItemId":"w","quantity":1,"weight":0.1}])",
         false},
        {"counted line by weight",
         {counted("a", 2)},
         R"([{"orderItemId":"a","quantity":0,"weight":5}])",
         false},
        {"weight 0 is a counted line",
         {weighed("z", 0.0)},
         R"([{"orderItemId":"z","quantity":1,"weight":0}])",
         true},
        {"garbage values count nothing",
         {counted("a", 1), weighed("w", 0.5)},
         R"([{"orderItemId":5,"quantity":1},{"orderItemId":"a","quantity":"1"},)"
         R"({"orderItemId":"w","quantity":1,"weight":"0.5"},"a"])",
         false},
        {"order without lines", {}, R"([{"orderItemId":"a","quantity":1}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orderFullyReturned(c.items, lines(c.returnLines)), c.full);
    }
}

}  // namespace
}  // namespace kelmor
