// The customer routes on the real server over a real database file: registration once per
// live phone, each new customer stored with its outbox entry; lookups by phone or text.
#include "server/tests/money/money_server_fixture.h"

#include "core/models/customer.h"
#include "local_db/src/dao/customers_dao.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Registers and looks up customers over HTTP, then reads the database directly to check what each
// request stored. Every test builds its own `CustomersServer`, so tests share no rows.
// Registrations go through `registerCustomer`, or as raw text where the body must be malformed or
// sent without waiting, and the results are compared with the row from `customer` and with the
// queued entries from `outboxOf`. Rows that a lookup needs are seeded through the DAO before the
// first request.
struct CustomersServer : MoneyServer {
    Answer registerCustomer(const Json& body, const Headers& headers = {}) {
        return post(customers(), body, headers);
    }
    std::optional<Customer> customer(const std::string& id) {
        return run([id](db::Db& c) { return db::CustomersDao{}.findById(c, id); });
    }
    // The default keeps the trailing slash, so a query can be appended directly: `customers() +
    // "?q=bo"` gives "/api/v1/pos/customers/?q=bo".
    static std::string customers(const std::string& rest = "/") {
        return "/api/v1/pos/customers" + rest;
    }
};

TEST(CustomersRoutes, RegistrationStoresTheCustomerWithItsOutboxEntry) {
    CustomersServer s;
    // The values are chosen to be changed on the way in: the name loses its outer spaces, and 3.7
    // visits become 3 by dropping the fraction, not 4 by rounding.
    const Answer a = s.registerCustomer(Json{{"name", "  Dilnoza  "},
                                             {"phone", "+998901112233"},
                                             {"email", "d@example.uz"},
                                             {"visitCount", 3.7},
                                             {"totalSpent", 120.5},
                                             {"createdAt", "2024-05-01T10:00:00Z"}},
                                        {{"Idempotency-Key", "k-1"}});
    ASSERT_EQ(a.status, 201) << a.raw.body;
    // The two vectors are compared element by element, so the order of the keys counts as well as
    // their presence. Fields that were not sent, such as the address, still appear, with null.
    EXPECT_EQ(keysOf(a.json),
              (std::vector<std::string>{"id", "name", "phone", "email", "address", "notes",
                                        "visitCount", "totalSpent", "customerGroup", "createdAt",
                                        "updatedAt", "syncedAt"}));
    EXPECT_EQ(a.json["name"], "Dilnoza");
    EXPECT_EQ(a.json["visitCount"], 3);
    EXPECT_EQ(a.json["totalSpent"], 120.5);
    EXPECT_EQ(a.json["address"], nullptr);
    EXPECT_EQ(a.json["syncedAt"], nullptr);
    const std::string id = a.json["id"];
    EXPECT_EQ(id.size(), 36u);  // a new UUID
    // Stops the test here if the row is missing, because the next line dereferences the optional.
    ASSERT_TRUE(s.customer(id));
    EXPECT_EQ(s.customer(id)->toJson(), a.json);

    const std::vector<db::OutboxEntryRow> queued = s.outboxOf("customer");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].entityId, id);
    EXPECT_EQ(queued[0].operation, "create");
    EXPECT_EQ(queued[0].idempotencyKey, "k-1");
    EXPECT_EQ(queued[0].dependencyType, std::nullopt);
    // The queued payload must equal the answer as a whole, so a field added to one has to appear
    // in the other.
    EXPECT_EQ(Json::parse(queued[0].payload), a.json);

    // The phone is known: its customer, untouched, and nothing written.
    const Answer known =
        s.registerCustomer(Json{{"name", "Someone else"}, {"phone", "+998901112233"}});
    EXPECT_EQ(known.status, 200);
    EXPECT_EQ(known.raw.header("X-Existing-Customer"), "true");
    // Equality with the first answer shows that "Someone else" did not replace the stored name.
    EXPECT_EQ(known.json, a.json);
    EXPECT_EQ(s.outboxOf("customer").size(), 1u);

    // Without a phone, or with an empty one: always a new customer.
    for (const Json& body : {Json{{"name", "Walk-in"}}, Json{{"name", "Walk-in"}, {"phone", ""}}}) {
        const Answer walkIn = s.registerCustomer(body);
        EXPECT_EQ(walkIn.status, 201);
        // The header is absent for a new customer, not present with "false".
        EXPECT_FALSE(walkIn.raw.header("X-Existing-Customer"));
    }
    // One entry from the first registration plus one for each of the two walk-ins.
    EXPECT_EQ(s.outboxOf("customer").size(), 3u);
}

TEST(CustomersRoutes, ADeletedCustomersPhoneRegistersANewCustomer) {
    CustomersServer s;
    // The row is marked deleted by SQL after the upsert, so it stays in the table with phone "+1".
    // Only the flag keeps it from being taken for the phone's customer.
    s.run([](db::Db& c) {
        db::CustomersDao{}.upsert(c, Customer{.id = "old", .name = "Old", .phone = "+1"});
        c.executeScript("UPDATE customers SET deleted = 1 WHERE id = 'old'");
    });
    const Answer a = s.registerCustomer(Json{{"name", "New"}, {"phone", "+1"}, {"id", " c-7 "}});
    ASSERT_EQ(a.status, 201) << a.raw.body;
    EXPECT_EQ(a.json["id"], " c-7 ");  // stored as sent
}

