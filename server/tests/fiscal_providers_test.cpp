// The fiscal services as the container builds them: which of them follow a rebuilt
// configuration service, the shift kept in the platform preferences, the operator's identity
// refresh reaching the fake module through the container, the provider lookup, the timers that
// follow the tax-integration flag, the queue's counts and purges, the warm-up's fetch of the
// module's identity, and the queue wired to the block state and the cloud report.
#include "server/bootstrap/fiscal_providers.h"

#include "api_client/src/cloud_client.h"
#include "fiscal_client/fds/fds_client.h"
#include "fiscal_client/fds/fds_provider.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/fiscal_contragents_actions.h"
#include "fiscal_client/rahmat/rahmat_client.h"
#include "fiscal_client/rahmat/rahmat_provider.h"
#include "fiscal_client/shift_manager.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/bootstrap/event_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/fiscal/fiscal_flush_sweeper.h"
#include "server/fiscal/fiscal_module_probe.h"
#include "server/fiscal/fiscal_outbox_actions.h"
#include "server/fiscal/fiscal_outbox_service.h"
#include "server/fiscal/sale_receipt_service.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_fds.h"
#include "tests/support/fake_rahmat.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::FakeRahmat;
using test::FakeRahmatAnswer;
using test::runTask;

// Token refresh that always answers false, so a cloud client built with it can't get a new token;
// the tests rely on the one useCloud() stores.
QCoro::Task<bool> noRefresh() {
    co_return false;
}

