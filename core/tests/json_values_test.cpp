/*
 * Checks how single JSON values are read into typed fields and how amounts are written back. The
 * readers take a value and its key and, on a wrong type or range, throw a decoding error that
 * names the key; test::decodingErrorOf catches it so that the exact message can be compared.
 * Writing goes through writeAmount and encodeJson, which throw EncodingError for what JSON can't
 * hold, and amounts must survive the way out and back.
 */
#include "core/utils/json_values.h"

#include "core/utils/encoding_error.h"
#include "core/utils/json_text.h"

#include "tests/support/decoding_error_of.h"
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace kelmor {
namespace {

TEST(JsonValues, IntegersTruncateAndStayInRange) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> value;  // absent: a decoding error with `error`
        const char* error;
    };
    // Fractions are cut toward zero, so -2.9 gives -2 and -0.5 gives 0. The range is not
    // symmetric: as a double, -9.223372036854775808e18 is exactly the lowest 64-bit integer and is
    // accepted, while the same number without the sign is one above the highest and is refused.
    // Messages show the number as the library prints it, so 1.8e19 appears as 1.8e+19.
    const Case cases[] = {
        {"2", 2, nullptr},
        {"2.9", 2, nullptr},
        {"-2.9", -2, nullptr},
        {"-0.5", 0, nullptr},
        {"1e3", 1000, nullptr},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), nullptr},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), nullptr},
        {"-9.223372036854775808e18", std::numeric_limits<std::int64_t>::min(), nullptr},
        {"9223372036854775808", std::nullopt,
         "\"quantity\" is outside the 64-bit integer range: 9223372036854775808"},
        {"18000000000000000000", std::nullopt,
         "\"quantity\" is outside the 64-bit integer range: 18000000000000000000"},
        {"1.8e19", std::nullopt, "\"quantity\" is outside the 64-bit integer range: 1.8e+19"},
        {"9.223372036854775808e18", std::nullopt,
         "\"quantity\" is outside the 64-bit integer range: 9.223372036854776e+18"},
        {"1e300", std::nullopt, "\"quantity\" is outside the 64-bit integer range: 1e+300"},
        {"-1e300", std::nullopt, "\"quantity\" is outside the 64-bit integer range: -1e+300"},
        {"\"2\"", std::nullopt, "\"quantity\" must be a number, got string"},
        {"true", std::nullopt, "\"quantity\" must be a number, got boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const OrderedJson value = OrderedJson::parse(c.json);
        if (c.value) {
            EXPECT_EQ(json::readInteger(value, "quantity"), *c.value);
            // Leaves before the error checks: these rows have a null error, which must not be made
            // into a std::string.
            continue;
        }
        const auto error = test::decodingErrorOf([&] { json::readInteger(value, "quantity"); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.error);
    }
}

TEST(JsonValues, AmountsAreWrittenWithAFractionOrAnExponent) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole amounts keep their ".0", so 12000.0 does not turn into an integer in the JSON text.
    const Case cases[] = {
        {12000.0, "12000.0"}, {0.0, "0.0"},
        {-0.0, "-0.0"},       {100000.0, "100000.0"},
        {0.1, "0.1"},         {1234.56, "1234.56"},
        {1e21, "1e+21"},      {-7.5, "-7.5"},
        {1e-7, "1e-07"},      {0.30000000000000004, "0.30000000000000004"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both ways of writing must give the same text. The sign of -0.0 is tested only by these
        // text checks, since the numeric comparison below takes 0.0 and -0.0 as equal.
        EXPECT_EQ(encodeJson(json::writeAmount(c.value, "total")), c.text);
        EXPECT_EQ(formatAmount(c.value), c.text);
        // Shortest, but never so short that it reads back as another number.
        EXPECT_EQ(json::readAmount(OrderedJson::parse(c.text), "total"), c.value);
    }
    // A JSON integer is accepted as an amount too, so a sender may leave out the fraction.
    EXPECT_EQ(json::readAmount(OrderedJson::parse("500"), "amount"), 500.0);
}

TEST(JsonValues, NonFiniteAmountsHaveNoJsonForm) {
    for (const double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        // formatAmount can name the value in the trace because, unlike writeAmount, it has a text
        // for NaN and the infinities.
        SCOPED_TRACE(formatAmount(v));
        EXPECT_THROW(json::writeAmount(v, "total"), EncodingError);
        // A hand-built payload holding one is refused too, instead of turning into null.
        OrderedJson payload = {{"nested", {{"total", v}}}};
        EXPECT_THROW(encodeJson(payload), EncodingError);
    }
    EXPECT_EQ(formatAmount(std::nan("")), "NaN");
    EXPECT_EQ(formatAmount(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(JsonValues, EncodedTextIsCompactUtf8) {
    // The library makes an object of a braced list when each element is a pair that starts with a
    // string; {1, 2.5, nullptr} is not such a list and becomes an array.
    const OrderedJson value = {{"name", "Osh \"palov\" — плов\n"}, {"list", {1, 2.5, nullptr}}};
    EXPECT_EQ(encodeJson(value),
              "{\"name\":\"Osh \\\"palov\\\" — плов\\n\",\"list\":[1,2.5,null]}");
    // The byte 0xFF never occurs in UTF-8, so the string can't be encoded and must throw.
    EXPECT_THROW(encodeJson(OrderedJson("\xff")), EncodingError);
}

TEST(JsonValues, TypeMismatchesNameTheKey) {
    struct Case {
        const char* json;
        // Gives the different readers one signature so they fit in one table; the value read is
        // dropped, as only the error matters.
        std::function<void(const OrderedJson&)> read;
        const char* error;
    };
    // Nothing is converted between types: the string "true" is no flag and epoch seconds are no
    // date-time. A string of the right form still fails if the date can't exist, such as month 13.
    const Case cases[] = {
        {"1", [](const OrderedJson& v) { json::readFlag(v, "takeaway"); },
         "\"takeaway\" must be true or false, got number"},
        {"\"true\"", [](const OrderedJson& v) { json::readFlag(v, "takeaway"); },
         "\"takeaway\" must be true or false, got string"},
        {"5", [](const OrderedJson& v) { json::readText(v, "deviceId"); },
         "\"deviceId\" must be a string, got number"},
        {"{}", [](const OrderedJson& v) { json::readAmount(v, "total"); },
         "\"total\" must be a number, got object"},
        {"1709287200", [](const OrderedJson& v) { json::readDateTime(v, "createdAt"); },
         "\"createdAt\" must be an ISO-8601 date-time string, got number"},
        {"\"2024-13-01\"", [](const OrderedJson& v) { json::readDateTime(v, "createdAt"); },
         "\"createdAt\" is not an ISO-8601 date-time: \"2024-13-01\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto error = test::decodingErrorOf([&] { c.read(OrderedJson::parse(c.json)); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.error);
    }
}

}  // namespace
}  // namespace kelmor
