// The watching sections fed by hand: what each card shows for the states its sources can be in,
// that a change of a source redraws at once, and that the few actions do what they say and no
// more.
#include "server/l10n/server_localizations.h"
#include "server/ui/cloud_section.h"
#include "server/ui/connections_section.h"
#include "server/ui/discovery_section.h"
#include "server/ui/fiscal_cards.h"
#include "server/ui/sync_section.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QClipboard>
#include <QCoroTimer>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kelmor::ui {
namespace {

using test::spinUntil;

// The static object lives until the program ends, so the reference handed to the sections through
// watchUzTexts() cannot dangle, whichever of them is destroyed last.
const ServerLocalizations& watchUz() {
    static const ServerLocalizationsUz uz;
    return uz;
}
std::function<const ServerLocalizations&()> watchUzTexts() {
    return []() -> const ServerLocalizations& { return watchUz(); };
}

// The widget of that name in the current drawing (a redraw takes the old ones out of the tree).
template <class T> T* shownChild(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

// With the default null name findChildren does not filter by name and returns all descendants of
// type T, in tree order; with a name it returns only those called so.
template <class T> QList<T*> shownChildren(QWidget* root, const QString& name = QString()) {
    return root->findChildren<T*>(name);
}

// Label → value of every row shown under `root`, in order.
std::vector<std::pair<QString, QString>> rowsOf(QWidget* root) {
    std::vector<std::pair<QString, QString>> out;
    for (KvRow* row : shownChildren<KvRow>(root))
        out.emplace_back(row->labelView()->text(), row->valueView()->text());
    return out;
}

// Returns the value of the first row with that label. A missing row gives "<no row>", not an empty
// string, so a test can tell an absent row from one with an empty value.
QString rowValue(QWidget* root, const QString& label) {
    for (const auto& [l, v] : rowsOf(root))
        if (l == label) return v;
    return QStringLiteral("<no row>");
}

// A top-level window around one section. It becomes the section's parent and deletes it, which is
// why the tests create sections with `new` and do not delete them. Declare it after the Held
// sources, so that the section goes before the values it watches.
struct Shown {
    QWidget window;
    explicit Shown(QWidget* section, QSize size = {760, 900}) {
        // The parent is set before the window is shown: setParent() hides a widget, and show() on
        // the window then brings up its children too. Set on a window already visible, the section
        // would stay hidden until shown itself.
        section->setParent(&window);
        section->resize(size);
        window.resize(size);
        window.show();
    }
};

// ---- sync ----

struct SyncRig {
    // Each Held value can be replaced with set() in the middle of a test, and the watch() made
    // from it passes the change to the section. The rig must outlive the section, because the
    // sources point back into it.
    Held<Face<OutboxDrainerState>> drainer{Face<OutboxDrainerState>::of({})};
    Held<Face<DeltaPullView>> delta{Face<DeltaPullView>::of({})};
    Held<BootstrapPullView> bootstrap;
    Held<bool> tax{false};
    int runs = 0;
    bool finish = false;

    // The count goes up before the first suspension, so a test can read `runs` straight after a
    // press. The run then stays open until the test sets `finish`, which leaves time to examine
    // the section while a pull is under way.
    QCoro::Task<void> run() {
        ++runs;
        while (!finish)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    SyncSources sources() {
        SyncSources s;
        s.texts = watchUzTexts();
        s.drainer = drainer.watch();
        s.deltaPull = delta.watch();
        s.bootstrap = bootstrap.watch();
        s.runBootstrap = [this] { return run(); };
        s.taxIntegration = tax.watch();
        // Cards without a single source are enough for the tests using this rig as it stands: they
        // look only at whether the cards are there and at their titles. The test of the filled
        // cards replaces this factory with its own.
        s.fiscalCards = [] { return new FiscalCards(FiscalCardsSources{}); };
        return s;
    }
};

TEST(WindowSyncSection, TheDrainerBadgeIsGreenAtZeroAndOrangeAbove) {
    SyncRig rig;
    auto* section = new SyncSection(rig.sources());
    Shown shown(section);
    StatusBadge* badge = shownChild<StatusBadge>(section, "drainerBadge");
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), "Pending: 0");
    EXPECT_EQ(badge->colour(), palette::running());
    EXPECT_EQ(rowValue(section, "Last tick"), "—");

    OutboxDrainerState busy;
    busy.pending = 4;
    busy.pushed = 7;
    busy.lastError = "cloud said 503";
    rig.drainer.set(Face<OutboxDrainerState>::of(busy));
    // The badge is fetched again after set(), since a change redraws the card and the pointer
    // taken earlier no longer belongs to what is shown.
    badge = shownChild<StatusBadge>(section, "drainerBadge");
    EXPECT_EQ(badge->text(), "Pending: 4");
    EXPECT_EQ(badge->colour(), palette::attention());
    EXPECT_EQ(rowValue(section, "Last drain pushed"), "7");
    EXPECT_EQ(rowValue(section, "So'nggi xato"), "cloud said 503");

    // Loading is a face of its own, apart from a loaded state with nothing pending: the first
    // reads "Init...", the second "Pending: 0".
    rig.drainer.set(Face<OutboxDrainerState>::loading());
    EXPECT_EQ(shownChild<StatusBadge>(section, "drainerBadge")->text(), "Init...");
}

TEST(WindowSyncSection, PullRunsOnceShowsItsProgressThenTheFailedSteps) {
    SyncRig rig;
    auto* section = new SyncSection(rig.sources());
    Shown shown(section);
    // Unlike the badges, the button survives redraws of its card, so this pointer is used to the
    // end of the test.
    QPushButton* pull = section->pullButton();
    EXPECT_EQ(pull->text(), "Pull");
    ASSERT_TRUE(pull->isEnabled());
    ASSERT_NE(shownChild<QLabel>(section, "bootstrapNone"), nullptr);

    pull->click();
    EXPECT_EQ(rig.runs, 1);
    EXPECT_EQ(pull->text(), "Tortilmoqda...");
    EXPECT_FALSE(pull->isEnabled());
    // The controller reports its run; a second press meanwhile starts nothing.
    rig.bootstrap.set({.running = true});
    // The guard is tried both ways, by calling pull() directly and by the button. The task is kept
    // in a variable, so the call is held and not discarded; the count must stay at 1 after both.
    auto again = section->pull();
    pull->click();
    EXPECT_EQ(rig.runs, 1);
    EXPECT_NE(shownChild<QWidget>(section, "bootstrapProgress"), nullptr);

    BootstrapPullView::Result result;
    // The total is the sum of the counts, 0 + 12 + 3 = 15, and a step that failed still has its
    // own entry, with 0. The error list is separate, so "menu" appears there as well.
    result.counts = {{"menu", 0}, {"tables", 12}, {"users", 3}};
    result.errors = {{"menu", "boom"}};
    result.duration = std::chrono::milliseconds(840);
    rig.bootstrap.set({.running = false, .result = result});
    // Two things hold the button down: the reported state and the run this press began. The state
    // already says not running, but run() still waits for `finish`, so releasing the button now
    // would allow a second run beside the first.
    EXPECT_FALSE(pull->isEnabled()) << "the run the press started has not ended";
    rig.finish = true;
    ASSERT_TRUE(spinUntil([&] { return pull->isEnabled(); }));
    EXPECT_EQ(pull->text(), "Pull");
    EXPECT_EQ(rowValue(section, "Jami yozuvlar"), "15");
    EXPECT_EQ(rowValue(section, "Davomiyligi"), "840 ms");
    EXPECT_EQ(rowValue(section, "tables"), "12");
    QLabel* heading = shownChild<QLabel>(section, "bootstrapErrorsHeading");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Xatolar:");
    EXPECT_TRUE(heading->styleSheet().contains(palette::error().name()));
    auto lines = shownChildren<QLabel>(section, "bootstrapErrorLine");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]->text(), "• menu: boom");
    test::saveScreenshot(&shown.window, "sync_section");

    // A refused run (no branch) shows the error face with the controller's text.
    rig.bootstrap.set({.running = false, .error = "filial tanlanmagan"});
    StatusBadge* refused = shownChild<StatusBadge>(section, "bootstrapError");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->text(), "Xato: filial tanlanmagan");
    EXPECT_EQ(refused->colour(), palette::error());
}

