// The menu, floor-plan, staff, reservation and aggregator records as the cloud sends them:
// defaults, the keys held to their kind without being kept, the station rule, the lenient and
// strict times, and the combo JSON form read back.
#include "api_client/src/models/category_dto.h"
#include "api_client/src/models/employee_dto.h"
#include "api_client/src/models/modifier_group_dto.h"
#include "api_client/src/models/pending_aggregator_order.h"
#include "api_client/src/models/place_table_dto.h"
#include "api_client/src/models/pos_combo_dto.h"
#include "api_client/src/models/pos_product_dto.h"
#include "api_client/src/models/reservation_dto.h"
#include "api_client/src/models/room_dto.h"
#include "api_client/src/models/station_dto.h"

#include "core/tests/record_expect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Qt makes "slots" a macro; the combo's member keeps its name (see core/models/combo.h).
#pragma push_macro("slots")
#undef slots

namespace kelmor {
namespace {

using test::expectDecodingErrors;

// The helpers work on ordered JSON. Malformed text in a test makes the parser throw, so a typo in
// a literal shows up as a parse error and not as a decoding result.
OrderedJson parse(const std::string& text) {
    return OrderedJson::parse(text);
}

// A product with the required keys and the extra keys given (an object's members text).
PosProductDto product(const std::string& extra) {
    // The comma is added only when something follows it, since JSON allows no trailing comma
    // before the closing brace.
    const std::string sep = extra.empty() ? "" : ",";
    return PosProductDto::fromJson(parse(
        R"({"id":"p1","name":"Lag'mon","categoryId":"c1","basePrice":20000)" + sep + extra + "}"));
}

// Only id, name, categoryId and basePrice are given, so every other value checked on this record
// is a default.
TEST(PosProductDto, TakesTheDefaultsOfAMinimalProduct) {
    const PosProductDto p = product("");
    EXPECT_EQ(p.productType, "SIMPLE");
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.displayOrder, 0);
    EXPECT_FALSE(p.trackStock);
    EXPECT_TRUE(p.variants.empty());
    EXPECT_TRUE(p.stationIds.empty());
    EXPECT_EQ(p.basePrice, 20000.0);
    // The text holds basePrice twice, 20000 and then 12500.5. The later one is read, with its
    // fraction kept, because a price is a double.
    EXPECT_EQ(product(R"("basePrice":12500.5)").basePrice, 12500.5);
    // Whole-number fields accept a fractional number and cut it rather than round it: 12.7 gives
    // 12. The fractional displayOrder beside it must not raise an error either.
    EXPECT_EQ(product(R"("displayOrder":3.9,"vatPercent":12.7)").vatPercent, 12);
}

// Three keys can name a station and they are tried in order: stationIds if it is an array, then
// effectiveStationId, then stationId. A null counts as absent and passes the choice on to the next
// key.
TEST(PosProductDto, StationRule) {
    struct Case {
        const char* keys;
        std::vector<std::string> ids;
    };
    // An array decides the matter even when nothing is left of it. In ["s1",7,"s2"] the number is
    // dropped, and [3] ends as an empty list, without falling back to "s9" from the
    // effectiveStationId beside it. An empty array likewise hides stationId.
    const Case cases[] = {
        {R"("stationIds":["s1",7,"s2"])", {"s1", "s2"}},
        {R"("stationIds":[],"stationId":"s9")", {}},
        {R"("stationIds":[3],"effectiveStationId":"s9")", {}},
        {R"("effectiveStationId":"s-eff","stationId":"s-own")", {"s-eff"}},
        {R"("effectiveStationId":null,"stationId":"s-own")", {"s-own"}},
        {R"("stationIds":null,"stationId":"s-own")", {"s-own"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(product(c.keys).stationIds, c.ids);
    }
}

// An object under "variants" counts as no variants and raises nothing. Once the value is an array,
// though, its entries are read strictly, as the refusal rows below show.
TEST(PosProductDto, VariantsAreReadOnlyFromAnArray) {
    EXPECT_TRUE(product(R"("variants":{"id":"v1","variantName":"Katta"})").variants.empty());
    const PosProductDto p = product(R"("variants":[{"id":"v1","variantName":"Katta"}])");
    ASSERT_EQ(p.variants.size(), 1u);
    // The whole record is compared, so the fields not named here must hold the defaults of the
    // struct.
    EXPECT_EQ(p.variants[0], (ProductVariantDto{.id = "v1", .variantName = "Katta"}));
}

// The creation time is optional and never costs the product: unreadable text and a number both
// leave it empty. Compare StationDto, where a number under the same key is refused.
TEST(PosProductDto, LenientCreationTime) {
    EXPECT_FALSE(product(R"("createdAt":"yesterday")").createdAt.has_value());
    EXPECT_FALSE(product(R"("createdAt":1700000000)").createdAt.has_value());
    EXPECT_EQ(product(R"("createdAt":"2024-03-01T10:00:00Z")").createdAt,
              DateTime::tryParseIso("2024-03-01T10:00:00Z"));
}

// Each row gives the text, the message and the path of the fault. For a key inside a variant the
// message names only the key, while the path leads to it: "variantName" against
// variants[0].variantName. For an entry that is no object, both name variants[0].
TEST(PosProductDto, RefusesWhatItCannotRead) {
    // basePrice and the closing brace are left out on purpose. The first row closes the object at
    // once to show the missing price; the others add a price first, so that the fault under test
    // is the only one in the text.
    const std::string base = R"("id":"p1","name":"N","categoryId":"c1")";
    expectDecodingErrors<PosProductDto>({
        {"{" + base + "}", R"("basePrice" is required but missing or null)", "basePrice"},
        {"{" + base + R"(,"basePrice":"20000"})", R"("basePrice" must be a number, got string)",
         "basePrice"},
        {"{" + base + R"(,"basePrice":1,"variants":[4]})",
         R"("variants[0]" must be a JSON object, got number)", "variants[0]"},
        {"{" + base + R"(,"basePrice":1,"variants":[{"id":"v1"}]})",
         R"("variantName" is required but missing or null)", "variants[0].variantName"},
        {"{" + base + R"(,"basePrice":1,"unitMeasure":5})",
         R"("unitMeasure" must be a string, got number)", "unitMeasure"},
        {"{" + base + R"(,"basePrice":1,"stationId":12})",
         R"("stationId" must be a string, got number)", "stationId"},
        {"{" + base + R"(,"basePrice":1,"active":"true"})",
         R"("active" must be true or false, got string)", "active"},
    });
}

// Flags must be real JSON booleans. The number 1 for isDefault is refused, not taken as true.
TEST(ProductVariantDto, DefaultsAndKindChecks) {
    const auto v = ProductVariantDto::fromJson(parse(R"({"id":"v1","variantName":"Kichik"})"));
    EXPECT_EQ(v.priceAdjustment, 0.0);
    EXPECT_TRUE(v.active);
    expectDecodingErrors<ProductVariantDto>({
        {R"({"id":"v1"})", R"("variantName" is required but missing or null)", "variantName"},
        {R"({"id":"v1","variantName":"K","isDefault":1})",
         R"("isDefault" must be true or false, got number)", "isDefault"},
    });
}

// A "modifiers" value that is not an array reads as an empty list, but an array must hold objects
// only: ["x"] fails at modifiers[0]. A faulty key inside an option fails the whole group.
TEST(ModifierGroupDto, DefaultsAndOptions) {
    const auto g = ModifierGroupDto::fromJson(parse(R"({"id":"g1","name":"Sous"})"));
    EXPECT_EQ(g.maxSelection, 1);
    EXPECT_FALSE(g.required);
    EXPECT_TRUE(g.modifiers.empty());
    EXPECT_TRUE(ModifierGroupDto::fromJson(parse(R"({"id":"g1","name":"Sous","modifiers":"none"})"))
                    .modifiers.empty());
    const auto full = ModifierGroupDto::fromJson(parse(
        R"({"id":"g1","name":"Sous","maxSelection":2.9,"modifiers":[{"id":"m1","name":"Achchiq",)"
        R"("priceAdjustment":1500}]})"));
    // Cut, not rounded: 2.9 allows two selections.
    EXPECT_EQ(full.maxSelection, 2);
    ASSERT_EQ(full.modifiers.size(), 1u);
    EXPECT_EQ(full.modifiers[0],
              (ModifierDto{.id = "m1", .name = "Achchiq", .priceAdjustment = 1500.0}));
    expectDecodingErrors<ModifierGroupDto>({
        {R"({"id":"g1","name":"S","modifiers":["x"]})",
         R"("modifiers[0]" must be a JSON object, got string)", "modifiers[0]"},
        {R"({"id":"g1","name":"S","modifiers":[{"id":"m1","name":"A","sortOrder":"1"}]})",
         R"("sortOrder" must be a number, got string)", "modifiers[0].sortOrder"},
    });
}

// Combos drop what is not an object from their lists but stay strict about the rest: an object
// slot without its id fails the combo, and so does a "slots" value that is not an array.
TEST(PosComboDto, DropsNonObjectSlotsAndOptionsAndReadsItsJsonBack) {
    const auto combo = PosComboDto::fromJson(
        parse(R"({"id":"k1","name":"Tushlik","categoryId":"c1","comboPrice":45000,)"
              R"("slots":["x",{"id":"s1","options":[1,{"id":"o1","productId":"p1"}]},)"
              R"({"id":"s2","name":"Ichimlik","quantity":2,"weight":0.5}]})"));
    // Three entries come in and two remain: "x" is dropped, s1 and s2 are kept. Inside s1 the
    // option 1 is dropped in the same way, which leaves only o1.
    ASSERT_EQ(combo.slots.size(), 2u);
    EXPECT_EQ(combo.slots[0].quantity, 1);
    EXPECT_EQ(combo.slots[0].name, "");
    ASSERT_EQ(combo.slots[0].options.size(), 1u);
    EXPECT_EQ(combo.slots[0].options[0].productName, "");
    EXPECT_FALSE(combo.maxPerOrder.has_value());

    // Unset optional values are left out of the written form, not written as null. Absence is
    // asked with contains(), since operator[] on a const JSON object requires the key to be there.
    const OrderedJson written = combo.toJson();
    EXPECT_FALSE(written.contains("maxPerOrder"));
    EXPECT_FALSE(written.contains("description"));
    EXPECT_FALSE(written["slots"][0].contains("weight"));
    EXPECT_FALSE(written["slots"][0]["options"][0].contains("variantId"));
    EXPECT_EQ(written["slots"][1]["weight"], 0.5);
    // The form written is compared with the decoded combo and not with the source text, because
    // the dropped entries do not come back.
    EXPECT_EQ(PosComboDto::fromJson(written), combo);

    // The first round trip leaves these optional fields empty, so it cannot show that their values
    // survive. Here each one is set, written and read back.
    PosComboDto full = combo;
    full.maxPerOrder = 3;
    full.description = "Har kuni";
    full.slots[0].options[0].variantId = "v1";
    EXPECT_EQ(PosComboDto::fromJson(full.toJson()), full);

    expectDecodingErrors<PosComboDto>({
        {R"({"id":"k1","name":"T","categoryId":"c1","comboPrice":1,"slots":[{"name":"S"}]})",
         R"("id" is required but missing or null)", "slots[0].id"},
        {R"({"id":"k1","name":"T","categoryId":"c1","comboPrice":1,"slots":{}})",
         R"("slots" must be an array, got object)", "slots"},
    });
}

// The capacity is cut to 12, and a room with no prices given costs nothing: both prices and the
// service fee start at zero.
TEST(RoomDto, Defaults) {
    const auto r = RoomDto::fromJson(parse(R"({"id":"r1","name":"Zal","capacity":12.9})"));
    EXPECT_EQ(r.capacity, 12);
    EXPECT_EQ(r.displayOrder, 0);
    EXPECT_EQ(r.serviceFeePercent, 0.0);
    EXPECT_EQ(r.fixedPrice, 0.0);
    EXPECT_EQ(r.hourlyPrice, 0.0);
    EXPECT_TRUE(r.active);
}

// The two records differ over the creation time. A category takes the number 17 as no time at all;
// a station forgives unreadable text but refuses a number, since it holds the key to a string.
TEST(CategoryAndStationDto, ColourAndCreationTime) {
    EXPECT_FALSE(CategoryDto::fromJson(parse(R"({"id":"c1","name":"Ichimlik","createdAt":17})"))
                     .createdAt.has_value());
    expectDecodingErrors<CategoryDto>({
        {R"({"id":"c1","name":"I","color":255})", R"("color" must be a string, got number)",
         "color"},
    });
    const auto s = StationDto::fromJson(parse(R"({"id":"s1","createdAt":"not a time"})"));
    EXPECT_EQ(s.name, "");
    EXPECT_FALSE(s.createdAt.has_value());
    expectDecodingErrors<StationDto>({
        {R"({"id":"s1","createdAt":17})", R"("createdAt" must be a string, got number)",
         "createdAt"},
    });
}

// Both names are optional, so the full name has to cope with either one missing, null or blank.
TEST(EmployeeDto, FullNameAndDefaults) {
    struct Case {
        const char* json;
        const char* fullName;
    };
    // The names lose their outer spaces before they are joined by one space; plain joining would
    // leave three spaces between "Aziz" and "Karimov". A blank part adds neither text nor
    // separator, so no space leads "Karimov" or trails "Aziz".
    const Case cases[] = {
        {R"({"id":"e1"})", ""},
        {R"({"id":"e1","firstName":"  Aziz ","lastName":" Karimov"})", "Aziz Karimov"},
        {R"({"id":"e1","firstName":"  ","lastName":"Karimov"})", "Karimov"},
        {R"({"id":"e1","firstName":"Aziz","lastName":null})", "Aziz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(EmployeeDto::fromJson(parse(c.json)).fullName(), c.fullName);
    }
    const auto e = EmployeeDto::fromJson(parse(R"({"id":"e1","pinUpdatedAt":"soon"})"));
    EXPECT_EQ(e.position, "WAITER");
    EXPECT_EQ(e.status, "ACTIVE");
    EXPECT_FALSE(e.pinUpdatedAt.has_value());
    // The lists here refuse an entry of the wrong kind and name its index, unlike a product's
    // stationIds, which drops it.
    expectDecodingErrors<EmployeeDto>({
        {R"({"id":"e1","permissions":["a",3]})", R"("permissions[1]" must be a string, got number)",
         "permissions[1]"},
        {R"({"id":"e1","branchIds":"b1"})", R"("branchIds" must be an array, got string)",
         "branchIds"},
        {R"({"id":"e1","phone":998})", R"("phone" must be a string, got number)", "phone"},
    });
}

// A reservation cannot exist without its start, so reservedAt is required and must parse. The
// number 20240301 is refused although its digits look like a date.
TEST(ReservationDto, StrictStartTimeAndDefaults) {
    const auto r = ReservationDto::fromJson(
        parse(R"({"id":"r1","reservedAt":"2024-03-01T19:00:00Z","tableIds":[7,"t-2"]})"));
    // Table ids may arrive as numbers and are turned into text, so 7 becomes "7" instead of being
    // dropped or refused.
    EXPECT_EQ(r.tableIds, (std::vector<std::string>{"7", "t-2"}));
    EXPECT_EQ(r.partySize, 1);
    EXPECT_EQ(r.duration, 120);
    EXPECT_EQ(r.status, "PENDING");
    EXPECT_EQ(r.guestName, "");
    EXPECT_EQ(r.reservedAt, *DateTime::tryParseIso("2024-03-01T19:00:00Z"));
    expectDecodingErrors<ReservationDto>({
        {R"({"id":"r1"})", R"("reservedAt" is required but missing or null)", "reservedAt"},
        {R"({"id":"r1","reservedAt":"tonight"})",
         R"("reservedAt" is not an ISO-8601 date-time: "tonight")", "reservedAt"},
        {R"({"id":"r1","reservedAt":20240301})",
         R"("reservedAt" must be an ISO-8601 date-time string, got number)", "reservedAt"},
        {R"({"id":"r1","reservedAt":"2024-03-01T19:00:00Z","tableIds":"t1"})",
         R"("tableIds" must be an array, got string)", "tableIds"},
    });
}

// The revision must be written as an integer in the JSON: 3.0 is refused although its value is
// whole, where other records would cut it. courierArrivalAt may be missing, but if present it must
// be a readable time.
TEST(PendingAggregatorOrder, RevisionMustBeAnIntegerAndTimesAreLocal) {
    const std::string base =
        R"("orderId":"o1","source":"UZUM_TEZKOR","externalId":"x-1","createdAt":"2024-03-01T10:00:00Z")";
    const auto o = PendingAggregatorOrder::fromJson(parse("{" + base + R"(,"revision":3})"));
    EXPECT_EQ(o.revision, 3);
    EXPECT_FALSE(o.courierArrivalAt.has_value());
    // The time is marked local, yet its microseconds equal those of the UTC text: the conversion
    // changes the marking and not the moment.
    EXPECT_FALSE(o.createdAt.isUtc());
    EXPECT_EQ(o.createdAt.micros, DateTime::tryParseIso("2024-03-01T10:00:00Z")->micros);
    expectDecodingErrors<PendingAggregatorOrder>({
        {"{" + base + R"(,"revision":3.0})", R"("revision" must be an integer, got 3.0)",
         "revision"},
        {"{" + base + R"(,"revision":"3"})", R"("revision" must be an integer, got string)",
         "revision"},
        {"{" + base + "}", R"("revision" is required but missing or null)", "revision"},
        {"{" + base + R"(,"revision":1,"courierArrivalAt":"soon"})",
         R"("courierArrivalAt" is not an ISO-8601 date-time: "soon")", "courierArrivalAt"},
    });
}

// The table number is required but may be fractional, and 4.8 becomes 4. A wrong kind under
// "shape" fails the record, while unreadable text under "createdAt" only leaves the time empty.
TEST(PlaceTableDto, NumberIsCutAndUnkeptKeysKeepTheirKind) {
    const auto t = PlaceTableDto::fromJson(parse(R"({"id":"t1","number":4.8,"createdAt":"x"})"));
    EXPECT_EQ(t.number, 4);
    EXPECT_EQ(t.seats, 0);
    EXPECT_EQ(t.status, "AVAILABLE");
    EXPECT_FALSE(t.createdAt.has_value());
    expectDecodingErrors<PlaceTableDto>({
        {R"({"id":"t1"})", R"("number" is required but missing or null)", "number"},
        {R"({"id":"t1","number":1,"shape":1})", R"("shape" must be a string, got number)", "shape"},
    });
}

}  // namespace
}  // namespace kelmor

#pragma pop_macro("slots")
