#include "tests/support/fake_cloud_branch.h"

#include <functional>
#include <map>
#include <mutex>

namespace kelmor::test {

using Json = nlohmann::ordered_json;

struct FakeCloudBranch::State {
    mutable std::mutex m;
    std::map<std::string, std::map<std::string, Json>> collections;
    std::vector<FakeCloudWrite> writes;
    std::int64_t lsn = 0;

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
    const char* parentCollection = nullptr;
    const char* parentBodyKey = nullptr;  // none: the path's <id> names the parent
    // What a change does to the stored record; by default the body's keys are merged in.
    std::function<void(Json& record, const Json& body)> apply = {};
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

FakeAnswer accepted(State& s, const RouteSpec& spec, const std::string& id, int status) {
    s.writes.push_back(FakeCloudWrite{spec.method, spec.pattern, spec.collection, id, ++s.lsn});
    return answerJson(status, Json{{"id", id}, {"lsn", s.lsn}});
}

std::string textAt(const Json& body, const char* key) {
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void mergeInto(Json& record, const Json& body) {
    if (!body.is_object()) return;
    for (const auto& [key, value] : body.items())
        record[key] = value;
}

FakeAnswer serve(State& s, const RouteSpec& spec, const FakeRequest& request,
                 const FakeRouteParams& params) {
    const Json body =
        request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return answerJson(400, Json{{"error", "body is not JSON"}});
    const auto pathId = params.find("id");
    const std::lock_guard lock(s.m);
    if (spec.kind == Kind::create) {
        const std::string parent = spec.parentBodyKey       ? textAt(body, spec.parentBodyKey)
                                   : pathId != params.end() ? pathId->second
                                                            : std::string();
        if (spec.parentCollection && !s.holds(spec.parentCollection, parent))
            return notFound(std::string(spec.parentCollection) + " " + parent);
        std::string id = textAt(body, "id");
        if (id.empty()) id = "cloud-" + std::to_string(s.lsn + 1);
        if (s.holds(spec.collection, id)) {
            return answerJson(
                409, Json{{"code", "duplicate-pk"},
                          {"detail", std::string(spec.collection) + " " + id + " already exists"}});
        }
        s.collections[spec.collection][id] = body;
        return accepted(s, spec, id, 201);
    }
    const std::string id = pathId != params.end() ? pathId->second : std::string();
    if (spec.kind == Kind::change && !s.holds(spec.collection, id))
        return notFound(std::string(spec.collection) + " " + id);
    Json& record = s.collections[spec.collection][id];
    if (record.is_null()) record = Json{{"id", id}};
    if (spec.apply) {
        spec.apply(record, body);
    } else {
        mergeInto(record, body);
    }
    return accepted(s, spec, id, 200);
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
        if (textAt(session, "deviceId") == device && textAt(session, "status") == "open") {
            return answerJson(409, Json{{"code", "session-already-open"},
                                        {"currentSessionId", otherId},
                                        {"detail", "device " + device + " has a session open"}});
        }
    }
    Json record = body;
    record["status"] = "open";
    s.collections[FakeCloudBranch::kSessions][id] = std::move(record);
    static const RouteSpec spec{"POST", "/api/v1/pos/sessions/open", FakeCloudBranch::kSessions,
                                Kind::create};
    return accepted(s, spec, id, 201);
}

const std::vector<RouteSpec>& routeTable() {
    using B = FakeCloudBranch;
    const auto setStatus = [](Json& record, const Json& body) {
        record["status"] = body.is_object() && body.contains("status") ? body["status"] : Json();
    };
    static const std::vector<RouteSpec> table{
        {"POST", "/api/v1/pos/sessions/<id>/close", B::kSessions, Kind::change, nullptr, nullptr,
         [](Json& record, const Json& body) {
             mergeInto(record, body);
             record["status"] = "closed";
         }},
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
}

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

std::int64_t FakeCloudBranch::lastLsn() const {
    const std::lock_guard lock(state_->m);
    return state_->lsn;
}

void FakeCloudBranch::put(const std::string& collection, const std::string& id, Json record) {
    const std::lock_guard lock(state_->m);
    state_->collections[collection][id] = std::move(record);
}

void FakeCloudBranch::putOpenSession(const std::string& id, const std::string& deviceId) {
    put(kSessions, id, Json{{"id", id}, {"deviceId", deviceId}, {"status", "open"}});
}

}  // namespace kelmor::test
