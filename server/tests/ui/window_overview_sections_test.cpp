// The overview and organisation sections: what their cards show from the watched values, the
// stop of the server, and the branch change with its picker, checks and pull.
#include "platform/in_memory_preferences.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/branch_picker_dialog.h"
#include "server/ui/guarded_actions.h"
#include "server/ui/organization_section.h"
#include "server/ui/overview_section.h"
#include "server/ui/server_control_card.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"
#include "ui_kit/section_views.h"

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;

// A fixed start time makes the expected uptimes plain sums on top of it.
const DateTime kOverviewStart = DateTime::fromEpochSeconds(1'780'000'000);

ServerConfig overviewConfig(std::optional<std::string> branch = std::nullopt) {
    ServerConfig config;
    config.deviceId = "3f1c9a2e-7b1d-4c2a-9e55-0d6b1c2f9a10";
    config.branchId = std::move(branch);
    return config;
}

// The gaps are deliberate: the empty phone must show no row, the missing organisation name must
// show a placeholder, and b-2 is the branch used when the configuration names none.
ProfileDto overviewProfile() {
    return ProfileDto{.id = "u1",
                      .fullName = "Dilnoza Karimova",
                      .email = "dilnoza@kelmor.uz",
                      .phone = "",
                      .role = "admin",
                      .roleName = "branch_manager",
                      .organizationName = std::nullopt,
                      .branchId = "b-2"};
}

// Holds the values the overview watches, so a test can change one and look at the card. Only the
// server state starts with a value; configuration, session and ticker start empty, as they are
// before the first read.
struct OverviewFakes {
    std::shared_ptr<ValueFeed<Followed<ServerConfig>>> config =
        std::make_shared<ValueFeed<Followed<ServerConfig>>>();
    std::shared_ptr<ValueFeed<LanServerState>> lan =
        std::make_shared<ValueFeed<LanServerState>>(LanServerState{});
    std::shared_ptr<ValueFeed<SessionState>> session = std::make_shared<ValueFeed<SessionState>>();
    std::shared_ptr<ValueFeed<DateTime>> ticker = std::make_shared<ValueFeed<DateTime>>();
    int stops = 0;
    // The flag is set for the loopback entry alone. That entry must stay first, because the server
    // card test takes front() to get a machine without a LAN address.
    std::vector<InterfaceAddresses> interfaces = {
        {"lo", true, {"127.0.0.1", "::1"}},
        {"eth0", false, {"192.168.1.20", "fe80::1c2a", "fd00::7"}},
        {"wlan0", false, {"10.0.0.5"}}};

    OverviewSources sources() {
        return OverviewSources{.config = config->watch(),
                               .lanServer = lan->watch(),
                               .session = session->watch(),
                               .startedAt = kOverviewStart,
                               .ticker = ticker->watch(),
                               .stopServer = [this]() -> QCoro::Task<void> {
                                   ++stops;
                                   co_return;
                               },
                               .interfaces = [this] { return interfaces; }};
    }
};

// The marker tells a row that is not there from a row whose value is empty.
QString rowValue(KvRow* row) {
    return row ? row->valueView()->text() : QStringLiteral("<absent>");
}

TEST(WindowOverviewSection, ServerCardFollowsTheServerAndTheUptimeTicks) {
    OverviewFakes fakes;
    OverviewSection section(fakes.sources());
    section.resize(900, 900);
    section.show();
    // The configuration not read yet: a spinner, and the badge says starting.
    EXPECT_EQ(section.row("bind"), nullptr);
    EXPECT_EQ(section.serverBadge()->text(), "Ishga tushmoqda");

    // The checks after each set() do not spin the event loop, so the card has to update within the
    // call.
    fakes.config->set(Followed<ServerConfig>::ready(overviewConfig()));
    // 3 * 3600 + 5 seconds gives "3h 0m 5s": the minutes are shown even when they are zero.
    fakes.ticker->set(kOverviewStart.addSeconds(3 * 3600 + 5));
    EXPECT_EQ(rowValue(section.row("uptime")), "3h 0m 5s");
    fakes.ticker->set(kOverviewStart.addSeconds(3 * 3600 + 6));
    EXPECT_EQ(rowValue(section.row("uptime")), "3h 0m 6s");
    EXPECT_EQ(rowValue(section.row("bind")), "0.0.0.0:28080");
    EXPECT_EQ(rowValue(section.row("deviceId")), "3f1c9a2e-7b1d-4c2a-9e55-0d6b1c2f9a10");
    EXPECT_EQ(rowValue(section.row("bootTime")),
              QString::fromStdString(kOverviewStart.toLocal().toIsoString()));
    // The Z suffix would mean UTC; the operator is shown local time.
    EXPECT_FALSE(rowValue(section.row("bootTime")).endsWith("Z"));

    // The endpoint is what a till can use: this machine's LAN addresses (IPv4 first) when the
    // server listens on every interface, never the wildcard itself.
    struct Case {
        const char* name;
        LanServerState lan;
        bool lanAddresses;
        const char* badge;
        const char* endpoint;
    };
    const Case cases[] = {
        {"every interface",
         {LanServerState::Phase::listening, "0.0.0.0", 28080, {}},
         true,
         "Ishlayapti",
         "http://192.168.1.20:28080\nhttp://10.0.0.5:28080\nhttp://[fd00::7]:28080"},
        {"one address",
         {LanServerState::Phase::listening, "192.168.1.20", 28081, {}},
         true,
         "Ishlayapti",
         "http://192.168.1.20:28081"},
        {"no LAN address",
         {LanServerState::Phase::listening, "0.0.0.0", 28080, {}},
         false,
         "Ishlayapti",
         "LAN manzili topilmadi"},
        {"failed",
         {LanServerState::Phase::failed, {}, 0, "address in use"},
         true,
         "Xato",
         "<absent>"},
        {"starting", {}, true, "Ishga tushmoqda", "<absent>"},
    };
    // A copy, because the loop overwrites the interfaces in the fakes.
    const std::vector<InterfaceAddresses> all = fakes.interfaces;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the server state is set: the card reads the interfaces when that value
        // changes, not when the list does.
        fakes.interfaces = c.lanAddresses ? all : std::vector<InterfaceAddresses>{all.front()};
        fakes.lan->set(c.lan);
        EXPECT_EQ(section.serverBadge()->text(), c.badge);
        EXPECT_EQ(rowValue(section.row("endpoint")), c.endpoint);
        // The configured bind stays whatever the server does.
        EXPECT_EQ(rowValue(section.row("bind")), "0.0.0.0:28080");
    }
    // A configuration that can no longer be read replaces the earlier values with its reason.
    fakes.config->set(Followed<ServerConfig>::failed("prefs unreadable"));
    auto* error = section.findChild<QLabel*>("configError");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "Config xato: prefs unreadable");
}

