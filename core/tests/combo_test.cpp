/*
 * Checks the JSON form, equality and text form of combos, categories and stations. The tests parse
 * short JSON texts or start from the one full combo built by lunchCombo, then compare the written
 * JSON as exact text, which fixes key order and number format along with the values. Malformed
 * input goes through a shared helper that takes the JSON, the expected message and the path of the
 * bad value.
 */
#include "core/models/category.h"
#include "core/models/combo.h"
#include "core/models/station.h"

#include "core/tests/record_expect.h"
#include "core/utils/json_text.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Qt makes "slots" a macro; the combo's member keeps its name (see core/models/combo.h).
#pragma push_macro("slots")
#undef slots

namespace kelmor {
namespace {

using test::expectDecodingErrors;
using test::rewritten;

// Fills the optional fields with values that differ from their defaults somewhere in the tree, so
// that a field lost in a round trip shows up as an inequality. It has two slots, and two options
// in the first, because the order test needs something to swap at both levels.
Combo lunchCombo() {
    return Combo{
        .id = "cb1",
        .name = "Lunch",
        .categoryId = "c9",
        .comboPrice = 55000.0,
        .description = "Soup, main and a drink",
        .imageUrl = "https://img/cb1.png",
        .displayOrder = 3,
        .maxPerOrder = 4,
        .slots = {ComboSlot{.id = "s1",
                            .name = "Main",
                            .weight = 0.35,
                            .sharePercent = 60.0,
                            .options = {ComboSlotOption{.id = "o1",
                                                        .productId = "p1",
                                                        .productName = "Plov",
                                                        .isDefault = true},
                                        ComboSlotOption{.id = "o2",
                                                        .productId = "p2",
                                                        .productName = "Lagman",
                                                        .variantId = "v-l",
                                                        .priceDelta = 4000.0,
                                                        .sortOrder = 1}}},
                  ComboSlot{.id = "s2", .name = "Drink", .quantity = 2, .sortOrder = 1}},
    };
}

// Absent fields are written as null and an empty list as [], so the output has the same keys
// whatever the input left out.
TEST(ComboJson, MinimalObjectWritesAllKeysWithEmptySlots) {
    const Combo c =
        Combo::fromJson(OrderedJson::parse(R"({"id":"cb1","name":"Lunch","categoryId":"c9",)"
                                           R"("comboPrice":55000})"));
    EXPECT_EQ(c.displayOrder, 0);
    EXPECT_FALSE(c.maxPerOrder.has_value());
    EXPECT_TRUE(c.slots.empty());
    EXPECT_EQ(encodeJson(c.toJson()),
              R"({"id":"cb1","name":"Lunch","categoryId":"c9","comboPrice":55000.0,)"
              R"("description":null,"imageUrl":null,"displayOrder":0,"maxPerOrder":null,)"
              R"("slots":[]})");
    // A null list is accepted and reads as empty, the same as a missing one.
    EXPECT_TRUE(Combo::fromJson(OrderedJson::parse(R"({"id":"cb1","name":"L","categoryId":"c",)"
                                                   R"("comboPrice":1,"slots":null})"))
                    .slots.empty());
}

TEST(ComboJson, SlotDefaultsAndQuantity) {
    struct Case {
        const char* quantity;  // JSON value of "quantity", or nullptr for no key
        std::int64_t expected;
    };
    // Fractions are cut toward zero: 2.5 gives 2 and -2.5 gives -2, where rounding down would give
    // -3. Zero and negative quantities are kept as read; only a missing or null one becomes 1.
    const Case cases[] = {{nullptr, 1}, {"null", 1}, {"2.5", 2}, {"-2.5", -2}, {"0", 0}, {"3", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quantity ? c.quantity : "missing");
        OrderedJson j = OrderedJson::parse(R"({"id":"s1","name":"Main"})");
        // Without this test the "missing" case would still get a key, and the default for an
        // absent one would go unchecked.
        if (c.quantity) j["quantity"] = OrderedJson::parse(c.quantity);
        const ComboSlot slot = ComboSlot::fromJson(j);
        EXPECT_EQ(slot.quantity, c.expected);
        EXPECT_EQ(slot.sharePercent, 0.0);
        EXPECT_EQ(slot.sortOrder, 0);
        EXPECT_FALSE(slot.weight.has_value());
        EXPECT_TRUE(slot.options.empty());
    }
    // An option given just its required keys comes back with the defaults filled in.
    EXPECT_EQ(rewritten<ComboSlotOption>(R"({"id":"o1","productId":"p1","productName":"Plov"})"),
              R"({"id":"o1","productId":"p1","productName":"Plov","variantId":null,)"
              R"("isDefault":false,"priceDelta":0.0,"sortOrder":0})");
}

TEST(ComboJson, RoundTripNestsThreeLevels) {
    const Combo c = lunchCombo();
    // Going through text and back makes sure the nested records were really written as JSON, which
    // the two checks below look at on the innermost level.
    const OrderedJson j = OrderedJson::parse(encodeJson(c.toJson()));
    EXPECT_TRUE(j["slots"][0]["options"][1].is_object());
    EXPECT_EQ(j["slots"][0]["options"][1]["variantId"], "v-l");
    EXPECT_EQ(Combo::fromJson(j), c);
    // Equal combos must have equal hashes, though they were built in different ways.
    EXPECT_EQ(Combo::fromJson(j).hashCode(), c.hashCode());
}

TEST(ComboJson, DecodingErrors) {
    // The path leads to the exact value and counts from zero: slots[1].options[0] is the first
    // option of the second slot, and the valid first slot does not hide it. When an element itself
    // has the wrong type, the path ends at that element.
    expectDecodingErrors<Combo>({
        // One bad option spoils the whole combo.
        {R"({"id":"cb1","name":"L","categoryId":"c","comboPrice":1,"slots":[)"
         R"({"id":"s1","name":"Main","options":[{"id":"o1","productId":"p1","productName":"P"}]},)"
         R"({"id":"s2","name":"Drink","options":[{"id":"o2","productId":"p2"}]}]})",
         "\"productName\" is required but missing or null", "slots[1].options[0].productName"},
        {R"({"id":"cb1","name":"L","categoryId":"c"})",
         "\"comboPrice\" is required but missing or null", "comboPrice"},
        {R"({"id":"cb1","name":"L","categoryId":"c","comboPrice":1,"slots":[1]})",
         "\"slots[0]\" must be a JSON object, got number", "slots[0]"},
        {R"({"id":"cb1","name":"L","categoryId":"c","comboPrice":1,"displayOrder":"2"})",
         "\"displayOrder\" must be a number, got string", "displayOrder"},
    });
}

// Slots and options are compared as sequences: the same elements in another order make a different
// combo.
TEST(ComboValue, SlotOrderMattersAndTextNests) {
    const Combo c = lunchCombo();
    Combo swapped = c;
    std::swap(swapped.slots[0], swapped.slots[1]);
    EXPECT_NE(swapped, c);
    Combo optionsSwapped = c;
    std::swap(optionsSwapped.slots[0].options[0], optionsSwapped.slots[0].options[1]);
    EXPECT_NE(optionsSwapped, c);

    // This slot has no weight and no options, so its text shows how an absent value (null), a
    // whole double (0.0) and an empty list are printed.
    EXPECT_EQ(c.slots[1].toString(),
              "ComboSlot(id: s2, name: Drink, quantity: 2, weight: null, sharePercent: 0.0, "
              "sortOrder: 1, options: [])");
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means the text starts with this prefix.
    EXPECT_EQ(c.toString().rfind("Combo(id: cb1, name: Lunch, categoryId: c9, comboPrice: "
                                 "55000.0, ",
                                 0),
              0u);
    // The expected piece runs from the first option into the second, so it also checks the
    // separator between list elements.
    EXPECT_NE(c.toString().find("options: [ComboSlotOption(id: o1, productId: p1, productName: "
                                "Plov, variantId: null, isDefault: true, priceDelta: 0.0, "
                                "sortOrder: 0), ComboSlotOption(id: o2"),
              std::string::npos);
}

TEST(CategoryJson, MinimalObjectWritesAllKeys) {
    const Category c = Category::fromJson(OrderedJson::parse(
        R"({"id":"c1","deviceId":"dev-1","name":"Soups",)"
        R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-02T10:00:00"})"));
    EXPECT_TRUE(c.isActive);
    EXPECT_FALSE(c.sortOrder.has_value());
    // Each time keeps the zone kind it was read with: the one with "Z" is written with "Z", the
    // one without stays without. No conversion takes place, so the test needs no fixed time zone.
    EXPECT_EQ(encodeJson(c.toJson()),
              R"({"id":"c1","deviceId":"dev-1","name":"Soups","nameEn":null,"nameRu":null,)"
              R"("icon":null,"image":null,"sortOrder":null,"isActive":true,)"
              R"("createdAt":"2024-03-01T10:00:00.000Z","updatedAt":"2024-03-02T10:00:00.000",)"
              R"("syncedAt":null})");
    EXPECT_EQ(c.toString().rfind("Category(id: c1, ", 0), 0u);
    // A missing deviceId is an error although other absent keys read as null, and the number 1 is
    // not taken for true.
    expectDecodingErrors<Category>({
        {R"({"id":"c1","name":"Soups","createdAt":"2024-03-01T10:00:00Z",)"
         R"("updatedAt":"2024-03-01T10:00:00Z"})",
         "\"deviceId\" is required but missing or null", "deviceId"},
        {R"({"id":"c1","deviceId":"d","name":"S","isActive":1,"createdAt":"2024-03-01",)"
         R"("updatedAt":"2024-03-01"})",
         "\"isActive\" must be true or false, got number", "isActive"},
    });
}

TEST(StationJson, MinimalObjectTakesTheDefaults) {
    // "active" is present but null, which must give the default true just as a missing key would.
    const Station s = Station::fromJson(
        OrderedJson::parse(R"({"id":"st1","name":"Grill","createdAt":"2024-03-01T10:00:00Z",)"
                           R"("updatedAt":"2024-03-01T10:00:00Z","active":null})"));
    EXPECT_EQ(s.displayOrder, 0);
    EXPECT_TRUE(s.active);
    EXPECT_FALSE(s.color.has_value());
    EXPECT_EQ(encodeJson(s.toJson()),
              R"({"id":"st1","name":"Grill","displayOrder":0,"color":null,"active":true,)"
              R"("createdAt":"2024-03-01T10:00:00.000Z","updatedAt":"2024-03-01T10:00:00.000Z",)"
              R"("syncedAt":null})");
    // The text form puts a space between date and time where the JSON has a "T".
    EXPECT_EQ(s.toString(),
              "Station(id: st1, name: Grill, displayOrder: 0, color: null, active: true, "
              "createdAt: 2024-03-01 10:00:00.000Z, updatedAt: 2024-03-01 10:00:00.000Z, "
              "syncedAt: null)");
}

}  // namespace
}  // namespace kelmor

#pragma pop_macro("slots")
