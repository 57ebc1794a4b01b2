// The employees routes as the service container builds them: the PIN lookup prefix comes from
// the secure storage, and the lock-out outlives a rebuild of the REST server.
#include "core/models/user.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/features/employees/pin_check.h"
#include "server/features/employees/pin_lookup_prefix.h"
#include "server/tests/employees/bcrypt_test_hash.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelmor;
using kelmor::test::HttpTestClient;

namespace {

constexpr const char* kWiringPrefix = "k3lm0r-test-01";
const DateTime kWiringAt = DateTime::fromEpochSeconds(1'714'550'400);

// Gets the server from the service container instead of filling in its dependencies by hand, so
// the providers' own wiring is what the tests exercise. The container is declared last and is
// therefore destroyed before the stores and the database above it.
struct EmployeesShell {
    test::TempDir dir;
    // Port "0" asks the system for any free port, so tests can run side by side; `port()` reads
    // back the one that was given.
    std::shared_ptr<InMemoryPreferences> prefs =
        std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
            {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}});
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [path = dir.file("kelmor_pos.db")] { return path; }, db::appSchemaHooks());
    ServiceContainer container;

    explicit EmployeesShell(std::map<std::string, std::string> secrets) {
        usePlatformStores(container, prefs,
                          std::make_shared<InMemorySecureStorage>(std::move(secrets)));
        // The test's own database is put in place before anything is requested from the container,
        // and the rows are written before the first sign-in builds the server.
        container.provide<db::AppDatabase>(databaseProvider(), database);
        // The same PIN for two people; only the first has a lookup value. With the prefix the
        // lookup finds her alone, without it both hashes match.
        const std::vector<User> staff{user("u-look", true), user("u-twin", false)};
        test::runTask(database->transaction([staff](db::Db& c) {
            for (const User& u : staff)
                db::UsersDao().upsert(c, u);
        }));
    }
    ~EmployeesShell() {
        // `peek` rather than `get`, since tearing down must not build a controller that no test
        // asked for. The server is stopped before the database is closed, so no request can reach
        // a closed database.
        if (auto c = container.peek(restServerControllerProvider())) {
            if (auto s = c->takeServer()) test::runTask(s->stop());
        }
        if (!database->isClosed()) test::runTask(database->close());
    }

    static User user(const std::string& id, bool withLookup) {
        return User{.id = id,
                    .deviceId = "server-1",
                    .name = id,
                    .pinHash = test::bcryptHash("2580"),
                    .pinLookup = withLookup ? std::optional(computePinLookup(kWiringPrefix, "2580"))
                                            : std::nullopt,
                    .createdAt = kWiringAt,
                    .updatedAt = kWiringAt};
    }
    // Asks the container on every call instead of remembering the port: after a rebuild the new
    // server may listen on another one. The first call is also what brings the server up.
    quint16 port() { return test::runTask(container.get(restServerControllerProvider()))->port(); }
    test::RawResponse verify(const std::string& pin) {
        HttpTestClient client(port());
        return client.request("POST", "/api/v1/pos/employees/verify-pin", {},
                              nlohmann::json{{"pin", pin}}.dump());
    }
};

TEST(EmployeesWiring, TheLookupPrefixComesFromTheSecureStorage) {
    EmployeesShell shell(std::map<std::string, std::string>{{kPinLookupPrefixKey, kWiringPrefix}});
    const test::RawResponse r = shell.verify("2580");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body).at("employeeId"), "u-look");
}

TEST(EmployeesWiring, WithoutAUsablePrefixEveryHashIsChecked) {
    struct Case {
        std::map<std::string, std::string> secrets;
        bool warned;
    };
    // A prefix has to be exactly fourteen characters. The second case has thirteen and the third
    // fifteen through its trailing space, which shows that the value is not trimmed. A missing
    // prefix is a normal state and gives no warning.
    const std::vector<Case> cases{
        {{}, false},
        {{{kPinLookupPrefixKey, "k3lm0r-test-0"}}, true},
        {{{kPinLookupPrefixKey, std::string(kWiringPrefix) + " "}}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secrets.size());
        // Opened before the shell, so a warning written while the services are being built is
        // caught as well.
        test::LogCapture log("rest.employees");
        EmployeesShell shell(c.secrets);
        EXPECT_EQ(shell.verify("2580").status, 409);
        const auto warnings = log.messages(LogLevel::Warning, "PIN lookup prefix");
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
        // Both unusable prefixes begin with this text, so even a warning that quoted only part of
        // the value would fail here.
        for (const std::string& w : warnings)
            EXPECT_EQ(w.find("k3lm0r"), std::string::npos);
    }
}

TEST(EmployeesWiring, ALockOutOutlivesARebuildOfTheServer) {
    EmployeesShell shell(std::map<std::string, std::string>{{kPinLookupPrefixKey, kWiringPrefix}});
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(shell.verify("0000").status, 401);
    const auto before = test::runTask(shell.container.get(restServerControllerProvider()));
    // A changed setting together with the invalidated configuration makes the container build
    // another controller. The comparison below checks that this happened; otherwise the last
    // request would only test the old server again.
    test::runTask(shell.prefs->setString(config_keys::kOnlyPin, "true"));
    shell.container.invalidate(serverConfigProvider());
    ASSERT_NE(test::runTask(shell.container.get(restServerControllerProvider())), before);
    // The PIN is right and would get 200 from a fresh limiter, so 429 can come only from the five
    // failures counted before the rebuild.
    EXPECT_EQ(shell.verify("2580").status, 429);
}

}  // namespace
