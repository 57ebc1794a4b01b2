/*
 * Checks SelectedModifier as a JSON record and as a value that can be compared, hashed and
 * printed. The tests start from cheese() or a short JSON text and change one thing at a time. Much
 * of the care goes to the price: it may be missing, and as a floating-point number it brings
 * negative zero and NaN, which need rules of their own in equality, hashing and encoding.
 */
#include "core/models/selected_modifier.h"

#include "core/utils/decoding_error.h"
#include "core/utils/encoding_error.h"
#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <unordered_set>

namespace kelmor {
namespace {

SelectedModifier cheese() {
    return SelectedModifier{.groupId = "g1",
                            .groupName = "Extras",
                            .optionId = "o1",
                            .optionName = "Cheese",
                            .price = 3000.0};
}

TEST(SelectedModifierJson, MinimalObjectTakesTheDefaultPrice) {
    const auto m = SelectedModifier::fromJson(OrderedJson::parse(
        R"({"optionName":"Cheese","groupId":"g1","extra":1,"groupName":"Extras","optionId":"o1"})"));
    EXPECT_EQ(m.price, 0.0);
    // Keys come out in declaration order, the unknown one is gone, the price has its ".0".
    EXPECT_EQ(
        encodeJson(m.toJson()),
        R"({"groupId":"g1","groupName":"Extras","optionId":"o1","optionName":"Cheese","price":0.0})");
    // An explicit null price reads the same as a missing one.
    EXPECT_EQ(
        SelectedModifier::fromJson(
            OrderedJson::parse(
                R"({"groupId":"g1","groupName":"Extras","optionId":"o1","optionName":"Cheese","price":null})"))
            .price,
        0.0);
}

TEST(SelectedModifierJson, RoundTrip) {
    const SelectedModifier m = cheese();
    EXPECT_EQ(SelectedModifier::fromJson(OrderedJson::parse(encodeJson(m.toJson()))), m);
    // The nlohmann hooks go through the same reader and writer.
    const OrderedJson j = m;
    EXPECT_EQ(j.get<SelectedModifier>(), m);
}

TEST(SelectedModifierJson, DecodingErrors) {
    struct Case {
        const char* json;
        const char* message;
        const char* path;
    };
    // A missing key and a null one give the same error. When the value as a whole is no object
    // there is no key to blame, so the message names the type and the path is empty.
    const Case cases[] = {
        {R"({"groupName":"E","optionId":"o","optionName":"C"})",
         "\"groupId\" is required but missing or null", "groupId"},
        {R"({"groupId":null,"groupName":"E","optionId":"o","optionName":"C"})",
         "\"groupId\" is required but missing or null", "groupId"},
        {R"({"groupId":"g","groupName":"E","optionId":7,"optionName":"C"})",
         "\"optionId\" must be a string, got number", "optionId"},
        {R"({"groupId":"g","groupName":"E","optionId":"o","optionName":"C","price":"1"})",
         "\"price\" must be a number, got string", "price"},
        {R"(["g"])", "SelectedModifier must be a JSON object, got array", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto error =
            test::decodingErrorOf([&] { SelectedModifier::fromJson(OrderedJson::parse(c.json)); });
        // Stops here when nothing was thrown, because the lines below dereference the error.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->path(), c.path);
    }
}

TEST(SelectedModifierValue, EqualityAndHash) {
    SelectedModifier zero = cheese();
    zero.price = 0.0;
    SelectedModifier minusZero = cheese();
    minusZero.price = -0.0;
    // 0.0 and -0.0 compare equal but have different bits. Hashing the raw bits would give equal
    // values different hashes and break unordered containers.
    EXPECT_EQ(zero, minusZero);
    EXPECT_EQ(zero.hashCode(), minusZero.hashCode());

    SelectedModifier nanA = cheese();
    nanA.price = std::nan("");
    SelectedModifier nanB = cheese();
    nanB.price = std::nan("");
    // Plain floating-point comparison says NaN differs from itself. Here two NaN prices count as
    // equal, so such a record can still be found in a set, and the hashes have to agree as well.
    EXPECT_EQ(nanA, nanB);
    EXPECT_EQ(nanA.hashCode(), nanB.hashCode());

    SelectedModifier other = cheese();
    other.optionName = "Cheddar";
    EXPECT_NE(other, cheese());
    // Three values go in and two stay, because the second cheese() equals the first.
    const std::unordered_set<SelectedModifier> set{cheese(), cheese(), other};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SelectedModifierValue, TextForm) {
    EXPECT_EQ(cheese().toString(),
              "SelectedModifier(groupId: g1, groupName: Extras, optionId: o1, optionName: Cheese, "
              "price: 3000.0)");
}

TEST(SelectedModifierJson, NaNPriceIsAnEncodingError) {
    SelectedModifier m = cheese();
    m.price = std::nan("");
    // JSON has no NaN, and nlohmann would write it as null, which reads back as a price of 0.0. So
    // toJson itself throws, while toString still prints the value.
    EXPECT_THROW(m.toJson(), EncodingError);
    EXPECT_EQ(m.toString(),
              "SelectedModifier(groupId: g1, groupName: Extras, optionId: o1, optionName: Cheese, "
              "price: NaN)");
}

}  // namespace
}  // namespace kelmor
