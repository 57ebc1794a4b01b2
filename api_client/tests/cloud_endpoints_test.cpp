// The endpoint classes against a fake cloud on loopback: what each sends, how it judges the
// answer's status and body, how the page loops stop, and what a cut list says about itself.
#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/aggregator_endpoint.h"
#include "api_client/src/endpoints/auth_endpoint.h"
#include "api_client/src/endpoints/auth_exception.h"
#include "api_client/src/endpoints/back_office_write_endpoint.h"
#include "api_client/src/endpoints/cash_movement_types_endpoint.h"
#include "api_client/src/endpoints/cloud_call_failed.h"
#include "api_client/src/endpoints/cloud_refused_exception.h"
#include "api_client/src/endpoints/customers_endpoint.h"
#include "api_client/src/endpoints/debts_endpoint.h"
#include "api_client/src/endpoints/menu_endpoint.h"
#include "api_client/src/endpoints/place_endpoint.h"
#include "api_client/src/endpoints/profile_endpoint.h"
#include "api_client/src/endpoints/recipes_endpoint.h"

#include "api_client/tests/cloud_client_fixture.h"
#include "core/utils/decoding_error.h"
#include "tests/support/log_capture.h"

#include <QUrlQuery>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor {
namespace {

using test::FakeAnswer;
using test::LogCapture;
using test::runTask;

// Each test, or each row of a table, builds its own instance, so scripted answers and recorded
// requests do not carry over. The fake must stay declared before the client: members are
// initialised in that order, and the client needs the fake's base URL.
struct Cloud {
    test::FakeCloud fake;
    std::shared_ptr<CloudClient> client = test::quickCloudClient(fake.baseUrl());

    // The body goes through dump(), so this always sends some JSON text. Tests that need an empty
    // body script the fake directly.
    void answer(const std::string& method, const std::string& path, int status,
                const OrderedJson& body) {
        fake.script(method, path, {FakeAnswer::json(status, body.dump())});
    }
    void answer(const std::string& path, int status, const OrderedJson& body) {
        answer("GET", path, status, body);
    }
    // The queries are listed one per request, and the page-loop tests rely on both their number
    // and their order.
    std::vector<std::string> queriesTo(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : fake.requestsTo("GET", path))
            out.push_back(r.query);
        return out;
    }
};