TEST(WindowSyncSection, TheFiscalCardsFollowTheTaxIntegrationLive) {
    SyncRig rig;
    auto* section = new SyncSection(rig.sources());
    Shown shown(section);
    // The cards do not exist at all until the integration is on; they are built on the change to
    // true and removed on the change to false. Both take effect within set(), as no events are
    // processed before the checks.
    EXPECT_EQ(section->fiscalCards(), nullptr);
    rig.tax.set(true);
    ASSERT_NE(section->fiscalCards(), nullptr);
    QStringList titles;
    for (SectionCard* card : shownChildren<SectionCard>(section))
        titles << card->title();
    // The fiscal cards come last, after the three cards that are there in either state.
    EXPECT_EQ(titles,
              (QStringList{"Outbox drainer (local → cloud)", "Delta pull", "Manual bootstrap pull",
                           "Soliq integratsiya", "Fiskal outbox"}));
    rig.tax.set(false);
    EXPECT_EQ(section->fiscalCards(), nullptr);
}

// ---- cloud ----

TEST(WindowCloudSection, ShowsEachSourcesFace) {
    Held<Face<ConnectivityState>> reach{Face<ConnectivityState>::loading()};
    // The second endpoint is left empty, which the section shows as "— (off)" in the WS URL row.
    Held<Face<CloudEndpoints>> endpoints{Face<CloudEndpoints>::of({"https://api.kelmor.uz", {}})};
    // This is a loaded face holding no name: the answer is known, and nobody is signed in. It must
    // read "Login qilinmagan" and not look like loading, which is a different face.
    Held<Face<std::optional<std::string>>> signedIn{Face<std::optional<std::string>>::of({})};
    Held<Face<CloudWsState>> ws{Face<CloudWsState>::of(CloudWsState::disconnected())};
    // Both flags are set on purpose. A pull can be marked running while it is paused, and the
    // badge has to choose one; the view set later has only `running`, and there the badge changes
    // to "Tortilmoqda...".
    DeltaPullView paused;
    paused.paused = true;
    paused.running = true;
    paused.skipReason = "paused";
    Held<Face<DeltaPullView>> delta{Face<DeltaPullView>::of(paused)};
    // The sources are given by position, so their order here must follow the order of the fields
    // in the section's source type.
    auto* section = new CloudSection({watchUzTexts(), reach.watch(), endpoints.watch(),
                                      signedIn.watch(), ws.watch(), delta.watch()});
    Shown shown(section);

    EXPECT_EQ(shownChild<StatusBadge>(section, "reachBadge")->text(), "Probe...");
    EXPECT_EQ(rowValue(section, "WS URL"), "— (off)");
    StatusBadge* wsBadge = shownChild<StatusBadge>(section, "cloudWsBadge");
    EXPECT_EQ(wsBadge->text(), "disconnected");
    EXPECT_EQ(wsBadge->colour(), palette::inactive());
    StatusBadge* auth = shownChild<StatusBadge>(section, "authBadge");
    EXPECT_EQ(auth->text(), "Login qilinmagan");
    EXPECT_EQ(auth->colour(), palette::inactive());
    StatusBadge* pull = shownChild<StatusBadge>(section, "deltaPullBadge");
    EXPECT_EQ(pull->text(), "Pauza") << "paused wins over running";
    EXPECT_EQ(pull->colour(), palette::inactive());
    EXPECT_EQ(rowValue(section, "Skip reason"), "paused");

    const DateTime at = dateTimeFromFields({2026, 12, 17, 9, 5, 3}, false);
    reach.set(
        Face<ConnectivityState>::of(ConnectivityState::online(std::chrono::milliseconds(42), at)));
    signedIn.set(Face<std::optional<std::string>>::of(std::string("Aziza Karimova")));
    ws.set(Face<CloudWsState>::of(CloudWsState::failed("refused", at)));
    DeltaPullView running;
    running.running = true;
    delta.set(Face<DeltaPullView>::of(running));
    // The badges are looked up afresh, because each set() above redrew its card. The probe's 42
    // milliseconds and its time come from the same state, and the time is shown in ISO form with
    // milliseconds.
    EXPECT_EQ(shownChild<StatusBadge>(section, "reachBadge")->text(), "online");
    EXPECT_EQ(rowValue(section, "Latency"), "42 ms");
    EXPECT_EQ(rowValue(section, "So'nggi probe"), "2026-12-17T09:05:03.000");
    EXPECT_EQ(shownChild<StatusBadge>(section, "authBadge")->text(), "Logged in: Aziza Karimova");
    EXPECT_EQ(shownChild<StatusBadge>(section, "cloudWsBadge")->colour(), palette::error());
    EXPECT_EQ(rowValue(section, "So'nggi xato"), "refused");
    EXPECT_EQ(shownChild<StatusBadge>(section, "deltaPullBadge")->text(), "Tortilmoqda...");
    EXPECT_EQ(rowValue(section, "Last success"), "—");
    test::saveScreenshot(&shown.window, "cloud_section");
}

