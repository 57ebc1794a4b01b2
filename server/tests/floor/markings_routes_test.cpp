// The markings and aggregator routes on the real server.
#include "local_db/src/dao/aggregator_orders_dao.h"
#include "local_db/src/dao/markings_dao.h"
#include "server/tests/orders/orders_server_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Drives the marking and aggregator routes over HTTP and checks the outcome both in the answers
// and in the stored rows. Markings are reported with POST, read back by code and changed with PUT;
// a lookup through the DAO on the server's own database then shows what was really kept, which
// matters most after a refusal. The aggregator test seeds an order together with its queue row,
// since the list depends on both. Each test has its own server, but the steps inside a test build
// on the rows stored before them.
std::string markings(const std::string& rest = {}) {
    return "/api/v1/pos/markings" + rest;
}

// Empty when no row has the code. Callers that read a field straight from the result rely on the
// row being there.
std::optional<db::MarkingRow> markingOf(OrdersServer& s, const std::string& code) {
    return s.run([code](db::Db& c) { return db::MarkingsDao{}.findByCode(c, code); });
}

TEST(MarkingsRoutes, BulkReportStoresAllOrNothing) {
    OrdersServer s;
    struct Case {
        std::string body;
        int status;
        std::string detail;
    };
    // In the last three bodies a good entry comes before the bad one, so a route that stored
    // entries as it read them would leave "ok-1" behind. A blank code and a null one both count as
    // missing.
    const std::vector<Case> refused = {
        {"   ", 400, "Empty body"},
        {"[1]", 400, "Each entry must be an object"},
        {R"([{"code":"ok-1"},{"code":"  "}])", 400, "markingCode required"},
        {R"([{"code":"ok-1"},{"markingCode":null}])", 400, "markingCode required"},
        {R"([{"code":"ok-1"},{"code":"ok-2","status":5}])", 400, "status must be a string"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        const Answer a = s.call("POST", markings("/"), {}, c.body);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
        EXPECT_FALSE(markingOf(s, "ok-1")) << "a refused report stored its first entry";
    }
    const Answer malformed = s.call("POST", markings("/"), {}, "{");
    EXPECT_EQ(malformed.status, 400);
    // rfind with position 0 tests for a prefix; what follows it is the parser's own wording and is
    // left open.
    EXPECT_EQ(malformed.detail().rfind("Malformed JSON: ", 0), 0u) << malformed.detail();

    // An empty list is a valid report of nothing, unlike a blank body.
    const Answer empty = s.call("POST", markings("/"), {}, "[]");
    EXPECT_EQ(empty.status, 201);
    EXPECT_EQ(empty.json, (Json{{"saved", 0}}));

    // A single object is taken like a list of one.
    const Answer one = s.call("POST", markings("/"), {}, R"({"code":"X"})");
    EXPECT_EQ(one.status, 201);
    EXPECT_EQ(one.json, (Json{{"saved", 1}}));

    // Both entries name the same marking: " 01/2%3 " is trimmed to "01/2%3", and markingCode wins
    // over code when both are given. The second entry changes the status without clearing the
    // product and barcode it leaves out.
    const Answer two =
        s.call("POST", markings("/"), {},
               R"([{"markingCode":" 01/2%3 ","code":"ignored","productId":"p1","barcode":"b1"},
            {"markingCode":"01/2%3","status":"returned"}])");
    EXPECT_EQ(two.status, 201) << two.raw.body;
    // Counts entries, not rows: two entries end in one stored marking.
    EXPECT_EQ(two.json["saved"], 2);
    const std::optional<db::MarkingRow> stored = markingOf(s, "01/2%3");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "returned");
    EXPECT_EQ(stored->productId, "p1");  // kept from the earlier entry
    EXPECT_EQ(stored->barcode, "b1");
    EXPECT_FALSE(markingOf(s, "ignored"));
}

