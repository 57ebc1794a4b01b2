/*
 * Plays the branch-facing side of the cloud on top of a FakeCloud: it keeps records in memory,
 * checks each incoming write against them and answers as JSON. The constructor registers handlers
 * that share one State; writes go through a table of route specs into serve(), while session
 * opening and the aggregator queue have handlers of their own. An accepted write changes a record,
 * takes the next LSN, joins the write log and is shown to the observer, all under one mutex. The
 * read routes then serve the same records, and the manifest tells a poller what changed above an
 * LSN. The member functions let a test seed or alter that state directly, without sending a
 * request.
 */
#include "tests/support/fake_cloud_branch.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kelmor::test {

using Json = nlohmann::ordered_json;

// The mutex guards the fields below it, because handlers may run on the cloud's thread while a
// test calls the members from its own. logWrite and holds do not lock; their callers must already
// hold the mutex.
struct FakeCloudBranch::State {
    mutable std::mutex m;
    // Collection name, then record id, then the record. The maps are ordered, so routes that walk
    // a collection list its records by id and not by arrival.
    std::map<std::string, std::map<std::string, Json>> collections;
    // Writes accepted over HTTP only: changes made through the test-side members are not added
    // here.
    std::vector<FakeCloudWrite> writes;
    std::function<void(const FakeCloudWrite&)> writeObserver;
    // One counter for all collections. The first write gets 1, so a poll with sinceLsn 0 sees the
    // whole manifest.
    std::int64_t lsn = 0;
    // The manifest: per (entity type, id) the LSN of the latest write and the deletion mark.
    struct Mark {
        std::int64_t lsn = 0;
        // Empty while the record is live; a later write of the same id clears it again, since
        // logWrite replaces the whole mark.
        std::optional<std::string> deletedAt;
    };
    std::map<std::pair<std::string, std::string>, Mark> manifest;
    std::vector<Json> ledger;                          // debt ledger entries only the cloud knows
    std::map<std::string, std::string> movementTypes;  // cash movement type -> its operation
    // The delivery-aggregator queue by order id, the acknowledgements and their failure mode.
    std::map<std::string, Json> aggregatorQueue;
    // Order id and acknowledged revision, in arrival order, including acknowledgements too old to
    // empty the queue.
    std::vector<std::pair<std::string, std::int64_t>> aggregatorAcks;
    bool aggregatorAckFailing = false;

    // Takes the next LSN and, for a collection with an entity type, moves the record's single
    // manifest row to it. Two writes of one order at LSN 4 and 7 leave only the row at 7. Other
    // collections still use up a number, so the manifest can have gaps.
    std::int64_t logWrite(const std::string& collection, const std::string& id) {
        ++lsn;
        const std::string type = FakeCloudBranch::entityTypeOf(collection);
        if (!type.empty()) manifest[{type, id}] = Mark{lsn, std::nullopt};
        return lsn;
    }

    // Looks up with find because operator[] would create the collection or record it is asked
    // about.
    bool holds(const std::string& collection, const std::string& id) const {
        const auto c = collections.find(collection);
        return c != collections.end() && c->second.contains(id);
    }
};