// ---- connections and limits ----

ClientConnection watchConnection(std::string device, std::string role, std::string address,
                                 std::optional<std::string> employee = {},
                                 std::optional<std::string> name = {}) {
    ClientConnection c;
    c.deviceId = std::move(device);
    c.role = std::move(role);
    c.remoteAddress = std::move(address);
    c.employeeId = std::move(employee);
    c.employeeName = std::move(name);
    // A fixed time instead of the clock, so the tile's time is known in advance: 9, 5, 3 is shown
    // as "09:05:03".
    c.connectedAt = dateTimeFromFields({2026, 12, 17, 9, 5, 3}, false);
    return c;
}

TEST(WindowConnectionsSection, OneTilePerConnectionAndTheCountFromTheSameList) {
    Held<Face<ConnectionList>> list{Face<ConnectionList>::of({})};
    auto* section = new ConnectionsSection({watchUzTexts(), list.watch()});
    Shown shown(section);
    // An empty list is a normal state with its own text and a grey count, not an error and not
    // loading.
    EXPECT_EQ(section->countBadge()->text(), "0 ta");
    EXPECT_EQ(section->countBadge()->colour(), palette::inactive());
    ASSERT_NE(shownChild<QLabel>(section, "connectionsEmpty"), nullptr);
    EXPECT_EQ(shownChild<QLabel>(section, "connectionsEmpty")->text(),
              "Hozircha hech bir klient ulanmagan");

    list.set(
        Face<ConnectionList>::of({watchConnection("pos-1", "cashier", "10.0.0.5", "emp-7", "Ali"),
                                  watchConnection("scan-9", "scanner", "10.0.0.9")}));
    EXPECT_EQ(section->countBadge()->text(), "2 ta");
    EXPECT_EQ(section->countBadge()->colour(), palette::running());
    auto tiles = shownChildren<QWidget>(section, "connectionTile");
    ASSERT_EQ(tiles.size(), 2);
    struct Expected {
        const char *title, *subtitle, *ids;
    };
    // The first client has a name, so the name is the title and the role moves into the subtitle
    // before the address. The second has neither name nor employee: its role becomes the title,
    // the subtitle is the address alone, and the ids line leaves out the employee part.
    const Expected expected[] = {{"Ali", "Kassir • 10.0.0.5", "employee:emp-7 • device:pos-1"},
                                 {"scanner", "10.0.0.9", "device:scan-9"}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tiles[i]->findChild<QLabel*>("tileTitle")->text(), expected[i].title);
        EXPECT_EQ(tiles[i]->findChild<QLabel*>("tileSubtitle")->text(), expected[i].subtitle);
        EXPECT_EQ(tiles[i]->findChild<QLabel*>("tileTime")->text(), "09:05:03");
        EXPECT_EQ(tiles[i]->findChild<QLabel*>("tileIds")->text(), expected[i].ids);
    }
    test::saveScreenshot(&shown.window, "connections_section");

    // A failed source shows its error where the list was; the reason given to failed() follows the
    // word "Xato".
    list.set(Face<ConnectionList>::failed("registry gone"));
    EXPECT_EQ(shownChild<QLabel>(section, "connectionsError")->text(), "Xato: registry gone");
}

