// The employees routes over real HTTP on loopback against a real database file: the staff list
// in its public form, the PIN sign-in (lookup value first, the hash check as the fallback, the
// fiscal padding, ambiguity) and the lock-out per TCP peer and per named employee, shared by
// the "/api/v1/pos" and "/api/v1/kds" mounts.
#include "server/rest/routes/employees_routes.h"

#include "core/models/user.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/core/services/pin_rate_limiter.h"
#include "server/features/employees/pin_check.h"
#include "server/features/employees/pin_check_pool.h"
#include "server/tests/employees/bcrypt_test_hash.h"
#include "server/tests/every_log_line.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <set>

using namespace kelmor;
using kelmor::test::bcryptHash;
using kelmor::test::RawResponse;

namespace {

// Fourteen characters, the length a lookup prefix must have. `staff` computes lookup values with
// it and `StaffServerOptions` hands it to the server by default, so the two sides agree unless a
// test takes the prefix away.
constexpr const char* kPrefix = "k3lm0r-test-01";
const DateTime kAt = DateTime::fromEpochSeconds(1'714'550'400);
const QHostAddress kForeignPeer("127.0.0.2");

constexpr const char* kPos = "/api/v1/pos/employees";
constexpr const char* kKds = "/api/v1/kds/employees";

// A staff member whose hash is of `hashedPin` and, when given, whose lookup value is of
// `lookupPin` under the test prefix.
User staff(const std::string& id, const std::string& hashedPin,
           std::optional<std::string> lookupPin = std::nullopt,
           const std::function<void(User&)>& tweak = {}) {
    // The hash and the lookup value come from separate arguments, so a row can disagree with
    // itself: hash of "888888" and lookup of "777777" make a member whose lookup value is out of
    // date.
    User u{.id = id,
           .deviceId = "server-1",
           .name = "Xodim " + id,
           .role = UserRole::cashier,
           .pinHash = bcryptHash(hashedPin),
           .pinLookup =
               lookupPin ? std::optional(computePinLookup(kPrefix, *lookupPin)) : std::nullopt,
           .pinUpdatedAt = kAt,
           .permissions = {"orders.orders.edit"},
           .createdAt = kAt,
           .updatedAt = kAt};
    // Runs after every field is set, so a tweak can replace the valid hash with a mangled or
    // slower one, or switch the member to inactive.
    if (tweak) tweak(u);
    return u;
}

struct StaffServerOptions {
    std::optional<std::string> prefix = kPrefix;
    int maxAttempts = 5;
    // Left null, the server gets its own pool of two threads. A test that needs a cap on queued
    // sign-ins, or wants to hold the single thread busy, passes one in.
    std::shared_ptr<PinCheckPool> pool;
};

// Member order matters: `f` holds the server and is declared after `db`, so it is destroyed first
// and the server never outlives the database it points to.
struct StaffServer {
    test::TempDatabase db{db::appSchemaHooks()};
    // The limiter's clock, in microseconds. It stands still unless `advance` moves it, so lock-out
    // times in the answers are exact however slowly a test runs.
    std::shared_ptr<std::int64_t> nowMicros = std::make_shared<std::int64_t>(1'000'000'000'000);
    test::RestServerFixture f;
    quint16 port = 0;

    explicit StaffServer(StaffServerOptions o = {}) {
        RestServerDeps d = f.deps();
        // The deleter does nothing because `db` keeps ownership of the database; a normal shared
        // pointer would delete it a second time.
        d.database = std::shared_ptr<db::AppDatabase>(&db.db(), [](db::AppDatabase*) {});
        // The clock closure captures this copy of the shared pointer rather than `this`, so the
        // counter stays valid for as long as the limiter holds the closure.
        auto now = nowMicros;
        d.pinRateLimiter = std::make_shared<PinRateLimiter>(o.maxAttempts, std::chrono::seconds(30),
                                                            [now] { return *now; });
        d.pinLookupPrefix = o.prefix;
        d.pinChecks = o.pool ? o.pool : std::make_shared<PinCheckPool>(2);
        f.server = std::make_unique<RestServer>(std::move(d));
        port = f.start();
    }

    void seed(const std::vector<User>& users) {
        db.transaction([users](db::Db& c) {
            for (const User& u : users)
                db::UsersDao().upsert(c, u);
        });
    }
    // Rows from `staff` start out live, so a test seeds everyone first and then names who stays;
    // whoever is missing from `ids` is marked deleted.
    void keepOnly(const std::set<std::string>& ids) {
        db.transaction([ids](db::Db& c) { db::UsersDao().markDeletedExcept(c, ids); });
    }
    // Ten seconds add 10,000,000 to the counter. Nothing sleeps, and the pool's real work is not
    // affected.
    void advance(std::chrono::seconds by) { *nowMicros += by.count() * 1'000'000; }

    RawResponse verify(const std::string& body, const char* mount = kPos,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const QHostAddress& from = {}) {
        // Each call opens a new connection, so failures that add up across calls cannot be tied to
        // one socket. A non-null `from` makes the request come from another peer.
        test::HttpTestClient client(QHostAddress::LocalHost, port, from);
        headers.emplace_back("Content-Type", "application/json");
        return client.request("POST", std::string(mount) + "/verify-pin", headers, body);
    }
    RawResponse list(const char* mount) {
        test::HttpTestClient client(port);
        return client.request("GET", mount);
    }
};

nlohmann::json employeesJson(const RawResponse& r) {
    return nlohmann::json::parse(r.body);
}

std::string pinBody(const std::string& pin) {
    return nlohmann::json{{"pin", pin}}.dump();
}

// The `pin` key has to be there with an empty value, while the hash, the lookup value and its time
// must be absent as keys, not merely blank.
void expectPublicUser(const nlohmann::json& user) {
    EXPECT_EQ(user.at("pin"), "");
    EXPECT_FALSE(user.contains("pinHash"));
    EXPECT_FALSE(user.contains("pinLookup"));
    EXPECT_FALSE(user.contains("pinUpdatedAt"));
}

TEST(EmployeesRoutes, ListsActiveAndInactiveStaffInThePublicFormOnly) {
    StaffServer s;
    // The three rows cover the three states: u-1 is active, u-2 is inactive yet still listed, and
    // u-3 is valid when seeded but drops out through `keepOnly`.
    s.seed({staff("u-1", "123456", "123456"),
            staff("u-2", "654321", std::nullopt, [](User& u) { u.isActive = false; }),
            staff("u-3", "111111")});
    s.keepOnly({"u-1", "u-2"});
    for (const char* mount : {kPos, kKds}) {
        SCOPED_TRACE(mount);
        const RawResponse r = s.list(mount);
        ASSERT_EQ(r.status, 200) << r.body;
        // Searching the raw text catches a hash at any depth of the answer, where the per-user
        // check below looks only at known keys.
        EXPECT_EQ(r.body.find("pinHash"), std::string::npos);
        EXPECT_EQ(r.body.find("$2b$"), std::string::npos);
        const nlohmann::json list = employeesJson(r);
        ASSERT_EQ(list.size(), 2u);
        std::set<std::string> ids;
        for (const nlohmann::json& u : list) {
            ids.insert(u.at("id"));
            expectPublicUser(u);
        }
        EXPECT_EQ(ids, (std::set<std::string>{"u-1", "u-2"}));
    }
}

TEST(EmployeesRoutes, SignsInByLookupValueThenByHashWithFiscalPadding) {
    // Failures are not the point here: a high limit keeps the table's refusals from locking.
    StaffServer s({.maxAttempts = 100});
    s.seed({
        staff("u-pad", "123400"),  // the cloud hashed the PIN padded to six digits
        staff("u-look", "555555", "555555", [](User& u) { u.role = UserRole::waiter; }),
        staff("u-shadow", "555555"),  // same PIN, no lookup: never reached, lookup found u-look
        staff("u-stale", "888888", "777777"),  // lookup of an old PIN
        staff("u-other", "777777"),            // not tried: the lookup found a candidate
        staff("u-inactive", "246810", std::nullopt, [](User& u) { u.isActive = false; }),
        staff("u-deleted", "135790"),
        staff("u-broken", "424242", std::nullopt, [](User& u) { u.pinHash = "$2b$10$broken"; }),
        staff("u-good", "424242"),
    });
    // Everyone seeded except u-deleted, whose correct PIN must then fail both with and without the
    // employee named.
    s.keepOnly(
        {"u-pad", "u-look", "u-shadow", "u-stale", "u-other", "u-inactive", "u-broken", "u-good"});
    struct Case {
        nlohmann::json body;
        int status;
        const char* employee;  // who signs in on 200
    };
    // "1234" has no lookup match, so the hashes are tried; u-pad's matches only after padding to
    // "123400". "777777" finds u-stale by lookup, fails against its hash of "888888" and ends in
    // 401, although u-other's hash would have matched: a lookup hit rules out the fallback.
    const std::vector<Case> cases{
        {{{"pin", "1234"}}, 200, "u-pad"},
        {{{"pin", "123400"}}, 200, "u-pad"},
        {{{"pin", "1234"}, {"employeeId", "u-pad"}}, 200, "u-pad"},
        {{{"pin", "1234"}, {"employeeId", nullptr}}, 200, "u-pad"},
        {{{"pin", "1234"}, {"employeeId", "u-look"}}, 401, nullptr},
        {{{"pin", "555555"}}, 200, "u-look"},
        {{{"pin", "777777"}}, 401, nullptr},
        {{{"pin", "246810"}}, 401, nullptr},
        {{{"pin", "246810"}, {"employeeId", "u-inactive"}}, 401, nullptr},
        {{{"pin", "135790"}}, 401, nullptr},
        {{{"pin", "135790"}, {"employeeId", "u-deleted"}}, 401, nullptr},
        {{{"pin", "424242"}}, 200, "u-good"},
        {{{"pin", "424242"}, {"employeeId", "u-broken"}}, 401, nullptr},
    };
    // The cases share one peer and their order matters to the limiter. From "777777" to the named
    // "135790" there are five refusals in a row, which at the default limit would turn the 200
    // expected for "424242" into 429.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const RawResponse r = s.verify(c.body.dump());
        ASSERT_EQ(r.status, c.status) << r.body;
        const nlohmann::json answer = employeesJson(r);
        // Wrong PIN, wrong employee, inactive, deleted and unreadable hash all get the same text,
        // so the answer does not tell the caller which of them it was.
        if (c.status == 401) {
            EXPECT_EQ(answer.at("title"), "Unauthorized");
            EXPECT_EQ(answer.at("detail"), "Invalid PIN");
            continue;
        }
        EXPECT_EQ(answer.at("valid"), true);
        EXPECT_EQ(answer.at("employeeId"), c.employee);
        EXPECT_EQ(answer.at("employeeName"), std::string("Xodim ") + c.employee);
        // The `std::string` on the right makes this a comparison of text; two `const char*` would
        // be compared by address.
        EXPECT_EQ(answer.at("role"), c.employee == std::string("u-look") ? "waiter" : "cashier");
        EXPECT_EQ(answer.at("user").at("id"), c.employee);
        expectPublicUser(answer.at("user"));
    }
}

TEST(EmployeesRoutes, AMalformedHashIsSkippedWithAWarning) {
    StaffServer s;
    s.seed({staff("u-broken", "9090", std::nullopt, [](User& u) { u.pinHash = "not-bcrypt"; }),
            staff("u-good", "9090")});
    // Opened after seeding, so it covers just the sign-in. Comparing with a one-element list also
    // demands that the single malformed hash is reported once and that nothing else is warned
    // about.
    test::LogCapture log("rest.employees");
    const RawResponse r = s.verify(pinBody("9090"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(employeesJson(r).at("employeeId"), "u-good");
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"bcrypt check failed (malformed hash?)"});
}

TEST(EmployeesRoutes, WithoutTheLookupPrefixEveryHashIsChecked) {
    // u-look does have a lookup value, but without a prefix the server cannot compute one to
    // compare it with, so both members have to be found through their hashes.
    StaffServer s({.prefix = std::nullopt});
    s.seed({staff("u-look", "314159", "314159"), staff("u-plain", "271828")});
    for (const auto& [pin, who] : {std::pair{"314159", "u-look"}, std::pair{"271828", "u-plain"}}) {
        SCOPED_TRACE(pin);
        const RawResponse r = s.verify(pinBody(pin));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(employeesJson(r).at("employeeId"), who);
    }
}

TEST(EmployeesRoutes, ASharedPinWithoutLookupIsAmbiguousAndCountsNoFailure) {
    StaffServer s;
    s.seed({staff("u-a", "1111"), staff("u-b", "1111"), staff("u-c", "2222")});
    // Six rounds are one more than the default limit of five. If ambiguous answers counted as
    // failures, the sixth would come back as 429. Alternating the mounts shows that neither of
    // them counts.
    for (int i = 0; i < 6; ++i) {
        const RawResponse r = s.verify(pinBody("1111"), i % 2 ? kKds : kPos);
        ASSERT_EQ(r.status, 409) << r.body;
        const nlohmann::json answer = employeesJson(r);
        EXPECT_EQ(answer.at("title"), "Conflict");
        EXPECT_EQ(answer.at("detail"), "PIN ambiguous — contact your manager");
        EXPECT_EQ(answer.at("code"), "pin_ambiguous");
    }
    // Six ambiguous answers later the peer is not locked: wrong PINs are still judged.
    EXPECT_EQ(s.verify(pinBody("9999")).status, 401);
    EXPECT_EQ(s.verify(pinBody("2222")).status, 200);
}

TEST(EmployeesRoutes, RefusesBadRequestsWithoutCountingThem) {
    StaffServer s;
    s.seed({staff("u-1", "5678")});
    struct Case {
        std::string body;
        const char* detail;
    };
    // A number, an empty string, null and a missing key all count as no PIN. For `employeeId` null
    // is accepted, as the sign-in table shows, but a number or an array is refused instead of
    // being ignored.
    const std::vector<Case> cases{
        {R"({"pin":1234})", "pin field is required"},
        {R"({"pin":""})", "pin field is required"},
        {R"({"pin":null})", "pin field is required"},
        {R"({"employeeId":"u-1"})", "pin field is required"},
        {R"({"pin":"5678","employeeId":5})", "employeeId must be a string"},
        {R"({"pin":"5678","employeeId":["u-1"]})", "employeeId must be a string"},
        {R"([{"pin":"5678"}])", "Body must be a JSON object"},
        {R"({"pin":"5678")", nullptr},  // malformed: the reader's own message
        {"", "Empty body"},
    };
    // Nine refusals exceed the limit of five, so if they counted, the sixth case would already get
    // 429 instead of 400, and the correct PIN at the end would be locked out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RawResponse r = s.verify(c.body);
        ASSERT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(employeesJson(r).at("title"), "Bad Request");
        if (c.detail) {
            EXPECT_EQ(employeesJson(r).at("detail"), c.detail);
        }
    }
    EXPECT_EQ(s.verify(pinBody("5678")).status, 200);
}

