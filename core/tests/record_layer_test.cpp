// The field kinds that Order does not use (lists of texts, optional lists, nested records,
// defaults other than zero), on a record made up for the test: later records rely on them.
#include "core/models/record.h"

#include "core/models/selected_modifier.h"
#include "tests/support/decoding_error_of.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// Outside the anonymous namespace, like a real record, so that its nlohmann hooks are
// ordinary functions.
struct RecordLayerProbe {
    std::string id;
    std::vector<std::string> tags;
    // Optional around the list, so that an absent list and an empty one remain different values.
    // tags has no such wrapper, and its absence reads as an empty list.
    std::optional<std::vector<SelectedModifier>> extras;
    std::optional<SelectedModifier> main;
    SelectedModifier fallback;
    // The initialisers here and on kind are the defaults that a record gets when the key is
    // missing.
    std::int64_t quantity = 1;
    std::string kind = "single";

    static RecordLayerProbe fromJson(const OrderedJson& json);
    OrderedJson toJson() const;
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const RecordLayerProbe& other) const;
};
// Declared in the namespace of the record, because nlohmann finds these hooks by
// argument-dependent lookup.
void to_json(OrderedJson& json, const RecordLayerProbe& value);
void from_json(const OrderedJson& json, RecordLayerProbe& value);

// Describes the record to the shared layer, and has to be visible before the macro below is used.
// The name given here is what the text form prints, so the output starts with "Probe(" and not
// with the struct's own name.
template <> struct RecordSchema<RecordLayerProbe> {
    using R = RecordLayerProbe;
    static constexpr std::string_view name = "Probe";
    // The order of this tuple is the order of keys in the JSON and of fields in the text form.
    // Moving an entry changes the expected strings in the tests.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::defaulted("tags", &R::tags),
        record::optional("extras", &R::extras),
        record::optional("main", &R::main),
        record::required("fallback", &R::fallback),
        record::defaulted("quantity", &R::quantity),
        record::defaulted("kind", &R::kind),
    };
};

// Supplies the bodies of the functions declared above, working from the schema.
KELMOR_RECORD_FUNCTIONS(RecordLayerProbe)

namespace {

// Its keys stand in the order in which the writer puts them, so the same text can be spliced into
// both the input and the expected output.
constexpr const char* kModifier =
    R"({"groupId":"g","groupName":"G","optionId":"o","optionName":"O","price":1.5})";

TEST(RecordLayer, DefaultsAndAbsentLists) {
    // Gives just the two required keys, which leaves the other five fields to their defaults.
    const RecordLayerProbe p = RecordLayerProbe::fromJson(
        OrderedJson::parse(std::string(R"({"id":"x","fallback":)") + kModifier + "}"));
    EXPECT_TRUE(p.tags.empty());
    EXPECT_FALSE(p.extras.has_value());
    EXPECT_EQ(p.quantity, 1);
    EXPECT_EQ(p.kind, "single");
    // Absent optional fields are written as null, but the defaulted tags are written as [].
    EXPECT_EQ(encodeJson(p.toJson()),
              std::string(R"({"id":"x","tags":[],"extras":null,"main":null,)") + R"("fallback":)" +
                  kModifier + R"(,"quantity":1,"kind":"single"})");
    EXPECT_EQ(p.toString(), "Probe(id: x, tags: [], extras: null, main: null, "
                            "fallback: SelectedModifier(groupId: g, groupName: G, optionId: o, "
                            "optionName: O, price: 1.5), quantity: 1, kind: single)");
}

TEST(RecordLayer, PresentListsAndNestedRecords) {
    // A quantity of 0 is given on purpose: a reader that took zero for "missing" would replace it
    // with the default 1.
    const std::string text = std::string(R"({"id":"x","tags":["a","b c"],"extras":[],"main":)") +
                             kModifier + R"(,"fallback":)" + kModifier +
                             R"(,"quantity":0,"kind":"multiple"})";
    const RecordLayerProbe p = RecordLayerProbe::fromJson(OrderedJson::parse(text));
    EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b c"}));
    ASSERT_TRUE(p.extras.has_value());
    EXPECT_TRUE(p.extras->empty());
    EXPECT_EQ(p.quantity, 0);
    // The output can equal the input exactly because the input names every key in schema order.
    EXPECT_EQ(encodeJson(p.toJson()), text);
    EXPECT_NE(p.toString().find("tags: [a, b c], extras: [], main: SelectedModifier(groupId: g"),
              std::string::npos);

    // An empty list and an absent one are different values.
    RecordLayerProbe absent = p;
    absent.extras.reset();
    EXPECT_NE(absent, p);
    // Requires the hash to take in whether the list is present, and not just its elements, which
    // are none in both records.
    EXPECT_NE(absent.hashCode(), p.hashCode());
}

TEST(RecordLayer, DecodingErrors) {
    // A valid required member that completes most cases, so that the value under test is their one
    // error. The last two cases go without it because they test fallback itself.
    const std::string fallback = std::string(R"(,"fallback":)") + kModifier;
    struct Case {
        std::string json;
        const char* message;
        const char* path;
    };
    // Errors from a nested record carry the path of the outer field in front, such as
    // extras[0].groupId or fallback.price, while the message names the inner key.
    const Case cases[] = {
        {R"({"id":"x","tags":["a",1])" + fallback + "}", "\"tags[1]\" must be a string, got number",
         "tags[1]"},
        {R"({"id":"x","tags":"a")" + fallback + "}", "\"tags\" must be an array, got string",
         "tags"},
        {R"({"id":"x","main":"m")" + fallback + "}", "\"main\" must be a JSON object, got string",
         "main"},
        {R"({"id":"x","extras":[{}])" + fallback + "}",
         "\"groupId\" is required but missing or null", "extras[0].groupId"},
        {R"({"id":"x"})", "\"fallback\" is required but missing or null", "fallback"},
        {R"({"id":"x","fallback":{"groupId":"g","groupName":"G","optionId":"o","optionName":"O","price":"1"}})",
         "\"price\" must be a number, got string", "fallback.price"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto error =
            test::decodingErrorOf([&] { RecordLayerProbe::fromJson(OrderedJson::parse(c.json)); });
        // The checks below dereference the error, so the test must end here if nothing was thrown.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->path(), c.path);
        // The description joins path and message with a colon, as in: fallback: "fallback" is
        // required but missing or null.
        EXPECT_EQ(error->describe(), std::string(c.path) + ": " + c.message);
    }
}

}  // namespace
}  // namespace kelmor