// Every kind a terminal may give in its "/ws" address is named, the README's "pos" and "kds"
// among them, in each language; an unknown kind shows as it came.
TEST(WindowConnectionsSection, EveryRoleTheTerminalsUseIsNamed) {
    struct Case {
        const char* role;
        const char* uz;
        const char* ru;
    };
    const Case cases[] = {{"pos", "Kassa (POS)", "Касса (POS)"},
                          {"kds", "Oshxona ekrani (KDS)", "Кухонный экран (KDS)"},
                          {"cashier", "Kassir", "Кассир"},
                          {"waiter", "Ofitsiant", "Официант"},
                          {"scanner", "scanner", "scanner"}};
    const ServerLocalizationsUz uz;
    const ServerLocalizationsRu ru;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        EXPECT_EQ(roleTitle(uz, c.role), QString::fromUtf8(c.uz));
        EXPECT_EQ(roleTitle(ru, c.role), QString::fromUtf8(c.ru));
    }
}

TEST(WindowLimitationsSection, ShowsTheLimitersSettingsTheWatchedCountAndTheIntervals) {
    Held<Face<ConnectionList>> list{Face<ConnectionList>::of(
        {watchConnection("a", "kitchen", "10.0.0.2"), watchConnection("b", "cfd", "10.0.0.3")})};
    // The intervals checked below come from these defaults, so a changed default in ServerConfig
    // has to be changed in the `lifecycle` table too.
    Held<Face<ServerConfig>> config{Face<ServerConfig>::of(ServerConfig::defaults("dev-1"))};
    LimitationsSources s;
    s.texts = watchUzTexts();
    // Capacity and refill differ from each other, so two rows with their values swapped would be
    // noticed. They are plain numbers read once, whereas the connection count is watched and
    // follows the list.
    s.bucketCapacity = 40;
    s.refillPerSecond = 25;
    s.connections = list.watch();
    s.config = config.watch();
    auto* section = new LimitationsSection(std::move(s));
    Shown shown(section);
    EXPECT_EQ(rowValue(section, "Bucket capacity"), "40 so'rov");
    EXPECT_EQ(rowValue(section, "Refill rate"), "25 req/sec");
    EXPECT_EQ(rowValue(section, "Hozir ulangan"), "2");
    list.set(Face<ConnectionList>::of({}));
    EXPECT_EQ(rowValue(section, "Hozir ulangan"), "0");
    const std::vector<std::pair<QString, QString>> lifecycle = {{"Outbox drain", "2s"},
                                                                {"Cloud delta pull", "10s"},
                                                                {"WS heartbeat", "10s"},
                                                                {"Lock TTL", "30s"},
                                                                {"Idempotency TTL", "24h"}};
    for (const auto& [label, value] : lifecycle)
        EXPECT_EQ(rowValue(section, label), value);
    test::saveScreenshot(&shown.window, "limits_section");
}

// ---- discovery ----

struct DiscoveryRig {
    Held<Face<ServerConfig>> config;
    Held<std::optional<int>> port{28080};
    Held<Face<bool>> mdns{Face<bool>::of(true)};
    std::vector<InterfaceAddresses> interfaces{{"eth0", false, {"192.168.1.20", "fe80::1"}},
                                               {"lo", true, {"127.0.0.1", "::1"}}};
    // When not empty, listing the interfaces throws this text in place of returning them.
    std::string listFailure;

    // The config is filled here and not at its declaration, because host and branch differ by
    // test; the other fields keep their defaults, with "dev-1" as the device id that the payload
    // carries.
    explicit DiscoveryRig(std::string host = "0.0.0.0", std::optional<std::string> branch = {}) {
        ServerConfig c = ServerConfig::defaults("dev-1");
        c.host = std::move(host);
        c.branchId = std::move(branch);
        config.set(Face<ServerConfig>::of(c));
    }
    DiscoverySources sources() {
        DiscoverySources s;
        s.texts = watchUzTexts();
        s.config = config.watch();
        s.lanPort = port.watch();
        s.mdns = mdns.watch();
        // Interfaces and failure are read when the section asks, not when the sources are made. A
        // test that changes them on the rig must do so before the section is opened.
        s.interfaces = [this] {
            if (!listFailure.empty()) throw std::runtime_error(listFailure);
            return interfaces;
        };
        return s;
    }
};