namespace {

using State = FakeCloudBranch::State;

// How a route treats its record.
enum class Kind {
    create,  // a new record, its id in the body ("id")
    // An unknown id is answered 404 and nothing is stored.
    change,  // a change of the record named by the path's <id>, which must exist
    upsert,  // a change that also makes the record when it is unknown
};

// One write route: the method and pattern it answers, the collection of its record, and for a
// create the parent it needs (a body key naming a record of another collection, or the path's
// <id>).
struct RouteSpec {
    const char* method;
    const char* pattern;
    const char* collection;
    Kind kind;
    // Null means that a create needs no parent, or that the route is not a create.
    const char* parentCollection = nullptr;
    const char* parentBodyKey = nullptr;  // none: the path's <id> names the parent
    // What a change does to the stored record; by default the body's keys are merged in.
    std::function<void(Json& record, const Json& body)> apply = {};
    // A session's close: the drawer is counted (drawerCash) into "expectedCash".
    bool countsDrawer = false;
};

// Only accepted writes are kept under their key: a refused one may be sent again with the same
// key once its parent arrived or the conflict was cleared.
FakeAnswer answerJson(int status, const Json& body) {
    const FakeAnswer answer = FakeAnswer::json(status, body.dump());
    return status < 300 ? answer : answer.notKept();
}

FakeAnswer notFound(const std::string& what) {
    return answerJson(404, Json{{"error", "not found"}, {"detail", what}});
}

// The common end of every accepted write; the caller holds the lock and has already stored the
// record, so the observer is called after the change. The LSN in the answer is the one logWrite
// has just given, as nothing else can advance it under the lock.
FakeAnswer accepted(State& s, const RouteSpec& spec, const FakeRequest& request, const Json& body,
                    const std::string& id, int status) {
    s.writes.push_back(FakeCloudWrite{spec.method, spec.pattern, spec.collection, id,
                                      s.logWrite(spec.collection, id),
                                      request.header("Idempotency-Key").value_or(""), body});
    // Runs with the mutex held, on the thread that serves the request. An observer must not call
    // members that take the same mutex, which is not recursive.
    if (s.writeObserver) s.writeObserver(s.writes.back());
    return answerJson(status, Json{{"id", id}, {"lsn", s.lsn}});
}

// A missing key, a value that is not a string and a body that is not an object all read as empty,
// so callers can compare without type checks. A numeric "id" therefore counts as no id.
std::string textAt(const Json& body, const char* key) {
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A shallow merge: a nested object or array in the body replaces the stored one whole, a null is
// stored as null, and keys the body lacks keep their value.
void mergeInto(Json& record, const Json& body) {
    if (!body.is_object()) return;
    for (const auto& [key, value] : body.items())
        record[key] = value;
}

// Anything but a JSON number counts as 0, including an amount sent as a string such as "12.50".
double amountAt(const Json& body, const char* key) {
    if (!body.is_object()) return 0.0;
    const auto it = body.find(key);
    return it != body.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The cash the session's drawer should hold by what the branch has sent: its opening cash, its
// cash payments, and its cash movements of known types. Under the lock.
double drawerCash(const State& s, const std::string& sessionId) {
    auto collection = [&](const char* name) -> const std::map<std::string, Json>& {
        // An empty map that outlives the call, so that the lambda can return a reference for a
        // collection not there yet; the state is const here and operator[] could not add one.
        static const std::map<std::string, Json> none;
        const auto it = s.collections.find(name);
        return it == s.collections.end() ? none : it->second;
    };
    double cash = 0.0;
    if (const auto session = collection(FakeCloudBranch::kSessions).find(sessionId);
        session != collection(FakeCloudBranch::kSessions).end())
        cash += amountAt(session->second, "openingCash");
    for (const auto& [id, payment] : collection(FakeCloudBranch::kPayments)) {
        if (textAt(payment, "cashierSessionId") == sessionId && textAt(payment, "method") == "CASH")
            cash += amountAt(payment, "amount");
    }
    for (const auto& [id, movement] : collection(FakeCloudBranch::kCashMovements)) {
        if (textAt(movement, "cashierSessionId") != sessionId) continue;
        const auto type = s.movementTypes.find(textAt(movement, "movementTypeId"));
        // A movement whose type was never registered with putCashMovementType is left out, since
        // its sign is unknown.
        if (type == s.movementTypes.end()) continue;
        const double amount = amountAt(movement, "amount");
        // Every known operation other than "DEPOSIT" takes cash out of the drawer.
        cash += type->second == "DEPOSIT" ? amount : -amount;
    }
    return cash;
}

// Serves any route of the table by its spec. A create checks the parent first, then the id, and
// stores the body; a change or upsert edits the stored record in place. Refusals return before
// accepted(), so they use no LSN and leave no entry in the write log.
FakeAnswer serve(State& s, const RouteSpec& spec, const FakeRequest& request,
                 const FakeRouteParams& params) {
    const Json body =
        request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return answerJson(400, Json{{"error", "body is not JSON"}});
    const auto pathId = params.find("id");
    // Held from the checks to the end of accepted(), so no other thread can add or change a record
    // between the check and the store.
    const std::lock_guard lock(s.m);
    if (spec.kind == Kind::create) {
        // The parent's id comes from the body if the spec names a key, as "orderId" for payments,
        // and otherwise from the path, as for the returns of an order.
        const std::string parent = spec.parentBodyKey       ? textAt(body, spec.parentBodyKey)
                                   : pathId != params.end() ? pathId->second
                                                            : std::string();
        if (spec.parentCollection && !s.holds(spec.parentCollection, parent))
            return notFound(std::string(spec.parentCollection) + " " + parent);
        std::string id = textAt(body, "id");
        // The number foresees the LSN that accepted() is about to take: with the counter at 41 the
        // id is "cloud-42" and the answer carries lsn 42.
        if (id.empty()) id = "cloud-" + std::to_string(s.lsn + 1);
        // A resend under the same Idempotency-Key is answered by the cloud with the kept 201, so
        // this conflict meets an id that comes again under another key or none.
        if (s.holds(spec.collection, id)) {
            return answerJson(
                409, Json{{"code", "duplicate-pk"},
                          {"detail", std::string(spec.collection) + " " + id + " already exists"}});
        }
        s.collections[spec.collection][id] = body;
        return accepted(s, spec, request, body, id, 201);
    }
    const std::string id = pathId != params.end() ? pathId->second : std::string();
    if (spec.kind == Kind::change && !s.holds(spec.collection, id))
        return notFound(std::string(spec.collection) + " " + id);
    Json& record = s.collections[spec.collection][id];
    // Only an upsert can find a null here, made by operator[] on the line above; a change has
    // already been refused if its record was unknown.
    if (record.is_null()) record = Json{{"id", id}};
    if (spec.apply) {
        spec.apply(record, body);
    } else {
        mergeInto(record, body);
    }
    // Comes after the body is applied, so the cloud's own count replaces any "expectedCash" the
    // closing request sent.
    if (spec.countsDrawer) record["expectedCash"] = drawerCash(s, id);
    return accepted(s, spec, request, body, id, 200);
}

// A device holds one open session: a second opening names the one the cloud holds.
FakeAnswer openSession(State& s, const FakeRequest& request) {
    const Json body =
        request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return answerJson(400, Json{{"error", "body is not JSON"}});
    const std::string id = textAt(body, "id");
    const std::string device = textAt(body, "deviceId");
    const std::lock_guard lock(s.m);
    if (s.holds(FakeCloudBranch::kSessions, id)) {
        return answerJson(
            409, Json{{"code", "duplicate-pk"}, {"detail", "session " + id + " already exists"}});
    }
    for (const auto& [otherId, session] : s.collections[FakeCloudBranch::kSessions]) {
        // Only sessions with status "open" block the device, so a closed one lets it open again.
        // Two openings that name no device compare equal and conflict as well.
        if (textAt(session, "deviceId") == device && textAt(session, "status") == "open") {
            return answerJson(409, Json{{"code", "session-already-open"},
                                        {"currentSessionId", otherId},
                                        {"detail", "device " + device + " has a session open"}});
        }
    }
    // The status is set on a copy: the stored session is open whatever the body says, while the
    // write log keeps the body as it was sent.
    Json record = body;
    record["status"] = "open";
    s.collections[FakeCloudBranch::kSessions][id] = std::move(record);
    // Not a row of the table; it only gives accepted() the method, pattern and collection to log.
    static const RouteSpec spec{"POST", "/api/v1/pos/sessions/open", FakeCloudBranch::kSessions,
                                Kind::create};
    return accepted(s, spec, request, body, id, 201);
}

// ---- the read side ----

std::map<std::string, std::string> queryOf(const FakeRequest& request) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    const std::string& q = request.query;
    while (start < q.size()) {
        std::size_t end = q.find('&', start);
        if (end == std::string::npos) end = q.size();
        const std::string pair = q.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

std::int64_t numberAt(const std::map<std::string, std::string>& query, const std::string& key,
                      std::int64_t fallback) {
    const auto it = query.find(key);
    if (it == query.end()) return fallback;
    try {
        return std::stoll(it->second);
    } catch (...) {
        // Text that does not begin with a number, an empty value and a number too large for the
        // type all end here, so a bad parameter acts like an absent one.
        return fallback;
    }
}

// Sends the rows above sinceLsn in LSN order, at most limit of them. With rows at 3, 5 and 9,
// sinceLsn 3 and limit 1 send row 5 and highWaterLsn 5; the next poll from 5 sends row 9.
FakeAnswer serveManifest(State& s, const FakeRequest& request) {
    const auto query = queryOf(request);
    if (!query.contains("branchId") || query.at("branchId").empty())
        return answerJson(400, Json{{"error", "branchId is required"}});
    const std::int64_t since = numberAt(query, "sinceLsn", 0);
    // A limit below 1 becomes 1, so that a poll can always move forward.
    const std::int64_t limit = std::clamp<std::int64_t>(numberAt(query, "limit", 500), 1, 500);
    const std::lock_guard lock(s.m);
    std::vector<std::pair<std::int64_t, Json>> above;
    for (const auto& [key, mark] : s.manifest) {
        if (mark.lsn <= since) continue;
        Json entry{{"entityType", key.first}, {"entityId", key.second}, {"lsn", mark.lsn}};
        entry["deletedAt"] = mark.deletedAt ? Json(*mark.deletedAt) : Json(nullptr);
        above.emplace_back(mark.lsn, std::move(entry));
    }
    // The manifest is ordered by type and id. Cutting a page before sorting by LSN could skip rows
    // that the high-water mark then claims as sent.
    std::sort(above.begin(), above.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json entries = Json::array();
    // Follows the last row sent, not the counter, so rows cut off by the limit stay above it. With
    // nothing new the caller gets its own sinceLsn back.
    std::int64_t high = since;
    for (const auto& [lsn, entry] : above) {
        if (static_cast<std::int64_t>(entries.size()) >= limit) break;
        entries.push_back(entry);
        high = lsn;
    }
    return answerJson(200, Json{{"entries", std::move(entries)}, {"highWaterLsn", high}});
}

FakeAnswer serveRecord(State& s, const char* collection, const FakeRouteParams& params) {
    const std::string id = params.at("id");
    const std::lock_guard lock(s.m);
    if (!s.holds(collection, id)) return notFound(std::string(collection) + " " + id);
    return answerJson(200, s.collections.at(collection).at(id));
}

// An unknown order is a 404, while a known order without payments gives an empty array.
FakeAnswer servePaymentsOfOrder(State& s, const FakeRouteParams& params) {
    const std::string orderId = params.at("id");
    const std::lock_guard lock(s.m);
    if (!s.holds(FakeCloudBranch::kOrders, orderId))
        return notFound(std::string("order ") + orderId);
    Json list = Json::array();
    for (const auto& [id, payment] : s.collections[FakeCloudBranch::kPayments]) {
        if (textAt(payment, "orderId") == orderId) list.push_back(payment);
    }
    return answerJson(200, list);
}

// Pages count from 0 over the repayments by id, followed by the seeded ledger entries in the order
// they were added. With 5 entries and size 2, page 1 holds entries 2 and 3 with last false, and
// page 2 holds entry 4 with last true. A page past the end is empty and last.
FakeAnswer serveLedger(State& s, const FakeRequest& request) {
    const auto query = queryOf(request);
    const std::int64_t page = std::max<std::int64_t>(numberAt(query, "page", 0), 0);
    const std::int64_t size = std::max<std::int64_t>(numberAt(query, "size", 500), 1);
    const std::lock_guard lock(s.m);
    std::vector<Json> all;
    for (const auto& [id, repayment] : s.collections[FakeCloudBranch::kDebtRepayments])
        all.push_back(repayment);
    for (const Json& entry : s.ledger)
        all.push_back(entry);
    Json content = Json::array();
    const auto total = static_cast<std::int64_t>(all.size());
    for (std::int64_t i = page * size; i < std::min(total, (page + 1) * size); ++i)
        content.push_back(all[static_cast<std::size_t>(i)]);
    return answerJson(200,
                      Json{{"content", std::move(content)}, {"last", (page + 1) * size >= total}});
}

// Looks at no device: with several open sessions the one with the lowest id is returned, and with
// none the answer is 204 without a body.
FakeAnswer serveActiveSession(State& s) {
    const std::lock_guard lock(s.m);
    for (const auto& [id, session] : s.collections[FakeCloudBranch::kSessions]) {
        if (textAt(session, "status") == "open") return answerJson(200, session);
    }
    return FakeAnswer{.status = 204, .body = ""};
}

// Static because the handlers keep references to its rows for as long as the cloud serves.
const std::vector<RouteSpec>& routeTable() {
    using B = FakeCloudBranch;
    // Takes only "status" from the body and drops other keys; a body without it sets null. The
    // contains check is needed, as operator[] on a const object must not be given a missing key.
    const auto setStatus = [](Json& record, const Json& body) {
        record["status"] = body.is_object() && body.contains("status") ? body["status"] : Json();
    };
    static const std::vector<RouteSpec> table{
        {"POST", "/api/v1/pos/sessions/<id>/close", B::kSessions, Kind::change, nullptr, nullptr,
         [](Json& record, const Json& body) {
             mergeInto(record, body);
             record["status"] = "closed";
         },
         true},
        {"POST", "/api/v1/pos/orders", B::kOrders, Kind::create, B::kSessions, "cashierSessionId"},
        {"PATCH", "/api/v1/pos/orders/<id>/status", B::kOrders, Kind::change, nullptr, nullptr,
         setStatus},
        {"PATCH", "/api/v1/pos/orders/<id>/items", B::kOrders, Kind::change},
        {"PATCH", "/api/v1/pos/orders/<id>/table", B::kOrders, Kind::change},
        {"PATCH", "/api/v1/pos/orders/<id>/waiter", B::kOrders, Kind::change},
        {"PATCH", "/api/v1/pos/orders/<id>/notes", B::kOrders, Kind::change},
        {"PATCH", "/api/v1/pos/orders/<id>/label", B::kOrders, Kind::change},
        {"PATCH", "/api/v1/pos/orders/<id>/guests", B::kOrders, Kind::change},
        {"PATCH", "/api/v1/pos/orders/<id>/customer", B::kOrders, Kind::change},
        {"POST", "/api/v1/pos/orders/<id>/returns", B::kReturns, Kind::create, B::kOrders},
        {"POST", "/api/v1/pos/payments", B::kPayments, Kind::create, B::kOrders, "orderId"},
        {"POST", "/api/v1/pos/cash-movements", B::kCashMovements, Kind::create, B::kSessions,
         "cashierSessionId"},
        {"POST", "/api/v1/pos/customers", B::kCustomers, Kind::create},
        {"POST", "/api/v1/pos/reservations", B::kReservations, Kind::create},
        {"PUT", "/api/v1/pos/reservations/<id>", B::kReservations, Kind::change},
        {"PATCH", "/api/v1/pos/reservations/<id>/status", B::kReservations, Kind::change, nullptr,
         nullptr, setStatus},
        {"POST", "/api/v1/pos/debts/repayments", B::kDebtRepayments, Kind::create},
        {"PATCH", "/api/v1/pos/tables/<id>/status", B::kTables, Kind::upsert, nullptr, nullptr,
         setStatus},
    };
    return table;
}

}  // namespace

// Each handler holds its own shared_ptr to the state, so the state lives as long as the cloud
// keeps the handlers, even if this object goes first.
FakeCloudBranch::FakeCloudBranch(FakeCloud& cloud) : state_(std::make_shared<State>()) {
    const std::shared_ptr<State> s = state_;
    cloud.route("POST", "/api/v1/pos/sessions/open",
                [s](const FakeRequest& r, const FakeRouteParams&) { return openSession(*s, r); });
    for (const RouteSpec& spec : routeTable()) {
        cloud.route(spec.method, spec.pattern,
                    [s, &spec](const FakeRequest& r, const FakeRouteParams& params) {
                        return serve(*s, spec, r, params);
                    });
    }
    cloud.route("GET", "/api/v1/pos/sync/manifest",
                [s](const FakeRequest& r, const FakeRouteParams&) { return serveManifest(*s, r); });
    cloud.route(
        "GET", "/api/v1/pos/orders/<id>",
        [s](const FakeRequest&, const FakeRouteParams& p) { return serveRecord(*s, kOrders, p); });
    cloud.route(
        "GET", "/api/v1/pos/payments/order/<id>",
        [s](const FakeRequest&, const FakeRouteParams& p) { return servePaymentsOfOrder(*s, p); });
    cloud.route("GET", "/api/v1/pos/debts/transactions",
                [s](const FakeRequest& r, const FakeRouteParams&) { return serveLedger(*s, r); });
    // Before the session pattern, whose <id> would match "active".
    cloud.route("GET", "/api/v1/pos/sessions/active",
                [s](const FakeRequest&, const FakeRouteParams&) { return serveActiveSession(*s); });
    cloud.route("GET", "/api/v1/pos/sessions/<id>",
                [s](const FakeRequest&, const FakeRouteParams& p) {
                    return serveRecord(*s, kSessions, p);
                });
    addAggregatorRoutes(cloud, s);
}

// Decides which collections show up in the manifest: one that is not listed gives an empty type,
// and logWrite then records no row for it.
std::string FakeCloudBranch::entityTypeOf(const std::string& collection) {
    static const std::map<std::string, std::string> types{{kOrders, "order"},
                                                          {kPayments, "payment"},
                                                          {kReturns, "order_return"},
                                                          {kCashMovements, "cash_movement"},
                                                          {kDebtRepayments, "debt_repayment"}};
    const auto it = types.find(collection);
    return it == types.end() ? std::string() : it->second;
}

// Stores a record as if written on the cloud's side: pollers see it in the manifest, but it is
// neither in writes() nor shown to the observer.
std::int64_t FakeCloudBranch::putWritten(const std::string& collection, const std::string& id,
                                         Json record) {
    const std::lock_guard lock(state_->m);
    state_->collections[collection][id] = std::move(record);
    return state_->logWrite(collection, id);
}

// Marks only the manifest row as deleted. The record itself stays stored, so the record routes and
// record() still return it.
std::int64_t FakeCloudBranch::markDeleted(const std::string& collection, const std::string& id) {
    const std::lock_guard lock(state_->m);
    const std::int64_t lsn = ++state_->lsn;
    state_->manifest[{entityTypeOf(collection), id}] =
        State::Mark{lsn, std::string("2024-05-01T09:00:00.000Z")};
    return lsn;
}

// An id not stored yet gets a record that holds nothing but the status.
std::int64_t FakeCloudBranch::changeOrderStatus(const std::string& id, const std::string& status) {
    const std::lock_guard lock(state_->m);
    state_->collections[kOrders][id]["status"] = status;
    return state_->logWrite(kOrders, id);
}

// Closes a session from the cloud's side, without computing "expectedCash"; a test that needs it
// passes it in closeFields. The status and "actualCash" are set after the merge, so they win over
// the same keys there, and a missing count is stored as null.
void FakeCloudBranch::closeSession(const std::string& id, std::optional<double> actualCash,
                                   Json closeFields) {
    const std::lock_guard lock(state_->m);
    Json& session = state_->collections[kSessions][id];
    if (session.is_null()) session = Json{{"id", id}};
    mergeInto(session, closeFields);
    session["status"] = "closed";
    session["actualCash"] = actualCash ? Json(*actualCash) : Json(nullptr);
    // Sessions have no entity type, so only the counter moves and no manifest row appears.
    ++state_->lsn;
}

void FakeCloudBranch::putLedgerEntry(Json transaction) {
    const std::lock_guard lock(state_->m);
    state_->ledger.push_back(std::move(transaction));
}

// Returns a copy, so the caller can read it after the lock is released while the cloud goes on
// serving.
std::optional<Json> FakeCloudBranch::record(const std::string& collection,
                                            const std::string& id) const {
    const std::lock_guard lock(state_->m);
    if (!state_->holds(collection, id)) return std::nullopt;
    return state_->collections.at(collection).at(id);
}

std::size_t FakeCloudBranch::size(const std::string& collection) const {
    const std::lock_guard lock(state_->m);
    const auto c = state_->collections.find(collection);
    return c == state_->collections.end() ? 0 : c->second.size();
}

std::vector<FakeCloudWrite> FakeCloudBranch::writes() const {
    const std::lock_guard lock(state_->m);
    return state_->writes;
}

// Replaces the earlier observer; an empty function turns observing off.
void FakeCloudBranch::onWriteAccepted(std::function<void(const FakeCloudWrite&)> observer) {
    const std::lock_guard lock(state_->m);
    state_->writeObserver = std::move(observer);
}

std::int64_t FakeCloudBranch::lastLsn() const {
    const std::lock_guard lock(state_->m);
    return state_->lsn;
}

// Seeds a record silently: no LSN, no manifest row and no log entry. Use putWritten when a poller
// should notice it.
void FakeCloudBranch::put(const std::string& collection, const std::string& id, Json record) {
    const std::lock_guard lock(state_->m);
    state_->collections[collection][id] = std::move(record);
}

// Skips the check for one open session per device, so a test can set up states that the open route
// would refuse.
void FakeCloudBranch::putOpenSession(const std::string& id, const std::string& deviceId) {
    put(kSessions, id, Json{{"id", id}, {"deviceId", deviceId}, {"status", "open"}});
}

// The operation gives the sign of the type's movements in drawerCash.
void FakeCloudBranch::putCashMovementType(const std::string& id, const std::string& operation) {
    const std::lock_guard lock(state_->m);
    state_->movementTypes[id] = operation;
}

// ---- the delivery-aggregator queue ----

void FakeCloudBranch::addAggregatorRoutes(FakeCloud& cloud, const std::shared_ptr<State>& s) {
    cloud.route("GET", "/api/v1/pos/aggregator/orders/pending",
                [s](const FakeRequest&, const FakeRouteParams&) {
                    const std::lock_guard lock(s->m);
                    Json queue = Json::array();
                    for (const auto& [id, entry] : s->aggregatorQueue)
                        queue.push_back(entry);
                    return FakeAnswer::json(200, queue.dump());
                });
    cloud.route("POST", "/api/v1/pos/aggregator/orders/<id>/delivered",
                [s](const FakeRequest& r, const FakeRouteParams& p) {
                    const std::lock_guard lock(s->m);
                    // Comes before the acknowledgement is recorded, so a failed one leaves both
                    // the queue and aggregatorAcks() as they were.
                    if (s->aggregatorAckFailing)
                        return FakeAnswer::json(500, R"({"error":"ack failed"})").notKept();
                    const std::string& id = p.at("id");
                    // Stays -1 when the query has no revision, which is answered 404 below like an
                    // order that is not queued.
                    std::int64_t revision = -1;
                    const std::string prefix = "revision=";
                    if (const auto at = r.query.find(prefix); at != std::string::npos)
                        revision = std::stoll(r.query.substr(at + prefix.size()));
                    const auto entry = s->aggregatorQueue.find(id);
                    if (entry == s->aggregatorQueue.end() || revision < 0)
                        return FakeAnswer::json(404, R"({"error":"not queued"})");
                    s->aggregatorAcks.emplace_back(id, revision);
                    // Guards against an acknowledgement that crosses an update: with revision 3
                    // queued, one for 2 is recorded but the order stays, and one for 3 or more
                    // removes it.
                    if (entry->second["revision"].get<std::int64_t>() <= revision)
                        s->aggregatorQueue.erase(entry);
                    return FakeAnswer::json(204, "");
                });
}

// Stores the order as a cloud-side write and queues a short entry that points to it by "orderId".
// Queueing the same id again replaces both, which is how a newer revision reaches the branch.
std::int64_t FakeCloudBranch::queueAggregatorOrder(Json order, const std::string& source,
                                                   const std::string& externalId,
                                                   std::int64_t revision) {
    const std::lock_guard lock(state_->m);
    // Throws if the order has no string "id", before anything in the state has changed.
    const std::string id = order.at("id").get<std::string>();
    const std::int64_t lsn = state_->logWrite(kOrders, id);
    // Set before the order is moved into the collection, so the stored record carries the same LSN
    // as its manifest row.
    order["lsn"] = lsn;
    state_->collections[kOrders][id] = std::move(order);
    state_->aggregatorQueue[id] = Json{{"orderId", id},
                                       {"source", source},
                                       {"externalId", externalId},
                                       {"courierPhone", nullptr},
                                       {"courierArrivalAt", nullptr},
                                       {"createdAt", "2024-05-01T07:00:00.000Z"},
                                       {"revision", revision}};
    return lsn;
}

std::vector<std::pair<std::string, std::int64_t>> FakeCloudBranch::aggregatorAcks() const {
    const std::lock_guard lock(state_->m);
    return state_->aggregatorAcks;
}

void FakeCloudBranch::setAggregatorAckFailing(bool failing) {
    const std::lock_guard lock(state_->m);
    state_->aggregatorAckFailing = failing;
}

}  // namespace kelmor::test