TEST(WindowOverviewSection, SessionCardFromTheProfile) {
    OverviewFakes fakes;
    OverviewSection section(fakes.sources());
    const ServerLocalizationsEn en;
    // Re-texted before a session value exists, so the badge texts that follow are built from the
    // English texts.
    section.retext(en);
    auto badgeText = [&] {
        auto* badge = section.findChild<StatusBadge*>("sessionBadge");
        QString text;
        for (StatusBadge* b : section.sessionCard()->findChildren<StatusBadge*>("sessionBadge"))
            if (!b->isHidden() || true) text = b->text();
        return badge ? text : QString();
    };
    EXPECT_EQ(badgeText(), "Initializing...");
    fakes.session->set(SessionState::ready(std::nullopt));
    EXPECT_EQ(badgeText(), "No cloud session — press the Login button above");
    fakes.session->set(SessionState::ready(overviewProfile()));
    // The badge uses the role name, turned from "branch_manager" into words, and not the plain
    // role "admin".
    EXPECT_EQ(badgeText(), "Dilnoza Karimova • Branch manager");
    EXPECT_EQ(rowValue(section.row("email")), "dilnoza@kelmor.uz");
    EXPECT_EQ(section.row("phone"), nullptr);  // an empty phone shows no row
}

TEST(WindowOverviewSection, StopAsksAndCallsTheStopOnceOnYesOnly) {
    // A new window and new fakes for each answer keep the count of stops from one pass out of the
    // other.
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        OverviewFakes fakes;
        QWidget window;
        window.resize(900, 900);
        auto* section = new OverviewSection(fakes.sources(), &window);
        section->resize(900, 900);
        window.show();
        // Empty while the question is open. It is filled with either answer, so the test can wait
        // for the end of the action on "no" as well.
        std::optional<bool> stopped;
        // confirmAndStop() waits for the dialog, so it runs as a task while the test finds the
        // question and presses a button. The closure stays in scope because the coroutine reads
        // its captures from it.
        auto press = [&]() -> QCoro::Task<void> {
            stopped = co_await section->controlCard()->confirmAndStop();
        };
        auto task = press();
        QDialog* question = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (question = window.findChild<QDialog*>("askYesNo")); }));
        EXPECT_EQ(question->windowTitle(), "Serverni to'xtatasizmi?");
        question->findChild<QPushButton*>(yes ? "yes" : "no")->click();
        ASSERT_TRUE(spinUntil([&] { return stopped.has_value(); }));
        EXPECT_EQ(fakes.stops, yes ? 1 : 0);
    }
}

