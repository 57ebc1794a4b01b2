/*
 * Checks the compile-time name tables of the enums: their order, the lookup from text in both a
 * quiet and a throwing form, and the wording of the messages built from them. The expected lists
 * are spelled out by hand, so adding, renaming or reordering a member of these enums has to be
 * matched here.
 */
#include "core/enums/enum_traits.h"

#include "core/enums/order_source.h"
#include "core/enums/order_status.h"
#include "core/enums/order_type.h"
#include "core/enums/product_type.h"

#include "tests/support/decoding_error_of.h"
#include <gtest/gtest.h>

namespace kelmor {
namespace {

// The macro splits the member list into names; a slip there would shift every JSON name.
TEST(EnumTraits, NamesFollowDeclarationOrder) {
    EXPECT_EQ(enumSupportedValues<OrderStatus>(),
              "draft, confirmed, preparing, ready, paymentWaiting, completed, cancelled");
    EXPECT_EQ(enumSupportedValues<OrderType>(), "dineIn, takeaway, delivery, kiosk");
    EXPECT_EQ(enumSupportedValues<OrderSource>(), "own, uzumTezkor, telegram, yandexEats");
    EXPECT_EQ(enumSupportedValues<ProductType>(), "simple, variant, weighted, combo");
    // A round trip through the name shows that each status has a distinct name that finds its own
    // member again.
    for (const OrderStatus s : enumValues<OrderStatus>()) {
        SCOPED_TRACE(enumText(s));
        EXPECT_EQ(enumFromName<OrderStatus>(enumName(s)), s);
    }
}

TEST(EnumTraits, TextForm) {
    EXPECT_EQ(enumText(OrderStatus::paymentWaiting), "OrderStatus.paymentWaiting");
    EXPECT_EQ(enumText(OrderType::dineIn), "OrderType.dineIn");
    EXPECT_EQ(enumText(OrderSource::yandexEats), "OrderSource.yandexEats");
}

TEST(EnumTraits, ParseIsExactAndCaseSensitive) {
    struct Case {
        const char* text;
        std::optional<OrderStatus> member;
    };
    // Unlike the debt words, these names are compared byte for byte, so a different case or a
    // leading space is enough to miss.
    const Case cases[] = {
        {"paymentWaiting", OrderStatus::paymentWaiting},
        {"draft", OrderStatus::draft},
        {"PAYMENTWAITING", std::nullopt},
        {"PaymentWaiting", std::nullopt},
        {" draft", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(enumFromName<OrderStatus>(c.text), c.member);
        if (c.member) {
            // The two lookups must agree: where enumFromName gives an empty optional, parseEnum
            // throws a decoding error.
            EXPECT_EQ(parseEnum<OrderStatus>(c.text), *c.member);
        } else {
            const auto error = test::decodingErrorOf([&] { parseEnum<OrderStatus>(c.text); });
            ASSERT_TRUE(error.has_value());
            // The message quotes the rejected text unchanged between backticks.
            EXPECT_EQ(std::string(error->what()),
                      "`" + std::string(c.text) +
                          "` is not one of the supported values: draft, confirmed, "
                          "preparing, ready, paymentWaiting, completed, cancelled");
        }
    }
}

TEST(EnumTraits, MissingValueMessage) {
    EXPECT_EQ(enumMissingValueMessage<OrderType>(),
              "A value must be provided. Supported values: dineIn, takeaway, delivery, kiosk");
}

}  // namespace
}  // namespace kelmor
