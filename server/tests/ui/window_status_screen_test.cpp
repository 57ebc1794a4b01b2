// The status screen: its pills and banners from the watched states, the rail with its
// placeholders, the update install, and the sign-in banner through the real composition root.
#include "api_client/tests/cloud_client_fixture.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/auth_service.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/tests/cloud_endpoint_override.h"
#include "server/ui/monitor_window.h"
#include "server/ui/status_app_bar.h"
#include "server/ui/status_view_model.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_database.h"
#include "ui_kit/palette.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// Builds the locale controller that the window tests share, over preferences with nothing stored
// in them. The texts these tests expect before a locale is set are the Uzbek ones, such as "Ishga
// tushmoqda".
std::shared_ptr<LocaleController> statusLocales() {
    auto prefs = std::make_shared<InMemoryPreferences>();
    auto locales = std::make_shared<LocaleController>(
        [prefs]() -> QCoro::Task<std::shared_ptr<Preferences>> { co_return prefs; });
    // The load is asynchronous, so it is run to its end here. Otherwise a window could be built
    // while the locale is still undecided, and its first texts would depend on timing.
    runTask(locales->loaded());
    return locales;
}

// A listening state with its error field left empty. Only the port reaches the pill's text: 28080
// becomes "Online — :28080", and the address is not shown.
LanServerState listeningOn(int port) {
    return {LanServerState::Phase::listening, "0.0.0.0", port, {}};
}