// The customer and its outbox entry are one write: when the entry cannot be stored, neither is
// the customer.
TEST(CustomersRoutes, AFailedOutboxWriteStoresNoCustomer) {
    CustomersServer s;
    // Must be armed before the request, so that the failure falls inside the registration's write.
    s.failOutboxInsertsOf("customer");
    // The id is chosen here because the 500 answer gives none to look the customer up by.
    const Answer a = s.registerCustomer(Json{{"name", "A"}, {"id", "c-1"}, {"phone", "+5"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(s.customer("c-1"), std::nullopt);
}

// Two terminals register one new phone at the same moment: one customer is created, the other
// terminal gets it back.
TEST(CustomersRoutes, RacingRegistrationsOfOnePhoneCreateOneCustomer) {
    CustomersServer s;
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    // Each client has its own connection, and all the requests are sent before any answer is read,
    // so the server can work on them at the same time.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(s.port));
        const Json body{{"name", "Guest " + std::to_string(i)}, {"phone", "+998900000000"}};
        clients.back()->send(
            HttpTestClient::format("POST", CustomersServer::customers(), {}, body.dump()));
    }
    int created = 0;
    int existing = 0;
    for (auto& client : clients) {
        const std::optional<RawResponse> r = client->read();
        ASSERT_TRUE(r);
        // Which client wins is not fixed, so the answers are counted. The expected 1 and 2 add up
        // to the three requests, which leaves no room for any other status.
        if (r->status == 201) ++created;
        if (r->status == 200 && r->header("X-Existing-Customer") == "true") ++existing;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(existing, 2);
    EXPECT_EQ(s.outboxOf("customer").size(), 1u);
}

TEST(CustomersRoutes, RegistrationRefusals) {
    // The body is kept as text so that a case can send nothing at all, which a `Json` value could
    // not express.
    struct Case {
        const char* label;
        std::string body;
        std::string detail;
    };
    // 1e30 is a proper JSON number, so it passes the type check that refuses "3" and fails only on
    // its size.
    const Case cases[] = {
        {"no name", R"({"phone":"+1"})", "name required"},
        {"blank name", R"({"name":"   "})", "name required"},
        {"empty body", "", "Empty body"},
        {"visits as text", R"({"name":"A","visitCount":"3"})", "visitCount must be a number"},
        {"visits beyond any count", R"({"name":"A","visitCount":1e30})",
         "visitCount is out of range"},
        {"phone as number", R"({"name":"A","phone":5})", "phone must be a string"},
    };
    CustomersServer s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer a = s.call("POST", CustomersServer::customers(), {}, c.body);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.detail(), c.detail);
    }
    // All the cases share one server, so this single check covers every refusal above.
    EXPECT_TRUE(s.outboxOf("customer").empty());
}

TEST(CustomersRoutes, LookupByPhoneOrText) {
    CustomersServer s;
    s.run([](db::Db& c) {
        const db::CustomersDao dao;
        dao.upsert(c, Customer{.id = "a", .name = "Aziza", .phone = "+111"});
        dao.upsert(c, Customer{.id = "b", .name = "Bobur", .phone = "+222"});
        dao.upsert(c, Customer{.id = "c", .name = "Botir", .phone = "+333"});
    });
    // Sorts the ids so that the order of the answer does not matter; the expected lists must
    // therefore be written in ascending order.
    auto ids = [](const Answer& a) {
        std::vector<std::string> out;
        for (const Json& item : a.json["items"])
            out.push_back(item["id"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    // An `ids` list that starts with "?" means that only the number of customers is compared, not
    // which ones they are.
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // %2B stands for "+", which a query string may otherwise turn into a space. The text "bo"
    // finds Bobur and Botir, so the match ignores case.
    const Case cases[] = {
        {"?phone=%2B222&q=Aziza", {"b"}},  // the phone wins over the text
        {"?phone=%2B999", {}},
        {"?q=bo", {"b", "c"}},
        {"", {"a", "b", "c"}},
        {"?size=2", {"?", "?"}},  // any two
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer a = s.call("GET", CustomersServer::customers() + c.query);
        ASSERT_EQ(a.status, 200) << a.raw.body;
        // With `?size=2` the expected total is 2 although three customers are stored: it counts
        // the items returned, not all that match.
        EXPECT_EQ(a.json["total"], c.ids.size());
        // The test for an empty list comes first because `c.ids[0]` must not be read when nothing
        // is expected.
        if (c.ids.empty() || c.ids[0] != "?") {
            EXPECT_EQ(ids(a), c.ids);
        }
    }
    const Answer page = s.call("GET", CustomersServer::customers("/?page=1&pageSize=2"));
    EXPECT_EQ(page.json["page"], 1);
    EXPECT_EQ(page.json["pageSize"], 2);
    // A negative page is refused with 400, not moved to the first page.
    EXPECT_EQ(s.call("GET", CustomersServer::customers("/?page=-1")).status, 400);
}

}  // namespace
}  // namespace kelmor::test
