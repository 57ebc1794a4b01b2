/*
 * Pins down how a product with nested variants and modifier groups is read, written, compared,
 * printed and copied. The JSON tests start from a minimal text and add keys to it, while the value
 * and copy tests start from a product with its fields filled in. Two distinctions run through
 * them: an absent list is not an empty one, and a change that is not given is not a change to
 * nothing. Compile-time checks also limit which fields a copy may alter.
 */
#include "core/models/product.h"

#include "core/tests/record_expect.h"
#include "core/utils/json_text.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <type_traits>
#include <unordered_set>

namespace kelmor {
namespace {

using test::expectDecodingErrors;

// Has the required keys and no others, so anything else seen in a product read from it is a
// default. Tests that need more add keys to a parsed copy.
constexpr const char* kMinimalProduct =
    R"({"id":"p1","deviceId":"dev-1","name":"Plov","price":45000,"categoryId":"c1",)"
    R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-01T12:00:00Z"})";

// Sets three fields and leaves the rest at their defaults, for example id "s" gives the name "Size
// s". The text form test relies on that name.
ProductVariant variant(const char* id, double price) {
    return ProductVariant{.id = id, .name = std::string("Size ") + id, .price = price};
}

// A product with every field set, nested lists included, and times of both zone kinds.
Product fullProduct() {
    // Flags are set against their defaults (isAvailable is false, the others true), so a field
    // lost on the way shows up as a difference. updatedAt and syncedAt hold the same microsecond
    // count and differ in the UTC flag alone, which catches code that ignores the flag. The first
    // variant leaves its optional fields absent while the second fills them, so both forms are
    // covered inside one list.
    return Product{
        .id = "p7",
        .deviceId = "dev-1",
        .name = "Lag'mon",
        .nameEn = "Lagman",
        .nameRu = "Лагман",
        .description = "Hand-pulled noodles",
        .descriptionEn = "Noodles",
        .descriptionRu = "Лапша",
        .price = 38000.5,
        .categoryId = "c2",
        .image = "https://img/p7.png",
        .productType = ProductType::weighted,
        .isAvailable = false,
        .isPopular = true,
        .variants = std::vector{variant("s", 38000.5), ProductVariant{.id = "l",
                                                                      .name = "Large",
                                                                      .nameEn = "L",
                                                                      .price = 52000.0,
                                                                      .isAvailable = false,
                                                                      .mxik = "0123",
                                                                      .packageCode = "pk",
                                                                      .barcode = "478",
                                                                      .ownerType = "own",
                                                                      .commitentTin = "301",
                                                                      .commitentPinfl = "312",
                                                                      .soliqOwnerType = 2}},
        .pricePerKg = 120000.0,
        .minWeight = 0.1,
        .maxWeight = 5.0,
        .weighLater = true,
        .modifiers = std::vector{ModifierGroup{
            .id = "g1",
            .name = "Extras",
            .nameEn = "Extras",
            .nameRu = "Добавки",
            .type = "multiple",
            .required = true,
            .maxSelection = 3,
            .options = {ModifierOption{.id = "o1", .name = "Egg", .price = 3000.0},
                        ModifierOption{.id = "o2", .name = "Chili", .isDefault = true}}}},
        .sortOrder = -4,
        .createdAt = DateTime::fromMicros(1'709'287'200'123'456, true),
        .updatedAt = DateTime::fromMicros(1'709'294'400'000'000, false),
        .syncedAt = DateTime::fromMicros(1'709'294'400'000'000, true),
        .mxik = "10202001001000000",
        .packageCode = "1501234",
        .vatPercent = 12,
        .barcode = "4780000000017",
        .plu = 17,
        .requiresMarking = true,
        .isDispenseSale = true,
        .fixedPortionMl = 250,
        .isVatExempt = true,
        .ownerType = "commission",
        .commitentTin = "301234567",
        .commitentPinfl = "31234567890123",
        .soliqOwnerType = 1,
        .stock = 12.5,
        .trackStock = true,
    };
}

// Covers both directions: absent keys turn into defaults on reading, and on writing the defaults
// and nulls are spelled out instead of being left out.
TEST(ProductJson, MinimalObjectTakesTheDefaultsAndWritesEveryKey) {
    const Product p = Product::fromJson(OrderedJson::parse(kMinimalProduct));
    EXPECT_EQ(p.productType, ProductType::simple);
    EXPECT_TRUE(p.isAvailable);
    EXPECT_FALSE(p.isPopular || p.weighLater || p.requiresMarking || p.isDispenseSale ||
                 p.isVatExempt || p.trackStock);
    // An absent list must stay absent here, since an empty one would be written as [] and not as
    // null.
    EXPECT_FALSE(p.variants.has_value());
    EXPECT_FALSE(p.modifiers.has_value());
    // Compared as text, so moving a field in the output order breaks this even when the values are
    // right. The price 45000 comes out as 45000.0, and the UTC times gain milliseconds and keep
    // their Z.
    EXPECT_EQ(
        encodeJson(p.toJson()),
        R"({"id":"p1","deviceId":"dev-1","name":"Plov","nameEn":null,"nameRu":null,)"
        R"("description":null,"descriptionEn":null,"descriptionRu":null,"price":45000.0,)"
        R"("categoryId":"c1","image":null,"productType":"simple","isAvailable":true,)"
        R"("isPopular":false,"variants":null,"pricePerKg":null,"minWeight":null,"maxWeight":null,)"
        R"("weighLater":false,"modifiers":null,"sortOrder":null,)"
        R"("createdAt":"2024-03-01T10:00:00.000Z","updatedAt":"2024-03-01T12:00:00.000Z",)"
        R"("syncedAt":null,"mxik":null,"packageCode":null,"vatPercent":null,"barcode":null,)"
        R"("plu":null,"requiresMarking":false,"isDispenseSale":false,"fixedPortionMl":null,)"
        R"("isVatExempt":false,"ownerType":null,"commitentTin":null,"commitentPinfl":null,)"
        R"("soliqOwnerType":null,"stock":null,"trackStock":false})");
}

// Follows a list through three forms: [] reads as a present but empty vector and is written as [],
// while null reads as absent and is written as null.
TEST(ProductJson, EmptyVariantsStayAnEmptyList) {
    OrderedJson j = OrderedJson::parse(kMinimalProduct);
    j["variants"] = OrderedJson::array();
    j["modifiers"] = OrderedJson::array();
    const Product p = Product::fromJson(j);
    // Stops the test if the list is absent, because the next line dereferences it.
    ASSERT_TRUE(p.variants.has_value());
    EXPECT_TRUE(p.variants->empty());
    const OrderedJson out = p.toJson();
    EXPECT_EQ(encodeJson(out["variants"]), "[]");
    EXPECT_EQ(encodeJson(out["modifiers"]), "[]");

    // Reuses the same JSON with an explicit null in place of the array, which must behave like a
    // missing key.
    j["variants"] = nullptr;
    EXPECT_TRUE(Product::fromJson(j).toJson()["variants"].is_null());
}

TEST(ProductJson, NestedDefaultsAndIntegerTruncation) {
    OrderedJson j = OrderedJson::parse(kMinimalProduct);
    j["vatPercent"] = 12.5;
    j["sortOrder"] = -2.9;
    j["variants"] =
        OrderedJson::parse(R"([{"id":"v1","name":"Small","price":1000,"soliqOwnerType":1.7}])");
    // The first group leaves out everything that has a default, and the second sets type and
    // maxSelection, so defaults and given values are checked side by side. An empty options array
    // is accepted, although a missing one is an error.
    j["modifiers"] = OrderedJson::parse(
        R"([{"id":"g1","name":"Sauce","options":[{"id":"o1","name":"Ketchup"}]},)"
        R"( {"id":"g2","name":"Extras","type":"multiple","maxSelection":2.9,"options":[]}])");
    const Product p = Product::fromJson(j);
    EXPECT_EQ(p.vatPercent, 12);
    EXPECT_EQ(p.sortOrder, -2);
    // The sizes are asserted before any indexing, as operator[] on a vector does no bounds check.
    ASSERT_EQ(p.variants->size(), 1u);
    EXPECT_TRUE((*p.variants)[0].isAvailable);
    EXPECT_EQ((*p.variants)[0].soliqOwnerType, 1);
    ASSERT_EQ(p.modifiers->size(), 2u);
    const ModifierGroup& sauce = (*p.modifiers)[0];
    EXPECT_EQ(sauce.type, "single");
    EXPECT_FALSE(sauce.required);
    ASSERT_EQ(sauce.options.size(), 1u);
    // An option may omit its price and gets 0.0, unlike a variant, where a missing price is an
    // error.
    EXPECT_EQ(sauce.options[0].price, 0.0);
    EXPECT_TRUE(sauce.options[0].isAvailable);
    EXPECT_FALSE(sauce.options[0].isDefault);
    const ModifierGroup& extras = (*p.modifiers)[1];
    EXPECT_EQ(extras.type, "multiple");
    EXPECT_EQ(extras.maxSelection, 2);
    EXPECT_TRUE(extras.options.empty());
    // Nested records are written through their own writers, every key included.
    const OrderedJson out = p.toJson();
    // The variant shows both conversions in one record: price 1000 is written as 1000.0 and
    // soliqOwnerType 1.7 as 1.
    EXPECT_EQ(encodeJson(out["variants"]),
              R"([{"id":"v1","name":"Small","nameEn":null,"price":1000.0,"isAvailable":true,)"
              R"("mxik":null,"packageCode":null,"barcode":null,"ownerType":null,)"
              R"("commitentTin":null,"commitentPinfl":null,"soliqOwnerType":1}])");
    EXPECT_EQ(encodeJson(out["modifiers"][0]),
              R"({"id":"g1","name":"Sauce","nameEn":null,"nameRu":null,"type":"single",)"
              R"("required":false,"maxSelection":null,"options":[{"id":"o1","name":"Ketchup",)"
              R"("nameEn":null,"nameRu":null,"price":0.0,"isAvailable":true,"isDefault":false}]})");
}

TEST(ProductJson, DecodingErrors) {
    // Left without its closing brace on purpose: each case appends one more member and then closes
    // the object. The last two cases spell out the whole object, because the key they break is
    // part of this head.
    const std::string head =
        R"({"id":"p1","deviceId":"d","name":"Plov","price":1,"categoryId":"c1",)"
        R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-01T10:00:00Z")";
    // The path leads from the product down to the bad value with zero-based indexes, such as
    // modifiers[0].options[0].name. The message for a missing key quotes the key alone, while a
    // wrong element type quotes the element, as in "variants[0]". Numbers and booleans given as
    // strings are refused, not converted.
    expectDecodingErrors<Product>({
        {head + R"(,"productType":"WEIGHTED"})",
         "`WEIGHTED` is not one of the supported values: simple, variant, weighted, combo",
         "productType"},
        {head + R"(,"productType":2})",
         "`2` is not one of the supported values: simple, variant, weighted, combo", "productType"},
        // One bad group spoils the whole product.
        {head + R"(,"modifiers":[{"id":"g1","name":"Sauce","options":[]},{"id":"g2","name":"X"}]})",
         "\"options\" is required but missing or null", "modifiers[1].options"},
        {head + R"(,"modifiers":[{"id":"g1","name":"S","options":[{"id":"o1"}]}]})",
         "\"name\" is required but missing or null", "modifiers[0].options[0].name"},
        {head + R"(,"variants":[{"id":"v1","name":"Small"}]})",
         "\"price\" is required but missing or null", "variants[0].price"},
        {head + R"(,"variants":["v1"]})", "\"variants[0]\" must be a JSON object, got string",
         "variants[0]"},
        {head + R"(,"variants":{"id":"v1"}})", "\"variants\" must be an array, got object",
         "variants"},
        {head + R"(,"isAvailable":"true"})", "\"isAvailable\" must be true or false, got string",
         "isAvailable"},
        {head + R"(,"stock":"5"})", "\"stock\" must be a number, got string", "stock"},
        {R"({"id":"p1","deviceId":"d","name":"Plov","categoryId":"c1",)"
         R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-01T10:00:00Z"})",
         "\"price\" is required but missing or null", "price"},
        {R"({"id":"p1","deviceId":"d","name":"Plov","price":1,"categoryId":"c1",)"
         R"("createdAt":"01.03.2024","updatedAt":"2024-03-01T10:00:00Z"})",
         "\"createdAt\" is not an ISO-8601 date-time: \"01.03.2024\"", "createdAt"},
    });
}

// Runs the filled product through text and back, then through the nlohmann conversions, and
// expects an equal value both ways.
TEST(ProductJson, RoundTripKeepsEveryFieldAndZoneKind) {
    const Product p = fullProduct();
    const Product back = Product::fromJson(OrderedJson::parse(encodeJson(p.toJson())));
    EXPECT_EQ(back, p);
    // The zone flags are also checked one by one, so a lost zone kind is reported by name and not
    // just as unequal products.
    EXPECT_TRUE(back.createdAt.utc);
    EXPECT_FALSE(back.updatedAt.utc);
    // Equal products must hash alike, or the unordered set used further down could keep
    // duplicates.
    EXPECT_EQ(back.hashCode(), p.hashCode());
    // Assignment and get go through the to_json and from_json hooks instead of the member
    // functions called above.
    const OrderedJson j = p;
    EXPECT_EQ(j.get<Product>(), p);
}

// Each step changes one thing in a copy and expects inequality. The copies own their vectors, so p
// is untouched by the edits.
TEST(ProductValue, EqualityFollowsNestedListsInOrder) {
    const Product p = fullProduct();
    Product swapped = p;
    // Same variants, other order: a comparison that ignored order would wrongly find these equal.
    std::swap((*swapped.variants)[0], (*swapped.variants)[1]);
    EXPECT_NE(swapped, p);

    // The change sits two lists deep, in the second option of the first group, whose price was
    // left at its default. Equality has to descend that far to see it.
    Product optionChanged = p;
    (*optionChanged.modifiers)[0].options[1].price = 1.0;
    EXPECT_NE(optionChanged, p);

    // One product has a present, empty list and the other has none. They must differ, in line with
    // [] and null being written differently.
    Product noVariants = p;
    noVariants.variants = std::vector<ProductVariant>{};
    Product absentVariants = p;
    absentVariants.variants.reset();
    EXPECT_NE(noVariants, absentVariants);

    // The first two elements are equal and collapse into one, while the swapped product stays
    // separate, which gives 2. This needs the hash and equality to agree.
    const std::unordered_set<Product> set{p, fullProduct(), swapped};
    EXPECT_EQ(set.size(), 2u);
}

// Checks the start, some middle pieces and the end instead of the full text. Nested records print
// in their own form inside brackets, absent values as null, and enums with their type name in
// front.
TEST(ProductValue, TextFormNestsRecordsAndEnums) {
    const std::string text = fullProduct().toString();
    EXPECT_EQ(text.rfind("Product(id: p7, deviceId: dev-1, name: Lag'mon, nameEn: Lagman", 0), 0u);
    EXPECT_NE(text.find("productType: ProductType.weighted, isAvailable: false"),
              std::string::npos);
    EXPECT_NE(text.find("variants: [ProductVariant(id: s, name: Size s, nameEn: null, price: "
                        "38000.5, isAvailable: true"),
              std::string::npos);
    // The stored count 1'709'287'200'123'456 prints with all six fractional digits, and the Z
    // comes from its UTC flag.
    EXPECT_NE(text.find("createdAt: 2024-03-01 10:00:00.123456Z"), std::string::npos);
    // Comparing the end shows that trackStock is the last field printed and that nothing follows
    // the closing bracket.
    const std::string tail = ", soliqOwnerType: 1, stock: 12.5, trackStock: true)";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Copy with changes reaches exactly four fields: availability, tracking, stock, variants.
static_assert(std::is_aggregate_v<ProductChanges>);
// C++20 lets an aggregate be initialised from parenthesised values, so this holds when the four
// fields accept these types in this order.
static_assert(std::is_constructible_v<ProductChanges, FieldChange<bool>, FieldChange<bool>,
                                      FieldChange<std::optional<double>>,
                                      FieldChange<std::optional<std::vector<ProductVariant>>>>);
// One value more than there are fields must be refused. Adding a fifth field that accepts a
// FieldChange<bool> makes this fail at compile time, so the set of copyable fields cannot grow
// that way unnoticed.
static_assert(
    !std::is_constructible_v<
        ProductChanges, FieldChange<bool>, FieldChange<bool>, FieldChange<std::optional<double>>,
        FieldChange<std::optional<std::vector<ProductVariant>>>, FieldChange<bool>>);

// Calling with no argument and with an empty set of changes must both give an equal product.
TEST(ProductCopyWith, ChangesOnlyWhatIsGiven) {
    const Product p = fullProduct();
    EXPECT_EQ(p.copyWith(), p);
    EXPECT_EQ(p.copyWith({}), p);

    // Pairs the changes with a direct edit that should have the same result. Comparing whole
    // products then also reveals a copy that touches some other field.
    struct Case {
        const char* name;
        ProductChanges changes;
        std::function<void(Product&)> expected;  // applied to a copy of p
    };
    // Must outlive the table, because one of the lambdas below captures it by reference.
    const std::vector<ProductVariant> one{variant("x", 1.0)};
    // A field that is left out keeps its value, and one given as nullopt is cleared: stock stays
    // 12.5 in the first case and becomes absent in "stock cleared". A stock of 0.0 is a real value
    // and must not be taken for either.
    const Case cases[] = {
        {"isAvailable", {.isAvailable = true}, [](Product& e) { e.isAvailable = true; }},
        {"trackStock", {.trackStock = false}, [](Product& e) { e.trackStock = false; }},
        {"stock", {.stock = 0.0}, [](Product& e) { e.stock = 0.0; }},
        {"stock cleared", {.stock = std::nullopt}, [](Product& e) { e.stock.reset(); }},
        {"variants", {.variants = one}, [&](Product& e) { e.variants = one; }},
        {"variants cleared", {.variants = std::nullopt}, [](Product& e) { e.variants.reset(); }},
        {"all four",
         {.isAvailable = true, .trackStock = false, .stock = -1.0, .variants = std::nullopt},
         [](Product& e) {
             e.isAvailable = true;
             e.trackStock = false;
             e.stock = -1.0;
             e.variants.reset();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from p again for each case, so the edits do not add up.
        Product expected = p;
        c.expected(expected);
        EXPECT_EQ(p.copyWith(c.changes), expected);
    }
}

}  // namespace
}  // namespace kelmor
