// The read routes a pull uses, answered from a small fixture branch.
#include "tests/support/fake_cloud_branch.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <map>
#include <mutex>

namespace kelmor::test {

using Json = nlohmann::ordered_json;

// One fixture is shared by the branch object and by the route handlers, which hold it through
// copies of the same shared_ptr. The handlers and the setters take m around data, modifierGroups
// and faults. The cloud pointer is not owned and stays null until addPullRoutes has run.
struct FakeCloudBranch::PullFixture {
    mutable std::mutex m;
    FakeCloud* cloud = nullptr;
    std::map<std::string, Json> data;
    std::map<std::string, Json> modifierGroups;  // by product id
    std::map<std::string, PullFault> faults;
};

namespace {

using PullFixture = FakeCloudBranch::PullFixture;

// Splits the query at each '&' and decodes the value of the first pair whose key matches; the key
// itself is compared undecoded. For "page=2&from=a%3Ab" the key "from" gives "a:b". An absent key
// and a key without '=' both give "", so callers cannot tell them from an empty value.
std::string pullQueryValue(const FakeRequest& request, const std::string& key) {
    const std::string& q = request.query;
    std::size_t start = 0;
    while (start <= q.size()) {
        std::size_t end = q.find('&', start);
        if (end == std::string::npos) end = q.size();
        const std::string pair = q.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) {
            const std::string raw = pair.substr(eq + 1);
            std::string out;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // An escape needs two more characters after the '%': "%3A" at the end of the value
                // decodes to ':', while a cut "%3" is copied as it stands.
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    // Form encoding writes a space as '+', so a literal plus sign has to arrive as
                    // %2B.
                    out += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return out;
        }
        start = end + 1;
    }
    return {};
}

// Falls back when the key is absent or empty, and also when std::stoi throws on text without a
// leading number or on a number too large for int. Text after leading digits is ignored, so "12x"
// gives 12.
int pullQueryInt(const FakeRequest& request, const std::string& key, int fallback) {
    const std::string value = pullQueryValue(request, key);
    try {
        return value.empty() ? fallback : std::stoi(value);
    } catch (...) {
        return fallback;
    }
}

// The fault of the route, or none; answered before the data.
std::optional<FakeAnswer> pullFaultOf(PullFixture& f, const std::string& name,
                                      std::chrono::milliseconds& delay) {
    // Runs under the fixture's lock, which pullAnswer holds. The caller's delay is left alone when
    // no fault is stored for the name.
    const auto it = f.faults.find(name);
    if (it == f.faults.end()) return std::nullopt;
    // Written before the status is looked at, so a fault with status 0 and a delay of 300 ms still
    // slows the normal data down by 300 ms.
    delay = it->second.delay;
    if (it->second.status == 0) return std::nullopt;
    return FakeAnswer::json(it->second.status, Json{{"error", "scripted"}}.dump())
        .notKept()
        .after(delay);
}

// Returns a copy, and an empty array for a name the fixture lacks, so a list route still answers a
// list. It takes no lock itself: the handlers call it inside pullAnswer, which already holds the
// non-recursive mutex.
Json pullList(PullFixture& f, const std::string& name) {
    const auto it = f.data.find(name);
    return it == f.data.end() ? Json::array() : it->second;
}

// One page of the list, Spring-style.
Json pullPage(const Json& all, int page, int size) {
    // Pages count from 0. With 250 items and size 100, page 2 holds items 200 to 249, "totalPages"
    // is 3 and "last" is true. A page past the end skips the loop and comes back empty, also
    // marked last.
    Json content = Json::array();
    const int total = static_cast<int>(all.size());
    for (int i = page * size; i < std::min(total, (page + 1) * size); ++i)
        content.push_back(all[static_cast<std::size_t>(i)]);
    // Rounds up, and reports one page even for an empty list.
    const int pages = std::max(1, (total + size - 1) / size);
    // Compares with >= so that an exactly full final page counts as last: 200 items at size 100
    // end at page 1, and a client need not fetch an empty page 2.
    const bool last = (page + 1) * size >= total;
    return Json{{"content", std::move(content)}, {"number", page},         {"size", size},
                {"totalPages", pages},           {"totalElements", total}, {"last", last}};
}

// Fixed width, with milliseconds and a "Z", so that the text order of two results is their time
// order. The window check of the reservations route depends on this.
std::string isoUtc(const QDateTime& t) {
    return t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString() + "Z";
}

// Rebuilds data and modifierGroups from the sizes but leaves faults and the cloud pointer as they
// are. It does not lock: the caller must hold m, or the fixture must be new and not yet reachable
// by a handler.
void fillFixture(PullFixture& f, const FakeCloudBranch::PullSizes& n) {
    f.data.clear();
    f.modifierGroups.clear();
    Json categories = Json::array();
    for (int i = 0; i < n.categories; ++i) {
        categories.push_back(Json{{"id", "cat-" + std::to_string(i)},
                                  {"name", "Category " + std::to_string(i)},
                                  {"displayOrder", i},
                                  {"active", true}});
    }
    Json stations = Json::array();
    for (int i = 0; i < n.stations; ++i) {
        stations.push_back(Json{{"id", "st-" + std::to_string(i)},
                                {"name", "Station " + std::to_string(i)},
                                {"displayOrder", i},
                                {"color", "#22aa" + std::to_string(10 + i)},
                                {"active", true}});
    }
    Json products = Json::array();
    for (int i = 0; i < n.products; ++i) {
        Json stationIds = Json::array();
        // Stations are dealt out in turn: with two of them, p-0, p-2 and p-4 go to st-0 and p-1
        // and p-3 to st-1. Without stations the list stays empty, and the check also avoids a
        // modulo by zero.
        if (n.stations > 0) stationIds.push_back("st-" + std::to_string(i % n.stations));
        // By default p-3 wraps round to cat-0 with a price of 13000. The max(1, …) keeps the
        // modulo valid for zero categories, in which case each product names a cat-0 that the
        // categories list does not hold. Stock is tracked for even indexes only.
        products.push_back(
            Json{{"id", "p-" + std::to_string(i)},
                 {"name", "Product " + std::to_string(i)},
                 {"categoryId", "cat-" + std::to_string(i % std::max(1, n.categories))},
                 {"basePrice", 10000 + 1000 * i},
                 {"active", true},
                 {"trackStock", i % 2 == 0},
                 {"stock", 50},
                 {"stationIds", std::move(stationIds)},
                 {"displayOrder", i}});
    }
    Json rooms = Json::array();
    for (int i = 0; i < n.rooms; ++i) {
        rooms.push_back(Json{{"id", "room-" + std::to_string(i)},
                             {"name", "Room " + std::to_string(i)},
                             {"displayOrder", i},
                             {"active", true}});
    }
    Json tables = Json::array();
    for (int i = 0; i < n.tables; ++i) {
        // Ids count from 0 but table numbers from 1, so tbl-0 is number 1. With the default two
        // rooms, tbl-0 and tbl-2 stand in room-0, and tbl-1 and tbl-3 in room-1.
        tables.push_back(Json{{"id", "tbl-" + std::to_string(i)},
                              {"roomId", "room-" + std::to_string(i % std::max(1, n.rooms))},
                              {"number", i + 1},
                              {"seats", 4},
                              {"active", true}});
    }
    // Today at 19:00 local: inside the window a pull asks for today.
    const QDateTime evening(QDate::currentDate(), QTime(19, 0));
    // The day is fixed when the fixture is filled, not when a request comes, so a fixture kept
    // past midnight serves yesterday's reservations.
    Json reservations = Json::array();
    for (int i = 0; i < n.reservations; ++i) {
        // All are for tbl-0 and start ten minutes apart: the default three at 19:00, 19:10 and
        // 19:20 local time, stored in UTC. From the 31st on they fall on the next day, 30 steps of
        // 600 seconds being five hours. The phone's last digit repeats after ten guests, which
        // keeps its length the same.
        reservations.push_back(Json{{"id", "res-" + std::to_string(i)},
                                    {"tableIds", Json::array({"tbl-0"})},
                                    {"guestName", "Guest " + std::to_string(i)},
                                    {"guestPhone", "+99890000000" + std::to_string(i % 10)},
                                    {"partySize", 2},
                                    {"reservedAt", isoUtc(evening.addSecs(600 * i))},
                                    {"status", "CONFIRMED"}});
    }
    f.data["categories"] = std::move(categories);
    f.data["stations"] = std::move(stations);
    f.data["products"] = std::move(products);
    f.data["combos"] = Json::array({Json{{"id", "combo-1"},
                                         {"name", "Lunch"},
                                         {"categoryId", "cat-0"},
                                         {"comboPrice", 30000},
                                         {"slots", Json::array()}}});
    f.data["rooms"] = std::move(rooms);
    f.data["tables"] = std::move(tables);
    f.data["reservations"] = std::move(reservations);
    f.data["employees"] = Json::array({Json{{"id", "emp-1"},
                                            {"firstName", "Aziz"},
                                            {"lastName", "Karimov"},
                                            {"position", "CASHIER"},
                                            {"status", "ACTIVE"},
                                            {"active", true}},
                                       Json{{"id", "emp-2"},
                                            {"firstName", "Dilnoza"},
                                            {"lastName", "Rahimova"},
                                            {"position", "WAITER"},
                                            {"status", "ACTIVE"},
                                            {"active", true}}});
    f.data["customers"] = Json::array({Json{{"id", "cust-1"},
                                            {"name", "Aziza"},
                                            {"phone", "+998901112233"},
                                            {"createdAt", "2024-05-01T09:00:00.000Z"},
                                            {"updatedAt", "2024-05-01T09:00:00.000Z"}}});
    // This fills only the list that is pulled. It does not call putCashMovementType, which is what
    // makes a type count in the drawer of a closing session.
    f.data["cashMovementTypes"] =
        Json::array({Json{{"id", "cmt-1"}, {"name", "Inkassa"}, {"operation", "WITHDRAWAL"}},
                     Json{{"id", "cmt-2"}, {"name", "Razmen"}, {"operation", "DEPOSIT"}}});
    f.data["ingredients"] =
        Json::array({Json{{"id", "ing-1"}, {"name", "Rice"}, {"baseUom", "kg"}},
                     Json{{"id", "ing-2"}, {"name", "Carrot"}, {"baseUom", "kg"}}});
    // The quantities come both as text ("1.5", "0.18") and as a number (0.2), and the second item
    // has no quantities or sort order at all, so a client reading this recipe must cope with both
    // forms and with absent keys.
    f.data["recipes"] = Json::array(
        {Json{{"id", "rec-1"},
              {"productId", "p-0"},
              {"outputQuantity", "1.5"},
              {"items", Json::array({Json{{"id", "ri-1"},
                                          {"ingredientId", "ing-1"},
                                          {"grossQuantity", 0.2},
                                          {"netQuantity", "0.18"},
                                          {"sortOrder", 1}},
                                     Json{{"id", "ri-2"}, {"ingredientId", "ing-2"}}})}}});
    f.data["settings"] = Json{{"receiptFooter", "Rahmat!"}, {"serviceFeePercent", 10}};
    f.data["branches"] = Json::array({Json{{"id", "branch-1"}, {"name", "Chilonzor"}},
                                      Json{{"id", "branch-2"}, {"name", "Yunusobod"}}});
}

// The answer of one pull route: its fault, or its data made by `answer`, after its delay.
template <class Answer>
FakeAnswer pullAnswer(PullFixture& f, const std::string& name, Answer answer) {
    // Held through the fault lookup, the making of the data and its dump, so one answer never
    // mixes the state before and after a setter. `answer` must therefore not lock m again, which
    // rules out calling pullData or a setter from it.
    const std::lock_guard lock(f.m);
    std::chrono::milliseconds delay{0};
    // A fault with a status returns before `answer` runs.
    if (std::optional<FakeAnswer> fault = pullFaultOf(f, name, delay)) return *fault;
    return FakeAnswer::json(200, answer().dump()).after(delay);
}

}  // namespace

