/*
 * Checks how the shop's name, address and phone for a receipt are put together from loose JSON
 * values, how they are written out, and how a branch is picked from a list by its id. Input may be
 * null, blank or of another type, and what cannot be used ends up absent instead of raising an
 * error.
 */
#include "core/rules/shop_receipt_identity.h"

#include "core/utils/json_text.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

TEST(ShopReceiptIdentity, Build) {
    const OrderedJson branch = OrderedJson::parse(
        R"({"id":"b1","name":"  Chilonzor  ","address":" Bunyodkor 5\n","phone":"x"})");
    struct Case {
        const char* name;
        OrderedJson branch;
        OrderedJson organisation;
        OrderedJson phone;
        ShopReceiptIdentity identity;
    };
    // Texts are trimmed, and a blank one counts as absent, which is how "   " lets the branch name
    // step in. The phone comes from its own argument: the branch's "x" is not used even when that
    // argument is null. The number phone does not fit in 32 bits and must come out as plain
    // digits.
    const Case cases[] = {
        {"organisation name wins",
         branch,
         "Kelmor LLC",
         "+998 71 200 00 00",
         {"Kelmor LLC", "Bunyodkor 5", "+998 71 200 00 00"}},
        {"blank organisation name takes the branch's",
         branch,
         "   ",
         nullptr,
         {"Chilonzor", "Bunyodkor 5", std::nullopt}},
        {"no branch, no organisation", nullptr, nullptr, nullptr, {}},
        {"no branch", nullptr, "Kelmor", nullptr, {"Kelmor", std::nullopt, std::nullopt}},
        {"a number phone by its text",
         nullptr,
         nullptr,
         998712000000,
         {std::nullopt, std::nullopt, "998712000000"}},
        {"no-break spaces are white space",
         OrderedJson{{"name", "\u00A0Osh\u00A0"}},
         nullptr,
         "\u00A0",
         {"Osh", std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildShopReceiptIdentity(c.branch, c.organisation, c.phone), c.identity);
    }
}

TEST(ShopReceiptIdentity, PayloadAndText) {
    const ShopReceiptIdentity phoneOnly{std::nullopt, std::nullopt, "+998 90 000 00 00"};
    // Absent parts are left out of the payload, not written as null, whereas toString prints them
    // as null.
    EXPECT_EQ(encodeJson(phoneOnly.toPayload()), R"({"shopPhone":"+998 90 000 00 00"})");
    EXPECT_EQ(phoneOnly.toString(),
              "ShopReceiptIdentity(name: null, address: null, phone: +998 90 000 00 00)");
    const ShopReceiptIdentity full{"Kelmor", "Bunyodkor 5", "71"};
    EXPECT_EQ(encodeJson(full.toPayload()),
              R"({"shopName":"Kelmor","shopAddress":"Bunyodkor 5","shopPhone":"71"})");
    EXPECT_EQ(encodeJson(ShopReceiptIdentity{}.toPayload()), "{}");
}

TEST(ShopReceiptIdentity, FindActiveBranch) {
    // The id must be text, so "7" passes over the entry with the number 7. The bare string is
    // skipped, and of the two b1 entries the first wins.
    const OrderedJson branches = OrderedJson::parse(
        R"([{"id":7,"name":"number id"},"not a branch",{"id":"b1","name":"first"},)"
        R"({"id":"b1","name":"second"},{"id":"7","name":"text id"}])");
    struct Case {
        OrderedJson branches;
        std::optional<std::string> id;
        const char* name;  // null: absent
    };
    const Case cases[] = {
        {branches, "b1", "first"}, {branches, "7", "text id"},
        {branches, "b9", nullptr}, {branches, std::nullopt, nullptr},
        {nullptr, "b1", nullptr},  {OrderedJson::array(), "b1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.value_or("<absent>"));
        const OrderedJson* found = findActiveBranch(c.branches, c.id);
        if (c.name == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            // Nothing found is a null pointer, so the test stops before reading through it.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->at("name"), c.name);
        }
    }
}

}  // namespace
}  // namespace kelmor