TEST(EmployeesRoutes, FiveWrongPinsLockThePeerUnderBothMountsWhateverItsHeadersSay) {
    StaffServer s;
    s.seed({staff("u-1", "4321")});
    // The fifth wrong PIN is itself still answered with 401; the lock shows from the next request
    // on.
    for (int i = 0; i < 5; ++i) {
        const RawResponse r = s.verify(pinBody("0000"), kKds, {{"X-Device-Id", "kds-1"}});
        ASSERT_EQ(r.status, 401) << r.body;
    }
    // The right PIN, another mount, another device id, a forwarding header: still locked.
    const std::vector<std::vector<std::pair<std::string, std::string>>> disguises{
        {{"X-Device-Id", "kds-1"}},
        {{"X-Device-Id", "pos-7"}},
        {},
        {{"X-Forwarded-For", "10.1.2.3"}, {"X-Device-Id", "pos-8"}},
    };
    // The PIN sent here is correct, so a 429 means the request was refused before its PIN was
    // judged. The clock stands still throughout, hence 30 seconds in all eight answers.
    for (const auto& headers : disguises) {
        for (const char* mount : {kPos, kKds}) {
            SCOPED_TRACE(mount);
            const RawResponse r = s.verify(pinBody("4321"), mount, headers);
            ASSERT_EQ(r.status, 429) << r.body;
            EXPECT_EQ(employeesJson(r).at("title"), "Too Many Requests");
            EXPECT_EQ(employeesJson(r).at("detail"), "Locked. Try again in 30s.");
        }
    }
    // Another machine is not affected.
    EXPECT_EQ(s.verify(pinBody("4321"), kPos, {{"X-Device-Id", "kds-1"}}, kForeignPeer).status,
              200);

    s.advance(std::chrono::seconds(10));
    EXPECT_EQ(employeesJson(s.verify(pinBody("4321"))).at("detail"), "Locked. Try again in 20s.");
    // Exactly 30 seconds have now passed since the lock, so the boundary itself is already open.
    // The refused attempt at 10 seconds must not have prolonged it, or the next wrong PIN would
    // get 429 rather than 401.
    s.advance(std::chrono::seconds(20));
    // The lock-out is over and the count starts again: four more wrong PINs do not lock.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.verify(pinBody("0000")).status, 401);
    EXPECT_EQ(s.verify(pinBody("4321")).status, 200);
}

