// "/api/v1/pos/menu" over real HTTP on a real database file, with the variant lookups going to
// a fake cloud: paging, the variants stored after one lookup, and the 503 when the cloud cannot
// be asked.
#include "server/rest/routes/menu_routes.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/menu_endpoint.h"
#include "api_client/tests/cloud_client_fixture.h"
#include "core/models/category.h"
#include "core/models/combo.h"
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/combos_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelmor;
using kelmor::test::FakeAnswer;
using kelmor::test::HttpTestClient;

namespace {

// Runs the menu routes of a server built on a temporary database, with its cloud client pointed at
// a fake cloud or at nothing. A test builds a `MenuServer`, seeds products, scripts the cloud's
// answers, starts the server and sends requests. Afterwards it looks past the HTTP answer, reading
// the stored product straight from the database and counting the lookups the fake cloud received.
// Together these tell an answer served locally from one fetched, and show what a lookup left
// behind.
const DateTime kMenuAt = DateTime::fromEpochSeconds(1'709'280'000);

// Every field is fixed by the arguments, both timestamps included, so a test can build the same
// record again and compare it whole with the stored one.
Product productRecord(const std::string& id, double price, std::int64_t sortOrder = 0) {
    return Product{.id = id,
                   .deviceId = "dev-1",
                   .name = "Mahsulot " + id,
                   .price = price,
                   .categoryId = "c1",
                   .sortOrder = sortOrder,
                   .createdAt = kMenuAt,
                   .updatedAt = kMenuAt};
}

// Members are destroyed in reverse order, so the fixture `f`, which owns the server, goes before
// the client, the fake cloud and the database the server uses. Keep `f` last.
struct MenuServer {
    test::TempDatabase db{db::appSchemaHooks()};
    test::FakeCloud cloud;
    std::shared_ptr<CloudClient> client;
    test::RestServerFixture f;

    // With `cloudBaseUrl` empty the server has no cloud client at all.
    explicit MenuServer(std::optional<std::string> cloudBaseUrl = std::string()) {
        std::shared_ptr<MenuEndpoint> menu;
        // Three settings: no value leaves both client and endpoint null, an empty string (the
        // default) means the fake cloud's own address, and any other string is used as given.
        if (cloudBaseUrl) {
            client =
                test::quickCloudClient(cloudBaseUrl->empty() ? cloud.baseUrl() : *cloudBaseUrl);
            menu = std::make_shared<MenuEndpoint>(client);
        }
        RestServerDeps d = f.deps();
        // The deleter does nothing because `db` owns the database; the shared pointer only lends
        // it to the server and does not keep it alive.
        d.database = std::shared_ptr<db::AppDatabase>(&db.db(), [](db::AppDatabase*) {});
        d.menuEndpoint = std::move(menu);
        f.server = std::make_unique<RestServer>(std::move(d));
    }

    void seed(std::vector<Product> products) {
        db.transaction([products](db::Db& c) {
            for (const Product& p : products)
                db::ProductsDao().upsert(c, p);
        });
    }
    // Reads the database directly, so it shows what was really stored and not what a route chose
    // to answer.
    std::optional<Product> stored(const std::string& id) {
        return db.run([id](db::Db& c) { return db::ProductsDao().findById(c, id); });
    }
    // Counts the requests that reached the fake cloud. The answers alone cannot show whether a
    // lookup was made, since stored and fetched variants look the same.
    std::size_t variantLookups(const std::string& id) const {
        return cloud.requestsTo("GET", "/api/v1/pos/menu/products/" + id + "/variants").size();
    }
};

nlohmann::json menuJson(const test::RawResponse& r) {
    return nlohmann::json::parse(r.body);
}

// The cloud sends a price adjustment and not a price: for a product at 20000 this variant must
// come out as 20000 + 5000 = 25000. The cloud's `variantName` becomes `name` in the route's
// answer.
const std::string kVariant = R"([{"id":"v-big","productId":"p1","variantName":"Katta",)"
                             R"("priceAdjustment":5000,"isDefault":true,"sortOrder":1}])";

TEST(MenuRoutes, ProductsArePagedInMenuOrder) {
    MenuServer s;
    std::vector<Product> products;
    // Sort orders run against insertion: `p0` gets 119 and `p119` gets 0. A route that answered in
    // insertion order would start with `p0` and fail.
    for (int i = 0; i < 120; ++i)
        products.push_back(productRecord("p" + std::to_string(i), 1000, 119 - i));
    s.seed(products);
    HttpTestClient client(s.f.start());

    struct Case {
        const char* query;
        int page, pageSize;
        std::size_t items;
        const char* firstId;
    };
    // Pages count from zero and both `size` and `pageSize` are accepted. Without a size it is 100;
    // 500 is cut to 200, which still holds all 120. Page 1 of 50 skips sort orders 0 to 49 and
    // starts at 50, which is product 119 - 50 = `p69`. Page 3 starts at 150, past the end, and is
    // an empty page with status 200 and the full total.
    const Case cases[] = {
        {"", 0, 100, 100, "p119"},
        {"?size=500", 0, 200, 120, "p119"},
        {"?page=1&pageSize=50", 1, 50, 50, "p69"},
        {"?page=3&size=50", 3, 50, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = client.request("GET", std::string("/api/v1/pos/menu/products") + c.query);
        ASSERT_EQ(r.status, 200);
        const auto body = menuJson(r);
        EXPECT_EQ(body["page"], c.page);
        EXPECT_EQ(body["pageSize"], c.pageSize);
        EXPECT_EQ(body["total"], 120);
        ASSERT_EQ(body["items"].size(), c.items);
        // An empty page has no first item, and indexing a const JSON array past its end is
        // undefined behaviour.
        if (c.items > 0) {
            EXPECT_EQ(body["items"][0]["id"], c.firstId);
        }
    }
    // Unlike a size that is too large, a negative page is refused and not adjusted.
    const auto bad = client.request("GET", "/api/v1/pos/menu/products?page=-1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(menuJson(bad)["detail"], "page must be >= 0");
}

TEST(MenuRoutes, CategoriesAndCombosComeFromTheDatabase) {
    MenuServer s;
    s.db.transaction([](db::Db& c) {
        db::CategoriesDao categories;
        categories.upsertAll(c, {Category{.id = "c1",
                                          .deviceId = "d",
                                          .name = "Taomlar",
                                          .sortOrder = 2,
                                          .createdAt = kMenuAt,
                                          .updatedAt = kMenuAt},
                                 Category{.id = "c2",
                                          .deviceId = "d",
                                          .name = "Ichimliklar",
                                          .sortOrder = 1,
                                          .createdAt = kMenuAt,
                                          .updatedAt = kMenuAt},
                                 Category{.id = "c3",
                                          .deviceId = "d",
                                          .name = "Eski",
                                          .createdAt = kMenuAt,
                                          .updatedAt = kMenuAt}});
        // The list names the ids to keep, so `c3` is the one marked deleted, and the route must
        // leave it out.
        categories.softDeleteMissing(c, {"c1", "c2"}, kMenuAt);
        db::CombosDao().replaceAll(
            c, {Combo{.id = "k1", .name = "Tushlik", .categoryId = "c1", .comboPrice = 45000}},
            "d");
    });
    HttpTestClient client(s.f.start());
    const auto categories = menuJson(client.request("GET", "/api/v1/pos/menu/categories"));
    ASSERT_EQ(categories.size(), 2u);
    // `c2` has sort order 1 and `c1` has 2, so the answer reverses the order in which they were
    // inserted.
    EXPECT_EQ(categories[0]["id"], "c2");
    EXPECT_EQ(categories[1]["id"], "c1");
    const auto combos = menuJson(client.request("GET", "/api/v1/pos/menu/combos"));
    ASSERT_EQ(combos.size(), 1u);
    EXPECT_EQ(combos[0]["comboPrice"], 45000.0);
}

TEST(MenuRoutes, CloudVariantsAreStoredOnceAndServedLocallyAfterwards) {
    MenuServer s;
    s.seed({productRecord("p1", 20000)});
    s.cloud.script("GET", "/api/v1/pos/menu/products/p1/variants",
                   {FakeAnswer::json(200, kVariant)});
    HttpTestClient client(s.f.start());

    // The first call goes to the cloud and stores the result; the second is answered from the
    // database. Both must match the same text, so a variant has to survive storing without any
    // change in how it is written out.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        const auto r = client.request("GET", "/api/v1/pos/menu/products/p1/variants");
        ASSERT_EQ(r.status, 200);
        // Compared as raw text, which also pins the key order, the explicit nulls and the price
        // written as `25000.0`.
        EXPECT_EQ(r.body, R"([{"id":"v-big","name":"Katta","nameEn":null,"price":25000.0,)"
                          R"("isAvailable":true,"mxik":null,"packageCode":null,"barcode":null,)"
                          R"("ownerType":null,"commitentTin":null,"commitentPinfl":null,)"
                          R"("soliqOwnerType":null}])");
    }
    EXPECT_EQ(s.variantLookups("p1"), 1u);
    const auto stored = s.stored("p1");
    ASSERT_TRUE(stored && stored->variants);
    ASSERT_EQ(stored->variants->size(), 1u);
    // The stored price is the final one, not the adjustment, so serving it later must not add the
    // product's price again.
    EXPECT_EQ((*stored->variants)[0].price, 25000.0);
    // With the variants cleared, the record equals the seeded one, `updatedAt` included: the
    // lookup may change nothing else in the product.
    EXPECT_EQ(stored->copyWith({.variants = std::nullopt}), productRecord("p1", 20000));
}

TEST(MenuRoutes, StoredVariantsNeverAskTheCloudAndNoneAsksEveryTime) {
    MenuServer s;
    Product withVariants = productRecord("p1", 20000);
    withVariants.variants =
        std::vector<ProductVariant>{ProductVariant{.id = "v1", .name = "Kichik", .price = 18000}};
    // `p1` already has variants and no answer is scripted for it. `p2` has none, and the cloud
    // will say so with an empty list.
    s.seed({withVariants, productRecord("p2", 9000)});
    s.cloud.script("GET", "/api/v1/pos/menu/products/p2/variants", {FakeAnswer::json(200, "[]")});
    HttpTestClient client(s.f.start());

    EXPECT_EQ(menuJson(client.request("GET", "/api/v1/pos/menu/products/p1/variants"))[0]["id"],
              "v1");
    for (int call = 0; call < 2; ++call)
        EXPECT_EQ(client.request("GET", "/api/v1/pos/menu/products/p2/variants").body, "[]");
    EXPECT_EQ(s.variantLookups("p1"), 0u);
    // An empty answer is not stored as "no variants", so each call asks again: two calls, two
    // lookups. Variants added in the cloud later can therefore still be found.
    EXPECT_EQ(s.variantLookups("p2"), 2u);
    EXPECT_FALSE(s.stored("p2")->variants.has_value());
}

TEST(MenuRoutes, AnUnreachableOrRefusingCloudAnswers503AndStoresNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> baseUrl;  // "" the fake cloud, none no cloud client
        FakeAnswer answer;
    };
    // A local port with nothing listening on it, which makes the connection itself fail instead of
    // returning an error status.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closedPort());
    // Every kind of failure must end in the same 503, even a cloud 404 and a 200 whose variant
    // lacks its fields. The two cases that never reach the fake cloud carry a good answer, so a
    // lookup that wrongly got there would succeed and show up.
    const Case cases[] = {
        {"connection refused", closed, FakeAnswer::json(200, kVariant)},
        {"cloud server error", std::string(), FakeAnswer::json(503, "{}")},
        {"cloud 404", std::string(), FakeAnswer::json(404, R"({"error":"no"})")},
        {"unreadable variant", std::string(), FakeAnswer::json(200, R"([{"id":"v1"}])")},
        {"no cloud client", std::nullopt, FakeAnswer::json(200, kVariant)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server, database and log capture for each case, so the single warning and the
        // unchanged product belong to this case alone.
        MenuServer s(c.baseUrl);
        test::LogCapture log("rest.menu");
        s.seed({productRecord("p1", 20000)});
        s.cloud.script("GET", "/api/v1/pos/menu/products/p1/variants", {c.answer});
        HttpTestClient client(s.f.start());
        const auto r = client.request("GET", "/api/v1/pos/menu/products/p1/variants");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.header("Content-Type"), "application/problem+json");
        const auto body = menuJson(r);
        EXPECT_EQ(body["title"], "Service Unavailable");
        EXPECT_EQ(body["detail"], "Variant lookup upstream unreachable for product p1");
        EXPECT_EQ(body["code"], "variants-upstream-unreachable");
        EXPECT_EQ(
            log.messages(LogLevel::Warning, "cloud variant lookup for p1 unreachable: ").size(),
            1u);
        // Whole-record comparison: a failed lookup must not leave even an empty variant list
        // behind.
        EXPECT_EQ(s.stored("p1"), productRecord("p1", 20000));
        // The rest of the menu does not need the cloud.
        EXPECT_EQ(client.request("GET", "/api/v1/pos/menu/products").status, 200);
    }
}

TEST(MenuRoutes, UnknownProductsAre404AndDeletedOnesAreFoundButStayDeleted) {
    MenuServer s;
    Product deleted = productRecord("gone", 20000);
    deleted.modifiers = std::vector<ModifierGroup>{ModifierGroup{.id = "g1", .name = "Sous"}};
    s.seed({deleted, productRecord("kept", 1000)});
    // `kept` is the only id to survive, so `gone` is marked deleted while its row and modifier
    // groups stay.
    s.db.run([](db::Db& c) { db::ProductsDao().softDeleteMissing(c, {"kept"}, kMenuAt); });
    s.cloud.script("GET", "/api/v1/pos/menu/products/gone/variants",
                   {FakeAnswer::json(200, kVariant)});
    HttpTestClient client(s.f.start());

    // Both sub-routes must tell an unknown product from one that merely has nothing to list.
    for (const char* route : {"variants", "modifier-groups"}) {
        SCOPED_TRACE(route);
        const auto r =
            client.request("GET", std::string("/api/v1/pos/menu/products/nope/") + route);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(menuJson(r)["detail"], "Product nope not found");
    }
    // A deleted product still answers by id.
    const auto groups =
        menuJson(client.request("GET", "/api/v1/pos/menu/products/gone/modifier-groups"));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["id"], "g1");
    // A known product without modifier groups gives an empty list, not a 404.
    EXPECT_EQ(client.request("GET", "/api/v1/pos/menu/products/kept/modifier-groups").body, "[]");

    const auto variants = client.request("GET", "/api/v1/pos/menu/products/gone/variants");
    EXPECT_EQ(variants.status, 200);
    // The price starts from the deleted product's own 20000, although the scripted variant names
    // `p1` as its product.
    EXPECT_EQ(menuJson(variants)[0]["price"], 25000.0);
    // Asked after the lookup on purpose: if storing the variants also cleared the deletion mark,
    // `gone` would be back in this list.
    const auto menu = menuJson(client.request("GET", "/api/v1/pos/menu/products"));
    ASSERT_EQ(menu["items"].size(), 1u);
    EXPECT_EQ(menu["items"][0]["id"], "kept");
}

}  // namespace