// The message of the error the call raised, or "" when it answered.
template <class E, class Call> std::string messageOf(Call&& call) {
    try {
        runTask(std::forward<Call>(call)());
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

OrderedJson productJson(int i) {
    return {
        {"id", "p" + std::to_string(i)}, {"name", "N"}, {"categoryId", "c1"}, {"basePrice", 1000}};
}

// The ids run from p0 upwards, and each product has just the keys a product requires.
OrderedJson products(int count) {
    OrderedJson out = OrderedJson::array();
    for (int i = 0; i < count; ++i)
        out.push_back(productJson(i));
    return out;
}

const std::string kProducts = "/api/v1/pos/menu/products";

// The page may be a bare array or sit in an envelope, with its counts under different names.
// Entries that cannot be read are counted in skipped and do not fail the page.
TEST(MenuEndpoint, ProductPageShapes) {
    struct Case {
        const char* name;
        OrderedJson body;
        std::size_t content;
        std::int64_t totalPages, size, number, skipped;
    };
    // Four entries of which two are readable: p0 and p2 stay good, p1 loses its required id, and
    // the 5 is no object.
    OrderedJson mixed = products(3);
    mixed[1].erase("id");
    mixed.push_back(5);
    // Without paging keys the answer counts as one page whose size is the number of entries
    // received, unreadable ones included: the last row has size 4 with 2 products and 2 skipped.
    // With a pagination object, its pages, limit and page become totalPages, size and number.
    const Case cases[] = {
        {"bare array", products(30), 30, 1, 30, 0, 0},
        {"data items with pagination",
         {{"data",
           {{"items", products(2)}, {"pagination", {{"page", 2}, {"pages", 5}, {"limit", 100}}}}}},
         2,
         5,
         100,
         2,
         0},
        {"one unreadable object and one number", {{"content", mixed}}, 2, 1, 4, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cloud cloud;
        cloud.answer(kProducts, 200, c.body);
        MenuEndpoint menu(cloud.client);
        const auto page = runTask(menu.products(0));
        EXPECT_EQ(page.content.size(), c.content);
        EXPECT_EQ(page.totalPages, c.totalPages);
        EXPECT_EQ(page.size, c.size);
        // The number comes from the answer, not from the request: page 0 is asked for in every
        // row, but the second one reports page 2.
        EXPECT_EQ(page.number, c.number);
        EXPECT_EQ(page.skipped, c.skipped);
        EXPECT_EQ(cloud.queriesTo(kProducts), std::vector<std::string>{"page=0&size=100"});
    }
}

// Two loggers are watched because the warnings come from two places: the page reader speaks once
// for each bad entry, the endpoint once for the page as a whole.
TEST(MenuEndpoint, ProductPageWarnings) {
    Cloud cloud;
    LogCapture menuLog("MenuEndpoint");
    LogCapture pageLog("PageResponse");
    MenuEndpoint menu(cloud.client);

    OrderedJson mixed = products(3);
    mixed[1].erase("id");
    mixed.push_back(5);
    cloud.answer(kProducts, 200, {{"content", mixed}});
    runTask(menu.products(4));
    // One warning for the product without an id and one for the number 5.
    EXPECT_EQ(pageLog.messages(LogLevel::Warning).size(), 2u);
    EXPECT_EQ(menuLog.messages(LogLevel::Warning),
              std::vector<std::string>{"products page 4: 2 item(s) skipped due to parse errors"});

    // A body that is a JSON string holds no list at all. It still gives an empty page and no
    // error, but leaves a trace in the log.
    const std::string longText(500, 'x');
    cloud.answer(kProducts, 200, longText);
    const auto empty = runTask(menu.products(0));
    EXPECT_TRUE(empty.content.empty());
    EXPECT_EQ(empty.totalPages, 1);
    // The preview is cut at 400 characters and then states the full length. That length is 500,
    // the text itself without the quotes it has as JSON on the wire.
    const std::string preview = std::string(400, 'x') + "…(500 chars total)";
    const auto warnings = menuLog.messages(LogLevel::Warning);
    // The capture still holds the warning from page 4, so the two new ones are at 1 and 2. The
    // count is asserted first because the indexing below relies on it.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[1], "products: unexpected response type string, preview=" + preview);
    EXPECT_EQ(warnings[2], "products page 0 returned no items — raw body preview: " + preview);
}

// Skipping is for entries only. A paging value of the wrong kind, such as the text "5" for
// totalPages, fails the whole call.
TEST(MenuEndpoint, ProductFailures) {
    Cloud cloud;
    MenuEndpoint menu(cloud.client);
    cloud.answer(kProducts, 200, {{"content", products(1)}, {"totalPages", "5"}});
    EXPECT_THROW(runTask(menu.products(0)), DecodingError);
    cloud.answer(kProducts, 404, {{"error", "nope"}});
    EXPECT_EQ(messageOf<CloudCallFailed>([&] { return menu.products(0); }),
              "Failed to load products: 404");
    // An empty body under status 200 is a failure as well, so the message can carry a status that
    // looks like success.
    cloud.fake.script("GET", kProducts, {FakeAnswer::json(200, "")});
    EXPECT_EQ(messageOf<CloudCallFailed>([&] { return menu.products(0); }),
              "Failed to load products: 200");
}

// Both lists are found wherever the cloud puts them, and what is not an object is dropped on the
// way.
TEST(MenuEndpoint, CategoriesAndStationsCoerceTheirLists) {
    const OrderedJson cat = {{"id", "c1"}, {"name", "Ichimlik"}};
    struct Case {
        const char* name;
        OrderedJson body;
        std::size_t count;
    };
    // The first row keeps one of three entries, as "x" and 3 are no objects. The others place the
    // list under items, content, data or data.content.
    const Case cases[] = {
        {"array with a non-object", OrderedJson::array({cat, "x", 3}), 1},
        {"items", {{"items", {cat, cat}}}, 2},
        {"data content", {{"data", {{"content", {cat}}}}}, 1},
        {"data array", {{"data", {cat}}}, 1},
        {"content", {{"content", {cat}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cloud cloud;
        cloud.answer("/api/v1/pos/menu/categories", 200, c.body);
        EXPECT_EQ(runTask(MenuEndpoint(cloud.client).categories()).size(), c.count);
    }

    Cloud cloud;
    LogCapture log("MenuEndpoint");
    MenuEndpoint menu(cloud.client);
    // A body with no list in it gives an empty result and a warning instead of an error. A bad
    // status is judged differently, as the 404 below shows.
    cloud.answer("/api/v1/pos/menu/stations", 200, 42);
    EXPECT_TRUE(runTask(menu.stations()).empty());
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{
                  "categories: unable to coerce body to list, type=number, preview=42"});
    cloud.answer("/api/v1/pos/menu/stations", 404, {{"error", "not found"}});
    EXPECT_EQ(messageOf<CloudCallFailed>([&] { return menu.stations(); }),
              "Failed to load stations: 404");
}

// A 404 here means no combos, where the same status makes stations() throw. A caller therefore
// cannot tell from the empty list that the cloud had no such path.
TEST(MenuEndpoint, CombosNeverFailOnAStatus) {
    Cloud cloud;
    MenuEndpoint menu(cloud.client);
    cloud.answer("/api/v1/pos/menu/combos", 404, {{"error", "not found"}});
    EXPECT_TRUE(runTask(menu.combos()).empty());
    const OrderedJson combo = {
        {"id", "k1"}, {"name", "T"}, {"categoryId", "c1"}, {"comboPrice", 1}};
    // The text entry is dropped and the combo beside it is kept.
    cloud.answer("/api/v1/pos/menu/combos", 200, {{"data", {combo, "skip me"}}});
    const auto combos = runTask(menu.combos());
    ASSERT_EQ(combos.size(), 1u);
    EXPECT_EQ(combos[0].id, "k1");
}

// An id is one path segment whatever it contains. Unencoded, the slash in "a/b c?" would split it
// in two and the question mark would start the query.
TEST(MenuEndpoint, ProductIdsArePercentEncodedInPaths) {
    Cloud cloud;
    MenuEndpoint menu(cloud.client);
    const std::string path = "/api/v1/pos/menu/products/a%2Fb%20c%3F/variants";
    cloud.answer(path, 200, OrderedJson::array({{{"id", "v1"}, {"variantName", "K"}}}));
    EXPECT_EQ(runTask(menu.productVariants("a/b c?")).size(), 1u);
    ASSERT_EQ(cloud.fake.requests().size(), 1u);
    // The path is compared in its encoded form, which shows that the escapes reach the server
    // unchanged.
    EXPECT_EQ(cloud.fake.requests()[0].path, path);

    // A normalised URL would turn these into another path altogether: they are never sent.
    for (const char* id : {"..", ".", ""}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(runTask(menu.productModifierGroups(id)), std::invalid_argument);
        EXPECT_THROW(runTask(AggregatorEndpoint(cloud.client).fetchOrder(id)),
                     std::invalid_argument);
    }
    // Still only the variants call from above: the six refused calls threw before anything went
    // out.
    EXPECT_EQ(cloud.fake.requests().size(), 1u);
}

// v2 has no variantName, and the good v1 is not returned without it. Product pages behave the
// other way and skip such an entry.
TEST(MenuEndpoint, OneUnreadableVariantFailsTheList) {
    Cloud cloud;
    cloud.answer("/api/v1/pos/menu/products/p1/variants", 200,
                 OrderedJson::array({{{"id", "v1"}, {"variantName", "K"}}, {{"id", "v2"}}}));
    EXPECT_THROW(runTask(MenuEndpoint(cloud.client).productVariants("p1")), DecodingError);
}

// An empty last leaves the key out of the page altogether, which is a different answer from false.
OrderedJson debtPage(int count, std::optional<bool> last) {
    OrderedJson items = OrderedJson::array();
    for (int i = 0; i < count; ++i) {
        items.push_back({{"id", "d" + std::to_string(i)},
                         {"direction", "CHARGE"},
                         {"amount", 1000},
                         {"occurredAt", "2024-03-01T10:00:00Z"}});
    }
    OrderedJson page = {{"content", items}};
    if (last) page["last"] = *last;
    return page;
}

const std::string kDebts = "/api/v1/pos/debts/transactions";

// The cloud never says it is done, so only the loop's own limit ends it: 10 pages of 500 make 5000
// transactions. The result is marked truncated so that a caller does not take it for the full
// list.
TEST(DebtsEndpoint, ManifestStopsAtItsLimitAndSaysSo) {
    Cloud cloud;
    LogCapture log("DebtsEndpoint");
    // The one scripted page serves all ten requests, so the ids d0 to d499 come ten times over.
    // The total of 5000 shows that repeated ids are not merged.
    cloud.answer(kDebts, 200, debtPage(500, false));
    const DebtManifest m = runTask(DebtsEndpoint(cloud.client).manifest());
    EXPECT_EQ(m.transactions.size(), 5000u);
    EXPECT_TRUE(m.truncated);
    const auto queries = cloud.queriesTo(kDebts);
    ASSERT_EQ(queries.size(), 10u);
    EXPECT_EQ(queries.front(), "page=0&size=500");
    EXPECT_EQ(queries.back(), "page=9&size=500");
    const auto warnings = log.messages(LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("DebtsEndpoint.manifest: ")) << warnings[0];
}

// Here the loop ends because the answers say so, and the list counts as whole, with truncated
// false.
TEST(DebtsEndpoint, ManifestStopsWhereTheCloudSays) {
    struct Case {
        const char* name;
        std::vector<FakeAnswer> pages;
        std::size_t transactions;
        std::size_t requests;
    };
    // A missing "last" ends the loop after one page. In the second row 500 and 2 entries make 502
    // over two requests. An empty page ends the loop even though it says more will follow;
    // otherwise it would ask on up to the limit.
    const Case cases[] = {
        {"no last key", {FakeAnswer::json(200, debtPage(3, std::nullopt).dump())}, 3, 1},
        {"last true",
         {FakeAnswer::json(200, debtPage(500, false).dump()),
          FakeAnswer::json(200, debtPage(2, true).dump())},
         502,
         2},
        {"empty page", {FakeAnswer::json(200, debtPage(0, false).dump())}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cloud cloud;
        cloud.fake.script("GET", kDebts, c.pages);
        const DebtManifest m = runTask(DebtsEndpoint(cloud.client).manifest());
        EXPECT_EQ(m.transactions.size(), c.transactions);
        EXPECT_FALSE(m.truncated);
        EXPECT_EQ(cloud.queriesTo(kDebts).size(), c.requests);
    }
}

// The 500 transactions of the first page are given up when the second page fails: the caller gets
// the error and no partial manifest.
TEST(DebtsEndpoint, AFailingPageFailsTheWholeManifest) {
    Cloud cloud;
    cloud.fake.script("GET", kDebts,
                      {FakeAnswer::json(200, debtPage(500, false).dump()),
                       FakeAnswer::json(404, R"({"error":"gone"})")});
    EXPECT_EQ(messageOf<CloudCallFailed>([&] { return DebtsEndpoint(cloud.client).manifest(); }),
              "Failed to load debt manifest: 404");
}

// An item needs nothing but an id here, since this endpoint hands its items on raw instead of
// decoding them into records.
OrderedJson recipePage(int count, bool last) {
    OrderedJson items = OrderedJson::array();
    for (int i = 0; i < count; ++i)
        items.push_back({{"id", i}});
    return {{"content", items}, {"last", last}};
}

// The limit is 100 pages of 200, so the last query asks for page 99 and 20000 items are collected.
// As with the debts, reaching it sets the mark and logs one warning.
TEST(RecipesEndpoint, AHundredFullPagesAreReadAndMarkedTruncated) {
    Cloud cloud;
    LogCapture log("RecipesEndpoint");
    cloud.answer(RecipesEndpoint::kRecipesPath, 200, recipePage(200, false));
    const RawItemList list = runTask(RecipesEndpoint(cloud.client).fetchRecipes(), 60'000);
    EXPECT_EQ(list.items.size(), 20000u);
    EXPECT_TRUE(list.truncated);
    EXPECT_EQ(cloud.queriesTo(RecipesEndpoint::kRecipesPath).back(), "page=99&size=200");
    const auto warnings = log.messages(LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("RecipesEndpoint.fetchRecipes: ")) << warnings[0];
}

// Either sign is enough to stop. A full page of 200 ends the loop when it is marked last, and a
// page of 5 ends it although it says last is false, since a page that is not full has nothing
// after it.
TEST(RecipesEndpoint, StopsAtTheLastOrAShortPage) {
    Cloud cloud;
    RecipesEndpoint recipes(cloud.client);
    cloud.answer(RecipesEndpoint::kIngredientsPath, 200, recipePage(200, true));
    const RawItemList ingredients = runTask(recipes.fetchIngredients());
    EXPECT_EQ(ingredients.items.size(), 200u);
    EXPECT_FALSE(ingredients.truncated);
    cloud.answer(RecipesEndpoint::kRecipesPath, 200, recipePage(5, false));
    EXPECT_EQ(runTask(recipes.fetchRecipes()).items.size(), 5u);
    EXPECT_EQ(cloud.queriesTo(RecipesEndpoint::kRecipesPath).size(), 1u);
}

// A 403 and a 404 raise different types. The refusal carries status and path as separate values
// for the caller to act on, while the plain failure has them in its message.
TEST(RecipesEndpoint, RefusalNamesThePath) {
    Cloud cloud;
    cloud.answer(RecipesEndpoint::kRecipesPath, 403, {{"error", "forbidden"}});
    try {
        runTask(RecipesEndpoint(cloud.client).fetchRecipes());
        // FAIL() returns from the test, so the check of the 404 further down is not reached unless
        // the refusal was thrown.
        FAIL() << "no refusal";
    } catch (const CloudRefusedException& e) {
        EXPECT_EQ(e.statusCode(), 403);
        EXPECT_EQ(e.path(), "/api/v1/back-office/recipes");
    }
    cloud.answer(RecipesEndpoint::kIngredientsPath, 404, {{"error", "nope"}});
    EXPECT_EQ(messageOf<CloudCallFailed>(
                  [&] { return RecipesEndpoint(cloud.client).fetchIngredients(); }),
              "Failed to load /api/v1/back-office/ingredients: 404");
}

// Any answer without a usable id is a failure, even with a success status, because the caller
// needs the id of the new room.
TEST(BackOfficeWriteEndpoint, CreateRoomSendsOnceAndReadsTheId) {
    struct Case {
        int status;
        const char* body;
        const char* id;     // the answer, or
        const char* error;  // the failure's message
    };
    // A numeric id is returned as text, 17 as "17". A null id and a body that is an array both
    // count as having no id. Each failure message quotes the body received, so the cause can be
    // read from the message alone.
    const Case cases[] = {
        {201, R"({"id":17})", "17", ""},
        {200, R"({"id":"room-1","name":"Umumiy"})", "room-1", ""},
        {500, R"({"error":"boom"})", "",
         R"(POST /api/v1/back-office/rooms failed: 500 {"error":"boom"})"},
        {409, R"({"error":"exists"})", "",
         R"(POST /api/v1/back-office/rooms failed: 409 {"error":"exists"})"},
        {200, R"({"id":null})", "",
         R"(POST /api/v1/back-office/rooms: response has no id ({"id":null}))"},
        {200, R"([17])", "", R"(POST /api/v1/back-office/rooms: response has no id ([17]))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Cloud cloud;
        cloud.fake.script("POST", BackOfficeWriteEndpoint::kRoomsPath,
                          {FakeAnswer::json(c.status, c.body)});
        BackOfficeWriteEndpoint writes(cloud.client);
        // The call is wrapped and not yet made, so that either branch below runs it exactly once;
        // a second run would break the count of sent requests.
        const auto call = [&] { return writes.createRoom({{"name", "Umumiy"}}, "room-key-1"); };
        // A row with an error text expects the throw, and a row with an empty one expects the id.
        if (*c.error) {
            EXPECT_EQ(messageOf<CloudCallFailed>(call), c.error);
        } else {
            EXPECT_EQ(runTask(call()), c.id);
        }
        const auto sent = cloud.fake.requestsTo("POST", BackOfficeWriteEndpoint::kRoomsPath);
        ASSERT_EQ(sent.size(), 1u);  // never retried, a 500 included
        // The key is the caller's own and is passed on unchanged, so the caller decides which
        // attempts count as the same creation.
        EXPECT_EQ(sent[0].header("Idempotency-Key"), "room-key-1");
        EXPECT_EQ(sent[0].body, R"({"name":"Umumiy"})");
    }
}

OrderedJson customerJson(const std::string& id) {
    return {{"id", id},
            {"name", "Mijoz"},
            {"createdAt", "2024-03-01T10:00:00Z"},
            {"updatedAt", "2024-03-02T10:00:00Z"}};
}

// A customer without updatedAt is still accepted and takes its creation time instead, so the field
// always holds a time. The second customer shows that a given value is not overwritten.
TEST(CustomersEndpoint, UpdateTimeFallsBackToTheCreationTime) {
    Cloud cloud;
    OrderedJson bare = customerJson("c1");
    bare.erase("updatedAt");
    cloud.answer("/api/v1/pos/customers", 200, {{"content", {bare, customerJson("c2")}}});
    const CustomerList list = runTask(CustomersEndpoint(cloud.client).list());
    ASSERT_EQ(list.customers.size(), 2u);
    EXPECT_EQ(list.customers[0].updatedAt, list.customers[0].createdAt);
    EXPECT_EQ(list.customers[1].updatedAt, *DateTime::tryParseIso("2024-03-02T10:00:00Z"));
    EXPECT_FALSE(list.truncated);
    // One request and no page number: this list is not read in a loop, so what does not fit into
    // 200 is missing from it.
    EXPECT_EQ(cloud.queriesTo("/api/v1/pos/customers"), std::vector<std::string>{"size=200"});
}

// Since only one page is read, the endpoint has to work out from the answer whether more exists,
// and must say so in the result and in the log.
TEST(CustomersEndpoint, ACutListIsMarkedTruncated) {
    struct Case {
        const char* name;
        int count;
        OrderedJson extra;
        bool truncated;
    };
    // An explicit last decides first: true clears a full page of 200, and false marks even a page
    // of 3. Totals count next, with 350 elements against 3 read, or 2 pages against 1. If nothing
    // is said, a full page is taken as cut and a short one as complete.
    const Case cases[] = {
        {"full page, nothing said", 200, OrderedJson::object(), true},
        {"full page marked last", 200, {{"last", true}}, false},
        {"more elements than read", 3, {{"totalElements", 350}}, true},
        {"more pages", 3, {{"totalPages", 2}}, true},
        {"short page", 3, OrderedJson::object(), false},
        {"last false", 3, {{"last", false}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cloud cloud;
        LogCapture log("CustomersEndpoint");
        // The paging keys of the row go in first and the customers are added to them, so one loop
        // can build every envelope.
        OrderedJson envelope = c.extra;
        envelope["content"] = OrderedJson::array();
        for (int i = 0; i < c.count; ++i)
            envelope["content"].push_back(customerJson("c" + std::to_string(i)));
        cloud.answer("/api/v1/pos/customers", 200, envelope);
        const CustomerList list = runTask(CustomersEndpoint(cloud.client).list());
        EXPECT_EQ(list.customers.size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(list.truncated, c.truncated);
        // Messages are filtered by their prefix: exactly one warning for a cut list and none for a
        // whole one.
        EXPECT_EQ(log.messages(LogLevel::Warning, "CustomersEndpoint.list: ").size(),
                  c.truncated ? 1u : 0u);
    }
}

// The id "o/1" is encoded in the path but appears as given in the error message, so the message
// shows the order id the caller knows.
TEST(AggregatorEndpoint, MarkDeliveredAcceptsOnly200And204) {
    const std::string path = "/api/v1/pos/aggregator/orders/o%2F1/delivered";
    struct Case {
        int status;
        const char* error;
    };
    const Case cases[] = {{204, ""}, {200, ""}, {409, "Failed to ack order o/1: 409"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Cloud cloud;
        // A 204 has no body, so the empty text must be accepted as success; the other rows send an
        // empty object.
        cloud.fake.script("POST", path, {FakeAnswer::json(c.status, c.status == 204 ? "" : "{}")});
        AggregatorEndpoint aggregator(cloud.client);
        EXPECT_EQ(messageOf<CloudCallFailed>([&] { return aggregator.markDelivered("o/1", 3); }),
                  c.error);
        const auto sent = cloud.fake.requestsTo("POST", path);
        ASSERT_EQ(sent.size(), 1u);
        // The revision travels in the query and the body stays empty.
        EXPECT_EQ(sent[0].query, "revision=3");
        EXPECT_EQ(sent[0].body, "");
    }
}

// Both 401 and 403 become refusals. The two paths also show that a single order is fetched from
// the general orders path, not from the aggregator's.
TEST(AggregatorEndpoint, RefusalsNameTheirPaths) {
    Cloud cloud;
    AggregatorEndpoint aggregator(cloud.client);
    cloud.answer("/api/v1/pos/aggregator/orders/pending", 401, {{"error", "who"}});
    cloud.answer("/api/v1/pos/orders/o-7", 403, {{"error", "no"}});
    EXPECT_EQ(messageOf<CloudRefusedException>([&] { return aggregator.pending(); }),
              "CloudRefusedException(401 /api/v1/pos/aggregator/orders/pending)");
    EXPECT_EQ(messageOf<CloudRefusedException>([&] { return aggregator.fetchOrder("o-7"); }),
              "CloudRefusedException(403 /api/v1/pos/orders/o-7)");
}

// The queue is returned whole or not at all: with one bad entry even the good order is withheld,
// and the caller sees an error instead of a shorter queue.
TEST(AggregatorEndpoint, PendingQueueFailsWholeOnOneBadEntry) {
    Cloud cloud;
    const OrderedJson good = {{"orderId", "o1"},
                              {"source", "YANDEX_EATS"},
                              {"externalId", "y1"},
                              {"createdAt", "2024-03-01T10:00:00Z"},
                              {"revision", 2}};
    OrderedJson bad = good;
    // 2.0 is written to the wire with its fraction, so it arrives as a floating-point number and
    // breaks the rule that a revision is an integer.
    bad["revision"] = 2.0;
    // array() makes it plain that the one order is sent as a list; a lone object in braces could
    // be mistaken for the object itself.
    cloud.answer("/api/v1/pos/aggregator/orders/pending", 200, OrderedJson::array({good}));
    EXPECT_EQ(runTask(AggregatorEndpoint(cloud.client).pending()).size(), 1u);
    cloud.answer("/api/v1/pos/aggregator/orders/pending", 200, {good, bad});
    EXPECT_THROW(runTask(AggregatorEndpoint(cloud.client).pending()), DecodingError);
}

// The three calls treat a bad status differently: login and refresh throw, while logout accepts a
// 404.
TEST(AuthEndpoint, LoginSendsTheDeviceSessionAndReportsTheReason) {
    Cloud cloud;
    AuthEndpoint auth(cloud.client);
    cloud.answer("POST", "/api/v1/pos/auth/login", 200,
                 {{"accessToken", "a-2"}, {"refreshToken", "r-2"}, {"expiresIn", 60}});
    EXPECT_EQ(runTask(auth.login("op@example.uz", "pw")).accessToken, "a-2");
    const auto sent = cloud.fake.requestsTo("POST", "/api/v1/pos/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as text, so the order of its keys counts as well.
    EXPECT_EQ(sent[0].body, R"({"email":"op@example.uz","password":"pw","deviceSession":true})");
    // Login is sent without an access token, as it is the call that obtains one.
    EXPECT_FALSE(sent[0].header("Authorization").has_value());

    cloud.answer("POST", "/api/v1/pos/auth/login", 401, {{"error", "bad"}});
    try {
        runTask(auth.login("op@example.uz", "wrong"));
        FAIL() << "no error";
    } catch (const AuthException& e) {
        EXPECT_EQ(e.statusCode(), 401);
        // The reason is the standard phrase for the status, not the "bad" from the body. message()
        // leaves out the status, while what(), checked for the refresh below, puts it in front.
        EXPECT_EQ(e.message(), "Login failed: Unauthorized");
    }
    cloud.answer("POST", "/api/v1/pos/auth/refresh", 400, {{"error", "expired"}});
    EXPECT_EQ(messageOf<AuthException>([&] { return auth.refresh("r-1"); }),
              "AuthException(400): Refresh failed: Bad Request");
    // A session the cloud no longer knows is as good as logged out, so a 404 is no error here.
    cloud.answer("POST", "/api/v1/pos/auth/logout", 404, {{"error", "gone"}});
    EXPECT_NO_THROW(runTask(auth.logout("r-1")));
}

// An empty body under 200 cannot give a profile, so it is reported as a failure with that status.
TEST(ProfileEndpoint, MeWithoutABodyFailsWithItsStatus) {
    Cloud cloud;
    ProfileEndpoint profile(cloud.client);
    cloud.fake.script("GET", "/api/v1/pos/me", {FakeAnswer::json(200, "")});
    EXPECT_EQ(messageOf<CloudCallFailed>([&] { return profile.me(); }),
              "Failed to load profile: 200");
    // Only the profile call has been made so far, so the last request is that one, and it must
    // name no branch.
    EXPECT_FALSE(cloud.fake.requests().back().header("X-Branch-Id").has_value());
    // A 401 is a plain failure here, not the refusal that the aggregator, recipe and cash movement
    // calls raise for such a status. Code that catches only refusals will miss it.
    cloud.answer("/api/v1/pos/me", 401, {{"error", "who"}});
    EXPECT_EQ(messageOf<CloudCallFailed>([&] { return profile.me(); }),
              "Failed to load profile: 401");
    cloud.answer("/api/v1/pos/branches", 200, {{{"id", "b1"}, {"name", "Chilonzor"}}});
    // at() throws on an empty list, so a missing branch fails the test cleanly instead of reading
    // past the end.
    EXPECT_EQ(runTask(profile.branches()).at(0).name, "Chilonzor");
}

// Reservations and rooms treat a bad entry in opposite ways: the reservation page skips and counts
// it, the room list fails.
TEST(PlaceEndpoint, ReservationPagesAndTablesQuery) {
    Cloud cloud;
    PlaceEndpoint place(cloud.client);
    const OrderedJson good = {{"id", "r1"}, {"reservedAt", "2024-03-01T19:00:00Z"}};
    // The second entry has no reservedAt, which a reservation requires, so one is kept and one is
    // counted as skipped.
    cloud.answer("/api/v1/pos/reservations", 200, {good, {{"id", "r2"}}});
    // The offset makes the conversion visible: 05:00 at +05:00 is midnight UTC, and 86400 seconds
    // later is midnight of the next day. Both bounds must be sent in UTC with milliseconds.
    const auto from = *DateTime::tryParseIso("2024-03-01T05:00:00+05:00");
    const auto page = runTask(place.reservations(from, from.addSeconds(86400), 2));
    EXPECT_EQ(page.content.size(), 1u);
    EXPECT_EQ(page.skipped, 1);
    const QUrlQuery query(QString::fromStdString(cloud.queriesTo("/api/v1/pos/reservations")[0]));
    EXPECT_EQ(query.queryItemValue("page"), "2");
    EXPECT_EQ(query.queryItemValue("size"), "200");
    // The values are compared fully decoded, so the test does not depend on whether the colons
    // were sent as escapes.
    EXPECT_EQ(query.queryItemValue("from", QUrl::FullyDecoded), "2024-03-01T00:00:00.000Z");
    EXPECT_EQ(query.queryItemValue("to", QUrl::FullyDecoded), "2024-03-02T00:00:00.000Z");

    cloud.answer("/api/v1/pos/tables", 200, {{{"id", "t1"}, {"number", 1}}});
    runTask(place.tables());
    runTask(place.tables("r-1"));
    // Without a room the query is empty altogether, not an empty roomId.
    EXPECT_EQ(cloud.queriesTo("/api/v1/pos/tables"), (std::vector<std::string>{"", "roomId=r-1"}));

    cloud.answer("/api/v1/pos/rooms", 200, {{{"id", "r1"}, {"name", "Zal"}}, {{"id", "r2"}}});
    EXPECT_THROW(runTask(place.rooms()), DecodingError);
    // The room list must be a bare array. An envelope with "content" is refused even when its list
    // is empty, although the menu and reservation pages are more lenient about shape or entries.
    cloud.answer("/api/v1/pos/rooms", 200, {{"content", OrderedJson::array()}});
    EXPECT_THROW(runTask(place.rooms()), DecodingError);
}

// The refusal and the good answer go through the same client, which shows that a 401 does not stop
// a later call from succeeding.
TEST(CashMovementTypesEndpoint, RefusalNamesThePath) {
    Cloud cloud;
    CashMovementTypesEndpoint types(cloud.client);
    cloud.answer("/api/v1/pos/cash-movement-types", 401, {{"error", "who"}});
    EXPECT_EQ(messageOf<CloudRefusedException>([&] { return types.list(); }),
              "CloudRefusedException(401 /api/v1/pos/cash-movement-types)");
    cloud.answer("/api/v1/pos/cash-movement-types", 200,
                 {{{"id", "t1"}, {"name", "Inkassatsiya"}, {"operation", "WITHDRAWAL"}}});
    EXPECT_EQ(runTask(types.list()).at(0).name, "Inkassatsiya");
}

}  // namespace
}  // namespace kelmor