// May come after the setters: a fixture they have already made is kept with its changes, and the
// default one is filled only when there is none.
void FakeCloudBranch::addPullRoutes(FakeCloud& cloud) {
    if (!pull_) {
        pull_ = std::make_shared<PullFixture>();
        fillFixture(*pull_, PullSizes{});
    }
    // The handlers capture this shared_ptr and not `this`, so they do not depend on the branch
    // object staying alive.
    const std::shared_ptr<PullFixture> f = pull_;
    // Kept for setPullFault and setDebtLedgerTruncated, which script the ledger route through it;
    // the cloud must still exist when they are called.
    f->cloud = &cloud;
    // Plain lists, answered whole.
    const std::vector<std::pair<std::string, std::string>> lists{
        {"categories", "/api/v1/pos/menu/categories"},
        {"stations", "/api/v1/pos/menu/stations"},
        {"combos", "/api/v1/pos/menu/combos"},
        {"rooms", "/api/v1/pos/rooms"},
        {"tables", "/api/v1/pos/tables"},
        {"employees", "/api/v1/pos/employees"},
        {"cashMovementTypes", "/api/v1/pos/cash-movement-types"},
        {"branches", "/api/v1/pos/branches"},
    };
    for (const auto& [name, path] : lists) {
        // The name is captured by value because `lists` is gone once this function returns, while
        // the handler runs later.
        cloud.route("GET", path, [f, name](const FakeRequest&, const FakeRouteParams&) {
            return pullAnswer(*f, name, [&] { return pullList(*f, name); });
        });
    }
    // Settings are one object, so a missing entry is answered as {} and not as the [] that
    // pullList would give.
    cloud.route("GET", "/api/v1/pos/settings", [f](const FakeRequest&, const FakeRouteParams&) {
        return pullAnswer(*f, "settings", [&] {
            const auto it = f->data.find("settings");
            return it == f->data.end() ? Json::object() : it->second;
        });
    });
    // Only "size" is read from the request and the page is always 0, so a list longer than the
    // size is answered cut, with "last" false.
    cloud.route("GET", "/api/v1/pos/customers", [f](const FakeRequest& r, const FakeRouteParams&) {
        return pullAnswer(*f, "customers", [&] {
            return pullPage(pullList(*f, "customers"), 0, pullQueryInt(r, "size", 200));
        });
    });
    cloud.route("GET", "/api/v1/pos/menu/products",
                [f](const FakeRequest& r, const FakeRouteParams&) {
                    return pullAnswer(*f, "products", [&] {
                        return pullPage(pullList(*f, "products"), pullQueryInt(r, "page", 0),
                                        pullQueryInt(r, "size", 100));
                    });
                });
    cloud.route("GET", "/api/v1/pos/menu/products/<id>/modifier-groups",
                [f](const FakeRequest&, const FakeRouteParams& p) {
                    const std::string id = p.at("id");
                    return pullAnswer(*f, "modifierGroups", [&] {
                        // Groups set for the product win, even an empty array. Otherwise one group
                        // is made on the spot, such as "mg-p-0" for p-0. The id is not looked up
                        // among the products, so an unknown product gets a group too.
                        const auto it = f->modifierGroups.find(id);
                        if (it != f->modifierGroups.end()) return it->second;
                        return Json::array({Json{{"id", "mg-" + id},
                                                 {"name", "Size"},
                                                 {"required", false},
                                                 {"maxSelection", 1},
                                                 {"modifiers", Json::array()}}});
                    });
                });
    cloud.route(
        "GET", "/api/v1/pos/reservations", [f](const FakeRequest& r, const FakeRouteParams&) {
            const std::string from = pullQueryValue(r, "from");
            const std::string to = pullQueryValue(r, "to");
            return pullAnswer(*f, "reservations", [&] {
                // The window is applied before paging, so "totalElements" and "totalPages" count
                // only the reservations inside it.
                Json inWindow = Json::array();
                for (const Json& item : pullList(*f, "reservations")) {
                    // A record without "reservedAt" reads as "", which sorts before any time: it
                    // is dropped when "from" is given and kept when only "to" is.
                    const std::string at = item.value("reservedAt", std::string());
                    // Both UTC texts of one format: they compare as text.
                    if (!from.empty() && at < from) continue;
                    // The window is half open: a reservation exactly at "from" is in, one exactly
                    // at "to" is out, so adjoining windows do not return it twice. A bound that is
                    // not given does not limit.
                    if (!to.empty() && !(at < to)) continue;
                    inWindow.push_back(item);
                }
                return pullPage(inWindow, pullQueryInt(r, "page", 0), pullQueryInt(r, "size", 200));
            });
        });
    for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
             {"recipes", "/api/v1/back-office/recipes"},
             {"ingredients", "/api/v1/back-office/ingredients"}}) {
        cloud.route("GET", path, [f, name](const FakeRequest& r, const FakeRouteParams&) {
            return pullAnswer(*f, name, [&] {
                return pullPage(pullList(*f, name), pullQueryInt(r, "page", 0),
                                pullQueryInt(r, "size", 200));
            });
        });
    }
}

