/*
 * Lists staff and signs an employee in by PIN, with repeated failures counted in a shared limiter.
 * A sign-in reads the body, derives its lock-out keys and stops there if one of them is locked.
 * Otherwise it fetches candidate users, hands their hashes to the check pool and maps the matching
 * positions back to users. No match records a failure under each key, exactly one match resets
 * them, and several matches are a conflict that leaves the counters alone.
 */
#include "server/rest/routes/employees_routes.h"

#include "core/models/user.h"
#include "core/utils/logger.h"
#include "server/core/services/pin_rate_limiter.h"
#include "server/features/employees/pin_check.h"
#include "server/features/employees/pin_check_pool.h"
#include "server/features/employees/staff_directory.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace kelmor {

namespace {

const Logger kEmployeesRoutesLog{"rest.employees"};

using EmployeesSourcesPtr = std::shared_ptr<const EmployeesRouteSources>;

// The lock-out keys of a request: its real TCP peer (a header could be changed at will to
// start afresh) and, when the caller names one, the employee it tries to sign in as.
std::vector<std::string> lockoutKeys(const HttpRequest& request,
                                     const std::optional<std::string>& employeeId) {
    // The prefixes keep the two sorts of key from colliding in the one limiter. Requests without a
    // peer address share the key "peer:unknown", and so share one lock-out.
    std::vector<std::string> keys{"peer:" +
                                  (request.peerAddress.empty() ? "unknown" : request.peerAddress)};
    if (employeeId) keys.push_back("employee:" + *employeeId);
    return keys;
}

// One locked key is enough to refuse. The wait announced is the longest among the locked keys:
// with 30 s left for the peer and 90 s for the employee, the caller is told 90s.
void refuseWhenLocked(PinRateLimiter& limiter, const std::vector<std::string>& keys) {
    bool locked = false;
    std::optional<std::chrono::microseconds> longest;
    for (const std::string& key : keys) {
        if (!limiter.isLocked(key)) continue;
        locked = true;
        if (auto left = limiter.lockoutRemaining(key); left && (!longest || *left > *longest))
            longest = left;
    }
    if (!locked) return;
    if (!longest) throw ApiException::tooManyRequests("Locked.");
    // The cast drops the fraction, so 90.7 s is announced as 90s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*longest).count();
    throw ApiException::tooManyRequests("Locked. Try again in " + std::to_string(seconds) + "s.");
}

// Records the failure under each key before throwing. As it does not return, verifyPin can go on
// to use the candidates and matches it has just tested for emptiness.
[[noreturn]] void refuseInvalidPin(PinRateLimiter& limiter, const std::vector<std::string>& keys) {
    for (const std::string& key : keys)
        limiter.recordFailure(key);
    throw ApiException::unauthorized("Invalid PIN");
}

struct PinRequest {
    std::string pin;
    std::optional<std::string> employeeId;
};

PinRequest readPinRequest(const HttpRequest& request) {
    const OrderedJson body = readJsonBody(request);
    PinRequest out;
    const auto pin = body.find("pin");
    // The order of the tests matters: get_ref throws on a value that is not a string, so the type
    // is checked before the text is looked at.
    if (pin == body.end() || !pin->is_string() || pin->get_ref<const std::string&>().empty())
        throw ApiException::badRequest("pin field is required");
    out.pin = pin->get<std::string>();
    // null reads as absent, as terminals send it for "no employee chosen".
    if (const auto id = body.find("employeeId"); id != body.end() && !id->is_null()) {
        if (!id->is_string()) throw ApiException::badRequest("employeeId must be a string");
        out.employeeId = id->get<std::string>();
    }
    return out;
}

OrderedJson signInAnswer(const User& user) {
    return OrderedJson{{"valid", true},
                       {"employeeId", user.id},
                       {"employeeName", user.name},
                       {"role", std::string(enumName(user.role))},
                       {"user", user.toPublicJson()}};
}

QCoro::Task<HttpResponse> listStaff(EmployeesSourcesPtr s) {
    auto listing = s->staff->listAll();
    const std::vector<User> users = co_await std::move(listing);
    OrderedJson out = OrderedJson::array();
    for (const User& u : users)
        out.push_back(u.toPublicJson());
    co_return jsonOk(out);
}

QCoro::Task<HttpResponse> verifyPin(EmployeesSourcesPtr s, HttpRequest request) {
    const PinRequest asked = readPinRequest(request);
    PinRateLimiter& limiter = *s->pinRateLimiter;
    const std::vector<std::string> keys = lockoutKeys(request, asked.employeeId);
    refuseWhenLocked(limiter, keys);

    // The lookup value narrows the search when nobody is named. With an employee id, or without a
    // configured prefix, it stays empty.
    std::optional<std::string> lookup;
    if (!asked.employeeId && s->pinLookupPrefix)
        lookup = computePinLookup(*s->pinLookupPrefix, asked.pin);
    auto finding = s->staff->pinCandidates(asked.employeeId, lookup);
    const std::vector<User> candidates = co_await std::move(finding);
    if (candidates.empty()) refuseInvalidPin(limiter, keys);

    std::vector<std::string> hashes;
    hashes.reserve(candidates.size());
    // The hashes keep the order of `candidates`, since the match positions are used below as
    // indexes into that list. pinCandidates has to return users that have a hash, because it is
    // dereferenced here.
    for (const User& u : candidates)
        hashes.push_back(*u.pinHash);
    std::optional<QCoro::Task<PinMatches>> checking;
    try {
        // The catch covers starting the check, not awaiting it. A full pool is answered as busy
        // and records no failure, as the PIN was not judged.
        checking.emplace(s->pinChecks->findMatches(asked.pin, std::move(hashes)));
    } catch (const PinCheckPoolFull&) {
        throw ApiException::tooManyRequests("PIN checks are busy. Try again in a moment.");
    }
    const PinMatches matches = co_await std::move(*checking);
    for (std::size_t i = 0; i < matches.undecided; ++i)
        kEmployeesRoutesLog.warning("bcrypt check failed (malformed hash?)");

    if (matches.positions.empty()) refuseInvalidPin(limiter, keys);
    // Two employees with the same PIN cannot be told apart, so neither is signed in. The failure
    // counters are neither raised nor reset.
    if (matches.positions.size() > 1) {
        throw ApiException::conflict("PIN ambiguous — contact your manager",
                                     OrderedJson{{"code", "pin_ambiguous"}});
    }
    for (const std::string& key : keys)
        limiter.reset(key);
    co_return jsonOk(signInAnswer(candidates[matches.positions.front()]));
}

}  // namespace

Router buildEmployeesRouter(EmployeesRouteSources sources) {
    auto s = std::make_shared<const EmployeesRouteSources>(std::move(sources));
    Router router;
    router.get("/", [s](HttpRequest) { return listStaff(s); });
    router.post("/verify-pin",
                [s](HttpRequest request) { return verifyPin(s, std::move(request)); });
    return router;
}

}  // namespace kelmor