TEST(EmployeesRoutes, WrongPinsForANamedEmployeeLockThatEmployeeFromEveryPeer) {
    StaffServer s;
    s.seed({staff("u-a", "1212"), staff("u-b", "3434")});
    // These come from the default peer, so they count against that peer as well as against u-a.
    // The checks below use the foreign peer to see the employee's lock on its own.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(s.verify(nlohmann::json{{"pin", "0000"}, {"employeeId", "u-a"}}.dump()).status,
                  401);
    const std::string rightForA = nlohmann::json{{"pin", "1212"}, {"employeeId", "u-a"}}.dump();
    EXPECT_EQ(s.verify(rightForA, kKds, {}, kForeignPeer).status, 429);
    // The foreign peer can still sign u-b in, unnamed or named, which shows that the 429 before it
    // belonged to u-a and not to the peer.
    EXPECT_EQ(s.verify(pinBody("3434"), kPos, {}, kForeignPeer).status, 200);
    EXPECT_EQ(s.verify(nlohmann::json{{"pin", "3434"}, {"employeeId", "u-b"}}.dump(), kPos, {},
                       kForeignPeer)
                  .status,
              200);
}

TEST(EmployeesRoutes, ASuccessForgetsTheFailuresBeforeIt) {
    StaffServer s;
    s.seed({staff("u-1", "8080")});
    // Without the reset, the first failure of round two would be the fifth and the next one would
    // get 429. With it, each round starts from zero and stays one short of the limit.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(s.verify(pinBody("0000")).status, 401);
        ASSERT_EQ(s.verify(pinBody("8080")).status, 200);
    }
    EXPECT_EQ(s.verify(pinBody("0000")).status, 401);
}