// ---- Organisation and branch ----

OrderedJson orgBranches() {
    // Covers the three forms of the active flag: true, missing and false. A missing flag counts as
    // active, so b-2 is shown as such. It also has no phone, so its card has no phone row.
    return OrderedJson::parse(R"([
        {"id":"b-1","name":"Toshkent filiali","address":"Amir Temur 1","phone":"+998 71 200 00 01","active":true},
        {"id":"b-2","name":"Chilonzor","address":"Bunyodkor 5"},
        {"id":"b-3","name":"Yopiq filial","address":"Samarqand","active":false}
    ])");
}

// The organisation section's counterpart of the overview fakes, with a record of the branch
// changes. Its callables point back to it, so it must outlive the section.
struct OrgFakes {
    std::shared_ptr<ValueFeed<Followed<ServerConfig>>> config =
        std::make_shared<ValueFeed<Followed<ServerConfig>>>();
    std::shared_ptr<ValueFeed<SessionState>> session = std::make_shared<ValueFeed<SessionState>>();
    std::shared_ptr<ValueFeed<Followed<OrderedJson>>> branches =
        std::make_shared<ValueFeed<Followed<OrderedJson>>>();
    // The default report blocks nothing. It is read when the check runs, so a test may set it
    // after creating the fakes.
    LogoutSafetyReport report;
    std::vector<std::pair<std::string, bool>> selected;
    int pulls = 0;
    int reloads = 0;
    std::string selectFailure;

    OrganizationSources sources() {
        OrganizationSources s;
        s.config = config->watch();
        s.session = session->watch();
        s.branches = branches->watch();
        s.branch.safety = [this]() -> QCoro::Task<LogoutSafetyReport> { co_return report; };
        s.branch.select = [this](std::string id, bool confirmed) -> QCoro::Task<void> {
            // Recorded before a possible failure, so a test can tell an attempt that failed from
            // one that was not made.
            selected.emplace_back(id, confirmed);
            if (!selectFailure.empty()) throw std::invalid_argument(selectFailure);
            co_return;
        };
        s.branch.startBootstrapPull = [this] { ++pulls; };
        s.reloadSession = [this] { ++reloads; };
        return s;
    }
};

// Searches the branch card alone, and gives an empty string when it has no badge of that name.
QString orgBadge(OrganizationSection& section, const char* name) {
    auto* badge = section.branchCard()->findChild<StatusBadge*>(name);
    return badge ? badge->text() : QString();
}