// The window is handed back through `shown`, so it and the section it owns live as long as the
// caller's pointer; declare the rig before that pointer. The addresses are collected after
// opening, and the function waits for the "lanCollecting" widget to disappear. The result of the
// wait is not checked, so a timeout shows up only in the caller's own checks.
DiscoverySection* openedDiscovery(DiscoveryRig& rig, std::unique_ptr<Shown>& shown) {
    auto* section = new DiscoverySection(rig.sources());
    shown = std::make_unique<Shown>(section);
    spinUntil([&] { return shownChild<QWidget>(section, "lanCollecting") == nullptr; });
    return section;
}

// Takes only the rows named "lanRow", in order, leaving out other rows of the section. A failed
// listing is reported in a row of the same name, so it is returned here too, as "Xato" with the
// reason.
std::vector<std::pair<QString, QString>> lanRowsOf(QWidget* section) {
    std::vector<std::pair<QString, QString>> out;
    for (KvRow* row : shownChildren<KvRow>(section, "lanRow"))
        out.emplace_back(row->labelView()->text(), row->valueView()->text());
    return out;
}

TEST(WindowDiscoverySection, ListsTheLanAddressAndEncodesThePayloadInTheQrCode) {
    DiscoveryRig rig;
    std::unique_ptr<Shown> shown;
    DiscoverySection* section = openedDiscovery(rig, shown);
    using Rows = std::vector<std::pair<QString, QString>>;
    EXPECT_EQ(lanRowsOf(section), (Rows{{"eth0", "http://192.168.1.20:28080"}}));
    // Compared as text, so the order of the keys counts as well as their values. There is no
    // branchId, because the rig was given no branch.
    const QString expected =
        R"({"url":"http://192.168.1.20:28080","apiBase":"/api/v1/pos","deviceId":"dev-1"})";
    EXPECT_EQ(section->payload(), expected);
    EXPECT_EQ(shownChild<QLabel>(section, "qrPayload")->text(), expected);
    StatusBadge* mdns = shownChild<StatusBadge>(section, "mdnsBadge");
    EXPECT_EQ(mdns->text(), "mDNS aktiv: _kelmor-pos._tcp");
    EXPECT_EQ(mdns->colour(), palette::running());
    test::saveScreenshot(&shown->window, "discovery_section");
    section->findChild<QToolButton*>("copyPayload")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
    auto* notice = shown->window.findChild<QLabel*>("Notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), "Payload buferga ko'chirildi");

    QWidget* code = section->qrCode();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->size(), QSize(180, 180));
    EXPECT_EQ(code->accessibleName(), "qr code");
    const QString zbar = QStandardPaths::findExecutable("zbarimg");
    // The skip returns from the test at this point. It has to stay below the checks of payload,
    // clipboard and size, so that these still run on a machine without the reader.
    if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps.sh)";
    test::TempDir dir;
    const QString png = QString::fromStdString(dir.file("qr.png"));
    // The widget is read back from its own rendering, so this covers what a camera would see: a
    // code drawn too small or without enough contrast would fail here even if the payload is
    // right.
    ASSERT_TRUE(code->grab().save(png, "PNG"));
    QProcess reader;
    // With --raw the reader prints the bare content without the name of the code type, and -q
    // suppresses its messages. The line end it adds is trimmed before the comparison.
    reader.start(zbar, {"--raw", "-q", png});
    ASSERT_TRUE(reader.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(), expected);
}

