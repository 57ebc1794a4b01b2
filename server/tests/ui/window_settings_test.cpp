// The settings section over the real configuration controller and in-memory preferences: a
// bind change stops the LAN server, stores, and starts it again in that order; refusals store
// nothing and leave the server where it was; a restart that fails puts the old value back; the
// fiscal card follows the block state it watches; the reset names what it removes.
#include "server/ui/settings_section.h"

#include "platform/in_memory_preferences.h"
#include "server/core/config/server_config_controller.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/config/server_prefs.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/rest/bind_check.h"
#include "server/ui/clear_data_card.h"
#include "server/ui/language_card.h"
#include "tests/support/event_loop.h"
#include "tests/support/screenshot.h"
#include "ui_kit/section_views.h"

#include <QCheckBox>
#include <QCoroTimer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::ui {
namespace {

using test::runTask;
using test::spinUntil;
namespace keys = config_keys;

// The static object outlives every section, so the sources can hand out a reference to it. It is
// the Uzbek set, which is why the expected messages in these tests are in Uzbek.
const ServerLocalizations& settingsTestTexts() {
    static const ServerLocalizationsUz uz;
    return uz;
}

// The controller, the preferences, a LAN server that only records what is done to it, the
// fiscal block state and the pull, wired as the composition root wires them.
struct SettingsRig {
    // The callbacks made in this struct capture its address, so a rig must outlive the section
    // built on it and must not be moved. Tests declare the rig first, and it is therefore
    // destroyed last.
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    // Replaced as a whole by reload() and null while failLoad is set, so code that reads it has to
    // expect null unless a load is known to have worked.
    std::shared_ptr<const ServerConfig> config;
    // Told of every reload, as the container tells its listeners after a store.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> watchers;
    // The log the tests compare for order: "stop", "stored port N" and "restart", in the sequence
    // they happened.
    std::vector<std::string> steps;
    // The port the pretend server answers on; 0 while it is stopped.
    int servedPort = 0;
    int failRestartsOnPort = 0;  // a restart onto this port fails (another program holds it)
    bool failLoad = false;
    bool tax = true;
    int pulls = 0;
    int clears = 0;
    bool clearAnswer = true;
    std::shared_ptr<InMemoryPreferences> fiscalPrefs = std::make_shared<InMemoryPreferences>();
    // Declared after fiscalPrefs, which it is built from, and ready before the constructor body
    // runs, because reload() calls it. The callbacks read tax and config at the time of the
    // question, and a configuration that could not be loaded counts as fiscal mandatory.
    FiscalBlockState block{fiscalPrefs,
                           [this] { return tax; },
                           [this] { return !config || config->fiscalMandatory; },
                           {}};
    std::shared_ptr<ServerConfigController> controller;

    SettingsRig() {
        // Loads first because the next line reads config->port. With empty preferences that is the
        // default, 28080, and the load leaves one "stored port 28080" in steps, which tests clear
        // before they act.
        reload();
        servedPort = config->port;
        ServerConfigControllerDeps deps;
        auto store = prefs;
        deps.preferences = [store]() -> QCoro::Task<std::shared_ptr<Preferences>> {
            co_return std::shared_ptr<Preferences>(store);
        };
        // The controller calls this after a store, which is what turns a stored value into the
        // current configuration and a line in steps.
        deps.reload = [this] { reload(); };
        controller = std::make_shared<ServerConfigController>(std::move(deps));
    }

    void reload() {
        config = failLoad ? nullptr
                          : std::make_shared<const ServerConfig>(
                                ServerConfig::fromPreferences(ServerPrefs(prefs), "dev"));
        // Logged on each successful load, whichever key was changed. A new lock TTL therefore also
        // leaves "stored port 28080", and tests of such fields count the "stop" entries instead of
        // expecting an empty log.
        if (config) steps.push_back("stored port " + std::to_string(config->port));
        // Reconsidered before the watchers are told, so that a section refreshing itself reads a
        // block state that matches the new configuration.
        block.reconsider();
        // Iterates over a copy, because a callback may register another watcher and growing the
        // vector would invalidate the iterators. A QPointer becomes null when its object is
        // destroyed, so watchers of deleted sections are skipped.
        const auto now = watchers;
        for (const auto& [context, changed] : now)
            if (context) changed();
    }

