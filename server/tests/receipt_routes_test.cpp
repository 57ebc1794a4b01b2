// The receipt template and logo routes on the real REST server, over a real socket.
#include "platform/in_memory_preferences.h"
#include "printing/src/template/receipt_template_catalog.h"
#include "printing/src/template/receipt_template_store.h"
#include "server/rest/routes/receipt_logo_routes.h"
#include "server/rest/routes/receipt_template_routes.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QHostAddress>

#include <algorithm>
#include <memory>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;

// ReceiptLan starts a REST server whose template loader reads a store over in-memory preferences
// and whose logo callbacks return the fixture's own fields. A test changes the store, the
// preferences or the logos once the server is running, then fetches a route with get and compares
// the JSON. Json is the ordered kind, so the order of keys counts in those comparisons.
struct ReceiptLan {
    test::RestServerFixture f;
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<PersistentReceiptTemplateStore> store =
        std::make_shared<PersistentReceiptTemplateStore>(prefs);
    LogoSnapshot header;
    LogoSnapshot footer;
    quint16 port = 0;

    ReceiptLan() {
        RestServerDeps deps = f.deps();
        // The loader shares ownership of the store through its own pointer. The logo callbacks
        // hold this instead, so the fixture must not be copied or moved while the server runs.
        // They read the fields when called, which lets a test set a logo after construction.
        auto s = store;
        deps.receiptTemplateLoader = [s](PrintJobType type) { return s->load(type); };
        deps.receiptLogos.receiptLogo = [this] { return header; };
        deps.receiptLogos.footerLogo = [this] { return footer; };
        // The dependencies are moved away here, so each callback has to be set before this line.
        f.server = std::make_unique<RestServer>(std::move(deps));
        port = f.start();
    }
    Json get(const std::string& path) {
        test::HttpTestClient client(QHostAddress::LocalHost, port);
        const test::RawResponse r = client.request("GET", path);
        // A wrong status is reported but does not stop the call; a body that is not JSON then
        // makes the parse throw.
        EXPECT_EQ(r.status, 200) << r.raw;
        return Json::parse(r.body);
    }
};

TEST(ReceiptTemplateRoutes, AnswersStoredTemplatesInCatalogueOrder) {
    ReceiptLan lan;
    // With nothing stored the answer is an empty object, not the catalogue's defaults.
    EXPECT_EQ(lan.get("/api/v1/pos/receipt-templates"), (Json{{"templates", Json::object()}}));

    const ReceiptTemplate receipt = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt);
    test::runTask(lan.store->save(receipt));
    Json answer = lan.get("/api/v1/pos/receipt-templates");
    ASSERT_EQ(answer["templates"].size(), 1u);
    EXPECT_EQ(answer["templates"]["receipt"], receipt.toJson());

    // Stored out of order, one section missing and one the catalogue does not know.
    ReceiptTemplate kitchen = ReceiptTemplateCatalog::defaultTemplate(PrintJobType::kitchenTicket);
    kitchen.version = 7;
    // After the reversal, pop_back removes what was the default's first section. The stray is a
    // copy of its last one under another id, so the id alone sets it apart.
    std::reverse(kitchen.sections.begin(), kitchen.sections.end());
    kitchen.sections.pop_back();
    ReceiptSectionConfig stray = kitchen.sections.front();
    stray.id = "not_in_catalogue";
    kitchen.sections.push_back(stray);
    test::runTask(lan.store->save(kitchen));
    // Taken before the request and compared after it: the answer is reconciled, but reading must
    // not write the reconciled template back.
    const auto storedText =
        lan.prefs->value(PersistentReceiptTemplateStore::templateKey(PrintJobType::kitchenTicket));

    answer = lan.get("/api/v1/pos/receipt-templates");
    // The expected value comes from reconcile itself, so the id list below checks separately that
    // the missing section is back, the stray is gone and the order is the catalogue's.
    const Json expected =
        ReceiptTemplateCatalog::reconcile(kitchen, PrintJobType::kitchenTicket).toJson();
    EXPECT_EQ(answer["templates"]["kitchenTicket"], expected);
    std::vector<std::string> ids;
    for (const Json& section : answer["templates"]["kitchenTicket"]["sections"])
        ids.push_back(section["id"].get<std::string>());
    std::vector<std::string> catalogueIds;
    for (const auto& entry : ReceiptTemplateCatalog::sections(PrintJobType::kitchenTicket))
        catalogueIds.push_back(std::string(entry.id));
    EXPECT_EQ(ids, catalogueIds);
    EXPECT_EQ(
        lan.prefs->value(PersistentReceiptTemplateStore::templateKey(PrintJobType::kitchenTicket)),
        storedText);
    EXPECT_EQ(std::vector<std::string>({"receipt", "kitchenTicket"}), [&] {
        std::vector<std::string> keys;
        for (const auto& [k, v] : answer["templates"].items())
            keys.push_back(k);
        return keys;
    }());
}

TEST(ReceiptTemplateRoutes, DamagedEntryLeavesOnlyThatTypeOut) {
    ReceiptLan lan;
    test::runTask(lan.store->save(ReceiptTemplateCatalog::defaultTemplate(PrintJobType::receipt)));
    // A lone brace is unfinished JSON. The request must still answer 200, which get checks, with
    // the readable template in place.
    test::runTask(lan.prefs->put(
        PersistentReceiptTemplateStore::templateKey(PrintJobType::preReceipt), std::string("{")));
    const Json answer = lan.get("/api/v1/pos/receipt-templates");
    ASSERT_EQ(answer["templates"].size(), 1u);
    EXPECT_TRUE(answer["templates"].contains("receipt"));
}

TEST(ReceiptLogoRoutes, SendsBitsAsBase64Bytes) {
    auto bits = [](Json j) { return std::make_shared<const Json>(std::move(j)); };
    struct Case {
        const char* name;
        LogoSnapshot logo;
        Json expected;
    };
    // The snapshot's second value comes back as ready, whether or not there is a logo. A width of
    // 0 gives a null logo even though bits are present. Each value keeps its low eight bits: 256,
    // 511 and 1 become the bytes 0, 255 and 1, which are AP8B in base64.
    const std::vector<Case> cases = {
        {"no logo yet", {nullptr, false}, {{"ready", false}, {"logo", nullptr}}},
        {"settled without a logo", {nullptr, true}, {{"ready", true}, {"logo", nullptr}}},
        {"width 0",
         {bits({{"width", 0}, {"height", 1}, {"bits", {1}}}), true},
         {{"ready", true}, {"logo", nullptr}}},
        {"values cut to a byte",
         {bits({{"width", 8}, {"height", 3}, {"bits", {256, 511, 1}}}), true},
         {{"ready", true}, {"logo", {{"width", 8}, {"height", 3}, {"bitsBase64", "AP8B"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiptLan lan;
        // Both routes get the same logo because they must encode it alike.
        lan.header = c.logo;
        lan.footer = c.logo;
        EXPECT_EQ(lan.get("/api/v1/pos/receipt-logo"), c.expected);
        EXPECT_EQ(lan.get("/api/v1/pos/receipt-footer-logo"), c.expected);
    }
}

}  // namespace
}  // namespace kelmor