TEST(EmployeesRoutes, WithNoStaffEveryPinFailsAndCounts) {
    StaffServer s;
    // With an empty table there is no hash to compare, yet the failures must count as usual: five
    // get 401 and the sixth is locked.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(s.verify(pinBody("1234")).status, 401);
    EXPECT_EQ(s.verify(pinBody("1234")).status, 429);
}

TEST(EmployeesRoutes, ABusyCheckQueueAnswers429AndCountsNoFailure) {
    // One thread and room for one sign-in: the second request, sent while the first is being
    // checked (a dozen slow hashes), is refused at once.
    StaffServer s(
        {.prefix = std::nullopt, .maxAttempts = 1, .pool = std::make_shared<PinCheckPool>(1, 1)});
    std::vector<User> many;
    for (int i = 0; i < 12; ++i) {
        // `staff` first makes a cheap hash, then the tweak replaces it. bcrypt's work doubles with
        // each cost step, so cost 10 takes 64 times the work of cost 4, which keeps the only
        // thread busy long enough.
        many.push_back(staff("u-" + std::to_string(i), "x", std::nullopt,
                             [](User& u) { u.pinHash = bcryptHash("7777", 10); }));
    }
    s.seed(many);
    // The clients use different peers because the limit is one failure: the 401 that `first` earns
    // must not lock `second`.
    test::HttpTestClient first(s.port);
    test::HttpTestClient second(QHostAddress::LocalHost, s.port, kForeignPeer);
    first.send(test::HttpTestClient::format("POST", std::string(kPos) + "/verify-pin", {},
                                            pinBody("1111")));
    // Sending does not mean the server has started the check. Without this wait the second request
    // could take the only place and the first would be refused instead.
    ASSERT_TRUE(test::spinUntil(
        [&] { return s.f.server->deps().pinChecks->batchesInFlight() == 1; }, 30000));
    second.send(test::HttpTestClient::format("POST", std::string(kPos) + "/verify-pin", {},
                                             pinBody("1111")));
    const auto busy = second.read(10000);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 429);
    // A lock-out also answers 429, so the text is what proves that the full queue was the reason.
    EXPECT_EQ(employeesJson(*busy).at("detail"), "PIN checks are busy. Try again in a moment.");
    const auto judged = first.read(60000);
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->status, 401);
    // The refused peer earned no failure (one would lock it here). An unknown employee is
    // judged without any hash check, so this answer does not wait for the slow hashes.
    EXPECT_EQ(s.verify(nlohmann::json{{"pin", "1111"}, {"employeeId", "nobody"}}.dump(), kPos, {},
                       kForeignPeer)
                  .status,
              401);
    // The 401 just before was this peer's first counted failure and the limit is one, so this 429
    // is the lock. It confirms that an earlier failure would have shown.
    EXPECT_EQ(s.verify(pinBody("1111"), kPos, {}, kForeignPeer).status, 429);
}