// A service container with its outside world replaced: preferences and secure storage in memory,
// and on request a fake module, a temporary database and a fake cloud. Call the replacing methods
// before the first get() of a service that depends on them, so that it is built on the
// replacement. enqueue() and job() need useDatabase() first.
struct FiscalShell {
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    explicit FiscalShell(std::map<std::string, PreferenceValue> stored = {})
        : prefs(std::make_shared<InMemoryPreferences>(std::move(stored))) {
        // Runs in the constructor's body, when all members exist: the container is declared after
        // both stores and couldn't be used in the initializer list before its own turn.
        usePlatformStores(container, prefs, secure);
    }
    // The client of the fake module instead of the fixed address, rebuilt like the real one.
    void talkTo(const FakeRahmat& fake) {
        // The address is copied, so the factory holds no reference to the fake. A test may stop
        // the fake, or destroy it and start another on the same port, and the client still points
        // at the right place.
        const std::string url = fake.baseUrl();
        container.override<RahmatClient>(
            rahmatClientProvider(),
            [url](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<RahmatClient>> {
                // The service itself isn't used here. The watch records the dependency, so
                // invalidating the configuration also invalidates this client.
                co_await scope.watch(fiscalConfigServiceProvider());
                co_return std::make_shared<RahmatClient>(url);
            });
    }
    // Runs the event loop until the container has built the service, so tests can ask for it in
    // plain synchronous code. Repeated calls give the same object until something invalidates it.
    template <class T> std::shared_ptr<T> get(const ServiceDef<T>& def) {
        return runTask(container.get(def));
    }
    // A fixed flag. It doesn't read taxFlag, so switchTaxIntegration() can't change it; tests that
    // flip the flag call switchableTaxIntegration() instead.
    void taxIntegration(bool on) {
        container.provide(taxIntegrationEnabledProvider(), std::make_shared<bool>(on));
    }
    // A flag that can be switched later: switchTaxIntegration() rebuilds it.
    void switchableTaxIntegration(bool on) {
        *taxFlag = on;
        // The closure shares the bool with the shell through its own shared_ptr, so a later write
        // to *taxFlag is what the next rebuild reads.
        const std::shared_ptr<bool> flag = taxFlag;
        container.override<bool>(taxIntegrationEnabledProvider(),
                                 [flag](ServiceScope&) -> QCoro::Task<std::shared_ptr<bool>> {
                                     // A new bool for each build: whoever holds the earlier one
                                     // keeps the value it was built with, and sees the change only
                                     // by asking the container again.
                                     co_return std::make_shared<bool>(*flag);
                                 });
    }
    void switchTaxIntegration(bool on) {
        *taxFlag = on;
        // The flag is written before this call. In the other order a rebuild started by the
        // invalidation could still read the old value.
        container.invalidate(taxIntegrationEnabledProvider());
        // Gives the event loop 20 ms, so that work set off by the invalidation can run before the
        // test goes on.
        test::spinFor(20);
    }
    // A real database file with the schema.
    void useDatabase() {
        // The path is worked out once, here, and the closure owns the string; it needs nothing of
        // the shell when the database opens.
        database = std::make_shared<db::AppDatabase>(
            [path = dir.file("kelmor_pos.db")] { return path; }, db::appSchemaHooks());
        // The container and the shell share this one object, which lets enqueue() and job() look
        // at the very rows the services write. The shell's destructor closes it.
        container.provide<db::AppDatabase>(databaseProvider(), database);
    }
    // The cloud client on the fake cloud, signed in.
    void useCloud(const test::FakeCloud& cloud) {
        // Stored before the client exists, so its first request already finds a token.
        tokens->setAccessToken("token-1");
        const std::string url = cloud.baseUrl();
        // A copy of the shared_ptr, so the factory keeps the token storage alive without capturing
        // the shell.
        const auto stored = tokens;
        container.override<CloudClient>(
            cloudClientProvider(),
            [url, stored](ServiceScope&) -> QCoro::Task<std::shared_ptr<CloudClient>> {
                CloudClientSettings settings;
                settings.http.baseUrl = url;
                // Retries start from a 10 ms delay, so a test that meets a failed cloud call isn't
                // held up for long.
                settings.retry.baseDelay = 10ms;
                co_return std::make_shared<CloudClient>(
                    std::move(settings), stored, [] { return noRefresh(); },
                    [] { return std::string(); });
            });
    }
    // Puts a job in the queue directly, without a sale. The request is an empty JSON object,
    // enough for tests about counting, deleting and recovering jobs, where no receipt is expected
    // to reach the module.
    db::FiscalOutboxRow enqueue(const std::string& paymentId) {
        return runTask(database->run([paymentId](db::Db& c) {
            return db::FiscalOutboxDao().enqueue(
                c, {.paymentId = paymentId, .requestJson = "{}", .provider = "RAHMAT"});
        }));
    }
    // Sales as the container makes them: the fake module, a database, the fake cloud for the
    // reports, the tax integration on and the module's identity known.
    void sellThrough(const FakeRahmat& fake, const test::FakeCloud& cloud) {
        // The replacements come first and the configuration service is fetched last. The identity
        // is then set by hand, so a sale doesn't depend on a probe or a warm-up having asked the
        // module before.
        talkTo(fake);
        useDatabase();
        useCloud(cloud);
        taxIntegration(true);
        get(fiscalConfigServiceProvider())
            ->setContragents({.moduleGnkId = FakeRahmat::kModuleGnkId,
                              .moduleGnkTerminalId = FakeRahmat::kTerminalId});
    }
    // Reads the job afresh from the database. Operation 3 is the one the sales in these tests are
    // queued under. The job must exist: the result of the search is dereferenced without a check.
    db::FiscalOutboxRow job(const std::string& paymentId) {
        return runTask(database->run([paymentId](db::Db& c) {
            return *db::FiscalOutboxDao().findByPaymentAndOperation(c, paymentId, 3);
        }));
    }
    // The container goes first, so its services are disposed while the database they use is still
    // open. The body also runs before any member is destroyed, so a bus message sent during
    // disposal still finds the messages vector.
    ~FiscalShell() {
        container.dispose();
        if (database && !database->isClosed()) runTask(database->close());
    }
    // Every message on the container's bus from now on.
    void recordBus() {
        get(eventBusProvider())->listen(&context, [this](const WsMessage& m) {
            messages.push_back(m);
        });
    }
    // Counts the probe's own requests. An operator's refresh asks the same path with refresh=1 and
    // is left out: after one probe and one refresh the fake has two requests, but this gives 1.
    std::size_t probes(const FakeRahmat& fake) const {
        std::size_t n = 0;
        for (const auto& r : fake.requests())
            n += r.path == "/api/v1/contragents" && r.query.empty() ? 1 : 0;
        return n;
    }

    std::shared_ptr<InMemoryPreferences> prefs;
    // Declared before the database, hence destroyed after it: the directory outlives the shell's
    // handle on the file inside it.
    test::TempDir dir;
    // Null until useDatabase(); the destructor checks for that, because many tests never need a
    // database.
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    // Read by the factory of switchableTaxIntegration() at each rebuild; changing it without an
    // invalidation has no effect on a flag already built.
    std::shared_ptr<bool> taxFlag = std::make_shared<bool>(false);
    ServiceContainer container;
    // Receiver of the bus subscription made in recordBus(), which ties that subscription to the
    // shell.
    QObject context;
    std::vector<WsMessage> messages;
};

// Walks the dependency graph from both ends: rebuilding the client must reach what stands on it
// but not what it stands on, and rebuilding the configuration must spare the operator's actions.
TEST(FiscalProviders, TheClientIsOnTheFixedLocalAddressAndFollowsTheConfiguration) {
    FiscalShell shell;
    test::LogCapture log("fiscal_providers");
    const auto config = shell.get(fiscalConfigServiceProvider());
    EXPECT_FALSE(config->contragents());
    EXPECT_EQ(config->fiscalUrl(), "http://127.0.0.1:12346");
    const auto client = shell.get(rahmatClientProvider());
    EXPECT_EQ(client->baseUrl(), "http://127.0.0.1:12346");
    // The whole list is compared, so building the client logs this line exactly once and the
    // configuration service adds no Info line of its own.
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{"RahmatClient boot @ http://127.0.0.1:12346"});
    const auto shifts = shell.get(shiftManagerProvider());
    const auto actions = shell.get(fiscalContragentsActionsProvider());

    // The same objects until an input is rebuilt.
    EXPECT_EQ(shell.get(rahmatClientProvider()), client);
    EXPECT_EQ(shell.get(shiftManagerProvider()), shifts);