TEST(MarkingsRoutes, LookUpAndStatusChange) {
    OrdersServer s;
    ASSERT_EQ(s.call("POST", markings("/"), {}, R"({"code":"X"})").status, 201);
    ASSERT_EQ(s.call("POST", markings("/"), {}, R"({"code":"01/2%3 x"})").status, 201);

    const Answer x = s.call("GET", markings("/code/X"));
    EXPECT_EQ(x.status, 200);
    // Compared as raw text, which pins the field order as well. A report without a status is
    // stored as "inSold", the id repeats the code, and the product and barcode that were not given
    // are left out.
    EXPECT_EQ(x.raw.body, R"({"id":"X","code":"X","status":"inSold"})");
    // The code must be decoded exactly once and after the path is split: %2F becomes a slash
    // inside the code, and %253 becomes "%3", which a second decoding would damage.
    const Answer encoded = s.call("GET", markings("/code/01%2F2%253%20x"));
    EXPECT_EQ(encoded.status, 200) << encoded.raw.body;
    EXPECT_EQ(encoded.json["code"], "01/2%3 x");
    const Answer missing = s.call("GET", markings("/code/nope"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.detail(), "marking not found");

    // The id stands in for a missing code and is trimmed like it.
    const Answer byId = s.call("PUT", markings("/status"), {}, R"({"id":" X ","status":"sold"})");
    EXPECT_EQ(byId.status, 200) << byId.raw.body;
    EXPECT_EQ(byId.json, (Json{{"code", "X"}, {"status", "sold"}}));
    EXPECT_EQ(markingOf(s, "X")->status, "sold");
    // A status for an unknown code creates the marking, and the code is preferred to the id.
    const Answer created =
        s.call("PUT", markings("/status"), {}, R"({"code":"new","id":"other","status":"inSold"})");
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(markingOf(s, "new")->status, "inSold");
    EXPECT_FALSE(markingOf(s, "other"));

    struct Case {
        std::string body;
        std::string detail;
    };
    for (const Case& c :
         {Case{R"({"status":"sold"})", "code/id required"},
          Case{R"({"code":"X","status":"  "})", "status required"},
          Case{R"({"code":"X","status":1})", "status must be a string"}, Case{"", "Empty body"}}) {
        SCOPED_TRACE(c.body);
        const Answer a = s.call("PUT", markings("/status"), {}, c.body);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.detail(), c.detail);
    }
    // Two of the refused bodies name X, so its status shows that neither changed it.
    EXPECT_EQ(markingOf(s, "X")->status, "sold");
}

TEST(AggregatorRoutes, ListsRowsOfAskedOrOpenAggregatorOrders) {
    OrdersServer s;
    // Stores the order and its aggregator queue row under one id. Only "a" gets a courier phone;
    // the rest have none.
    const auto order = [&](const std::string& id, OrderSource source, OrderStatus status) {
        s.seedOrder(makeOrder(id, status, {}, [&](Order& o) { o.source = source; }));
        s.run([id](db::Db& c) {
            db::AggregatorOrdersDao{}.upsert(
                c,
                db::AggregatorQueueEntry{
                    .orderId = id,
                    .source = "agg",
                    .externalId = "ext-" + id,
                    .courierPhone = id == "a" ? std::optional<std::string>("+99890") : std::nullopt,
                    .queuedAt = kOrderNoon,
                    .receivedAt = kOrderNoon});
        });
    };
    // These four differ in what the default list looks at: "a" and "c" are open aggregator orders,
    // "b" is completed, and "d" is open but has the source own.
    order("a", OrderSource::uzumTezkor, OrderStatus::preparing);
    order("b", OrderSource::yandexEats, OrderStatus::completed);
    order("c", OrderSource::yandexEats, OrderStatus::ready);
    order("d", OrderSource::own, OrderStatus::preparing);

    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // Blank ids count as none asked for, so "?ids=%20" gives the default list. Otherwise the list
    // is split at commas, trimmed and cleared of empty parts: " ,, a,,b " asks for a and b. Ids
    // asked for by name skip the filter, so completed "b" and own "d" are returned, while unknown
    // "zz" is just left out.
    for (const Case& c : {Case{"", {"a", "c"}}, Case{"?ids=%20", {"a", "c"}},
                          Case{"?ids=%20,,%20a,,b%20", {"a", "b"}}, Case{"?ids=zz,d", {"d"}}}) {
        SCOPED_TRACE(c.query);
        const Answer a = s.call("GET", "/api/v1/pos/aggregator/orders" + c.query);
        ASSERT_EQ(a.status, 200) << a.raw.body;
        std::vector<std::string> ids;
        for (const Json& item : a.json["items"])
            ids.push_back(item["orderId"]);
        EXPECT_EQ(ids, c.ids);
    }
    const Answer one = s.call("GET", "/api/v1/pos/aggregator/orders?ids=a");
    // An unknown arrival time is sent as null rather than dropped.
    EXPECT_EQ(one.json["items"][0], (Json{{"orderId", "a"},
                                          {"source", "agg"},
                                          {"externalId", "ext-a"},
                                          {"courierPhone", "+99890"},
                                          {"courierArrivalAt", nullptr},
                                          {"queuedAt", kOrderNoon.toIsoString()}}));
}

}  // namespace
}  // namespace kelmor::test
