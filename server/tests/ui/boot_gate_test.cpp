// The boot gate: the boot mode from the stored token and catalogue, the table of screens it
// decides, the gate in the window (splashes, login with and without the skip, the status screen
// read-only for the dangerous actions after a skip) and the gate fed by the real container.
#include "server/ui/boot_gate.h"

#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/app_version.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/in_memory_token_storage.h"
#include "server/auth/secure_token_storage.h"
#include "server/bootstrap/boot_gate_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/core/services/boot_mode_detector.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/clear_data_card.h"
#include "server/ui/login_screen.h"
#include "server/ui/monitor_window.h"
#include "server/ui/organization_section.h"
#include "server/ui/server_app.h"
#include "server/ui/splash_screen.h"
#include "server/ui/status_app_bar.h"
#include "server/ui/value_feed.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_database.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kelmor {
namespace {

using test::runTask;
using test::spinUntil;

constexpr std::int64_t kBootGateDay = 24 * 3600;
// A fixed moment, so the ages in the table below do not depend on the day of the run.
const DateTime kBootGateNow = DateTime::fromEpochSeconds(1'780'000'000);

// What the local database holds before the mode is detected. With deletedOnly a row is present but
// marked as deleted, which has to count as no data.
enum class BootCatalogue { empty, category, product, deletedOnly };

void seedBootCatalogue(test::TempDatabase& database, BootCatalogue catalogue) {
    if (catalogue == BootCatalogue::empty) return;
    auto write = [catalogue](db::Db& c) {
        if (catalogue == BootCatalogue::product) {
            db::ProductsDao().upsert(c, Product{.id = "p1", .name = "Osh"});
            return;
        }
        // Reached for both category and deletedOnly: the second needs a row before it can mark one
        // as deleted.
        db::CategoriesDao().upsertAll(c, {Category{.id = "c1", .name = "Issiq"}});
        // The list names the ids to keep. c1 is not among them, so it gets marked as deleted while
        // its row stays in the table.
        if (catalogue == BootCatalogue::deletedOnly)
            db::CategoriesDao().softDeleteMissing(c, {"none"}, kBootGateNow);
    };
    database.transaction(write);
}

struct BootModeCase {
    const char* name;
    std::optional<std::string> token;
    // A negative number puts the expiry in the future: -1 means one day still to go.
    std::optional<std::int64_t> expiredDaysAgo;  // none: no stored expiry
    BootCatalogue catalogue;
    BootMode expected;
    const char* logged;
};

// Cold needs both sides to be missing: a usable token alone or live data alone gives a warm start.
// An expired token still counts after 29 days and no longer after 31, and an empty string counts
// as no token. The logged text reports a token that is too old in the same way as one that was
// never stored.
const BootModeCase kBootModeCases[] = {
    {"fresh token and data", "t", -1, BootCatalogue::category, BootMode::warmDegraded,
     "boot mode = warmDegraded (token=true, data=true)"},
    {"no token, empty database", std::nullopt, std::nullopt, BootCatalogue::empty,
     BootMode::coldStart, "boot mode = coldStart (no token, empty DB)"},
    {"empty token, only deleted rows", "", std::nullopt, BootCatalogue::deletedOnly,
     BootMode::coldStart, "boot mode = coldStart (no token, empty DB)"},
    {"token without expiry", "t", std::nullopt, BootCatalogue::empty, BootMode::warmDegraded,
     "boot mode = warmDegraded (token=true, data=false)"},
    {"expired 29 days ago", "t", 29, BootCatalogue::empty, BootMode::warmDegraded,
     "boot mode = warmDegraded (token=true, data=false)"},
    {"expired 31 days ago, empty", "t", 31, BootCatalogue::empty, BootMode::coldStart,
     "boot mode = coldStart (no token, empty DB)"},
    {"expired 31 days ago, with data", "t", 31, BootCatalogue::category, BootMode::warmDegraded,
     "boot mode = warmDegraded (token=false, data=true)"},
    {"empty token, one product", "", std::nullopt, BootCatalogue::product, BootMode::warmDegraded,
     "boot mode = warmDegraded (token=false, data=true)"},
};

TEST(BootModeDetector, TellsAColdStartFromAWarmOneAndSaysWhy) {
    for (const BootModeCase& c : kBootModeCases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own database and token storage, so nothing carries over from the row
        // before.
        test::TempDatabase database(db::appSchemaHooks());
        seedBootCatalogue(database, c.catalogue);
        auto tokens = std::make_shared<InMemoryTokenStorage>();
        std::optional<DateTime> expiry;
        // For -1 this adds 86,400,000,000 microseconds, one day ahead of the fixed clock. For 31
        // it goes back 2,678,400,000,000. Without a number the token is stored with no expiry at
        // all.
        if (c.expiredDaysAgo)
            expiry = kBootGateNow.addMicros(-*c.expiredDaysAgo * kBootGateDay * 1'000'000);
        tokens->setAccessToken(c.token, expiry);
        test::FixedClock clock(kBootGateNow);
        // Not owned: the test's database outlives the detector.
        std::shared_ptr<db::AppDatabase> shared(&database.db(), [](db::AppDatabase*) {});
        BootModeDetector detector(tokens, shared, clock);
        // The capture has to exist before detect() runs, because it is during that call that the
        // line is logged.
        test::LogCapture log("boot_mode");
        EXPECT_EQ(runTask(detector.detect()), c.expected);
        // The full list is compared, so a second message at this level would fail the test too.
        EXPECT_EQ(log.messages(LogLevel::Info), std::vector<std::string>{c.logged});
    }
}

// The table of the gate, with the texts of the default language.
TEST(BootGate, DecidesTheScreenFromTheModeTheSessionAndTheSkip) {
    using Mode = ui::Followed<BootMode>;
    using Auth = ui::Followed<bool>;
    const ServerLocalizationsUz uz;
    struct Case {
        const char* name;
        Mode mode;
        Auth auth;
        bool skipped;
        ui::BootDecision expected;
    };
    // The rows show which input wins. The mode is judged first, so a held profile does not get
    // past a pending mode. Then comes the session, whose failure beats an earlier skip, then the
    // profile, which also beats the skip, and last the skip itself. The final flag of the expected
    // decision says whether the login offers the skip, and it is true only for a warm start.
    const Case cases[] = {
        {"mode pending",
         Mode{},
         Auth::ready(true),
         false,
         {ui::BootScreen::splash, "Boot rejimi aniqlanmoqda...", false}},
        {"mode failed",
         Mode::failed("disk"),
         Auth{},
         false,
         {ui::BootScreen::errorSplash, "Boot xato: disk", false}},
        {"session pending",
         Mode::ready(BootMode::coldStart),
         Auth{},
         false,
         {ui::BootScreen::splash, "Auth servisi init qilinmoqda...", false}},
        {"session failed",
         Mode::ready(BootMode::warmDegraded),
         Auth::failed("no store"),
         true,
         {ui::BootScreen::errorSplash, "Auth xato: no store", false}},
        {"profile held",
         Mode::ready(BootMode::coldStart),
         Auth::ready(true),
         false,
         {ui::BootScreen::postLogin, "", false}},
        {"profile held beats the skip",
         Mode::ready(BootMode::warmDegraded),
         Auth::ready(true),
         true,
         {ui::BootScreen::postLogin, "", false}},
        {"skipped",
         Mode::ready(BootMode::warmDegraded),
         Auth::ready(false),
         true,
         {ui::BootScreen::status, "", false}},
        {"warm, not skipped",
         Mode::ready(BootMode::warmDegraded),
         Auth::ready(false),
         false,
         {ui::BootScreen::login, "", true}},
        {"cold",
         Mode::ready(BootMode::coldStart),
         Auth::ready(false),
         false,
         {ui::BootScreen::login, "", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::decideBootScreen(c.mode, c.auth, c.skipped, uz), c.expected);
    }
}

std::shared_ptr<LocaleController> bootGateLocales() {
    auto prefs = std::make_shared<InMemoryPreferences>();
    auto locales = std::make_shared<LocaleController>(
        [prefs]() -> QCoro::Task<std::shared_ptr<Preferences>> { co_return prefs; });
    // Waits until the stored choice has been read, so the language cannot change under a widget
    // built afterwards. The preferences are empty, which leaves the default language the expected
    // texts are written in.
    runTask(locales->loaded());
    return locales;
}

ui::MonitorSources bootGateSources(std::shared_ptr<LocaleController> locales) {
    ui::MonitorSources sources{.locale = locales, .appVersion = "0.1.0"};
    // Both actions are given, though they do nothing, so that a disabled button in these tests
    // comes from the skip and not from a missing action.
    sources.dangerous.fullLogout = [](bool) -> QCoro::Task<std::string> { co_return ""; };
    sources.dangerous.clearLocalData = [](bool) -> QCoro::Task<std::string> { co_return ""; };
    sources.dangerous.branchName = [] { return std::string(); };
    // The return type is written out because a lambda without it would return by value. The
    // captured pointer keeps the controller alive for as long as the sources can ask it for texts.
    sources.dangerous.texts = [locales]() -> const ServerLocalizations& {
        return locales->localizations();
    };
    return sources;
}

QString bootSplashText(ui::BootGate* gate) {
    // The waiting splash and the error splash are the same widget type, so this reads both. On
    // another screen the cast gives null and the result is an empty string, which fails a
    // comparison instead of crashing the test.
    auto* splash = qobject_cast<ui::SplashScreen*>(gate->currentScreen());
    return splash ? splash->message() : QString();
}

TEST(WindowBootGate, SplashThenLoginWithSkipThenTheStatusScreenReadOnly) {
    QMainWindow host;
    ui::BootGate* gate = ui::installServerApp(&host, bootGateSources(bootGateLocales()));
    host.show();
    EXPECT_EQ(host.windowTitle(), "Kelmor POS Server");
    EXPECT_EQ(gate->shownScreen(), ui::BootScreen::splash);
    EXPECT_EQ(bootSplashText(gate), "Boot rejimi aniqlanmoqda...");
    test::saveScreenshot(&host, "boot_gate_splash");

    // Each setter moves the gate before it returns, so the checks follow directly, without running
    // the event loop. With the mode known, the splash stays and names the session as the thing it
    // now waits for.
    gate->setBootMode(ui::Followed<BootMode>::ready(BootMode::warmDegraded));
    EXPECT_EQ(bootSplashText(gate), "Auth servisi init qilinmoqda...");
    gate->setSignedIn(ui::Followed<bool>::ready(false));
    ASSERT_EQ(gate->shownScreen(), ui::BootScreen::login);
    auto* login = qobject_cast<ui::LoginScreen*>(gate->currentScreen());
    ASSERT_TRUE(login);
    EXPECT_EQ(login->objectName(), "LoginScreen");
    // The mode is warm, so the login may be passed over. The cold test below checks the opposite.
    ASSERT_TRUE(login->skipButton());
    EXPECT_EQ(login->skipButton()->text(), "O'tkazib yuborish (cached rejim)");
    // The pill is over every screen.
    auto* pill = host.findChild<QLabel*>("AppVersionPill");
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->text(), "v0.1.0");
    test::saveScreenshot(&host, "boot_gate_login_with_skip");

    login->skipButton()->click();
    ASSERT_EQ(gate->shownScreen(), ui::BootScreen::status);
    auto* status = qobject_cast<ui::MonitorWindow*>(gate->currentScreen());
    ASSERT_TRUE(status);
    // The clear-data card belongs to the settings entry, so that has to be selected before the
    // card is asked for.
    status->selectEntry(ui::RailEntry::Settings);
    ASSERT_TRUE(status->appBar() && status->clearDataCard());
    EXPECT_FALSE(status->appBar()->logoutButton()->isEnabled());
    EXPECT_FALSE(status->clearDataCard()->clearButton()->isEnabled());
    EXPECT_EQ(status->clearDataCard()->clearButton()->toolTip(),
              "Buning uchun cloud'ga login qiling");
    // Called directly, past the disabled button: the card must refuse by itself and not rely on
    // the button being greyed out.
    EXPECT_FALSE(runTask(status->clearDataCard()->confirmAndClear()));
    test::saveScreenshot(&host, "boot_gate_status_skipped");

    // A sign-in later: the profile is looked at before the skip, and the actions come back.
    gate->setSignedIn(ui::Followed<bool>::ready(true));
    ASSERT_EQ(gate->shownScreen(), ui::BootScreen::postLogin);
    // Fetched again because the screen has changed: the pointer from before the sign-in is the
    // skipped screen, not this one.
    status = qobject_cast<ui::MonitorWindow*>(gate->currentScreen());
    ASSERT_TRUE(status);
    status->selectEntry(ui::RailEntry::Settings);
    EXPECT_TRUE(status->appBar()->logoutButton()->isEnabled());
    EXPECT_TRUE(status->clearDataCard()->clearButton()->isEnabled());
}

// After the skip each sign-in control of the status screen leads back to the login screen,
// which still offers the skip; the session is not rebuilt for it.
TEST(WindowBootGate, EverySignInControlAfterTheSkipOpensTheLoginScreen) {
    struct Control {
        const char* name;
        // Finds the button in a given status screen. It is a function because that screen does not
        // exist until the loop below has built it and clicked the skip.
        std::function<QAbstractButton*(ui::MonitorWindow*)> find;
    };
    const std::vector<Control> controls{
        {"the banner's button",
         [](ui::MonitorWindow* w) -> QAbstractButton* {
             // Banners replaced by later states linger hidden until deleted.
             for (auto* banner : w->findChildren<QWidget*>("signInBanner")) {
                 // Only the visible banner counts. If none is visible the result is null, and the
                 // test stops at its check on the button.
                 if (banner->isVisible()) return banner->findChild<QPushButton*>("bannerAction");
             }
             return nullptr;
         }},
        {"the app bar's login", [](ui::MonitorWindow* w) { return w->appBar()->loginButton(); }},
        {"the organisation card's button",
         [](ui::MonitorWindow* w) -> QAbstractButton* {
             // The section has to be selected before its view can be read, and the click below
             // needs its button to be on screen.
             w->selectEntry(ui::RailEntry::Organization);
             auto* organization = qobject_cast<ui::OrganizationSection*>(w->sectionView());
             return organization ? organization->reloginButton() : nullptr;
         }},
    };
    for (const Control& control : controls) {
        SCOPED_TRACE(control.name);
        // Settled from the start with nobody signed in, so the status screen has a reason to show
        // its sign-in controls.
        auto session = std::make_shared<ui::ValueFeed<ui::SessionState>>(
            ui::SessionState::ready(std::nullopt));
        // Both ways of asking for a new session, the window's and the organisation card's, add to
        // this one counter. It is declared before the window, so the references to it stay valid
        // until the window is gone.
        int reloads = 0;
        ui::MonitorSources sources = bootGateSources(bootGateLocales());
        sources.signedOut = [&reloads] { ++reloads; };
        sources.status.session = session->watch();
        sources.sections[ui::RailEntry::Organization] = [session, &reloads]() -> QWidget* {
            ui::OrganizationSources organization;
            organization.session = session->watch();
            organization.reloadSession = [&reloads] { ++reloads; };
            return new ui::OrganizationSection(std::move(organization));
        };
        QMainWindow host;
        ui::BootGate* gate = ui::installServerApp(&host, std::move(sources));
        host.show();
        gate->setBootMode(ui::Followed<BootMode>::ready(BootMode::warmDegraded));
        gate->setSignedIn(ui::Followed<bool>::ready(false));
        // The sign-in controls under test are those of the screen after the skip, so every round
        // goes through the login and its skip first.
        qobject_cast<ui::LoginScreen*>(gate->currentScreen())->skipButton()->click();
        auto* status = qobject_cast<ui::MonitorWindow*>(gate->currentScreen());
        ASSERT_TRUE(status);

        QAbstractButton* button = control.find(status);
        ASSERT_TRUE(button);
        // click() works on a hidden button as well, so visibility is checked separately: the
        // operator has to be able to reach it.
        ASSERT_TRUE(button->isVisible());
        button->click();
        ASSERT_EQ(gate->shownScreen(), ui::BootScreen::login);
        auto* login = qobject_cast<ui::LoginScreen*>(gate->currentScreen());
        ASSERT_TRUE(login);
        EXPECT_TRUE(login->skipButton());
        // Going back to the login is only a change of screen. A count above zero would mean that
        // the click had also asked for the session to be built again.
        EXPECT_EQ(reloads, 0);
        // The event loop runs while the session, the counter and the window of this round still
        // exist, so any late work of the old screen comes out here and not in the next round.
        test::spinFor(20);  // the status screen goes later; nothing of it may run then
    }
}

TEST(WindowBootGate, AColdStartOffersNoSkipAndFailuresShowTheErrorSplash) {
    QMainWindow host;
    ui::BootGate* gate = ui::installServerApp(&host, bootGateSources(bootGateLocales()));
    host.show();
    gate->setBootMode(ui::Followed<BootMode>::ready(BootMode::coldStart));
    gate->setSignedIn(ui::Followed<bool>::ready(false));
    auto* login = qobject_cast<ui::LoginScreen*>(gate->currentScreen());
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->skipButton());
    // Besides the accessor, the whole gate is searched by object name, so a skip button that
    // exists but is not handed out would be found too.
    EXPECT_FALSE(gate->findChild<QPushButton*>("skipLogin"));
    test::saveScreenshot(&host, "boot_gate_login_cold");

    // The failure arrives while the login is already on screen and still replaces it, as the gate
    // decides again on each new value.
    gate->setSignedIn(ui::Followed<bool>::failed("secure storage unreadable"));
    EXPECT_EQ(gate->shownScreen(), ui::BootScreen::errorSplash);
    EXPECT_EQ(bootSplashText(gate), "Auth xato: secure storage unreadable");
    test::saveScreenshot(&host, "boot_gate_error_splash");
}

TEST(WindowBootGate, TheImportScreenStandsBeforeTheStatusScreenUntilItIsDone) {
    QMainWindow host;
    std::function<void()> finish;
    // Stands in for the import screen. It keeps the callback the gate hands over, so the test can
    // report the import as done at the moment it chooses.
    auto migration = [&finish](std::function<void()> done) -> QWidget* {
        finish = std::move(done);
        auto* screen = new QWidget;
        screen->setObjectName("MigrationScreen");
        return screen;
    };
    ui::BootGate* gate = ui::installServerApp(&host, bootGateSources(bootGateLocales()), migration);
    gate->setBootMode(ui::Followed<BootMode>::ready(BootMode::warmDegraded));
    gate->setSignedIn(ui::Followed<bool>::ready(true));
    // With no offer set yet, a signed-in session goes straight to the status screen. The offer
    // then puts the import in front of it.
    EXPECT_TRUE(qobject_cast<ui::MonitorWindow*>(gate->currentScreen()));
    gate->setMigrationOffer(ui::Followed<bool>::ready(true));
    ASSERT_TRUE(gate->showsMigrationScreen());
    EXPECT_EQ(gate->currentScreen()->objectName(), "MigrationScreen");
    // An empty function here would mean that the gate never built the screen through the given
    // factory. Calling it would then throw.
    ASSERT_TRUE(finish);
    // Plays the part of the import screen reporting that it is done. The offer itself is not
    // withdrawn, so the gate has to remember that it was dealt with.
    finish();
    EXPECT_FALSE(gate->showsMigrationScreen());
    EXPECT_TRUE(qobject_cast<ui::MonitorWindow*>(gate->currentScreen()));
}

// A session as the container builds it: a profile or none, or a build that fails.
class BootHeldProfileAuth final : public AuthService {
public:
    // The gate only asks whether there is a profile, so that is the one answer that varies. Login,
    // logout and refresh do nothing.
    explicit BootHeldProfileAuth(bool held) : held_(held) {}
    QCoro::Task<void> login(std::string, std::string) override { co_return; }
    QCoro::Task<bool> refresh() override { co_return false; }
    QCoro::Task<void> logout() override { co_return; }
    std::optional<ProfileDto> profile() const override {
        if (!held_) return std::nullopt;
        return ProfileDto{.id = "u1", .fullName = "Kassir"};
    }

private:
    bool held_;
};

// A whole window fed by a real container, with only the stores, the database and the session
// replaced. Everything is wired in the constructor, so a test has just to wait for the screen it
// expects.
struct BootGateShell {
    test::TempDatabase database{db::appSchemaHooks()};
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    ServiceContainer container;
    QMainWindow host;
    ui::BootGate* gate = nullptr;

