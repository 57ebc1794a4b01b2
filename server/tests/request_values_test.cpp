// Values no user means, sent over the real LAN server: each is refused with 400 and a detail
// that names it, and nothing is stored; the edge values that terminals do send go through.
#include "local_db/src/dao/markings_dao.h"
#include "server/tests/money/money_server_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kelmor::test {
namespace {

using namespace std::string_literals;

// The defaults make a line that the server accepts, so a test can spoil one value and know what
// caused the refusal. The totalPrice stays 1000 whatever the quantity and unit price are.
Json line(const std::string& id, const Json& quantity, const Json& unitPrice = 1000) {
    return Json{{"id", id},
                {"productId", "p-" + id},
                {"productName", "Dish " + id},
                {"unitPrice", unitPrice},
                {"quantity", quantity},
                {"totalPrice", 1000}};
}

Json orderWith(Json items, const std::function<void(Json&)>& tweak = {}) {
    Json body{{"status", "confirmed"}, {"items", std::move(items)}, {"total", 1000}};
    // The tweak runs last, so it can replace the defaults as well as add fields. The check is
    // needed because calling an empty std::function throws.
    if (tweak) tweak(body);
    return body;
}

// The order holds this one line, so its errors are reported under items[0].
Json tweakedLine(const std::function<void(Json&)>& tweak) {
    Json l = line("l1", 1);
    tweak(l);
    return orderWith(Json::array({l}));
}

// A running server with a cashier and two unpaid orders of 64000 each. Card and cash get an order
// of their own, so a payment by one method does not change what remains for the other.
class ValuesServer : public MoneyServer {
public:
    ValuesServer() {
        seedUser("u-cashier", {});
        seedOrderWith("o-card", 64000.0);
        seedOrderWith("o-cash", 64000.0);
    }