// Gives a null value for an unknown name or when no fixture exists yet, unlike the list routes,
// which answer []. The result is a copy; a change to it is served only after setPullData.
Json FakeCloudBranch::pullData(const std::string& name) const {
    if (!pull_) return Json();
    const std::lock_guard lock(pull_->m);
    const auto it = pull_->data.find(name);
    return it == pull_->data.end() ? Json() : it->second;
}

// Replaces the whole value under the name, without checking the name or the shape. Called first,
// it fills the default fixture, so the other names keep their default data.
void FakeCloudBranch::setPullData(const std::string& name, Json value) {
    if (!pull_) {
        pull_ = std::make_shared<PullFixture>();
        fillFixture(*pull_, PullSizes{});
    }
    const std::lock_guard lock(pull_->m);
    pull_->data[name] = std::move(value);
}

// The product id must be the one used in the request path, for example "p-0". The groups last
// until resetPullFixture clears them.
void FakeCloudBranch::setModifierGroups(const std::string& productId, Json groups) {
    if (!pull_) {
        pull_ = std::make_shared<PullFixture>();
        fillFixture(*pull_, PullSizes{});
    }
    const std::lock_guard lock(pull_->m);
    pull_->modifierGroups[productId] = std::move(groups);
}

void FakeCloudBranch::setPullFault(const std::string& name, PullFault fault) {
    if (!pull_) {
        pull_ = std::make_shared<PullFixture>();
        fillFixture(*pull_, PullSizes{});
    }
    FakeCloud* cloud = nullptr;
    {
        const std::lock_guard lock(pull_->m);
        // PullFault{} is stored like any other fault; its zero status and zero delay make
        // pullFaultOf let the data through unchanged.
        pull_->faults[name] = fault;
        // Copied out so that the cloud is called below with the fixture's lock released. It is
        // null before addPullRoutes, so a "debts" fault can be scripted only after that call.
        cloud = pull_->cloud;
    }
    // The ledger route belongs to the write side's table; its fault goes through a script.
    if (name == "debts" && cloud) {
        if (fault.status != 0)
            cloud->script("GET", "/api/v1/pos/debts/transactions",
                          {FakeAnswer::json(fault.status, "{}").notKept().after(fault.delay)});
    }
}