TEST(WindowDiscoverySection, TheCardsFollowTheirSources) {
    struct Case {
        const char* name;
        std::string host;
        std::optional<std::string> branch;
        std::vector<InterfaceAddresses> interfaces;
        std::string failure;
        std::vector<std::pair<QString, QString>> rows;
        QString url;  // empty: no QR code
    };
    const std::vector<Case> cases = {
        {"a branch is named in the payload",
         "0.0.0.0",
         "br-2",
         {{"eth0", false, {"192.168.1.20"}}},
         "",
         {{"eth0", "http://192.168.1.20:28080"}},
         "http://192.168.1.20:28080"},
        {"IPv6 in brackets",
         "0.0.0.0",
         {},
         {{"wlan0", false, {"2001:db8::5"}}},
         "",
         {{"wlan0", "http://[2001:db8::5]:28080"}},
         "http://[2001:db8::5]:28080"},
        {"a specific bind address wins",
         "10.1.1.1",
         {},
         {{"eth0", false, {"192.168.1.20"}}},
         "",
         {{"eth0", "http://192.168.1.20:28080"}},
         "http://10.1.1.1:28080"},
        {"wildcard without a LAN address",
         "0.0.0.0",
         {},
         {{"lo", true, {"127.0.0.1"}}, {"eth0", false, {"fe80::2"}}},
         "",
         {},
         ""},
        {"listing fails",
         "0.0.0.0",
         {},
         {},
         "permission denied",
         {{"Xato", "permission denied"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveryRig rig(c.host, c.branch);
        // Set before the section is opened, since the listing is read at opening.
        rig.interfaces = c.interfaces;
        rig.listFailure = c.failure;
        std::unique_ptr<Shown> shown;
        DiscoverySection* section = openedDiscovery(rig, shown);
        EXPECT_EQ(lanRowsOf(section), c.rows);
        // Without an address there must be neither a code nor a payload, and parsing the empty
        // payload below would throw, so the case ends here.
        if (c.url.isEmpty()) {
            EXPECT_EQ(section->qrCode(), nullptr);
            EXPECT_TRUE(section->payload().isEmpty());
            continue;
        }
        ASSERT_NE(section->qrCode(), nullptr);
        const auto payload = nlohmann::ordered_json::parse(section->payload().toStdString());
        EXPECT_EQ(payload["url"], c.url.toStdString());
        // The key must be left out altogether when there is no branch; an empty or null branchId
        // would fail this check.
        EXPECT_EQ(payload.contains("branchId"), c.branch.has_value());
        if (c.branch) {
            EXPECT_EQ(payload["branchId"], *c.branch);
        }
    }
}

// A broadcaster that holds no registration says why, in the window's words with the platform's
// own as detail; with no reason known it says only that mDNS is off.
TEST(WindowDiscoverySection, AnOffBroadcasterSaysWhy) {
    struct Case {
        const char* name;
        std::string failure;
        const char* badge;
    };
    // A reason the window knows is told in its own words with the original in brackets, as with
    // "Daemon not running"; one it does not know follows the colon unchanged; an empty one leaves
    // no colon at all.
    const Case cases[] = {
        {"no reason", "", "mDNS o'chirilgan"},
        {"no daemon", "Daemon not running",
         "mDNS o'chirilgan: mDNS xizmati (avahi-daemon) ishlamayapti (Daemon not running)"},
        {"unknown words", "collision with kelmor-pos-3f1c",
         "mDNS o'chirilgan: collision with kelmor-pos-3f1c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveryRig rig;
        rig.mdns.set(Face<bool>::of(false));
        DiscoverySources sources = rig.sources();
        // The reason is a plain function without a watch of its own, so it is set on the sources
        // before the section is built. The reference to `c` is good because `cases` outlives each
        // section.
        sources.mdnsFailure = [&c] { return c.failure; };
        auto* section = new DiscoverySection(sources);
        Shown shown(section);
        StatusBadge* badge = shownChild<StatusBadge>(section, "mdnsBadge");
        ASSERT_NE(badge, nullptr);
        EXPECT_EQ(badge->text(), c.badge);
        EXPECT_EQ(badge->colour(), palette::inactive());
    }
}

TEST(WindowDiscoverySection, AStoppedServerHidesTheAddressesAndTheBadgeFollowsTheBroadcaster) {
    DiscoveryRig rig;
    std::unique_ptr<Shown> shown;
    DiscoverySection* section = openedDiscovery(rig, shown);
    // No port means that the server is not listening, so an address would lead nowhere; the rows
    // and the code go at once, even though the interfaces are still known.
    rig.port.set(std::nullopt);
    EXPECT_TRUE(lanRowsOf(section).empty());
    EXPECT_EQ(section->qrCode(), nullptr);
    rig.mdns.set(Face<bool>::of(false));
    StatusBadge* mdns = shownChild<StatusBadge>(section, "mdnsBadge");
    EXPECT_EQ(mdns->text(), "mDNS o'chirilgan");
    EXPECT_EQ(mdns->colour(), palette::inactive());
    rig.mdns.set(Face<bool>::failed("no daemon"));
    EXPECT_EQ(shownChild<StatusBadge>(section, "mdnsBadge")->text(), "mDNS xato: no daemon");
    // The rows return with the new port and without another wait: the checks follow directly, and
    // the address now ends in 28081.
    rig.port.set(28081);
    EXPECT_EQ(lanRowsOf(section).size(), 1u);
    EXPECT_EQ(lanRowsOf(section)[0].second, "http://192.168.1.20:28081");
}

}  // namespace
}  // namespace kelmor::ui

namespace kelmor::ui {
namespace {

// ---- the fiscal module card ----

RahmatContragentInfo watchModuleIdentity() {
    // Nothing set here feeds the "STIR/PINFL" row, and the status dialog test relies on that to
    // show that an absent value gives no row.
    RahmatContragentInfo info;
    info.moduleId = "m-1";
    info.moduleName = "MK Fiskal 2";
    info.moduleGnkId = "gnk-1";
    info.moduleGnkTerminalId = "UZ170703100123";
    info.moduleTerminalId = "VK-778";
    info.contragentName = "Kelmor MCHJ";
    return info;
}

// Gives the text even if the label is hidden, and an empty string if there is none. A notice that
// has already faded can therefore still be read.
QString fiscalNotice(QWidget* window) {
    auto* notice = window->findChild<QLabel*>("Notice");
    return notice ? notice->text() : QString();
}

TEST(WindowFiscalModuleCard, ShowsTheModuleAndOffersOnlyWhatItCanDo) {
    struct Case {
        const char* name;
        FiscalModuleView module;
        std::optional<std::string> serial;
        QString badge;
        std::vector<QString> labels;
        bool online;
    };
    // The serial known locally adds one row, second in the list, and leaves the module's own
    // serial in place under its separate label. An offline module shows no rows, only the badge
    // and the error.
    const std::vector<Case> cases = {
        {"online, no local serial",
         {true, {}, watchModuleIdentity()},
         {},
         "MK Fiskal: online",
         {"FM raqami", "Virtual kassa S/R (MK Fiskal)", "Modul nomi", "Kontragent"},
         true},
        {"online with the local serial",
         {true, {}, watchModuleIdentity()},
         "LOC-1",
         "MK Fiskal: online",
         {"FM raqami", "Virtual kassa S/R (lokal)", "Virtual kassa S/R (MK Fiskal)", "Modul nomi",
          "Kontragent"},
         true},
        {"offline", {false, "connection refused", {}}, {}, "MK Fiskal: offline", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held<Face<FiscalModuleView>> module{Face<FiscalModuleView>::of(c.module)};
        FiscalCardsSources s;
        s.module = module.watch();
        // The serial is copied into the closure, which thereby does not depend on the table entry.
        s.localSerial = [serial = c.serial] { return serial; };
        auto* card = new FiscalModuleCard(s);
        Shown shown(card, {720, 420});
        StatusBadge* badge = card->findChild<StatusBadge*>("fiscalModuleBadge");
        EXPECT_EQ(badge->text(), c.badge);
        EXPECT_EQ(badge->colour(), c.online ? palette::running() : palette::error());
        std::vector<QString> labels;
        for (const auto& row : rowsOf(card))
            labels.push_back(row.first);
        EXPECT_EQ(labels, c.labels);
        auto* error = card->findChild<QLabel*>("fiscalModuleError");
        // The error label is present exactly when the module is offline; online it is not created
        // at all, rather than left empty.
        EXPECT_EQ(error != nullptr, !c.online);
        if (error) {
            // In the window's words, the module's own kept as detail.
            EXPECT_EQ(error->text(), "Ulanish rad etildi: xizmat ishlamayapti yoki manzil "
                                     "noto'g'ri (connection refused)");
        }
        EXPECT_EQ(card->findChild<QPushButton*>("fiscalStatus")->isEnabled(), c.online);
        EXPECT_EQ(card->findChild<QPushButton*>("fiscalZReport")->isEnabled(), c.online);
        // Sync stays enabled in all three cases, offline included, while status and Z report need
        // a module that answers.
        EXPECT_TRUE(card->findChild<QPushButton*>("fiscalSync")->isEnabled());
    }
}

TEST(WindowFiscalModuleCard, ZReportAndSyncAskNothingAndSayWhatTheyDoNotDo) {
    Held<Face<FiscalModuleView>> module{
        Face<FiscalModuleView>::of({true, {}, watchModuleIdentity()})};
    FiscalCardsSources s;
    s.module = module.watch();
    auto* card = new FiscalModuleCard(s);
    Shown shown(card, {720, 420});
    card->findChild<QPushButton*>("fiscalZReport")->click();
    // A dialog opened a moment after the click would be missed by an immediate check; the short
    // spin gives it time to appear, so its absence means something.
    test::spinFor(50);
    EXPECT_EQ(shown.window.findChild<QDialog*>(), nullptr) << "no question: nothing is closed";
    EXPECT_TRUE(fiscalNotice(&shown.window).contains("yopilmaydi"));
    card->findChild<QPushButton*>("fiscalSync")->click();
    EXPECT_TRUE(fiscalNotice(&shown.window).contains("hech narsa yubormaydi"));
}

TEST(WindowFiscalModuleCard, RefreshTellsWhatTheModuleAnswered) {
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers);
        Held<Face<FiscalModuleView>> module{Face<FiscalModuleView>::loading()};
        int asked = 0;
        FiscalCardsSources s;
        s.module = module.watch();
        // The lambda is a coroutine that reaches `asked` and `answers` through its closure, so the
        // closure must stay alive until the task ends; runTask() below finishes it within the loop
        // body. An empty optional stands for a module that did not answer and is not an error.
        s.refreshIdentity = [&asked,
                             answers]() -> QCoro::Task<std::optional<RahmatContragentInfo>> {
            ++asked;
            if (!answers) co_return std::nullopt;
            co_return watchModuleIdentity();
        };
        auto* card = new FiscalModuleCard(s);
        Shown shown(card, {720, 420});
        EXPECT_EQ(card->findChild<StatusBadge*>("fiscalModuleBadge")->text(), "Yuklanmoqda...");
        test::runTask(card->refresh());
        // One refresh asks the module once, whether or not it answers.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(fiscalNotice(&shown.window),
                  answers ? "Kontragent yangilandi: Kelmor MCHJ" : "MK Fiskal javob bermadi");
    }
}

}  // namespace
}  // namespace kelmor::ui