    // `auth`: a session holding a profile or not; none: its build fails.
    BootGateShell(std::map<std::string, std::string> stored, BootCatalogue catalogue,
                  std::optional<bool> auth) {
        // The stored values have to be in place before the container is given this storage, as the
        // boot mode depends on the token found there.
        secure = std::make_shared<InMemorySecureStorage>(std::move(stored));
        seedBootCatalogue(database, catalogue);
        usePlatformStores(container, std::make_shared<InMemoryPreferences>(), secure);
        // Shared without ownership: the temporary database is declared first, so it is destroyed
        // after the container that uses it.
        container.provide<db::AppDatabase>(
            databaseProvider(),
            std::shared_ptr<db::AppDatabase>(&database.db(), [](db::AppDatabase*) {}));
        container.override<AuthService>(
            authServiceProvider(),
            [auth](ServiceScope&) -> QCoro::Task<std::shared_ptr<AuthService>> {
                // The lambda is a coroutine, so the exception is kept in the returned task and
                // appears when that is awaited, just like a real build that fails part of the way.
                if (!auth) throw std::runtime_error("cloud client unusable");
                co_return std::make_shared<BootHeldProfileAuth>(*auth);
            });
        gate = ui::installServerApp(&host, bootGateSources(bootGateLocales()));
        // Comes last because it connects the gate to the container's boot mode and session: the
        // replacements above and the gate itself must be there by then.
        followBootGate(container, gate);
    }
    // Runs before the members are destroyed. The window is destroyed before the container and
    // takes the gate with it, so the container has to stop feeding the gate first.
    ~BootGateShell() { container.dispose(); }
};

// One hour ahead (3600 million microseconds) on the machine's clock, since the shell gives the
// container no fixed clock to judge the expiry by.
std::map<std::string, std::string> bootFreshToken() {
    return {
        {token_keys::kAccessToken, "a"},
        {token_keys::kAccessExpiry, DateTime::now().addMicros(3600'000'000).toUtc().toIsoString()}};
}

TEST(BootGateWiring, AStoredSessionAndDataLeadToTheStatusScreenSignedIn) {
    BootGateShell shell(bootFreshToken(), BootCatalogue::category, true);
    // The container finds the mode and builds the session as asynchronous tasks, so the screen is
    // waited for. The splash is what stands there until then.
    ASSERT_TRUE(spinUntil([&] { return shell.gate->shownScreen() == ui::BootScreen::postLogin; }));
    auto* status = qobject_cast<ui::MonitorWindow*>(shell.gate->currentScreen());
    ASSERT_TRUE(status);
    status->selectEntry(ui::RailEntry::Settings);
    EXPECT_TRUE(status->clearDataCard()->clearButton()->isEnabled());
    // Can be read without a check because the gate leaves its splash only once the mode is known.
    EXPECT_EQ(*shell.container.peek(bootModeProvider()), BootMode::warmDegraded);
}

TEST(BootGateWiring, AFreshMachineShowsTheLoginWithoutSkipAndLogsAColdStart) {
    // Created before the shell, whose constructor connects the gate and may set off the detection
    // that logs the line.
    test::LogCapture log("boot_mode");
    BootGateShell shell({}, BootCatalogue::empty, false);
    ASSERT_TRUE(spinUntil([&] { return shell.gate->shownScreen() == ui::BootScreen::login; }));
    EXPECT_FALSE(qobject_cast<ui::LoginScreen*>(shell.gate->currentScreen())->skipButton());
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{"boot mode = coldStart (no token, empty DB)"});
}

TEST(BootGateWiring, ASessionThatCannotBeBuiltShowsTheAuthErrorSplash) {
    // The stored token makes this a warm start even with an empty catalogue, so the error on
    // screen can only come from the session and not from the mode.
    BootGateShell shell(bootFreshToken(), BootCatalogue::empty, std::nullopt);
    ASSERT_TRUE(
        spinUntil([&] { return shell.gate->shownScreen() == ui::BootScreen::errorSplash; }));
    // The start and the cause are checked apart, which leaves room for text that may be put around
    // the exception's message on its way to the screen.
    EXPECT_TRUE(bootSplashText(shell.gate).startsWith("Auth xato: "));
    EXPECT_TRUE(bootSplashText(shell.gate).contains("cloud client unusable"));
}

}  // namespace
}  // namespace kelmor