    // The rows of every table a refused request could have written.
    std::map<std::string, std::int64_t> rowCounts() {
        return run([](db::Db& c) {
            std::map<std::string, std::int64_t> counts;
            for (const char* table :
                 {"orders", "shifts", "payments", "markings", "outbox_entries"}) {
                // A table name cannot be bound as a statement parameter, so it is joined into the
                // text; the names come from the fixed list above.
                db::Statement st = c.query("SELECT COUNT(*) FROM "s + table);
                // COUNT(*) yields one row even for an empty table, so a single step is enough
                // before the value is read.
                st.step();
                counts[table] = st.int64At(0);
            }
            return counts;
        });
    }
};

TEST(RequestValues, RefusesWhatNoUserMeansAndStoresNothing) {
    ValuesServer s;
    const Headers device = {{"X-Device-Id", "pos-1"}};
    Json manyLines = Json::array();
    // The ids run from l0 to l500, which is one line over the limit of 500. Every line is valid
    // and has its own id, so the number of lines is the sole reason to refuse.
    for (int i = 0; i < 501; ++i)
        manyLines.push_back(line("l" + std::to_string(i), 1));

    struct Case {
        const char* name;
        std::string target;
        Json body;
        std::string detail;
    };
    const std::string orders = OrdersServer::orders();
    // The shared endings of the messages are joined to the field's path. The upper bound is 10 to
    // the power of 13, so 1e15 and 1e308 both lie beyond it.
    const std::string money = " must be a sum from 0 to 10000000000000";
    const std::string idRule = " must be 1 to 128 printable characters";
    // Each body breaks one rule, so the expected detail names one field. The card payment of
    // 64000000 is well inside the range for sums and is refused only against the 64000 still owed
    // on its order. An unknown employee is answered with 400, not 404, because the id comes in the
    // body.
    const Case cases[] = {
        {"quantity -1", orders, orderWith(Json::array({line("l1", -1)})),
         "items[0].quantity must be greater than 0"},
        {"quantity 0", orders, orderWith(Json::array({line("l1", 0)})),
         "items[0].quantity must be greater than 0"},
        {"quantity -1e15", orders, orderWith(Json::array({line("l1", -1e15)})),
         "items[0].quantity must be greater than 0"},
        {"price -1", orders, orderWith(Json::array({line("l1", 1, -1)})),
         "items[0].unitPrice" + money},
        {"price -1e15", orders, orderWith(Json::array({line("l1", 1, -1e15)})),
         "items[0].unitPrice" + money},
        {"line total beyond money", orders, tweakedLine([](Json& l) { l["totalPrice"] = 1e15; }),
         "items[0].totalPrice" + money},
        {"negative weight", orders, tweakedLine([](Json& l) { l["weight"] = -0.35; }),
         "items[0].weight must not be negative"},
        {"negative modifier", orders, tweakedLine([](Json& l) {
             // Json::array keeps the outer level an array, while the inner pairs with string keys
             // become an object.
             l["modifiers"] = Json::array({{{"groupId", "g"},
                                            {"groupName", "G"},
                                            {"optionId", "o"},
                                            {"optionName", "O"},
                                            {"price", -5}}});
         }),
         "items[0].modifiers[0].price" + money},
        {"line id of control characters", orders, orderWith(Json::array({line("l\x01\x02", 1)})),
         "items[0].id" + idRule},
        {"total 1e308", orders,
         orderWith(Json::array({line("l1", 1)}), [](Json& b) { b["total"] = 1e308; }),
         "total" + money},
        {"negative discount", orders,
         orderWith(Json::array({line("l1", 1)}), [](Json& b) { b["discount"] = -10; }),
         "discount" + money},
        {"order id of 200,000 characters", orders,
         orderWith(Json::array(), [](Json& b) { b["id"] = std::string(200000, 'x'); }),
         "id" + idRule},
        {"order id of control characters", orders,
         orderWith(Json::array(), [](Json& b) { b["id"] = "o\n\t1"; }), "id" + idRule},
        {"501 lines", orders, orderWith(manyLines),
         "An order holds at most 500 lines; this one has 501"},
        {"opening cash -5", MoneyServer::sessions("/open"),
         Json{{"employeeId", "u-cashier"}, {"openingCash", -5}}, "openingCash" + money},
        {"an employee that names nobody", MoneyServer::sessions("/open"),
         Json{{"employeeId", "u-ghost"}, {"openingCash", 0}}, "Employee u-ghost not found"},
        {"a card payment above the bill", MoneyServer::payments(),
         Json{{"orderId", "o-card"}, {"amount", 64000000}, {"method", "card"}},
         "A card payment of 64000000.0 is more than the 64000.0 that remains to pay on order "
         "o-card"},
        {"a payment id with a line break", MoneyServer::payments(),
         Json{{"id", "p\n1"}, {"orderId", "o-cash"}, {"amount", 100}, {"method", "cash"}},
         "id" + idRule},
        {"a received amount below 0", MoneyServer::payments(),
         Json{{"orderId", "o-cash"}, {"amount", 100}, {"method", "cash"}, {"receivedAmount", -1}},
         "receivedAmount" + money},
        {"a marking status that is no word", "/api/v1/pos/markings/status",
         Json{{"code", "M1"}, {"status", "<b>sold</b>"}},
         "status must be a word of letters, digits, \"_\" or \"-\", at most 64 of them"},
    };
    // The snapshot is taken after the fixture has stored its user and orders, so those rows belong
    // to the expected counts.
    const auto before = s.rowCounts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marking status path is the one target here that ends in /status, and it is the one
        // that takes PUT.
        const std::string method = c.target.ends_with("/status") ? "PUT" : "POST";
        // Serialising escapes the control characters in the ids, so the body is valid JSON and the
        // refusal comes from the check of the value, not from the parser.
        const Answer a = s.call(method, c.target, device, c.body.dump());
        EXPECT_EQ(a.status, 400) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
        // All cases are compared with the same first snapshot, so a row stored by one of them also
        // shows up in those that follow.
        EXPECT_EQ(s.rowCounts(), before);
    }
}