    // The shift manager holds the client, so it has to be replaced along with it; one kept over
    // would go on talking through the old client. The configuration lies upstream and keeps its
    // identity data.
    shell.container.invalidate(rahmatClientProvider());
    EXPECT_NE(shell.get(rahmatClientProvider()), client);
    EXPECT_NE(shell.get(shiftManagerProvider()), shifts);
    EXPECT_EQ(shell.get(fiscalConfigServiceProvider()), config);

    shell.container.invalidate(fiscalConfigServiceProvider());
    EXPECT_NE(shell.get(fiscalConfigServiceProvider()), config);
    // Unlike the shift manager, the actions object survives a rebuilt configuration. Code
    // connected to its refreshed signal therefore stays connected.
    EXPECT_EQ(shell.get(fiscalContragentsActionsProvider()), actions);
}

TEST(FiscalProviders, TheShiftManagerKnowsTheShiftKeptInThePreferences) {
    // The shift is in the store before anything is built. No module is running and openShift() is
    // never called, so the manager can know SH-9 only from this stored JSON.
    FiscalShell shell({{ShiftManager::kOpenShiftKey,
                        std::string(R"({"shiftId":"SH-9","terminalId":"UZ1","openTime":"t",)"
                                    R"("fiscalSn":"FS"})")}});
    const auto shifts = shell.get(shiftManagerProvider());
    ASSERT_TRUE(shifts->currentShift());
    EXPECT_EQ(shifts->currentShift()->shiftId, "SH-9");
}

TEST(FiscalProviders, TheOperatorsRefreshReachesTheModuleAndTheConfiguration) {
    FakeRahmat fake;
    FiscalShell shell;
    shell.talkTo(fake);
    const auto actions = shell.get(fiscalContragentsActionsProvider());
    // Counts the refreshed signal, to tell a refresh that only returned from one that was also
    // announced.
    int announced = 0;
    QObject::connect(actions.get(), &FiscalContragentsActions::refreshed,
                     [&announced] { ++announced; });

    // One scripted answer: the first refresh gets the 500, and the second falls through to the
    // fake's normal identity.
    fake.scriptContragents({FakeRahmatAnswer::text(500, "boom")});
    EXPECT_FALSE(runTask(actions->refresh()));
    // A failed refresh leaves the configuration without an identity and stays silent, so listeners
    // never react to data that didn't arrive.
    EXPECT_FALSE(shell.get(fiscalConfigServiceProvider())->contragents());
    EXPECT_EQ(announced, 0);

    const auto identity = runTask(actions->refresh());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->moduleGnkTerminalId, FakeRahmat::kTerminalId);
    EXPECT_EQ(shell.get(fiscalConfigServiceProvider())->contragents(), identity);
    EXPECT_EQ(announced, 1);
    // One request for each refresh: the one answered with 500 wasn't repeated behind the caller's
    // back.
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[1].path, "/api/v1/contragents");
    EXPECT_EQ(fake.requests()[1].query, "refresh=1");

    // The shift manager of the container opens with the identity just refreshed.
    ASSERT_TRUE(runTask(shell.get(shiftManagerProvider())->openShift("Ali")).success);
    // The terminal id travelled from the module's answer through the configuration into the shift
    // manager's request; nothing here passed it along by hand.
    EXPECT_EQ(fake.operations().back()["module_gnk_terminalid"], FakeRahmat::kTerminalId);
    EXPECT_EQ(shell.prefs->contains(ShiftManager::kOpenShiftKey), true);
}

// The block state of the container follows the probe of the container and announces each flip
// on the container's bus.
TEST(FiscalProviders, TheBlockStateFollowsTheProbe) {
    FakeRahmat fake;
    FiscalShell shell;
    shell.talkTo(fake);
    shell.taxIntegration(true);
    // Recording starts before the block state is built, so even a message sent during its first
    // probe would be caught.
    shell.recordBus();
    const auto state = shell.get(fiscalBlockStateProvider());
    EXPECT_TRUE(state->mandatory());
    // Nobody asks for this probe: building the block state with the integration on is enough to
    // set it off.
    ASSERT_TRUE(test::spinUntil([&] { return shell.probes(fake) == 1; }));
    ASSERT_TRUE(test::spinUntil(
        [&] { return shell.get(fiscalConfigServiceProvider())->contragents().has_value(); }));
    EXPECT_FALSE(state->status(0).blocked);

    fake.stop();
    // peek() is used rather than get() because the test wants the probe the block state already
    // runs, not one built for the occasion; the assertion below proves it was there.
    const auto probe = shell.container.peek(fiscalReachabilityProvider());
    ASSERT_TRUE(probe);
    // Looks at the stopped module now instead of waiting for the probe's next turn.
    probe->restart();
    ASSERT_TRUE(test::spinUntil([&] { return state->status(0).blocked; }));
    EXPECT_EQ(state->status(0).reason, FiscalBlockReason::moduleOffline);
    // The count is exactly 1 and that one message is the block, so the earlier step from unknown
    // to reachable put nothing on the bus.
    ASSERT_TRUE(test::spinUntil([&] { return shell.messages.size() == 1; }));
    EXPECT_EQ(shell.messages[0].type, "fiscal.blocked");
    // The flip changed the state inside the same object; services holding it see the new status
    // without being rebuilt.
    EXPECT_EQ(shell.get(fiscalBlockStateProvider()), state);
}