TEST(EmployeesRoutes, NoPinHashOrLookupValueReachesAnAnswerOrALogLine) {
    // PINs that cannot turn up in a time stamp or a port number by chance.
    const std::string good = "Qz!good";
    const std::string wrong = "Qz!wrong";
    const std::string shared = "Qz!shared";
    StaffServer s;
    // Installed before the seeding, so lines written while the hashes are stored are searched too.
    test::EveryLogLine log;
    const User withLookup = staff("u-l", good, good);
    const User twinA = staff("u-ta", shared);
    const User twinB = staff("u-tb", shared);
    const User broken =
        staff("u-x", "Qz!broken", std::nullopt, [](User& u) { u.pinHash = "$2b$04$mangled"; });
    s.seed({withLookup, twinA, twinB, broken});

    // The requests take different paths: both lists, a lookup hit, an ambiguous PIN, a mangled
    // hash, wrong PINs and a lock-out. Each path writes its own answer and may log something of
    // its own.
    std::vector<RawResponse> answers{s.list(kPos), s.list(kKds)};
    answers.push_back(s.verify(pinBody(good)));
    answers.push_back(s.verify(pinBody(shared)));
    answers.push_back(s.verify(nlohmann::json{{"pin", good}, {"employeeId", "u-x"}}.dump()));
    for (int i = 0; i < 5; ++i)
        answers.push_back(s.verify(pinBody(wrong), kKds));
    answers.push_back(s.verify(pinBody(good)));  // locked
    ASSERT_EQ(answers.back().status, 429);

    // The lookup value of the wrong PIN is in no row; it exists only if the server computes it
    // while judging the request, so finding it would point to that step.
    const std::vector<std::string> secrets{good,
                                           wrong,
                                           shared,
                                           *withLookup.pinHash,
                                           *withLookup.pinLookup,
                                           *twinA.pinHash,
                                           *twinB.pinHash,
                                           *broken.pinHash,
                                           computePinLookup(kPrefix, wrong),
                                           kPrefix};
    // Guards the loop below, which would pass without checking anything if no line had been
    // captured.
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret);
        // `front()` is evaluated only when the expectation fails, and then the list has at least
        // one line, so it is never called on an empty one.
        EXPECT_TRUE(log.linesWith(secret).empty()) << log.linesWith(secret).front();
        // `raw` is searched rather than `body`, so a secret placed in a header would be found as
        // well.
        for (const RawResponse& r : answers)
            EXPECT_EQ(r.raw.find(secret), std::string::npos) << r.raw;
    }
}

}  // namespace