namespace kelmor::ui {
namespace {

TEST(WindowConnectionsSection, ALanguageSwitchRedrawsTheTextsInPlace) {
    Held<Face<ConnectionList>> list{Face<ConnectionList>::of({})};
    auto* section = new ConnectionsSection({watchUzTexts(), list.watch()});
    Shown shown(section);
    // Static, so the texts outlive the section even if it keeps the reference it is given.
    static const ServerLocalizationsEn en;
    section->retext(en);
    EXPECT_EQ(section->countBadge()->text(), "0") << "the bare number in English";
    EXPECT_EQ(section->findChild<QLabel*>("connectionsEmpty")->text(), "No clients connected yet");
    list.set(Face<ConnectionList>::of({watchConnection("k-1", "kitchen", "10.0.0.7")}));
    // The section's own texts source still returns Uzbek, so the language is applied again after
    // the new list has been drawn; the tile then reads "Kitchen".
    section->retext(en);
    EXPECT_EQ(section->findChild<QLabel*>("tileTitle")->text(), "Kitchen");
}

TEST(WindowFiscalModuleCard, TheStatusDialogShowsTheModulesIdentity) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        Held<Face<FiscalModuleView>> module{
            Face<FiscalModuleView>::of({true, {}, watchModuleIdentity()})};
        FiscalCardsSources s;
        s.module = module.watch();
        s.refreshIdentity = [answers]() -> QCoro::Task<std::optional<RahmatContragentInfo>> {
            if (!answers) co_return std::nullopt;
            co_return watchModuleIdentity();
        };
        auto* card = new FiscalModuleCard(s);
        Shown shown(card, {720, 420});
        bool closed = false;
        // showStatus() ends only when the dialog is closed, so it is awaited in a coroutine of its
        // own while the test goes on. `open` and `closed` must outlive that task, since it uses
        // both after the dialog is answered, and the wait at the end of the loop body sees to
        // that.
        auto open = [&]() -> QCoro::Task<void> {
            co_await card->showStatus();
            closed = true;
        };
        auto task = open();
        QDialog* dialog = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            dialog = shown.window.findChild<QDialog*>("fiscalStatusDialog");
            return dialog && dialog->isVisible();
        }));
        EXPECT_EQ(dialog->windowTitle(), "FM Status");
        if (answers) {
            EXPECT_EQ(rowValue(dialog, "Modul ID"), "m-1");
            EXPECT_EQ(rowValue(dialog, "Module GNK ID"), "gnk-1");
            EXPECT_EQ(rowValue(dialog, "Kontragent"), "Kelmor MCHJ");
            EXPECT_EQ(rowValue(dialog, "STIR/PINFL"), "<no row>") << "absent: no row";
        } else {
            // The text is searched among all labels of the dialog. It ends with a full stop,
            // unlike the notice that refresh() shows for the same silence.
            bool said = false;
            for (QLabel* label : dialog->findChildren<QLabel*>())
                said = said || label->text() == "MK Fiskal javob bermadi.";
            EXPECT_TRUE(said);
        }
        dialog->findChild<QPushButton*>("close")->click();
        ASSERT_TRUE(spinUntil([&] { return closed; }));
    }
}

}  // namespace
}  // namespace kelmor::ui