// Needs addPullRoutes to have run first: without the cloud pointer it returns and scripts nothing.
void FakeCloudBranch::setDebtLedgerTruncated(bool on) {
    FakeCloud* cloud = pull_ ? pull_->cloud : nullptr;
    if (!cloud || !on) return;
    Json content = Json::array();
    for (int i = 0; i < 500; ++i) {
        // Each entry is a charge to cust-1, the customer the default fixture holds, so the debts
        // have a known debtor.
        content.push_back(Json{{"id", "debt-" + std::to_string(i)},
                               {"direction", "CHARGE"},
                               {"debtorId", "cust-1"},
                               {"debtorType", "CUSTOMER"},
                               {"amount", 1000},
                               {"occurredAt", "2024-05-01T09:00:00.000Z"}});
    }
    // Every page full and none the last: the ledger seems endless.
    cloud->script("GET", "/api/v1/pos/debts/transactions",
                  {FakeAnswer::json(200, Json{{"content", content}, {"last", false}}.dump())});
}

// Drops what setPullData and setModifierGroups stored, but keeps the faults and the routes. The
// existing fixture is refilled in place because the handlers hold that very object; a new one
// would leave them answering the old data.
void FakeCloudBranch::resetPullFixture(PullSizes sizes) {
    if (!pull_) pull_ = std::make_shared<PullFixture>();
    const std::lock_guard lock(pull_->m);
    fillFixture(*pull_, sizes);
}

}  // namespace kelmor::test