TEST(RequestValues, TakesTheEdgeValuesTerminalsSend) {
    ValuesServer s;
    const Headers device = {{"X-Device-Id", "pos-1"}};
    // A weighed line is priced by the kilogram, so its unit price may be 0: here 0.35 kg at 40000
    // per kg.
    Json weighed = line("l-kg", 1, 0);
    weighed["isWeighted"] = true;
    weighed["weight"] = 0.35;
    weighed["pricePerKg"] = 40000;
    // A line still waiting for the scale has no weight yet. Zero passes because the rule for
    // weight refuses negative values only, unlike the rule for quantity.
    Json waiting = line("l-scale", 1);
    waiting["pendingWeigh"] = true;
    waiting["weight"] = 0;
    // The range for sums includes its lower end, for a modifier's price as well as for the line's.
    Json free = line("l-free", 2, 0);
    free["modifiers"] = Json::array({{{"groupId", "g"},
                                      {"groupName", "Extras"},
                                      {"optionId", "o"},
                                      {"optionName", "No onion"},
                                      {"price", 0}}});
    // 128 characters is the longest id the rule allows.
    const std::string longId(128, 'x');
    const Answer created = s.call("POST", OrdersServer::orders(), device,
                                  orderWith(Json::array({weighed, waiting, free}), [&](Json& b) {
                                      b["id"] = longId;
                                      b["total"] = 0;
                                      b["discount"] = 0;
                                  }).dump());
    // The test stops here on failure, because the checks below look inside the order that only a
    // successful answer carries.
    ASSERT_EQ(created.status, 201) << created.raw.body;
    EXPECT_EQ(created.json["order"]["id"], longId);
    // Lines come back in the order they were sent, so index 0 is the weighed one, and its weight
    // must return without rounding.
    EXPECT_EQ(created.json["order"]["items"][0]["weight"], 0.35);

    // Printable is not limited to ASCII: Cyrillic letters, the numero sign and a space inside the
    // id are all accepted.
    const Answer named = s.call(
        "POST", OrdersServer::orders(), device,
        orderWith(Json::array({line("l1", 1)}), [](Json& b) { b["id"] = "Заказ №1"; }).dump());
    ASSERT_EQ(named.status, 201) << named.raw.body;

    // An empty till is a valid start, so 0 passes where -5 is refused.
    const Answer opened = s.post(MoneyServer::sessions("/open"),
                                 Json{{"employeeId", "u-cashier"}, {"openingCash", 0}}, device);
    EXPECT_EQ(opened.status, 201) << opened.raw.body;

    // Cash beyond the bill comes back as change; a card takes exactly what remains.
    const Answer cash = s.post(MoneyServer::payments(),
                               Json{{"orderId", "o-cash"},
                                    {"amount", 64000000},
                                    {"method", "cash"},
                                    {"receivedAmount", 64000000},
                                    {"changeAmount", 0}},
                               device);
    // The same 64000000 against a bill of 64000 would be refused for a card.
    EXPECT_EQ(cash.status, 201) << cash.raw.body;
    // The client chooses the payment id, and that is what lets the server recognise the same
    // payment when it is sent again.
    const Answer card = s.post(
        MoneyServer::payments(),
        Json{{"id", "pay-card"}, {"orderId", "o-card"}, {"amount", 64000}, {"method", "card"}},
        device);
    EXPECT_EQ(card.status, 201) << card.raw.body;
    // Its retry is the same payment, though nothing remains to pay any more.
    const Answer retried = s.post(
        MoneyServer::payments(),
        Json{{"id", "pay-card"}, {"orderId", "o-card"}, {"amount", 64000}, {"method", "card"}},
        device);
    // 200 instead of 201 says that nothing new was created. The id has to be recognised before the
    // amount is compared with the remainder, which is now 0, or the retry would be refused as too
    // large.
    EXPECT_EQ(retried.status, 200) << retried.raw.body;

    // A status may mix upper and lower case, since the rule asks for letters, digits, underscores
    // or hyphens.
    const Answer marked = s.call("PUT", "/api/v1/pos/markings/status", device,
                                 Json{{"code", "M1"}, {"status", "inSold"}}.dump());
    EXPECT_EQ(marked.status, 200) << marked.raw.body;
}

}  // namespace
}  // namespace kelmor::test