namespace kelmor::ui {
namespace {

TEST(WindowSyncSection, WithTheTaxIntegrationTheFiscalCardsCloseTheSection) {
    SyncRig rig;
    Held<Face<FiscalModuleView>> module{
        Face<FiscalModuleView>::of({true, {}, watchModuleIdentity()})};
    // The counts decide which actions are offered: with 2 failed the clear button is enabled, and
    // with 1 in doubt the requeue button is. At zero these checks would have nothing to stand on.
    Held<Face<FiscalOutboxStats>> stats{
        Face<FiscalOutboxStats>::of({.pending = 3, .failed = 2, .success = 12, .inDoubt = 1})};
    SyncSources s = rig.sources();
    // This factory replaces the rig's empty cards and captures `module` and `stats` by reference,
    // so both are declared before the window that owns the section. The section calls it only when
    // the integration is switched on, not when it is built.
    s.fiscalCards = [&] {
        FiscalCardsSources f;
        f.module = module.watch();
        f.stats = stats.watch();
        f.localSerial = [] { return std::optional<std::string>("LOC-1"); };
        // Neither action is pressed in this test; they are supplied so that the cards have
        // something behind their buttons.
        f.clearFailed = []() -> QCoro::Task<std::int64_t> { co_return 0; };
        f.inDoubtPayments = []() -> QCoro::Task<std::vector<std::string>> {
            co_return std::vector<std::string>{"pay-77"};
        };
        f.requeueInDoubt = [](std::vector<std::string>) -> QCoro::Task<std::int64_t> {
            co_return 0;
        };
        return new FiscalCards(f);
    };
    auto* section = new SyncSection(std::move(s));
    // Taller than the usual 900, to leave room for the two fiscal cards below the other three in
    // the screenshot.
    Shown shown(section, {760, 1500});
    rig.tax.set(true);
    // The payments in doubt come from a coroutine and are filled in after the card is drawn, so
    // the row is waited for until it contains the id, not merely until it exists.
    ASSERT_TRUE(spinUntil([&] {
        auto* row = section->findChild<KvRow*>("fiscalInDoubt");
        return row && row->valueView()->text().contains("pay-77");
    }));
    auto* clear = section->findChild<QPushButton*>("clearFailed");
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(clear->isEnabled());
    EXPECT_TRUE(section->findChild<QPushButton*>("requeueInDoubt")->isEnabled());
    test::saveScreenshot(&shown.window, "sync_section_fiscal");
}

}  // namespace
}  // namespace kelmor::ui