TEST(StatusPills, FollowTheServerTheCloudAndTheFiscalModule) {
    const ServerLocalizationsUz uz;
    const ServerLocalizationsRu ru;
    using Conn = Followed<ConnectivityState>;
    // The probe's time is fixed so that the rows are the same on each run. None of the expected
    // texts contain it.
    const DateTime at = DateTime::fromEpochSeconds(1'780'000'000);
    // The probe measures 87.9 ms; the state holds whole milliseconds.
    const auto measured =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(87'900));
    // Each row goes straight to statusPills, with no window. The whole list is compared, so a
    // surplus pill, a missing one or a changed order fails as surely as a wrong text or colour.
    struct Case {
        const char* name;
        // Fields a row leaves out keep their defaults, which are a starting server, a cloud and a
        // fiscal module that have not answered, and tax integration off.
        StatusInputs in;
        const ServerLocalizations* texts;
        std::vector<PillView> expected;
    };
    const QColor green = palette::running(), orange = palette::attention(), red = palette::error(),
                 grey = palette::inactive();
    // A cloud that has not answered, or whose stream failed, gets no pill, while a probe that
    // ended as unknown gets a grey "Cloud ?". A ready session without a profile turns an online
    // cloud orange and replaces the latency. The fiscal pill appears only with tax on.
    // duration_cast truncates, so 87.9 ms is shown as 87ms, not 88ms.
    const Case cases[] = {
        {"starting, no probe yet", StatusInputs{}, &uz, {{"lanPill", "Ishga tushmoqda", orange}}},
        {"listening, latency",
         StatusInputs{.lan = listeningOn(28080),
                      .connectivity = Conn::ready(ConnectivityState::online(measured, at))},
         &uz,
         {{"lanPill", "Online — :28080", green}, {"cloudPill", "Cloud online · 87ms", green}}},
        {"failed, offline, russian",
         StatusInputs{.lan = {LanServerState::Phase::failed, {}, 0, "bind"},
                      .connectivity = Conn::ready(ConnectivityState::offline("dns", at))},
         &ru,
         {{"lanPill", "Ошибка", red}, {"cloudPill", "Cloud офлайн", red}}},
        {"unknown cloud, tax on, module not answered yet",
         StatusInputs{.lan = listeningOn(28081),
                      .connectivity = Conn::ready(ConnectivityState::unknown(at)),
                      .taxIntegration = true},
         &uz,
         {{"lanPill", "Online — :28081", green},
          {"cloudPill", "Cloud ?", grey},
          {"fiscalPill", "Fiskal: ...", orange}}},
        {"the cloud answers, but nobody is signed in",
         StatusInputs{.lan = listeningOn(28080),
                      .connectivity = Conn::ready(ConnectivityState::online(measured, at)),
                      .session = SessionState::ready(std::nullopt)},
         &uz,
         {{"lanPill", "Online — :28080", green}, {"cloudPill", "Cloud: login qilinmagan", orange}}},
        {"tax on, module offline, stream failed cloud",
         StatusInputs{.connectivity = Conn::failed("boom"),
                      .taxIntegration = true,
                      .fiscalOnline = Followed<bool>::ready(false)},
         &uz,
         {{"lanPill", "Ishga tushmoqda", orange}, {"fiscalPill", "Fiskal: offline", red}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusPills(c.in, *c.texts), c.expected);
    }
}

TEST(CloudBanners, OneAmberBannerForTheCloudAndNoneForAConnectingSocket) {
    const ServerLocalizationsUz uz;
    using Conn = Followed<ConnectivityState>;
    using Ws = Followed<CloudWsState>;
    const DateTime at = DateTime::fromEpochSeconds(1'780'000'000);
    // A signed-in session keeps the sign-in banner out of the rows that are about the cloud, the
    // socket or the update.
    const SessionState signedIn = SessionState::ready(ProfileDto{.id = "u", .fullName = "A"});
    struct Case {
        const char* name;
        StatusInputs in;
        std::vector<std::pair<BannerKind, QString>> expected;
    };
    // An offline cloud takes precedence over a failed socket, so both together give one banner. A
    // session not yet built differs from a ready one without a profile: the first shows nothing,
    // the second asks for a login. An update with no version still gets its banner, with empty
    // parentheses.
    const Case cases[] = {
        {"offline and the socket failed: the offline text once",
         {.connectivity = Conn::ready(ConnectivityState::offline("x", at)),
          .cloudWs = Ws::ready(CloudWsState::failed("refused")),
          .session = signedIn},
         {{BannerKind::cloudUnreachable,
           "Cloud bilan ulanish yo'q — yozuvlar outbox'ga to'planmoqda, internet qaytsa "
           "avtomatik yuboriladi."}}},
        {"only the socket failed",
         {.cloudWs = Ws::ready(CloudWsState::failed("refused")), .session = signedIn},
         {{BannerKind::cloudUnreachable,
           "Cloud WS uzilgan — real-time event'lar kechikmoqda. Ulanish qaytishi avtomatik "
           "kuzatilmoqda."}}},
        {"connecting alone",
         {.cloudWs = Ws::ready(CloudWsState::connecting()), .session = signedIn},
         {}},
        {"session still being built", {}, {}},
        {"nobody signed in, update without a version",
         {.session = SessionState::ready(std::nullopt),
          .updater = Followed<UpdaterState>::ready(UpdaterState{UpdatePhase::readyToApply})},
         {{BannerKind::signIn, "Cloud sessiyasi tugagan. Yangi sync uchun qayta login qiling."},
          {BannerKind::updateReady, "Yangi versiya () tayyor"}}},
        // Where the platform cannot install: the version and how to get it, no install.
        {"update on a platform that cannot install",
         {.session = signedIn,
          .updater =
              Followed<UpdaterState>::ready(UpdaterState{UpdatePhase::readyToApply, "1.5.0", 100}),
          .updatesInstallable = false},
         {{BannerKind::updateReady,
           "Yangi versiya (1.5.0) chiqdi. Bu tizimda server o'zini yangilay olmaydi: 1.5.0 "
           "relizini qo'lda o'rnating va serverni qayta ishga tushiring"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the kind and the text of each banner are compared, in order. A change to another
        // field of BannerView does not fail this test.
        std::vector<std::pair<BannerKind, QString>> shown;
        for (const BannerView& b : cloudBanners(c.in, uz))
            shown.emplace_back(b.kind, b.text);
        EXPECT_EQ(shown, c.expected);
    }
}

TEST(StatusUptime, WholePartsTruncated) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Case {
        // Microseconds hold seconds and milliseconds exactly, so the rows convert without loss and
        // any truncation comes from formatUptime itself.
        std::chrono::microseconds elapsed;
        const char* text;
    };
    // 59.999 s stays "59s" instead of rounding up to a minute. 10805 s is 3 h with 5 s left, and
    // the zero minutes are still printed between them. Hours do not roll over into days: 100740 s
    // gives "27h 59m 0s".
    const Case cases[] = {{seconds(59) + milliseconds(999), "59s"},
                          {seconds(61), "1m 1s"},
                          {seconds(3 * 3600 + 5), "3h 0m 5s"},
                          {seconds(0), "0s"},
                          {seconds(27 * 3600 + 59 * 60), "27h 59m 0s"}};
    for (const Case& c : cases)
        EXPECT_EQ(formatUptime(c.elapsed), c.text);
}

// The status screen's states as tests set them.
struct StatusFakes {
    // This feed starts with a real value, the default server state, so a new window shows the
    // "Ishga tushmoqda" pill at once.
    std::shared_ptr<ValueFeed<LanServerState>> lan =
        std::make_shared<ValueFeed<LanServerState>>(LanServerState{});
    // This feed and the other Followed feeds start without an answer, which is a state of its own:
    // it adds no cloud pill, no banner, and "Fiskal: ..." once tax is on.
    std::shared_ptr<ValueFeed<Followed<ConnectivityState>>> connectivity =
        std::make_shared<ValueFeed<Followed<ConnectivityState>>>();
    std::shared_ptr<ValueFeed<Followed<CloudWsState>>> ws =
        std::make_shared<ValueFeed<Followed<CloudWsState>>>();
    std::shared_ptr<ValueFeed<SessionState>> session = std::make_shared<ValueFeed<SessionState>>();
    std::shared_ptr<ValueFeed<bool>> tax = std::make_shared<ValueFeed<bool>>(false);
    std::shared_ptr<ValueFeed<Followed<bool>>> fiscal =
        std::make_shared<ValueFeed<Followed<bool>>>();
    std::shared_ptr<ValueFeed<Followed<UpdaterState>>> updater =
        std::make_shared<ValueFeed<Followed<UpdaterState>>>();
    // Counts the calls of installUpdate, including those that then fail.
    int installs = 0;
    // Counts the calls of signedOut, which both the sign-in banner's button and the app bar's
    // login button reach.
    int reloads = 0;
    // Read when an install runs, not when the sources are built, so a test may set it at any time
    // before the press. While it is empty the install succeeds.
    std::string installFailure;

    // Ties the feeds and counters to the sources a window is built from. Several callbacks hold a
    // pointer to this object, so it must outlive the window. The tests keep to that by declaring
    // the fakes before the host, which is then destroyed first.
    MonitorSources sources(std::shared_ptr<LocaleController> locales) {
        MonitorSources s{.locale = locales, .appVersion = "1.4.0"};
        s.dangerous.fullLogout = [](bool) -> QCoro::Task<std::string> { co_return ""; };
        s.dangerous.clearLocalData = [](bool) -> QCoro::Task<std::string> { co_return ""; };
        s.dangerous.branchName = [] { return std::string(); };
        // The return type must be written out: a deduced one would drop the reference and try to
        // return a copy. The captured pointer keeps the controller, and so the texts, alive as
        // long as the callback.
        s.dangerous.texts = [locales]() -> const ServerLocalizations& {
            return locales->localizations();
        };
        s.signedOut = [this] { ++reloads; };
        s.status.lanServer = lan->watch();
        s.status.connectivity = connectivity->watch();
        s.status.cloudWs = ws->watch();
        s.status.session = session->watch();
        s.status.taxIntegration = tax->watch();
        s.status.fiscalOnline = fiscal->watch();
        s.status.updater = updater->watch();
        // The count rises before the failure is thrown, so a refused install still counts as one.
        // The exception travels inside the task and surfaces where the task is awaited.
        s.status.installUpdate = [this]() -> QCoro::Task<void> {
            ++installs;
            if (!installFailure.empty()) throw std::runtime_error(installFailure);
            co_return;
        };
        return s;
    }
};

// Reads the pills by their accessible names. Only direct children of the row count, so the widgets
// inside a pill are not taken for pills. The tests call this right after a state is set, so a
// replaced pill still parented to the row would show up in the list.
QStringList pillTexts(MonitorWindow* window) {
    QStringList texts;
    for (QWidget* pill :
         window->appBar()->pillRow()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        texts << pill->accessibleName();
    return texts;
}

TEST(WindowStatusScreen, PillsBannersAndTheSignInControlFollowTheStatesLive) {
    auto locales = statusLocales();
    StatusFakes fakes;
    QMainWindow host;
    MonitorWindow* window = installMonitorWindow(&host, fakes.sources(locales));
    host.show();
    EXPECT_EQ(pillTexts(window), QStringList{"Ishga tushmoqda"});
    EXPECT_FALSE(window->bannerColumn()->isVisible());
    // Nothing at the right end while the session is being built.
    EXPECT_FALSE(window->appBar()->loginButton()->isVisible());

    // From here each state is set and checked without running the event loop in between. The
    // window must therefore update its pills within the call to set.
    fakes.lan->set(listeningOn(28080));
    fakes.connectivity->set(Followed<ConnectivityState>::ready(
        ConnectivityState::online(std::chrono::milliseconds(87), DateTime::now())));
    EXPECT_EQ(pillTexts(window), (QStringList{"Online — :28080", "Cloud online · 87ms"}));
    // Tax is on but the module has not answered, so the pill appears in its waiting form before
    // the next set gives it a result.
    fakes.tax->set(true);
    EXPECT_EQ(pillTexts(window),
              (QStringList{"Online — :28080", "Cloud online · 87ms", "Fiskal: ..."}));
    fakes.fiscal->set(Followed<bool>::ready(true));
    EXPECT_EQ(pillTexts(window).last(), "Fiskal: online");

    fakes.session->set(SessionState::ready(
        ProfileDto{.id = "u1", .fullName = "Dilnoza Karimova", .role = "admin"}));
    EXPECT_TRUE(window->appBar()->userName()->isVisible());
    EXPECT_EQ(window->appBar()->userName()->text(), "Dilnoza Karimova");
    EXPECT_TRUE(window->appBar()->logoutButton()->isVisible());
    EXPECT_EQ(window->appBar()->logoutButton()->toolTip(), "Logout");
    test::saveScreenshot(&host, "window_status_overview_placeholder");

    // The cloud was last set online, so the cloud banner expected below comes from the failed
    // socket alone. The missing profile brings the sign-in banner beside it.
    fakes.session->set(SessionState::ready(std::nullopt));
    fakes.ws->set(Followed<CloudWsState>::ready(CloudWsState::failed("closed")));
    EXPECT_TRUE(window->appBar()->loginButton()->isVisible());
    EXPECT_FALSE(window->appBar()->logoutButton()->isVisible());
    // The banners replaced are deleted later; only the shown ones are left.
    test::spinFor(50);
    auto* signIn = window->findChild<QWidget*>("signInBanner");
    ASSERT_TRUE(signIn);
    ASSERT_TRUE(window->findChild<QWidget*>("cloudBanner"));
    test::saveScreenshot(&host, "window_status_banners");
    // A state change that leaves the banners as they are keeps them, buttons and all: a press
    // on a banner's button is never lost to a refresh that comes before its release.
    const QPointer<QPushButton> action = signIn->findChild<QPushButton*>("bannerAction");
    fakes.fiscal->set(Followed<bool>::ready(false));
    fakes.lan->set(listeningOn(28081));
    test::spinFor(50);
    // The QPointer becomes null when its button is deleted. The wait just before gives a deferred
    // deletion time to run, so a banner rebuilt by the two state changes is caught here.
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->isVisible());
    // The banner's button and the login button lead to the same callback, so the count goes to 1
    // and then to 2. The callback only counts and the session feed is unchanged, so the login
    // button is still there for the second press.
    signIn->findChild<QPushButton*>("bannerAction")->click();
    EXPECT_EQ(fakes.reloads, 1);
    window->appBar()->loginButton()->click();
    EXPECT_EQ(fakes.reloads, 2);
}

TEST(WindowStatusScreen, TheRailShowsThirteenEntriesAndPlaceholdersNamingThem) {
    auto locales = statusLocales();
    StatusFakes fakes;
    MonitorSources sources = fakes.sources(locales);
    int built = 0;
    // Takes the place of the entry's view. The object name lets the test tell this widget from a
    // placeholder.
    sources.sections[RailEntry::Cloud] = [&built]() -> QWidget* {
        ++built;
        auto* view = new QLabel("cloud view");
        view->setObjectName("CloudSectionView");
        return view;
    };
    // A section that cannot be built must not let its exception out of the button's click. The
    // Logs row below expects the ordinary placeholder instead.
    sources.sections[RailEntry::Logs] = []() -> QWidget* {
        throw std::runtime_error("no log buffer");
    };
    QMainWindow host;
    MonitorWindow* window = installMonitorWindow(&host, std::move(sources));
    host.show();
    ASSERT_EQ(railItems().size(), 13u);
    EXPECT_EQ(window->railButton(RailEntry::Overview)->text(), "Overview");
    EXPECT_EQ(window->railButton(RailEntry::Organization)->text(), "Tashkilot va filial");
    EXPECT_TRUE(window->railButton(RailEntry::Overview)->isChecked());

    window->railButton(RailEntry::Cloud)->click();
    EXPECT_EQ(window->sectionView()->objectName(), "CloudSectionView");
    // Leaving for another entry and coming back is what forces the second build: the first click
    // on Cloud makes it 1, the return makes it 2.
    window->railButton(RailEntry::Discovery)->click();
    window->railButton(RailEntry::Cloud)->click();
    EXPECT_EQ(built, 2);  // a new view each time the entry is chosen

    struct Case {
        RailEntry entry;
        UiLocale locale;
        const char* placeholder;
    };
    // Logs has a factory that throws, while Updates and KdsGroups have none; both ways end in the
    // same placeholder. In the Cyrillic row the sentence changes script but the entry's name stays
    // in Latin letters.
    const Case cases[] = {
        {RailEntry::Logs, {"ru", "", ""}, "Раздел «Логи» ещё не готов"},
        {RailEntry::Updates, {"en", "", ""}, "The \"Updates\" section is not ready yet"},
        {RailEntry::KdsGroups, {"uz", "Cyrl", ""}, "«KDS guruhlar» бўлими ҳали тайёр эмас"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placeholder);
        // The locale is set before the click, so the placeholder is built in the new language. It
        // carries over to the next row, which is why each row names its own.
        runTask(locales->setLocale(c.locale));
        window->railButton(c.entry)->click();
        auto* text = window->sectionView()->findChild<QLabel*>("placeholderText");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text(), QString::fromUtf8(c.placeholder));
    }
    test::saveScreenshot(&host, "window_status_placeholder");
}

struct InstallCase {
    const char* name;
    // Picks the button pressed in the question: "yes" or "no".
    bool yes;
    // The message installUpdate throws with. The notice expected for it is a text for the operator
    // and does not repeat this message.
    const char* failure;
    // How many installs the answer must cause. It also decides whether the test waits for a notice
    // or checks that none appears.
    int installs;
    const char* notice;
};

TEST(WindowStatusScreen, TheUpdateBannerAsksThenInstallsAndSaysWhenItCannot) {
    const InstallCase cases[] = {
        {"cancel", false, "", 0, ""},
        {"yes, refused", true, "no update framework on this platform", 1,
         "Yangilanishni o'rnatib bo'lmadi — ilovani Setup orqali qayta o'rnating"},
    };
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own locale, fakes and window, so a dialog or notice left by one row
        // cannot be found by the next.
        auto locales = statusLocales();
        StatusFakes fakes;
        fakes.installFailure = c.failure;
        QMainWindow host;
        MonitorWindow* window = installMonitorWindow(&host, fakes.sources(locales));
        host.show();
        UpdaterState ready{UpdatePhase::readyToApply};
        ready.version = "1.5.0";
        fakes.updater->set(Followed<UpdaterState>::ready(ready));
        auto* banner = window->findChild<QWidget*>("updateBanner");
        ASSERT_TRUE(banner);
        EXPECT_EQ(banner->findChild<QLabel*>("bannerText")->text(), "Yangi versiya (1.5.0) tayyor");
        banner->findChild<QPushButton*>("bannerAction")->click();
        QDialog* question = nullptr;
        // The question may open only after the click has returned, so the test polls for it. The
        // predicate stores the pointer it finds, and the lines below use it.
        ASSERT_TRUE(spinUntil([&] { return (question = host.findChild<QDialog*>("askYesNo")); }));
        EXPECT_EQ(question->windowTitle(), "Yangilash va qayta ishga tushirish");
        question->findChild<QPushButton*>(c.yes ? "yes" : "no")->click();
        if (c.installs) {
            ASSERT_TRUE(spinUntil([&] { return host.findChild<QLabel*>("Notice") != nullptr; }));
            EXPECT_EQ(host.findChild<QLabel*>("Notice")->text(), c.notice);
        } else {
            // With "no" there is no event to wait for. The short wait gives a wrongly shown notice
            // time to appear before the check.
            test::spinFor(50);
            EXPECT_EQ(host.findChild<QLabel*>("Notice"), nullptr);
        }
        EXPECT_EQ(fakes.installs, c.installs);
        // The banner stays.
        EXPECT_TRUE(window->findChild<QWidget*>("updateBanner"));
    }
}

TEST(WindowStatusScreen, WhereThePlatformCannotInstallTheUpdateBannerOffersNoInstall) {
    auto locales = statusLocales();
    StatusFakes fakes;
    MonitorSources sources = fakes.sources(locales);
    // Set before the window is built from the sources. The update state below is the same kind as
    // in the installing case, so this flag alone makes the difference.
    sources.status.updatesInstallable = false;
    QMainWindow host;
    MonitorWindow* window = installMonitorWindow(&host, sources);
    host.show();
    fakes.updater->set(
        Followed<UpdaterState>::ready(UpdaterState{UpdatePhase::readyToApply, "1.5.0", 100}));
    auto* banner = window->findChild<QWidget*>("updateBanner");
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->findChild<QLabel*>("bannerText")->text().contains("1.5.0"));
    // The banner still names the version but has no action button, so the operator has no way from
    // it to installUpdate.
    EXPECT_EQ(banner->findChild<QPushButton*>("bannerAction"), nullptr);
    EXPECT_EQ(fakes.installs, 0);
}

// A session without a profile, as the container builds it; counts its builds.
class StatusSignedOutAuth final : public AuthService {
public:
    // Login, refresh and logout leave the session without a profile, so the sign-in banner stays
    // due however often the service is built.
    QCoro::Task<void> login(std::string, std::string) override { co_return; }
    QCoro::Task<bool> refresh() override { co_return false; }
    QCoro::Task<void> logout() override {
        ++logouts;
        co_return;
    }
    // Static because the container builds a new object for each session and the test holds none of
    // them. It outlives a test, so the test sets it back to zero before use.
    static inline int logouts = 0;
};

TEST(WindowStatusScreen, TheSignInBannerThroughTheRootReloadsTheSessionAndWipesNothing) {
    test::TempDatabase database(db::appSchemaHooks());
    // Two unsent records are the local data at stake. Both must still be in the outbox after the
    // sign-in banner is pressed.
    database.transaction([](db::Db& c) {
        db::OutboxDao().enqueue(c, "order", "o-1", "create", "{}");
        db::OutboxDao().enqueue(c, "order", "o-2", "create", "{}");
    });
    ServiceContainer container;
    // Port 0 lets the system choose a free port, so the server cannot clash with another one on
    // the machine.
    usePlatformStores(container,
                      std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
                          {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}}),
                      std::make_shared<InMemorySecureStorage>());
    // The screen follows the cloud too: nobody answers there.
    test::useCloudAt(container, "http://127.0.0.1:" + std::to_string(test::closedPort()));
    // The deleter does nothing because the temporary database owns this object. The container only
    // borrows it, so it has to be disposed while the database still exists.
    container.provide<db::AppDatabase>(
        databaseProvider(),
        std::shared_ptr<db::AppDatabase>(&database.db(), [](db::AppDatabase*) {}));
    int builds = 0;
    StatusSignedOutAuth::logouts = 0;
    // Counts how often the container builds the session. This shows a reload directly: 1 after the
    // window is up, 2 after the press.
    container.override<AuthService>(
        authServiceProvider(),
        [&builds](ServiceScope&) -> QCoro::Task<std::shared_ptr<AuthService>> {
            ++builds;
            co_return std::make_shared<StatusSignedOutAuth>();
        });
    {
        // The inner scope destroys the window before the server is stopped and the container
        // disposed, so no widget is left following services that are gone.
        QMainWindow host;
        MonitorWindow* window = installMonitorWindow(&host, runTask(monitorSources(container)));
        host.show();
        QWidget* banner = nullptr;
        ASSERT_TRUE(
            spinUntil([&] { return (banner = window->findChild<QWidget*>("signInBanner")); }));
        EXPECT_EQ(builds, 1);
        banner->findChild<QPushButton*>("bannerAction")->click();
        ASSERT_TRUE(spinUntil([&] { return builds == 2; }));
        // The second build may be followed by more work. This wait gives a logout or a wipe time
        // to happen, so that the two checks below would notice it.
        test::spinFor(30);
        EXPECT_EQ(StatusSignedOutAuth::logouts, 0);
        EXPECT_EQ(database.run([](db::Db& c) { return db::OutboxDao().count(c); }), 2);
        // Still nobody signed in: the banner is there again.
        EXPECT_TRUE(window->findChild<QWidget*>("signInBanner"));
    }
    // The server is stopped before the container goes. Both the controller and its server may be
    // absent, so each is tested first.
    if (auto controller = container.peek(restServerControllerProvider())) {
        if (auto server = controller->takeServer()) runTask(server->stop());
    }
    container.dispose();
}

}  // namespace
}  // namespace kelmor::ui
