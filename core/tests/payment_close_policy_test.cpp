/*
 * Compares two predicates about a full payment with a grid written out independently here, and
 * checks how a service mode is read from a JSON setting. The grid test walks the values of three
 * enums and needs the predicates to be exact opposites for each combination. The settings test
 * sends each value through both the direct reader and the branch reader, so the two have to agree.
 */
#include "core/rules/payment_close_policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace kelmor {
namespace {

// The policy as a grid: for each service mode and channel, the order types that stay open
// after a full payment.
TEST(PaymentClosePolicy, EveryModeTypeAndSource) {
    const std::set<OrderType> handedOver{OrderType::takeaway, OrderType::kiosk};
    const std::set<OrderType> every{OrderType::dineIn, OrderType::takeaway, OrderType::delivery,
                                    OrderType::kiosk};
    // Channels other than own and telegram give an empty set before the mode is looked at, so
    // their orders close in every mode. For example, fastfood with telegram keeps all four types
    // open, and bistro keeps none.
    const auto staysOpen = [&](ServiceMode mode, OrderSource source) -> std::set<OrderType> {
        const bool ownChannel = source == OrderSource::own || source == OrderSource::telegram;
        if (!ownChannel) return {};
        switch (mode) {
            case ServiceMode::restaurant: return handedOver;
            case ServiceMode::fastfood: return every;
            case ServiceMode::bistro: return {};
        }
        return {};
    };
    for (const ServiceMode mode : enumValues<ServiceMode>()) {
        for (const OrderSource source : enumValues<OrderSource>()) {
            for (const OrderType type : enumValues<OrderType>()) {
                SCOPED_TRACE(enumText(mode) + " " + enumText(type) + " " + enumText(source));
                const bool open = staysOpen(mode, source).count(type) == 1;
                EXPECT_EQ(paymentKeepsOrderOpen(mode, type, source), open);
                EXPECT_EQ(serverClosesOrderOnFullPayment(mode, type, source), !open);
            }
        }
    }
}

TEST(PaymentClosePolicy, ServiceModeFromSettings) {
    struct Case {
        OrderedJson value;
        ServiceMode mode;
    };
    // Letter case and outer spaces do not matter, but an inner space does: "FAST FOOD" is no match
    // and falls back to restaurant, as numbers, booleans and null do.
    const Case cases[] = {
        {" fastfood ", ServiceMode::fastfood},   {"Bistro", ServiceMode::bistro},
        {"RESTAURANT", ServiceMode::restaurant}, {"FAST FOOD", ServiceMode::restaurant},
        {"", ServiceMode::restaurant},           {2, ServiceMode::restaurant},
        {true, ServiceMode::restaurant},         {nullptr, ServiceMode::restaurant},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(serviceModeFromWire(c.value), c.mode);
        EXPECT_EQ(branchServiceMode(OrderedJson{{"serviceMode", c.value}}), c.mode);
    }
    // A null branch and a branch without the key take the same fallback.
    EXPECT_EQ(branchServiceMode(nullptr), ServiceMode::restaurant);
    EXPECT_EQ(branchServiceMode(OrderedJson::object()), ServiceMode::restaurant);
    EXPECT_EQ(enumText(ServiceMode::fastfood), "ServiceMode.fastfood");
}

}  // namespace
}  // namespace kelmor