TEST(WindowOrganizationSection, BranchCardFromTheConfigurationTheProfileAndTheCache) {
    OrgFakes fakes;
    QWidget window;
    window.resize(900, 800);
    auto* section = new OrganizationSection(fakes.sources(), &window);
    section->resize(900, 800);
    window.show();
    fakes.session->set(SessionState::ready(std::nullopt));
    fakes.config->set(Followed<ServerConfig>::ready(overviewConfig()));
    // Neither the configuration nor a profile names a branch, so the card explains how one gets
    // set.
    EXPECT_EQ(orgBadge(*section, "branchBadge"),
              "Filial tanlanmagan — cloud login qilingach avtomatik o'rnatiladi");
    EXPECT_TRUE(section->reloginButton());

    // No configured branch, a profile naming one: that one, from the cache.
    fakes.session->set(SessionState::ready(overviewProfile()));
    // The profile has supplied the id b-2 but the list of branches has not arrived. That is shown
    // as loading, not as a branch missing from the cache.
    EXPECT_EQ(orgBadge(*section, "branchBadge"), "Filial ma'lumoti yuklanmoqda...");
    fakes.branches->set(Followed<OrderedJson>::ready(orgBranches()));
    EXPECT_EQ(section->findChild<QLabel*>("branchName")->text(), "Chilonzor");
    EXPECT_EQ(orgBadge(*section, "activeBadge"), "FAOL");
    EXPECT_EQ(rowValue(section->row("branchId")), "b-2");
    EXPECT_EQ(section->row("phone"), nullptr);
    EXPECT_TRUE(section->changeButton());
    EXPECT_EQ(section->findChild<QLabel*>("organizationName")->text(),
              "— Tashkilot nomi cloud'da yo'q —");
    EXPECT_EQ(rowValue(section->row("role")), "Filial menejeri");

    // The configured branch takes precedence over the one in the profile: b-3 is shown although
    // the profile still says b-2.
    fakes.config->set(Followed<ServerConfig>::ready(overviewConfig("b-3")));
    EXPECT_EQ(orgBadge(*section, "activeBadge"), "NOFAOL");
    test::saveScreenshot(&window, "window_organization_section");

    fakes.config->set(Followed<ServerConfig>::ready(overviewConfig("b-9")));
    EXPECT_EQ(orgBadge(*section, "branchBadge"),
              "Cache'da bu filial topilmadi — Sync bo'limidagi \"Manual bootstrap pull\"ni bosing");
    // The id stays visible for a branch the cache does not know, so the operator can still see
    // what is configured.
    EXPECT_EQ(rowValue(section->row("branchId")), "b-9");

    // One cached branch: nothing to change to.
    fakes.branches->set(Followed<OrderedJson>::ready(OrderedJson::parse(R"([{"id":"b-9"}])")));
    EXPECT_FALSE(section->changeButton());
    EXPECT_EQ(section->findChild<QLabel*>("branchName")->text(), "— nomsiz filial —");

    // The organisation card's sign-in reloads the session and runs no logout.
    fakes.session->set(SessionState::failed("store unreadable"));
    ASSERT_TRUE(section->reloginButton());
    EXPECT_EQ(section->findChild<QLabel*>("reloginMessage")->text(), "Auth: store unreadable");
    section->reloginButton()->click();
    EXPECT_EQ(fakes.reloads, 1);
}

// Waits until the picker exists and is visible. Returns null when it does not appear and leaves
// the check to the caller, since a fatal gtest assertion cannot be used in a function that returns
// a value.
BranchPickerDialog* openPicker(QWidget* window) {
    BranchPickerDialog* picker = nullptr;
    if (!spinUntil([&] {
            picker = window->findChild<BranchPickerDialog*>();
            return picker && picker->isVisible();
        }))
        return nullptr;
    return picker;
}