    QCoro::Task<void> stop() {
        steps.push_back("stop");
        servedPort = 0;
        co_return;
    }
    // Takes the port from the loaded configuration, so the server moves only if the new value was
    // stored and reloaded first. The step is logged before the failure is thrown, so failed
    // attempts are in the log too, and servedPort then stays at the 0 that stop() left.
    QCoro::Task<void> restart() {
        steps.push_back("restart");
        const int port = config->port;
        if (port == failRestartsOnPort)
            throw std::runtime_error("bind failed: address in use, token=abc123");
        servedPort = port;
        co_return;
    }
    QCoro::Task<std::string> clearData(bool) {
        // Counted before the refusal, so clears is the number of attempts and not of successes.
        ++clears;
        if (!clearAnswer) throw LogoutBlockedException(LogoutSafetyReport{.pendingOutbox = 3});
        co_return std::string();
    }

    // May be called more than once for a rig: each result is a separate set of callbacks over the
    // same shared state, which lets a test replace one callback and keep the rest.
    SettingsSources sources() {
        SettingsSources s;
        s.texts = []() -> const ServerLocalizations& { return settingsTestTexts(); };
        // Asked anew each time, so a section that refreshes after a reload gets the new
        // configuration, or the error text when loading fails.
        s.config = [this]() -> SettingsConfig {
            if (failLoad) return {nullptr, "preferences unreadable"};
            return {config, {}};
        };
        s.watchConfig = [this](QObject* context, std::function<void()> changed) {
            watchers.emplace_back(context, changed);
        };
        auto c = controller;
        s.controller = [c]() -> QCoro::Task<std::shared_ptr<ServerConfigController>> {
            co_return c;
        };
        s.stopServer = [this] { return stop(); };
        s.restartServer = [this] { return restart(); };
        // Runs the real bind check with two ports reserved for the server's own services.
        // servedPort is read at the time of the call, so the check knows which port the server
        // itself is holding. A refusal thrown here reaches the section when it awaits the task.
        s.checkBind = [this](std::string host, int port) -> QCoro::Task<void> {
            checkBindAddress(host, port,
                             {.reservedPorts = {28082, 8021}, .currentPort = servedPort});
            co_return;
        };
        s.pullAfterClear = [this] { ++pulls; };
        s.resetKeys = ServerConfigController::resetKeys();
        s.dangerous.clearLocalData = [this](bool force) { return clearData(force); };
        s.dangerous.fullLogout = [](bool) -> QCoro::Task<std::string> { co_return ""; };
        s.dangerous.branchName = [] { return std::string("Chilonzor"); };
        s.dangerous.texts = s.texts;
        s.fiscal.taxIntegration = [this] { return tax; };
        s.fiscal.blockStatus = [this]() -> std::optional<FiscalBlockStatus> {
            return block.status(0);
        };
        // The context object is the receiver of the connection, so Qt drops it when the card is
        // destroyed and the callback cannot run on a dead widget.
        s.fiscal.watchBlock = [this](QObject* context, std::function<void()> changed) {
            QObject::connect(&block, &FiscalBlockState::statusChanged, context,
                             [changed] { changed(); });
        };
        s.fiscal.clearBlock = [this] { return block.clearManualBlock(); };
        return s;
    }
};

// Answers the open yes/no question; the question's text when asked, empty when none came.
QString answerQuestion(QWidget* window, bool yes) {
    // A QPointer because the dialog is deleted while this function still watches it: it turns null
    // at that moment, where a plain pointer would dangle.
    QPointer<QDialog> question;
    if (!spinUntil([&] {
            question = window->findChild<QDialog*>("askYesNo");
            return question && question->isVisible();
        }))
        return {};
    // The title and all label texts are gathered before the click, since the dialog and its labels
    // are gone afterwards.
    QString text = question->windowTitle() + "\n";
    for (QLabel* label : question->findChildren<QLabel*>())
        text += label->text() + "\n";
    question->findChild<QPushButton*>(yes ? "yes" : "no")->click();
    // Gone, not only hidden: the answered question is deleted later, and until then a look for
    // the next question would find this one.
    spinUntil([&] { return question.isNull(); });
    return text;
}

// A hidden notice counts as none, so comparing with an empty string checks that nothing is
// announced, even if the label still holds an old text.
QString settingsNotice(QWidget* window) {
    auto* notice = window->findChild<QLabel*>("Notice");
    return notice && notice->isVisible() ? notice->text() : QString();
}

struct ShownSettings {
    // Created without a parent and then handed to the scroll area, which owns it from setWidget
    // on; section is only a way to reach it and must not be deleted.
    explicit ShownSettings(SettingsRig& rig) : section(new SettingsSection(rig.sources())) {
        scroll.setWidgetResizable(true);
        scroll.setWidget(section);
        scroll.resize(820, 900);
        scroll.show();
    }
    SettingsSection* operator->() const { return section; }
    void type(const char* input, const QString& text) const {
        section->input(input)->field()->setText(text);
    }
    // The click only starts the change, which runs as a coroutine. This waits until the section is
    // no longer busy and then handles the events still queued, so that the notice and the badge
    // can be read straight after.
    void apply(const char* input) const {
        section->input(input)->applyButton()->click();
        spinUntil([this] { return !section->isBusy(); });
        QCoreApplication::processEvents();
    }
    QString error() const {
        // Visibility is judged relative to the section, so a badge scrolled out of view still
        // counts as shown, while one that was hidden gives an empty string whatever text it keeps.
        return section->errorBadge()->isVisibleTo(section) ? section->errorBadge()->text()
                                                           : QString();
    }
    QScrollArea scroll;
    SettingsSection* section;
};

TEST(WindowSettings, APortChangeStopsStoresAndRestartsInThatOrder) {
    SettingsRig rig;
    ShownSettings shown(rig);
    // Removes the "stored port 28080" left by the rig's own first load, so that the comparison
    // below sees only what the click caused.
    rig.steps.clear();
    shown.type("port", "28081");
    shown.apply("port");
    const std::vector<std::string> expected = {"stop", "stored port 28081", "restart"};
    EXPECT_EQ(rig.steps, expected);
    EXPECT_EQ(rig.servedPort, 28081);
    EXPECT_EQ(rig.prefs->getString(keys::kPort), "28081");
    EXPECT_EQ(settingsNotice(shown->window()), "Server 28081 portda qayta ishga tushdi");
    EXPECT_EQ(shown.error(), "");
}

TEST(WindowSettings, RefusedPortsStoreNothingAndLeaveTheServerRunning) {
    // A port another program holds now: the address is test-bound before anything is stored.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    const QString held = QString::number(holder.serverPort());
    struct Case {
        QString input;
        const char* refusal;
    };
    // The cases cover each ground for refusal: outside 1..65535, not a whole number (empty or
    // blank), reserved in the rig's checkBind, and already bound by the holder.
    const Case cases[] = {
        {"70000", "Port 1..65535 oralig'ida bo'lishi kerak"},
        {"0", "Port 1..65535 oralig'ida bo'lishi kerak"},
        {"", "Port butun son bo'lishi kerak"},
        {"  ", "Port butun son bo'lishi kerak"},
        {"28082", "Port 28082 serverning o'z xizmati"},
        {"8021", "Port 8021 serverning o'z xizmati"},
        {held, "band yoki ochib bo'lmaydi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        // A new rig and section for each case, so that an error left by one input cannot satisfy
        // the check of the next.
        SettingsRig rig;
        ShownSettings shown(rig);
        rig.steps.clear();
        shown.type("port", c.input);
        shown.apply("port");
        EXPECT_TRUE(shown.error().contains(c.refusal)) << shown.error().toStdString();
        // The message after << is evaluated only when the check fails, that is when steps has an
        // element, so front() is not called on an empty vector.
        EXPECT_TRUE(rig.steps.empty()) << rig.steps.front();
        EXPECT_EQ(rig.servedPort, 28080);
        // The key must stay absent: the 28080 being served is the default and was not written.
        EXPECT_EQ(rig.prefs->getString(keys::kPort), std::nullopt);
    }
}

TEST(WindowSettings, ARestartThatFailsPutsTheOldPortBackAndSaysSo) {
    SettingsRig rig;
    // Only 28090 fails, so the second restart, back on 28080, succeeds. The port passes the bind
    // check beforehand, and the failure comes when the server has already been stopped.
    rig.failRestartsOnPort = 28090;
    ShownSettings shown(rig);
    rig.steps.clear();
    shown.type("port", "28090");
    shown.apply("port");
    // Going back is a second store and restart: the first restart throws with servedPort at 0,
    // 28080 is stored, the rig reloads, and restart() then reads 28080 and serves it.
    const std::vector<std::string> expected = {"stop", "stored port 28090", "restart",
                                               "stored port 28080", "restart"};
    EXPECT_EQ(rig.steps, expected);
    EXPECT_EQ(rig.servedPort, 28080);
    // Before the change this key was absent; after the rollback the old port is stored explicitly.
    EXPECT_EQ(rig.prefs->getString(keys::kPort), "28080");
    EXPECT_TRUE(shown.error().contains("28080 da ishlayapti")) << shown.error().toStdString();
    // The rig's exception text carries a token on purpose, so this proves the raw message is not
    // copied into the badge.
    EXPECT_FALSE(shown.error().contains("abc123")) << "the token is shown";
    EXPECT_EQ(settingsNotice(shown->window()), "");
}

TEST(WindowSettings, HostMustBeAnAddressOfThisMachine) {
    struct Case {
        QString input;
        bool accepted;
        const char* shown;
    };
    // The two wildcard and loopback addresses can be bound on this machine. The refused ones are a
    // blank, a name instead of an address, and a well-formed address from a range reserved for
    // documentation, which no interface here should have.
    const Case cases[] = {
        {"127.0.0.1", true, "Host 127.0.0.1 ga o'rnatildi"},
        {"::", true, "Host :: ga o'rnatildi"},
        {"   ", false, "Host bo'sh bo'lmasligi kerak"},
        {"kassa.local", false, "Host shu kompyuterning IP manzili"},
        {"203.0.113.9", false, "Host shu kompyuterning IP manzili"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        SettingsRig rig;
        ShownSettings shown(rig);
        rig.steps.clear();
        shown.type("host", c.input);
        shown.apply("host");
        if (c.accepted) {
            EXPECT_EQ(settingsNotice(shown->window()), c.shown);
            EXPECT_EQ(rig.prefs->getString(keys::kHost), c.input.toStdString());
            // A host change needs the server rebound just as a port change does, so the log starts
            // with the stop and ends with the restart.
            EXPECT_EQ(rig.steps.front(), "stop");
            EXPECT_EQ(rig.steps.back(), "restart");
        } else {
            EXPECT_TRUE(shown.error().contains(c.shown)) << shown.error().toStdString();
            EXPECT_EQ(rig.prefs->getString(keys::kHost), std::nullopt);
            EXPECT_TRUE(rig.steps.empty());
        }
    }
}

TEST(WindowSettings, CloudWebSocketAddressMustBeEncryptedUnlessLocal) {
    struct Case {
        QString input;
        std::optional<std::string> stored;
        const char* shown;  // the notice, or part of the red badge when refused
    };
    const Case cases[] = {
        {"wss://cloud.example/ws", "wss://cloud.example/ws",
         "Cloud WS URL yangilandi: wss://cloud.example/ws"},
        {"ws://127.0.0.1:9/ws", "ws://127.0.0.1:9/ws",
         "Cloud WS URL yangilandi: ws://127.0.0.1:9/ws"},
        {"ws://10.0.0.1/ws", std::nullopt, "wss:// bilan boshlanishi kerak"},
        {"https://cloud.example/ws", std::nullopt, "wss:// bilan boshlanishi kerak"},
        {"cloud.example", std::nullopt, "wss:// bilan boshlanishi kerak"},
        {"", std::nullopt, "Cloud WS o'chirildi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        SettingsRig rig;
        // Starting from a stored address separates the two outcomes: a refusal keeps the old
        // value, while switching off deletes it. The write bypasses the controller, so the rig has
        // to be reloaded by hand.
        runTask(rig.prefs->setString(keys::kCloudWsUrl, "wss://old.example/ws"));
        rig.reload();
        ShownSettings shown(rig);
        rig.steps.clear();
        shown.type("cloudWs", c.input);
        shown.apply("cloudWs");
        // A missing stored value stands for two things in the table, a refusal and switching off;
        // only the empty input means the latter.
        const bool refused = c.stored == std::nullopt && !c.input.isEmpty();
        if (refused) {
            EXPECT_TRUE(shown.error().contains(c.shown)) << shown.error().toStdString();
            EXPECT_EQ(rig.prefs->getString(keys::kCloudWsUrl), "wss://old.example/ws");
        } else {
            EXPECT_EQ(settingsNotice(shown->window()), c.shown);
            EXPECT_EQ(rig.prefs->getString(keys::kCloudWsUrl), c.stored);
        }
        // This address concerns the outgoing connection, so changing it must leave the LAN server
        // running.
        EXPECT_EQ(std::count(rig.steps.begin(), rig.steps.end(), "stop"), 0);
    }
    // Switched off, the card says so.
    SettingsRig off;
    ShownSettings shown(off);
    EXPECT_EQ(shown->findChild<QLabel*>() != nullptr, true);
    bool offShown = false;
    // The label is found by its text among all labels of the section, so the check does not depend
    // on where the card puts it.
    for (QLabel* label : shown->findChildren<QLabel*>())
        offShown = offShown || label->text() == "— (off)";
    EXPECT_TRUE(offShown);
}

TEST(WindowSettings, IntervalsAreCheckedByTheControllerAndReported) {
    struct Case {
        const char* input;
        QString text;
        const char* key;
        std::optional<std::string> stored;
        const char* shown;
    };
    // Values on both sides of a limit are paired where it matters: 168 is stored and 169 refused,
    // 5 is stored and 4 refused. An empty field fails earlier, because it is not a whole number.
    // An absent stored value marks a refusal.
    const Case cases[] = {
        {"kdsMaxAge", "168", keys::kKdsActiveMaxAgeHr, "168", "KDS board max age yangilandi: 168"},
        {"kdsMaxAge", "169", keys::kKdsActiveMaxAgeHr, std::nullopt,
         "KDS yosh chegarasi 1..168 soat oralig'ida bo'lishi kerak"},
        {"lockTtl", "5", keys::kLockTtlSec, "5", "Lock TTL yangilandi: 5"},
        {"lockTtl", "4", keys::kLockTtlSec, std::nullopt, "Lock TTL kamida 5 sek"},
        {"outboxDrain", "0", keys::kOutboxDrainSec, std::nullopt, "Drain interval kamida 1 sek"},
        {"cloudPull", "", keys::kCloudPullSec, std::nullopt,
         "Cloud pull interval: butun son kiriting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " = " + c.text.toStdString());
        SettingsRig rig;
        ShownSettings shown(rig);
        rig.steps.clear();
        shown.type(c.input, c.text);
        shown.apply(c.input);
        EXPECT_EQ(rig.prefs->getString(c.key), c.stored);
        if (c.stored)
            EXPECT_EQ(settingsNotice(shown->window()), c.shown);
        else
            EXPECT_TRUE(shown.error().contains(c.shown)) << shown.error().toStdString();
        EXPECT_EQ(std::count(rig.steps.begin(), rig.steps.end(), "stop"), 0);
    }
}

TEST(WindowSettings, SwitchesStoreThroughTheGuardOnlyPinRestartsTheServer) {
    SettingsRig rig;
    ShownSettings shown(rig);
    rig.steps.clear();
    shown->onlyPinSwitch()->click();
    // The value is stored before the server is back, so waiting for the key alone could end before
    // "restart" is logged.
    spinUntil([&] { return rig.prefs->getString(keys::kOnlyPin) == "true" && !shown->isBusy(); });
    EXPECT_EQ(rig.steps.front(), "stop");
    EXPECT_EQ(rig.steps.back(), "restart");
    EXPECT_TRUE(shown->onlyPinSwitch()->isChecked());
    EXPECT_EQ(settingsNotice(shown->window()), "Xodim rejimi yoqildi (faqat PIN)");

    // Cleared so that the count below covers only the force-close switch and not the stop caused
    // by the one before.
    rig.steps.clear();
    shown->forceCloseSwitch()->click();
    spinUntil([&] {
        return rig.prefs->getString(keys::kForceCloseOrders) == "true" && !shown->isBusy();
    });
    EXPECT_EQ(std::count(rig.steps.begin(), rig.steps.end(), "stop"), 0);
    EXPECT_TRUE(shown->forceCloseSwitch()->isChecked());
}

TEST(WindowSettings, WhileAChangeRunsEveryChangeControlIsDisabled) {
    SettingsRig rig;
    ShownSettings shown(rig);
    // A stop that waits: the change is in flight while it waits.
    bool release = false;
    SettingsSources slow = rig.sources();
    slow.stopServer = [&release]() -> QCoro::Task<void> {
        // Suspends for five milliseconds at a time instead of blocking, so the event loop keeps
        // running and the disabled controls can be inspected while the change is in flight.
        while (!release)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    };
    auto* section = new SettingsSection(slow);
    // The scroll area deletes the widget it held when it gets a new one, so the section that shown
    // points to is gone and the rest of the test uses the local one.
    shown.scroll.setWidget(section);
    section->input("port")->field()->setText("28085");
    section->input("port")->applyButton()->click();
    ASSERT_TRUE(spinUntil([&] { return section->isBusy(); }));
    // Finds the inputs by type, so a field added to the section later is covered without changing
    // this test.
    for (InputApply* input : section->findChildren<InputApply*>())
        EXPECT_FALSE(input->applyButton()->isEnabled()) << input->objectName().toStdString();
    EXPECT_FALSE(section->onlyPinSwitch()->isEnabled());
    EXPECT_FALSE(section->forceCloseSwitch()->isEnabled());
    EXPECT_FALSE(section->fiscalCard()->mandatorySwitch()->isEnabled());
    EXPECT_FALSE(section->resetButton()->isEnabled());
    EXPECT_FALSE(section->clearDataCard()->clearButton()->isEnabled());
    // Lifting a block and choosing the language never wait for a change.
    EXPECT_TRUE(section->fiscalCard()->clearButton()->isEnabled());
    release = true;
    ASSERT_TRUE(spinUntil([&] { return !section->isBusy(); }));
    // Once the stop returns, the change goes on and stores the port, so the wait delayed it
    // without cancelling it.
    EXPECT_EQ(rig.prefs->getString(keys::kPort), "28085");
    EXPECT_TRUE(section->resetButton()->isEnabled());
}

TEST(WindowSettings, TurningMandatoryFiscalOffAsksAndCancelStoresNothing) {
    SettingsRig rig;
    ShownSettings shown(rig);
    QCheckBox* mandatory = shown->fiscalCard()->mandatorySwitch();
    ASSERT_TRUE(shown->fiscalCard()->isVisibleTo(shown.section));
    EXPECT_TRUE(mandatory->isChecked());
    // The click flips the checkbox before the question is answered, so a cancel has to set it
    // back; the checks after the answer cover both the switch and the preferences.
    mandatory->click();
    const QString asked = answerQuestion(shown->window(), false);
    EXPECT_TRUE(asked.contains("Majburiy fiskalni o'chirish")) << asked.toStdString();
    EXPECT_TRUE(asked.contains("Soliq integratsiyasi yoqilgan"));
    QCoreApplication::processEvents();
    // Mandatory is the default and was never written, so a cancel must leave the key absent and
    // not store "true".
    EXPECT_EQ(rig.prefs->getString(keys::kFiscalMandatory), std::nullopt);
    EXPECT_TRUE(mandatory->isChecked());

    mandatory->click();
    answerQuestion(shown->window(), true);
    ASSERT_TRUE(spinUntil([&] { return rig.prefs->getString(keys::kFiscalMandatory) == "false"; }));
    spinUntil([&] { return !mandatory->isChecked(); });
    EXPECT_FALSE(mandatory->isChecked());

    // Switching it on asks nothing.
    mandatory->click();
    ASSERT_TRUE(spinUntil([&] { return rig.prefs->getString(keys::kFiscalMandatory) == "true"; }));
    // This search would also find an answered dialog that is still waiting to be deleted;
    // answerQuestion() waits until that one is gone, so null here means that no new question was
    // opened.
    EXPECT_EQ(shown->window()->findChild<QDialog*>("askYesNo"), nullptr);

    // Without the tax integration there is no card.
    SettingsRig noTax;
    // Set before the section is built, so the card is hidden from the start.
    noTax.tax = false;
    ShownSettings plain(noTax);
    EXPECT_FALSE(plain->fiscalCard()->isVisibleTo(plain.section));
}

TEST(WindowSettings, AModuleFaultShowsTheBoxAndLiftingItAsksThenClearsWithoutARebuild) {
    SettingsRig rig;
    ShownSettings shown(rig);
    FiscalMandatoryCard* card = shown->fiscalCard();
    EXPECT_FALSE(card->blockBox()->isVisibleTo(card));
    // Goes straight to the block state, without a store or a reload, so the only way the card can
    // learn of it is the statusChanged signal connected in watchBlock.
    runTask(rig.block.recordModuleFault("FM xotirasi to'la (memory full)"));
    // Told by the block state itself: nothing rebuilt the section.
    ASSERT_TRUE(spinUntil([&] { return card->blockBox()->isVisibleTo(card); }));
    EXPECT_EQ(card->findChild<QLabel*>("fiscalBlockError")->text(),
              "FM xotirasi to'la (memory full)");
    EXPECT_FALSE(card->findChild<QLabel*>("fiscalBlockTime")->text().isEmpty());
    test::saveScreenshot(card, "settings_fiscal_block");

    // Cancelled: the block holds.
    card->clearButton()->click();
    const QString asked = answerQuestion(shown->window(), false);
    EXPECT_TRUE(asked.contains("FM xotirasi to'la")) << asked.toStdString();
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.block.manualBlock().has_value());

    card->clearButton()->click();
    answerQuestion(shown->window(), true);
    ASSERT_TRUE(spinUntil([&] { return !card->blockBox()->isVisibleTo(card); }));
    EXPECT_FALSE(rig.block.manualBlock().has_value());
    // The block is kept in preferences as well as in memory; both must be gone, or the stored one
    // would outlast the clearing.
    EXPECT_EQ(rig.fiscalPrefs->getString(FiscalBlockState::kManualBlockKey), std::nullopt);
    EXPECT_EQ(settingsNotice(shown->window()), "Blok ko'tarildi");
}

TEST(WindowSettings, ResetNamesEveryRemovedKeyAndRefillsTheFieldsWithDefaults) {
    SettingsRig rig;
    // Each field starts with a value other than its default, for example 77 against 30 for the
    // lock TTL, so a field that was not refilled shows up in the comparison below.
    for (const auto& [key, value] :
         std::vector<std::pair<const char*, const char*>>{{keys::kPort, "28081"},
                                                          {keys::kHost, "127.0.0.1"},
                                                          {keys::kCloudWsUrl, "wss://c/ws"},
                                                          {keys::kOutboxDrainSec, "7"},
                                                          {keys::kCloudPullSec, "70"},
                                                          {keys::kWsHeartbeatSec, "17"},
                                                          {keys::kLockTtlSec, "77"},
                                                          {keys::kIdempotencyHr, "48"},
                                                          {keys::kKdsActiveMaxAgeHr, "12"},
                                                          {keys::kForceCloseOrders, "true"}})
        runTask(rig.prefs->setString(key, value));
    rig.reload();
    // The keys were written directly and nothing restarted the pretend server, so its port is set
    // by hand to match the configuration.
    rig.servedPort = 28081;
    ShownSettings shown(rig);
    EXPECT_EQ(shown->input("port")->field()->text(), "28081");

    shown->resetButton()->click();
    const QString asked = answerQuestion(shown->window(), true);
    // This loop only proves that the question follows the controller's list. The names spelled out
    // in the next loop also catch a key that has dropped out of the list itself.
    for (const std::string& key : ServerConfigController::resetKeys())
        EXPECT_TRUE(asked.contains(QString::fromStdString(key))) << key;
    for (const char* named : {keys::kPrinters, keys::kShopPhone, keys::kOnlyPin,
                              keys::kFiscalMandatory, keys::kKdsActiveMaxAgeHr})
        EXPECT_TRUE(asked.contains(named)) << named;
    ASSERT_TRUE(spinUntil(
        [&] { return settingsNotice(shown->window()) == "Default qiymatlarga qaytarildi"; }));
    const std::vector<std::pair<const char*, QString>> fields = {
        {"port", "28080"},    {"host", "0.0.0.0"},      {"cloudWs", ""},
        {"outboxDrain", "2"}, {"cloudPull", "10"},      {"wsHeartbeat", "10"},
        {"lockTtl", "30"},    {"idempotencyTtl", "24"}, {"kdsMaxAge", "24"}};
    for (const auto& [name, value] : fields)
        EXPECT_EQ(shown->input(name)->field()->text(), value) << name;
    // Follows from the whole path: the reset removes the keys, the reload brings the default port,
    // and restart() serves it.
    EXPECT_EQ(rig.servedPort, 28080);
    // The reset keeps the force-close switch.
    EXPECT_TRUE(shown->forceCloseSwitch()->isChecked());
    EXPECT_FALSE(shown->onlyPinSwitch()->isChecked());
}

TEST(WindowSettings, ClearingLocalDataAsksThenPullsOnceAfterAClear) {
    SettingsRig rig;
    ShownSettings shown(rig);
    ClearDataCard* clear = shown->clearDataCard();
    ASSERT_NE(clear, nullptr);
    clear->clearButton()->click();
    answerQuestion(shown->window(), false);
    QCoreApplication::processEvents();
    // A cancelled question must reach neither the clearing nor the pull.
    EXPECT_EQ(rig.clears, 0);
    EXPECT_EQ(rig.pulls, 0);

    clear->clearButton()->click();
    answerQuestion(shown->window(), true);
    // The pull comes after the clearing, so once it is counted both numbers can be checked;
    // exactly one of each shows that one confirmation did not run anything twice.
    ASSERT_TRUE(spinUntil([&] { return rig.pulls > 0; }));
    EXPECT_EQ(rig.clears, 1);
    EXPECT_EQ(rig.pulls, 1);
    EXPECT_EQ(settingsNotice(shown->window()),
              "Lokal ma'lumot tozalandi — spravochnik bulutdan qayta tortilmoqda");
    EXPECT_FALSE(shown->isBusy());
}

TEST(WindowSettings, AFailedConfigurationLoadIsShownAndTheSwitchesAreOff) {
    SettingsRig rig;
    // Set only after the rig is built, because its constructor reads the port from a loaded
    // configuration. The reload then leaves config null, and the section is created in that state.
    rig.failLoad = true;
    rig.reload();
    ShownSettings shown(rig);
    auto* state = shown->findChild<QLabel*>("bindState");
    EXPECT_EQ(state->text(), "Xato: preferences unreadable");
    EXPECT_FALSE(shown->input("port")->isVisibleTo(shown.section));
    EXPECT_FALSE(shown->onlyPinSwitch()->isChecked());
    // With no configuration to read, the fiscal switch shows the stricter setting, the same choice
    // the rig makes for its block state.
    EXPECT_TRUE(shown->fiscalCard()->mandatorySwitch()->isChecked());
}

TEST(WindowSettings, ScreenshotOfTheSection) {
    SettingsRig rig;
    auto prefs = std::make_shared<InMemoryPreferences>();
    auto locales = std::make_shared<LocaleController>(
        [prefs]() -> QCoro::Task<std::shared_ptr<Preferences>> { co_return prefs; });
    runTask(locales->loaded());
    SettingsSources sources = rig.sources();
    // The rig's sources set no locale; with one given, the section builds its language card, which
    // the assertion below relies on.
    sources.locale = locales;
    SettingsSection section(sources);
    // Tall enough for the whole page, so that the screenshot shows every card.
    QWidget* page = section.findChild<QWidget*>("SettingsSectionPage");
    ASSERT_NE(page, nullptr);
    section.resize(860, page->sizeHint().height());
    section.show();
    ASSERT_NE(section.languageCard(), nullptr);
    // An out-of-range port makes the red error badge appear, so the screenshot includes it.
    section.input("port")->field()->setText("70000");
    section.input("port")->applyButton()->click();
    spinUntil([&] { return !section.errorBadge()->text().isEmpty(); });
    test::saveScreenshot(&section, "settings_section");
}

// In the window the section gets the window's height, far less than its cards need: they keep
// their height and the page scrolls to each field, which is then shown whole.
TEST(WindowSettings, InAShortWindowThePageScrollsInsteadOfSqueezingTheCards) {
    SettingsRig rig;
    QWidget window;  // as the window's work area places it: no taller than the window
    window.resize(980, 600);
    // The window is the parent and deletes the section; it is declared after the rig, so the
    // section is gone before the state its callbacks use.
    auto* section = new SettingsSection(rig.sources(), &window);
    section->setGeometry(0, 0, 980, 600);
    window.show();
    QCoreApplication::processEvents();
    auto* scroll = section->findChild<QScrollArea*>();
    for (const char* name : {"port", "host", "cloudWs"}) {
        SCOPED_TRACE(name);
        InputApply* input = section->input(name);
        ASSERT_NE(input, nullptr);
        // Guarded so that the fields are still measured when there is no scroll area; that case is
        // reported by the last check.
        if (scroll) scroll->ensureWidgetVisible(input->applyButton());
        QCoreApplication::processEvents();
        // Two different faults are told apart: a height under the minimum hint means the card was
        // squeezed, and a visible region smaller than the widget's rectangle means part of it is
        // cut off by its parents.
        for (QWidget* w : std::initializer_list<QWidget*>{input->field(), input->applyButton()}) {
            EXPECT_GE(w->height(), w->minimumSizeHint().height());
            EXPECT_EQ(w->visibleRegion(), QRegion(w->rect()))
                << "only part of it can be seen: " << w->visibleRegion().boundingRect().height()
                << " of " << w->height() << " pixels high";
        }
    }
    EXPECT_NE(scroll, nullptr);
}

}  // namespace
}  // namespace kelmor::ui