// The operator refreshed the module's identity: the probe looks again at once instead of 15 s
// later.
TEST(FiscalProviders, ARefreshOfTheIdentityRestartsTheProbe) {
    FakeRahmat fake;
    FiscalShell shell;
    shell.talkTo(fake);
    shell.taxIntegration(true);
    const auto state = shell.get(fiscalBlockStateProvider());
    // Waits for the first probe's result, not only for its request. A refresh made while that
    // probe was still under way would leave unclear which of them caused the next request.
    ASSERT_TRUE(test::spinUntil([&] {
        const auto probe = shell.container.peek(fiscalReachabilityProvider());
        return probe && probe->last().has_value();
    }));
    ASSERT_TRUE(runTask(shell.get(fiscalContragentsActionsProvider())->refresh()));
    // The wait is 10 s and the probe's own step is 15 s, so a second probe within it can only come
    // from the refresh. The refresh's own request isn't counted by probes().
    ASSERT_TRUE(test::spinUntil([&] { return shell.probes(fake) == 2; }, 10000));
}

TEST(FiscalProviders, WithTheTaxIntegrationOffNothingIsAskedOrBlocked) {
    FakeRahmat fake;
    // A manual block is already in the preferences, as a previous run would leave it, so the test
    // can tell "not blocked" from "nothing to block on".
    FiscalShell shell(
        {{FiscalBlockState::kManualBlockKey,
          std::string(R"({"error":"Xotira to'la","at":"2024-05-01T10:00:00.000"})")}});
    shell.talkTo(fake);
    shell.taxIntegration(false);
    const auto state = shell.get(fiscalBlockStateProvider());
    // Time for an unwanted request to show up; without it the empty list would prove only that
    // nothing was sent yet.
    test::spinFor(200);
    EXPECT_TRUE(fake.requests().empty());
    // The manual block exists at this moment, as the last lines show, yet the status isn't
    // blocked: the switched-off integration outweighs it.
    EXPECT_FALSE(state->status(0).blocked);
    EXPECT_FALSE(state->mandatory());
    // The kept block is loaded all the same: it holds once the integration is on.
    ASSERT_TRUE(state->manualBlock());
    EXPECT_EQ(state->manualBlock()->error, "Xotira to'la");
}

TEST(FiscalProviders, TheLookupGivesTheProviderOfEachKindAndRahmatForUnknownOnes) {
    FiscalShell shell;
    test::LogCapture log("fiscal_providers");
    const auto lookup = shell.get(fiscalProviderForProvider());
    const std::shared_ptr<FiscalProvider> rahmat = lookup->providerFor("RAHMAT");
    EXPECT_TRUE(std::dynamic_pointer_cast<RahmatProvider>(rahmat));
    const auto fds = std::dynamic_pointer_cast<FdsProvider>(lookup->providerFor("FDS"));
    ASSERT_TRUE(fds);
    // The lookup hands out one provider per kind instead of making a new one at each call.
    EXPECT_EQ(lookup->providerFor("FDS"), fds);
    EXPECT_EQ(fds->version(), "dev");
    EXPECT_EQ(fds->serial(), "");
    // The provider was built before the identity was known and still reports the new serial, so it
    // reads the configuration at each call. It takes moduleTerminalId, not the moduleGnkTerminalId
    // set beside it.
    shell.get(fiscalConfigServiceProvider())
        ->setContragents({.moduleGnkTerminalId = "UZ-GNK", .moduleTerminalId = "EP-SERIAL-7"});
    EXPECT_EQ(fds->serial(), "EP-SERIAL-7");
    // Both known kinds were looked up by now without a warning, so the two warnings checked below
    // belong to the unknown names alone.
    EXPECT_TRUE(log.messages(LogLevel::Warning).empty());
    // Kinds are matched with their case: "fds" isn't "FDS" and falls back to the same RAHMAT
    // provider object.
    EXPECT_EQ(lookup->providerFor("fds"), rahmat);
    EXPECT_EQ(lookup->providerFor(""), rahmat);
    EXPECT_EQ(lookup->providerFor("RAHMAT"), rahmat);
    EXPECT_EQ(log.messages(LogLevel::Warning),
              (std::vector<std::string>{"noma'lum fiskal provider \"fds\" — RAHMAT ishlatiladi",
                                        "noma'lum fiskal provider \"\" — RAHMAT ishlatiladi"}));
    EXPECT_EQ(*shell.get(activeFiscalProviderKindProvider()), "RAHMAT");

    // The lookup stands on both clients, so rebuilding either one must replace it; otherwise it
    // would hand out a provider that still uses the old client.
    shell.container.invalidate(rahmatClientProvider());
    EXPECT_NE(shell.get(fiscalProviderForProvider()), lookup);
    // Taken afresh as the base of the second comparison, because the first lookup is already out
    // of date.
    const auto again = shell.get(fiscalProviderForProvider());
    shell.container.invalidate(fdsClientProvider());
    EXPECT_NE(shell.get(fiscalProviderForProvider()), again);
}

// Each case binds a fake drive to a key, or leaves it unbound, fills the secure storage and then
// checks by a real registration which key the container's client signs with.
TEST(FiscalProviders, ANewFdsClientAuthenticatesWithTheKeyThisPosIsBoundWith) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> stored;
        std::optional<std::string> bound;  // the key the drive is bound to
    };
    // The two keys differ, so the drive's check of the registration tells which of them was used.
    const std::string key(64, 'a');
    const std::string pending(64, 'b');
    // In the last case both keys are stored but the drive was bound with the pending one: the
    // binding went through and only the storage of the final key failed. Using the older key would
    // fail the authentication.
    for (const Case& c : std::vector<Case>{
             {"nothing stored", {}, std::nullopt},
             {"a stored key", {{"fds_secret_key", key}}, key},
             {"a pending key left by a failed final write",
              {{"fds_secret_key", key}, {"fds_secret_key_pending", pending}},
              pending},
         }) {
        SCOPED_TRACE(c.name);
        test::FakeFds drive;
        if (c.bound) {
            // A separate client binds the drive, standing for an earlier run; the client under
            // test learns of the binding only through the storage.
            ASSERT_TRUE(
                runTask(FdsClient(drive.baseUrl()).lockPos(test::FakeFds::kFactoryId, *c.bound))
                    .success);
        }
        // Set before the container builds the client, which takes its address at that time.
        qputenv("KELMOR_FDS_PORT", QByteArray::number(drive.port()));
        FiscalShell shell;
        // The keys must be in the storage before the client is fetched, since it picks its key
        // while being built.
        for (const auto& [k, v] : c.stored)
            runTask(shell.secure->write(k, v));
        const auto client = shell.get(fdsClientProvider());
        // The variable belongs to the whole process, so it is removed as soon as the client has
        // its address; later tests then see the default port again.
        qunsetenv("KELMOR_FDS_PORT");
        EXPECT_EQ(client->hasSecretKey(), c.bound.has_value());
        const auto txid = runTask(client->getTxId(test::FakeFds::kFactoryId, FdsReceiptRequest{}));
        ASSERT_TRUE(txid.success);
        const auto registered =
            runTask(client->registerTxId(test::FakeFds::kFactoryId, *txid.data));
        // Registration succeeds in all the cases, the unbound drive included, so success alone
        // says nothing about the key; authValid below does.
        EXPECT_TRUE(registered.success) << registered.message.value_or("");
        ASSERT_EQ(drive.registrations().size(), 1u);
        // True for the two bound cases and false for the unbound one, where the client has no key
        // to authenticate with.
        EXPECT_EQ(drive.registrations()[0].authValid, c.bound.has_value());
    }
}

// The module's services may listen elsewhere on this machine; the host stays 127.0.0.1.
TEST(FiscalProviders, TheEnvironmentMovesTheModulesPorts) {
    FakeRahmat fake;
    struct Case {
        const char* value;
        std::string rahmat, fds;
    };
    // The port of a running fake, so the value is a real one and the end of the test can send a
    // request through it.
    const std::string moved = std::to_string(fake.port());
    // A null value leaves the variables unset. "x" isn't a number and 70000 is above 65535, the
    // highest port, so both fall back to the defaults 12346 and 3449 instead of giving an unusable
    // address.
    for (const Case& c : {Case{nullptr, "http://127.0.0.1:12346", "http://127.0.0.1:3449"},
                          Case{"x", "http://127.0.0.1:12346", "http://127.0.0.1:3449"},
                          Case{"70000", "http://127.0.0.1:12346", "http://127.0.0.1:3449"},
                          Case{moved.c_str(), fake.baseUrl(), "http://127.0.0.1:" + moved}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            qputenv("KELMOR_RAHMAT_PORT", c.value);
            qputenv("KELMOR_FDS_PORT", c.value);
        }
        EXPECT_EQ(rahmatBaseUrl(), c.rahmat);
        EXPECT_EQ(fdsBaseUrl(), c.fds);
        // A new shell in each pass, because a container that had built its client would keep the
        // address of the pass before.
        FiscalShell shell;
        EXPECT_EQ(shell.get(fiscalConfigServiceProvider())->fiscalUrl(), c.rahmat);
        EXPECT_EQ(shell.get(rahmatClientProvider())->baseUrl(), c.rahmat);
        qunsetenv("KELMOR_RAHMAT_PORT");
        qunsetenv("KELMOR_FDS_PORT");
    }
    // The earlier checks compare addresses only. Here talkTo() isn't called, so the container's
    // own client has to reach the fake through the variable.
    qputenv("KELMOR_RAHMAT_PORT", moved.c_str());
    FiscalShell shell;
    shell.taxIntegration(true);
    runTask(shell.container.get(fiscalBootstrapProvider()));
    qunsetenv("KELMOR_RAHMAT_PORT");
    // The single request is the warm-up's fetch of the identity.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// A server that was signed in after its start must still drain and flush; signing out stops
// nothing.
TEST(FiscalProviders, TheTimersStartWhenTheTaxIntegrationTurnsOn) {
    // The flag goes off, on and off again over the same two services: they start on the first
    // switch, keep running after the second and stop only when the container disposes them.
    FakeRahmat fake;
    FiscalShell shell;
    shell.talkTo(fake);
    shell.useDatabase();
    shell.switchableTaxIntegration(false);
    const auto outbox = shell.get(fiscalOutboxServiceProvider());
    const auto sweeper = shell.get(fiscalFlushSweeperProvider());
    // Building the services with the flag off doesn't start their timers.
    EXPECT_FALSE(outbox->isStarted());
    EXPECT_FALSE(sweeper->isStarted());

    // Nothing to count, nothing asked of the module.
    const auto stats = shell.get(fiscalOutboxStatsProvider());
    std::vector<FiscalOutboxStats> given;
    QObject::connect(stats.get(), &FiscalOutboxStatsSource::stats,
                     [&given](const FiscalOutboxStats& s) { given.push_back(s); });
    // The warm-up finishes with the integration off too; the checks after the wait show that it
    // sent the module nothing.
    runTask(shell.container.get(fiscalBootstrapProvider()));
    test::spinFor(200);
    EXPECT_TRUE(given.empty());
    EXPECT_FALSE(stats->isRunning());
    EXPECT_TRUE(fake.requests().empty());

    // A job an earlier run left handed over is looked at as soon as the drain starts.
    const db::FiscalOutboxRow left = shell.enqueue("pay-left");
    // Marks the job as handed to the module with no answer recorded, the state a process leaves
    // when it ends between sending and saving the result.
    runTask(shell.database->run(
        [id = left.id](db::Db& c) { return db::FiscalOutboxDao().markCommitStarted(c, id); }));
    shell.switchTaxIntegration(true);
    ASSERT_TRUE(test::spinUntil([&] { return outbox->isStarted() && sweeper->isStarted(); }));
    EXPECT_EQ(shell.get(fiscalOutboxServiceProvider()), outbox) << "not rebuilt: started";
    // The job becomes FAILED while the fake has seen no operation: its outcome is unknown, and
    // sending it again could register the payment twice.
    ASSERT_TRUE(test::spinUntil([&] { return shell.job("pay-left").status == "FAILED"; }));
    EXPECT_TRUE(fake.operations().empty());

    // Signing out makes the flag read as off, and receipts already queued would be stranded if
    // that stopped the drain.
    shell.switchTaxIntegration(false);
    EXPECT_TRUE(outbox->isStarted());
    EXPECT_TRUE(sweeper->isStarted());

    // Disposing the definition stops them.
    shell.container.invalidate(fiscalProviderForProvider());
    EXPECT_FALSE(outbox->isStarted());
    EXPECT_FALSE(sweeper->isStarted());
}

// A fiscal request that comes while the session is being read (right after a start, or again
// after a sign-in) waits for the tax flag instead of being refused as if the integration were off.
TEST(FiscalProviders, TheRoutesWaitForATaxFlagStillBeingReadRatherThanFindItOff) {
    FakeRahmat fake;
    test::FakeCloud cloud;
    FiscalShell shell;
    shell.talkTo(fake);
    shell.useDatabase();
    shell.useCloud(cloud);
    // Off for the first read, so the sources are built quickly; switched on later to make only the
    // second read slow.
    const auto slow = std::make_shared<bool>(false);
    shell.container.override<bool>(taxIntegrationEnabledProvider(),
                                   [slow](ServiceScope&) -> QCoro::Task<std::shared_ptr<bool>> {
                                       // Stands for a session that takes 300 ms to read, long
                                       // enough for the request below to arrive in the middle of
                                       // it.
                                       if (*slow) co_await QCoro::sleepFor(300ms);
                                       co_return std::make_shared<bool>(true);
                                   });
    // fiscalRouteSources() needs a scope, which only a factory receives, so the test wraps it in a
    // definition of its own. It is static and thus outlives the shell whose container uses it.
    static const ServiceDef<FiscalRouteSources> routes(
        "fiscalRoutesUnderTest",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<FiscalRouteSources>> {
            co_return std::make_shared<FiscalRouteSources>(co_await fiscalRouteSources(scope));
        });
    const auto sources = shell.get(routes);
    ASSERT_TRUE(sources->taxIntegrationEnabled);
    EXPECT_TRUE(runTask(sources->taxIntegrationEnabled()));

    *slow = true;
    // The flag is now being read anew and the sources are kept from before. The callback must wait
    // for the new value: an answer of false here would refuse a request although the integration
    // is on.
    shell.container.invalidate(taxIntegrationEnabledProvider());
    EXPECT_TRUE(runTask(sources->taxIntegrationEnabled())) << "refused while the flag was read";
}

TEST(FiscalProviders, ADeletionIsLoggedAndCountedAgainAtOnce) {
    FiscalShell shell;
    shell.useDatabase();
    shell.taxIntegration(true);
    // Four jobs: pay-1 and pay-3 stay pending, and the next step marks pay-2 as out of retries and
    // pay-4 as in doubt.
    for (const char* payment : {"pay-1", "pay-2", "pay-3", "pay-4"})
        shell.enqueue(payment);
    runTask(shell.database->run([](db::Db& c) {
        const db::FiscalOutboxDao dao;
        dao.markDead(c, dao.findByPayment(c, "pay-2")->id, "Max retry (50) tugadi: x");
        // The doubt is carried by the error text: both jobs go through markDead(), and only the
        // one with this text is counted as in doubt.
        dao.markDead(c, dao.findByPayment(c, "pay-4")->id,
                     db::fiscal_outbox::inDoubtErrorText("commit"));
    }));
    const auto stats = shell.get(fiscalOutboxStatsProvider());
    std::vector<FiscalOutboxStats> given;
    QObject::connect(stats.get(), &FiscalOutboxStatsSource::stats,
                     [&given](const FiscalOutboxStats& s) { given.push_back(s); });
    ASSERT_TRUE(test::spinUntil([&] { return given.size() == 1; }));
    // Jobs in doubt are counted within the failed ones, not beside them: failed is 2 for pay-2 and
    // pay-4, and inDoubt is 1 for pay-4.
    EXPECT_EQ(given[0], (FiscalOutboxStats{.pending = 2, .failed = 2, .success = 0, .inDoubt = 1}));

    const auto actions = shell.get(fiscalOutboxActionsProvider());
    EXPECT_EQ(runTask(actions->inDoubtPayments()), std::vector<std::string>{"pay-4"});
    // The deletion is logged under two names, a short Info line here and a severe one under
    // fiscal_outbox that lists the payments, so each needs its own capture.
    test::LogCapture info("fiscal_providers");
    test::LogCapture severe("fiscal_outbox");
    // The job held in doubt stays: without it the payment could be registered again.
    EXPECT_EQ(runTask(actions->deleteByStatus("FAILED")), 1);
    EXPECT_EQ(info.messages(LogLevel::Info),
              std::vector<std::string>{"outbox cleared status=FAILED removed=1"});
    EXPECT_EQ(
        severe.messages(LogLevel::Severe),
        std::vector<std::string>{"fiscal outbox cleared status=FAILED removed=1 payments=[pay-2]"});
    // Well before the 5 s step.
    ASSERT_TRUE(test::spinUntil([&] { return given.size() == 2; }, 2000));
    // Of the two failed jobs only pay-2 went: failed drops from 2 to 1 and inDoubt stays 1.
    EXPECT_EQ(given[1], (FiscalOutboxStats{.pending = 2, .failed = 1, .success = 0, .inDoubt = 1}));
    // The word must match exactly. Two jobs are PENDING, but "pending" in lower case deletes
    // nothing and gives 0, and the count below confirms that both are still there.
    EXPECT_EQ(runTask(actions->deleteByStatus("pending")), 0) << "only the four words";
    EXPECT_EQ(runTask(actions->stats()).pending, 2);
}

TEST(FiscalProviders, TheWarmUpFetchesTheModulesIdentityOrGoesOn) {
    // The same start with the module up and then down; the warm-up must finish in both, because a
    // module that is off must not keep the server from starting.
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up);
        FakeRahmat fake;
        FiscalShell shell;
        shell.talkTo(fake);
        shell.taxIntegration(true);
        // The shell copied the address before this, so the warm-up still tries the right port and
        // finds nobody there.
        if (!up) fake.stop();
        test::LogCapture log("fiscal_providers");
        runTask(shell.container.get(fiscalBootstrapProvider()));
        const auto& identity = shell.get(fiscalConfigServiceProvider())->contragents();
        if (up) {
            ASSERT_TRUE(identity);
            EXPECT_EQ(log.messages(LogLevel::Info, "fiscal bootstrap"),
                      std::vector<std::string>{"fiscal bootstrap OK — terminal=" +
                                               std::string(FakeRahmat::kTerminalId)});
        } else {
            EXPECT_FALSE(identity);
            const auto warnings = log.messages(LogLevel::Warning);
            ASSERT_EQ(warnings.size(), 1u);
            // Only the fixed beginning and end are compared; the text between them describes the
            // failed connection.
            EXPECT_TRUE(warnings[0].starts_with("fiscal bootstrap: contragents javob bermadi — "))
                << warnings[0];
            EXPECT_TRUE(warnings[0].ends_with(". Cashier keyinroq qayta urinadi.")) << warnings[0];
        }
    }
}

// The queue of the container: a receipt refused for a fault of the module blocks sales, and a
// receipt the drain gets through after its first report is reported again, as SENT.
TEST(FiscalProviders, TheQueueBlocksOnAModuleFaultAndReportsALateReceiptAgain) {
    // Held by pointer, so that the test can take the module away and later put a new one in its
    // place.
    auto fake = std::make_unique<FakeRahmat>();
    test::FakeCloud cloud;
    cloud.script("POST", "/api/v1/pos/fiscal-receipts", {test::FakeAnswer::json(201)});
    FiscalShell shell;
    shell.sellThrough(*fake, cloud);
    const auto sales = shell.get(saleReceiptServiceProvider());
    const auto state = shell.get(fiscalBlockStateProvider());
    const std::vector<SaleCartItem> cart{
        {.productName = "Osh", .mxik = "10202001001000000", .unitPrice = 10}};
    auto reports = [&] { return cloud.requestsTo("POST", "/api/v1/pos/fiscal-receipts"); };

    // The HTTP status is 200 and the refusal is in the body. The message reports a blocked module,
    // not a bad receipt, so it must stop further sales as well as fail this one.
    fake->scriptOperations({FakeRahmatAnswer::json(
        200, R"({"success":false,"message":"Модуль заблокирован: неверный статус"})")});
    const SaleResult refused =
        runTask(sales->submitSale("Ali", cart, {10, 0}, "pay-1", std::nullopt, 0, 0, 0));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(shell.job("pay-1").status, "FAILED");
    // The block is set through the event loop and may come after submitSale() has returned, hence
    // the wait.
    ASSERT_TRUE(test::spinUntil([&] { return state->manualBlock().has_value(); }));
    // The client's failure text: the operation and the module's message.
    EXPECT_EQ(state->manualBlock()->error, "operation 3: Модуль заблокирован: неверный статус");
    EXPECT_EQ(shell.prefs->contains(FiscalBlockState::kManualBlockKey), true);

    // Read before the reset, which destroys the fake and its port number with it.
    const quint16 port = fake->port();
    fake.reset();
    EXPECT_FALSE(
        runTask(sales->submitSale("Ali", cart, {10, 0}, "pay-2", std::nullopt, 0, 0, 0)).ok);
    // One report for each sale so far: pay-1 refused and pay-2 not sent.
    ASSERT_TRUE(test::spinUntil([&] { return reports().size() == 2; }, 10000));
    // The same port as before, since the container's client keeps the address it was built with.
    fake = std::make_unique<FakeRahmat>(test::FakeRahmatOptions{.port = port});
    // The pass is run by hand, so the test doesn't wait for the drain's timer.
    runTask(shell.get(fiscalOutboxServiceProvider())->drainOnce(), 20000);
    EXPECT_EQ(shell.job("pay-2").status, "SUCCESS");
    ASSERT_TRUE(test::spinUntil([&] { return reports().size() == 3; }, 10000));
    // This report needs a key other than the one of pay-2's first report, or the cloud could take
    // it for a repeat and keep the earlier status.
    EXPECT_EQ(reports()[2].header("Idempotency-Key"), "sync-sale-pay-2-sent");
    EXPECT_EQ(nlohmann::ordered_json::parse(reports()[2].body)["status"], "SENT");
}

// Pending is said only of a receipt a drain pass will send again: one the module refused for
// good, or one handed over without an answer, is told and reported for what it is.
TEST(FiscalProviders, OnlyAReceiptThatWillBeRetriedIsCalledPending) {
    // What the module does, followed by the three places where the outcome shows: the message
    // returned to the caller, the error text sent to the cloud and the status of the job.
    struct Case {
        const char* name;
        std::optional<FakeRahmatAnswer> module;  // none: the module is down
        std::string answer;
        std::string report;
        const char* status;
    };
    // Part of both expected texts of the first case, so the caller and the cloud are told the same
    // reason.
    const std::string refusal = "Tuzatib bo'lmaydigan xato: operation 3: MXIK topilmadi";
    const Case cases[] = {
        {"refused for good",
         FakeRahmatAnswer::json(200, R"({"success":false,"message":"MXIK topilmadi"})"),
         "Chek fiskallashtirilmadi — outbox'da FAILED, qayta urinilmaydi: " + refusal,
         "Outbox FAILED — qayta urinilmaydi: " + refusal, "FAILED"},
        {"handed over, no answer", FakeRahmatAnswer::close(),
         "Chek holati noaniq — modulga qayta yuborilmadi, MK Fiskal'da tekshiring",
         "Outbox FAILED — natija noaniq, modulga qayta yuborilmaydi (MK Fiskal'da tekshiring)",
         "FAILED"},
        {"module down", std::nullopt, "Chek yuborilmadi — outbox'da PENDING, retry kutilmoqda",
         "Outbox PENDING — retry kutilmoqda", "PENDING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRahmat fake;
        test::FakeCloud cloud;
        cloud.script("POST", "/api/v1/pos/fiscal-receipts", {test::FakeAnswer::json(201)});
        FiscalShell shell;
        shell.sellThrough(fake, cloud);
        if (c.module) {
            // One scripted answer is enough: none of these outcomes should lead to a second
            // attempt inside submitSale().
            fake.scriptOperations({*c.module});
        } else {
            fake.stop();
        }
        const SaleResult result = runTask(
            shell.get(saleReceiptServiceProvider())
                ->submitSale("Ali",
                             {{.productName = "Osh", .mxik = "10202001001000000", .unitPrice = 10}},
                             {10, 0}, "pay-1", std::nullopt, 0, 0, 0));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.answer);
        EXPECT_EQ(shell.job("pay-1").status, c.status);
        // The report goes out on its own after the sale has answered, so the test waits for it, up
        // to 10 s.
        ASSERT_TRUE(test::spinUntil(
            [&] { return cloud.requestsTo("POST", "/api/v1/pos/fiscal-receipts").size() == 1; },
            10000));
        const auto report = nlohmann::ordered_json::parse(
            cloud.requestsTo("POST", "/api/v1/pos/fiscal-receipts")[0].body);
        // The cloud gets FAILED in all three cases, even when the job itself is PENDING; only
        // errorMessage tells it whether a retry will follow.
        EXPECT_EQ(report["status"], "FAILED");
        EXPECT_EQ(report["errorMessage"], c.report);
    }
}

}  // namespace
}  // namespace kelmor