TEST(WindowBranchPicker, FiltersMarksAndRefusesToCloseWhenRequired) {
    const ServerLocalizationsUz uz;
    QWidget window;
    window.show();
    // The outer optional says whether pick() has finished, the inner one holds the chosen id. This
    // keeps "still open" apart from "closed without a choice".
    std::optional<std::optional<std::string>> result;
    auto run = [&]() -> QCoro::Task<void> {
        // Called with b-1 as the current branch and with a choice required, which is why there is
        // no cancel button.
        result = co_await BranchPickerDialog::pick(&window, orgBranches(), "b-1", true, uz);
    };
    auto task = run();
    BranchPickerDialog* picker = openPicker(&window);
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->cancelButton(), nullptr);
    EXPECT_EQ(picker->card("b-1")->findChild<StatusBadge*>("currentBadge")->text(), "JORIY");
    EXPECT_EQ(picker->card("b-3")->findChild<StatusBadge*>("inactiveBadge")->text(), "NOFAOL");
    // b-2 is not current and has no active flag, so it gets neither badge.
    EXPECT_EQ(picker->card("b-2")->findChildren<StatusBadge*>().size(), 0);
    test::saveScreenshot(picker, "window_branch_picker");

    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape and close() are the two ways a dialog is usually dismissed. Both must leave it open,
    // and pick() unfinished.
    QApplication::sendEvent(picker, &esc);
    picker->close();
    // A dialog that closes with a delay would still look open right after the calls, so events run
    // for a moment first.
    test::spinFor(30);
    EXPECT_TRUE(picker->isVisible());
    EXPECT_FALSE(result.has_value());

    struct Filter {
        const char* text;
        std::vector<std::string> ids;
    };
    // The filter ignores case and looks at name and address: "TOSH" finds b-1 by name, "bunyod"
    // finds b-2 by address. "200 00" occurs only in the phone of b-1 and finds nothing. An empty
    // text brings back the whole list in its original order.
    for (const Filter& f : {Filter{"TOSH", {"b-1"}}, Filter{"bunyod", {"b-2"}},
                            Filter{"200 00", {}}, Filter{"", {"b-1", "b-2", "b-3"}}}) {
        SCOPED_TRACE(f.text);
        picker->filter()->setText(f.text);
        EXPECT_EQ(picker->visibleIds(), f.ids);
        EXPECT_EQ(picker->findChild<QLabel*>("noMatch") != nullptr, f.ids.empty());
    }
    // Required: the current branch can be chosen too.
    picker->choose("b-1");
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::optional<std::string>("b-1"));
}

TEST(WindowOrganizationSection, ChangingTheBranchChecksAsksSelectsAndPulls) {
    // One row describes the path through the dialogs. What confirm means depends on the report:
    // the answer to the question when nothing blocks, or forcing the change in the block dialog.
    struct Case {
        const char* name;
        LogoutSafetyReport report;
        const char* choose;  // the card tapped
        bool confirm;        // yes in the question / force in the block dialog
        std::vector<std::pair<std::string, bool>> selected;
        int pulls;
    };
    // The flag passed to select tells the two paths apart. Yes to the plain question gives {"b-2",
    // false}; forcing past three pending entries gives {"b-3", true}. Without a change there is no
    // select and no pull.
    const Case cases[] = {
        {"the current one again: nothing", {}, "b-1", true, {}, 0},
        {"another, asked, yes", {}, "b-2", true, {{"b-2", false}}, 1},
        {"another, asked, no", {}, "b-2", false, {}, 0},
        {"three unsent entries: blocked, cancelled", {.pendingOutbox = 3}, "b-2", false, {}, 0},
        {"three unsent entries: forced", {.pendingOutbox = 3}, "b-3", true, {{"b-3", true}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrgFakes fakes;
        fakes.report = c.report;
        QWidget window;
        window.resize(900, 800);
        auto* section = new OrganizationSection(fakes.sources(), &window);
        section->resize(900, 800);
        window.show();
        fakes.session->set(SessionState::ready(overviewProfile()));
        // The configuration says b-1 while the profile says b-2. The configured one counts as
        // current, so b-2 is a real change here.
        fakes.config->set(Followed<ServerConfig>::ready(overviewConfig("b-1")));
        fakes.branches->set(Followed<OrderedJson>::ready(orgBranches()));
        bool done = false;
        auto run = [&]() -> QCoro::Task<void> {
            co_await section->showBranchPicker();
            done = true;
        };
        auto task = run();
        BranchPickerDialog* picker = openPicker(&window);
        ASSERT_TRUE(picker);
        // The choice is optional when changing a branch, so this picker can be cancelled, unlike
        // the required one.
        ASSERT_TRUE(picker->cancelButton());
        picker->choose(c.choose);
        // Wrapped in std::string so that the text is compared and not two pointers.
        if (std::string(c.choose) == "b-1") {
            // The current card does not react; cancelling changes nothing.
            EXPECT_TRUE(picker->isVisible());
            // Cancelling is what ends the task in this case; without it the wait for done below
            // would time out.
            picker->cancelButton()->click();
        } else if (c.report.blocks()) {
            BlockedDialog* blocked = nullptr;
            // With pending entries the block dialog takes the place of the yes/no question.
            ASSERT_TRUE(spinUntil([&] { return (blocked = window.findChild<BlockedDialog*>()); }));
            EXPECT_EQ(blocked->windowTitle(), "Filialni almashtirish bloklandi");
            EXPECT_EQ(blocked->bullets(), QStringList{"sync kutayotgan yozuv: 3"});
            if (c.confirm) {
                // The name typed is that of b-1, the branch being left, not of the b-3 that was
                // chosen. It goes in before the force button is pressed.
                blocked->confirmation()->setText("Toshkent filiali");
                blocked->forceButton()->click();
            } else {
                blocked->cancelButton()->click();
            }
        } else {
            QDialog* question = nullptr;
            ASSERT_TRUE(
                spinUntil([&] { return (question = window.findChild<QDialog*>("askYesNo")); }));
            // The question must name both ends of the change, first the branch being left and then
            // the new one.
            EXPECT_TRUE(question->findChild<QLabel*>()->text().contains(
                "\"Toshkent filiali\" filialidan \"Chilonzor\" filialiga"));
            question->findChild<QPushButton*>(c.confirm ? "yes" : "no")->click();
        }
        ASSERT_TRUE(spinUntil([&] { return done; }));
        // Leaves time for a pull that should not happen, or a second one, to be counted before the
        // comparison.
        test::spinFor(20);
        EXPECT_EQ(fakes.selected, c.selected);
        EXPECT_EQ(fakes.pulls, c.pulls);
        if (c.pulls) {
            auto* notice = window.findChild<QLabel*>("Notice");
            ASSERT_TRUE(notice);
            EXPECT_TRUE(notice->text().startsWith("Filial \""));
        }
    }
}

TEST(WindowOrganizationSection, AFailedChangeSaysWhyAndPullsNothing) {
    OrgFakes fakes;
    fakes.selectFailure = "branchId bo'sh bo'lmasligi kerak";
    QWidget window;
    window.resize(900, 800);
    auto* section = new OrganizationSection(fakes.sources(), &window);
    window.show();
    fakes.session->set(SessionState::ready(overviewProfile()));
    // No branch is configured, although the profile names b-2. The change therefore goes straight
    // to select, which is the step that fails here.
    fakes.config->set(Followed<ServerConfig>::ready(overviewConfig()));
    fakes.branches->set(Followed<OrderedJson>::ready(orgBranches()));
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        co_await section->showBranchPicker();
        done = true;
    };
    auto task = run();
    BranchPickerDialog* picker = openPicker(&window);
    ASSERT_TRUE(picker);
    picker->choose("b-2");  // no branch stored yet: nothing to check or ask
    ASSERT_TRUE(spinUntil([&] { return done; }));
    test::spinFor(20);
    // The attempt reached select and was recorded before the throw, so the missing pull below is
    // due to the failure and not to a change that was never tried.
    EXPECT_EQ(fakes.selected.size(), 1u);
    EXPECT_EQ(fakes.pulls, 0);
    ASSERT_TRUE(window.findChild<QLabel*>("Notice"));
    // The notice puts the general word for an error before the text of the exception, so the
    // operator sees the actual reason.
    EXPECT_EQ(window.findChild<QLabel*>("Notice")->text(),
              "Xato: branchId bo'sh bo'lmasligi kerak");
}

}  // namespace
}  // namespace kelmor::ui
