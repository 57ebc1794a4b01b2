// The watching sections over the real services the composition root binds them to: the fiscal
// queue of a real database file, the LAN server's WebSocket hub with real clients, and the
// operator's pull without a branch.
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/bootstrap/ui_providers.h"
#include "server/bootstrap/watch_section_providers.h"
#include "server/core/config/server_config_keys.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/sync/bootstrap_pull_controller.h"
#include "server/tests/ws_test_client.h"
#include "server/ui/discovery_section.h"
#include "server/ui/fiscal_cards.h"
#include "server/ui/section.h"
#include "server/ui/sync_section.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_zeroconf_registrar.h"
#include "tests/support/log_capture.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_dir.h"
#include "ui_kit/palette.h"
#include "ui_kit/section_views.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {
namespace {

using test::runTask;
using test::spinUntil;

// Looks the widget up again at each call and returns null when there is none, so a condition
// inside spinUntil follows whichever widget carries the name at that moment.
template <class T> T* liveChild(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

// The constructor only replaces providers and starts nothing. A test starts the server or the
// discovery by asking the container for them, and the destructor stops the ones that were really
// built.
struct WatchShell {
    test::TempDir dir;
    // Port "0" lets the system choose a free port, so tests that need the address ask the
    // controller for the port it got.
    std::shared_ptr<InMemoryPreferences> prefs =
        std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
            {config_keys::kHost, "127.0.0.1"}, {config_keys::kPort, "0"}});
    // The path is taken from dir while this member is being built, so dir must stay declared
    // before it.
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [path = dir.file("kelmor_pos.db")] { return path; }, db::appSchemaHooks());
    ServiceContainer container;

    // Stands in for the real mDNS registration, and is handed to the container in the constructor.
    std::shared_ptr<test::FakeZeroconfRegistrar> registrar =
        std::make_shared<test::FakeZeroconfRegistrar>();

    WatchShell() {
        usePlatformStores(container, prefs, std::make_shared<InMemorySecureStorage>());
        container.provide<db::AppDatabase>(databaseProvider(), database);
        DiscoveryPlatform platform;
        platform.registrar = registrar;
        platform.udp.port = 0;
        useDiscoveryPlatform(container, std::move(platform));
    }
    ~WatchShell() {
        // The order matters: first the broadcaster and the server stop, then the container lets go
        // of its services, and the database closes last because they may use it until then. peek()
        // is used and not get(), so that the cleanup doesn't build a service that the test never
        // needed.
        if (auto b = container.peek(mdnsBroadcasterProvider())) runTask(b->stop());
        // takeServer() can come back empty even when the controller exists, so both are checked.
        if (auto c = container.peek(restServerControllerProvider()))
            if (auto s = c->takeServer()) runTask(s->stop());
        container.dispose();
        if (!database->isClosed()) runTask(database->close());
    }
    // Writes the whole queue in one transaction. Failed and in-doubt jobs are both marked dead and
    // differ only in their error text, which is what sets them apart here.
    void fiscalJobs(int pending, const std::vector<std::string>& failed, int success,
                    const std::vector<std::string>& inDoubt = {}) {
        runTask(database->transaction([=](db::Db& c) {
            const db::FiscalOutboxDao dao;
            // The payment ids must differ between jobs: pending ones are "pay-p0", "pay-p1" and so
            // on, successful ones "pay-s0" and on, and the other two lists bring their own.
            auto add = [&](const std::string& payment) {
                return dao.enqueue(
                    c, {.paymentId = payment, .requestJson = "{}", .provider = "RAHMAT"});
            };
            for (int i = 0; i < pending; ++i)
                add("pay-p" + std::to_string(i));
            for (const std::string& p : failed)
                dao.markDead(c, add(p).id, "MXIK noto'g'ri");
            // The text comes from the same function the program offers for this purpose, so the
            // test doesn't depend on its wording.
            for (const std::string& p : inDoubt)
                dao.markDead(c, add(p).id, db::fiscal_outbox::inDoubtErrorText("commit"));
            for (int i = 0; i < success; ++i)
                dao.markSuccess(c, add("pay-s" + std::to_string(i)).id, {"sign", "1"});
        }));
    }
    std::int64_t count(const std::string& status) {
        return runTask(database->run(
            [status](db::Db& c) { return db::FiscalOutboxDao().countByStatus(c, status); }));
    }
};

// Answers the question that `window` shows and hands back its text.
QString answerQuestion(QWidget* window, bool yes) {
    QDialog* question = nullptr;
    // If no question opens, the returned marker makes the caller's check of the text fail with a
    // readable value, and there is no null dialog to press.
    if (!spinUntil([&] {
            question = window->findChild<QDialog*>("askYesNo");
            return question && question->isVisible();
        }))
        return "<no question>";
    // Collected before the click, because the answer closes the dialog and its labels may go with
    // it.
    QString text;
    for (QLabel* label : question->findChildren<QLabel*>())
        text += label->text();
    question->findChild<QPushButton*>(yes ? "yes" : "no")->click();
    return text;
}

QString noticeText(QWidget* window) {
    // Gives an empty text when there is no notice, and doesn't check whether the notice is
    // visible.
    auto* notice = window->findChild<QLabel*>("Notice");
    return notice ? notice->text() : QString();
}

TEST(WatchSectionsWiring, OnlyFailedFiscalJobsAreClearedAfterAQuestionAndEachIsLogged) {
    WatchShell shell;
    // The tests that expect fiscal cards switch the tax integration on by hand, before any source
    // is made from the container.
    shell.container.provide(taxIntegrationEnabledProvider(), std::make_shared<bool>(true));
    shell.fiscalJobs(3, {"pay-f1", "pay-f2"}, 12);
    QWidget window;
    window.resize(760, 600);
    // The window owns the cards. It is declared after the shell and so destroyed before it, which
    // means the cards never outlive the container they read from.
    auto* cards = new ui::FiscalCards(fiscalCardsSources(shell.container), &window);
    cards->resize(740, 580);
    window.show();
    // The counts arrive after the card is shown, so the first one is waited for. The failed and
    // success badges are read right after it without waiting, so the three must be filled in
    // together.
    ASSERT_TRUE(spinUntil([&] {
        auto* p = liveChild<ui::StatusBadge>(cards, "fiscalPending");
        return p && p->text() == "PENDING: 3";
    }));
    EXPECT_EQ(liveChild<ui::StatusBadge>(cards, "fiscalFailed")->text(), "FAILED: 2");
    EXPECT_EQ(liveChild<ui::StatusBadge>(cards, "fiscalFailed")->colour(), ui::palette::error());
    EXPECT_EQ(liveChild<ui::StatusBadge>(cards, "fiscalSuccess")->text(), "SUCCESS: 12");
    // The module is asked too: its badge shows whatever it answered (or that it is asked).
    ASSERT_TRUE(spinUntil([&] {
        auto* badge = liveChild<ui::StatusBadge>(cards, "fiscalModuleBadge");
        return badge && badge->isVisible();
    }));
    test::saveScreenshot(&window, "fiscal_cards");
    for (QPushButton* b : cards->findChildren<QPushButton*>())
        EXPECT_FALSE(b->text().contains("PENDING")) << "pending sales must still be fiscalised";

    ui::FiscalOutboxCard* card = cards->outboxCard();
    // No comes first: it must leave both failed jobs in place, and the yes pass then has the same
    // 2 to remove. In the other order the second pass would find nothing to ask about.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        // A new capture for each pass, so the log check after yes sees the records of that pass
        // alone.
        test::LogCapture severe("fiscal_outbox");
        std::optional<std::int64_t> removed;
        // The coroutine reaches card and removed through the lambda's captures, so press has to
        // stay alive until the task ends. Calling a temporary lambda here would leave those
        // references dangling.
        auto press = [&]() -> QCoro::Task<void> {
            removed = co_await card->confirmAndClearFailed();
        };
        auto task = press();
        // The question must state how many records will go, here 2, before the operator agrees.
        EXPECT_TRUE(answerQuestion(&window, yes).contains("2 ta FAILED"));
        ASSERT_TRUE(spinUntil([&] { return removed.has_value(); }));
        // After no the call returns 0 and the count stays at 2; after yes it returns 2 and the
        // count is 0. The 3 pending and 12 successful jobs are the same in both passes.
        EXPECT_EQ(*removed, yes ? 2 : 0);
        EXPECT_EQ(shell.count("FAILED"), yes ? 0 : 2);
        EXPECT_EQ(shell.count("PENDING"), 3);
        EXPECT_EQ(shell.count("SUCCESS"), 12);
        if (!yes) continue;
        EXPECT_EQ(noticeText(&window), "2 ta FAILED yozuv o'chirildi");
        // One severe record must name both payments: once the rows are deleted, the log is where
        // their ids can still be found.
        const auto logged = severe.messages(LogLevel::Severe);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("pay-f1"), std::string::npos);
        EXPECT_NE(logged[0].find("pay-f2"), std::string::npos);
    }
    // The card has to refresh without being told to. With no failed jobs left, the badge also
    // changes from the error colour to the running one.
    ASSERT_TRUE(spinUntil(
        [&] { return liveChild<ui::StatusBadge>(cards, "fiscalFailed")->text() == "FAILED: 0"; }));
    EXPECT_EQ(liveChild<ui::StatusBadge>(cards, "fiscalFailed")->colour(), ui::palette::running());
}

TEST(WatchSectionsWiring, JobsHeldInDoubtGoBackOnlyAfterAQuestionNamingThem) {
    WatchShell shell;
    shell.container.provide(taxIntegrationEnabledProvider(), std::make_shared<bool>(true));
    // One job in doubt and nothing else, so any PENDING job counted later can only be this one put
    // back in the queue.
    shell.fiscalJobs(0, {}, 0, {"pay-doubt"});
    QWidget window;
    window.resize(760, 600);
    auto* cards = new ui::FiscalCards(fiscalCardsSources(shell.container), &window);
    window.show();
    // Waits until the row names the payment, since the card reads the queue after it is shown.
    ASSERT_TRUE(spinUntil([&] {
        auto* row = liveChild<ui::KvRow>(cards, "fiscalInDoubt");
        return row && row->valueView()->text().contains("pay-doubt");
    }));
    // No comes first again, because the yes pass needs the job to be still held. It returns 0 with
    // nothing pending, then 1 with one pending.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        std::optional<std::int64_t> queued;
        auto press = [&]() -> QCoro::Task<void> {
            queued = co_await cards->outboxCard()->confirmAndRequeue();
        };
        auto task = press();
        const QString asked = answerQuestion(&window, yes);
        // The question must name the payment and mention the journal, so that the operator knows
        // what to check before the job is sent again.
        EXPECT_TRUE(asked.contains("pay-doubt"));
        EXPECT_TRUE(asked.contains("jurnal"));
        ASSERT_TRUE(spinUntil([&] { return queued.has_value(); }));
        EXPECT_EQ(*queued, yes ? 1 : 0);
        EXPECT_EQ(shell.count("PENDING"), yes ? 1 : 0);
    }
}

TEST(WatchSectionsWiring, TheConnectionsSectionFollowsRealWebSocketClients) {
    WatchShell shell;
    ui::MonitorSources sources = runTask(monitorSources(shell.container));
    // Checked first because operator[] below would quietly add an empty builder for a missing
    // entry, and calling that would throw.
    ASSERT_TRUE(sources.sections.count(ui::RailEntry::Connections));
    const quint16 port = runTask(shell.container.get(restServerControllerProvider()))->port();
    QWidget window;
    window.resize(760, 700);
    QWidget* section = sources.sections[ui::RailEntry::Connections]();
    // Done before window.show(), because a child added to a window that is already visible stays
    // hidden until it is shown itself.
    section->setParent(&window);
    section->resize(760, 700);
    window.show();
    const ServerLocalizations& texts = sources.locale->localizations();
    // Builds the expected text from the section's own localisation, so the check doesn't depend on
    // the language in use.
    auto countText = [&](int n) {
        return ui::fill(ui::uiText(texts, "watch.connections.count"), "count", QString::number(n));
    };
    auto badgeText = [&] {
        auto* badge = section->findChild<ui::StatusBadge*>("connectionCount");
        return badge ? badge->text() : QString();
    };
    auto tiles = [&] {
        return static_cast<int>(section->findChildren<QWidget*>("connectionTile").size());
    };
    // The zero state is confirmed before any client connects, so the 3 seen later must come from
    // the clients opened here.
    ASSERT_TRUE(spinUntil([&] { return badgeText() == countText(0); }));

    std::vector<std::unique_ptr<test::WsTestClient>> clients;
    // Three clients with different device ids, "pos-0" to "pos-2", so that they count as three
    // devices and get a tile each.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<test::WsTestClient>());
        ASSERT_TRUE(clients.back()->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?deviceId=pos-%2"
                                                             "&role=cashier")
                                                  .arg(port)
                                                  .arg(i))));
    }
    // The badge and the tiles are checked in one condition, so they must agree at the same moment.
    // The same holds for the way back to 0 after the clients close.
    EXPECT_TRUE(spinUntil([&] { return badgeText() == countText(3) && tiles() == 3; }, 1000));
    for (auto& client : clients)
        client->close();
    EXPECT_TRUE(spinUntil([&] { return badgeText() == countText(0) && tiles() == 0; }, 3000));
    // Deleting a child takes it off its parent's list, so the window doesn't delete it a second
    // time.
    delete section;
}

TEST(WatchSectionsWiring, PullWithoutABranchEndsInTheControllersRefusal) {
    WatchShell shell;
    ui::MonitorSources sources = runTask(monitorSources(shell.container));
    QWidget window;
    window.resize(760, 900);
    auto* section = qobject_cast<ui::SyncSection*>(sources.sections[ui::RailEntry::Sync]());
    ASSERT_NE(section, nullptr);
    section->setParent(&window);
    section->resize(760, 900);
    window.show();
    // click() does nothing on a disabled button, so the test waits until the section allows a
    // pull.
    ASSERT_TRUE(spinUntil([&] { return section->pullButton()->isEnabled(); }));
    section->pullButton()->click();
    // The preferences hold just a host and a port, no branch, so the pull must end with the
    // controller's message, shown in a label of its own.
    ASSERT_TRUE(spinUntil([&] { return liveChild<QLabel>(section, "bootstrapErrorText"); }, 5000));
    EXPECT_EQ(liveChild<QLabel>(section, "bootstrapErrorText")->text(),
              QString::fromUtf8(BootstrapPullController::kNoBranchMessage));
    // The button must come back after the refusal, or the operator could not try again once a
    // branch is set.
    EXPECT_TRUE(spinUntil([&] { return section->pullButton()->isEnabled(); }));
    EXPECT_EQ(section->fiscalCards(), nullptr) << "no tax integration without a profile";
    delete section;
}

}  // namespace
}  // namespace kelmor

namespace kelmor {
namespace {

// One server runs for the whole loop, while each section gets a window of its own. What is common
// to all is checked for every entry; the blocks below add what is special to Discovery, Limits and
// Cloud.
TEST(WatchSectionsWiring, EveryBuilderShowsItsSectionOverTheRunningServer) {
    WatchShell shell;
    ui::MonitorSources sources = runTask(monitorSources(shell.container));
    const quint16 port = runTask(shell.container.get(restServerControllerProvider()))->port();
    const ServerLocalizations& texts = sources.locale->localizations();
    for (const ui::RailEntry entry :
         {ui::RailEntry::Cloud, ui::RailEntry::Sync, ui::RailEntry::Connections,
          ui::RailEntry::Limits, ui::RailEntry::Discovery}) {
        SCOPED_TRACE(static_cast<int>(entry));
        ASSERT_TRUE(sources.sections.count(entry));
        QWidget window;
        window.resize(760, 800);
        QWidget* section = sources.sections[entry]();
        // The rail accepts any QWidget, so this checks that the builder really made one of the
        // window's sections.
        ASSERT_NE(qobject_cast<ui::Section*>(section), nullptr);
        section->setParent(&window);
        section->resize(760, 800);
        window.show();
        if (entry == ui::RailEntry::Discovery) {
            // Bound on 127.0.0.1: the QR card names that address and the port actually bound.
            auto* discovery = qobject_cast<ui::DiscoverySection*>(section);
            // The payload is empty until the address is known, and parsing an empty text would
            // throw.
            ASSERT_TRUE(spinUntil([&] { return !discovery->payload().isEmpty(); }));
            const auto payload = nlohmann::ordered_json::parse(discovery->payload().toStdString());
            EXPECT_EQ(payload["url"], "http://127.0.0.1:" + std::to_string(port));
            // No branch is set in this shell, so the key must be left out and not sent empty.
            EXPECT_FALSE(payload.contains("branchId"));
            // The badge follows the broadcaster as it registers and withdraws.
            auto mdnsText = [&] {
                auto* badge = section->findChild<ui::StatusBadge*>("mdnsBadge");
                return badge ? badge->text() : QString();
            };
            // Nothing is announced before this call, as neither the shell nor the loop starts the
            // broadcaster.
            runTask(warmUpDiscovery(&shell.container));
            EXPECT_TRUE(spinUntil([&] {
                return mdnsText() ==
                       ui::fill(ui::uiText(texts, "watch.mdns.active"), "type", "_kelmor-pos._tcp");
            }));
            // The inner runTask fetches the broadcaster and the outer one waits for its stop. The
            // shell's destructor finds the same object and stops it again, so stop() must bear a
            // second call.
            runTask(runTask(shell.container.get(mdnsBroadcasterProvider()))->stop());
            EXPECT_TRUE(
                spinUntil([&] { return mdnsText() == ui::uiText(texts, "watch.mdns.disabled"); }));
        }
        if (entry == ui::RailEntry::Limits) {
            // Stays false both when the row is missing and when its value differs, so a failure
            // here can mean either. The label is compared as fixed text, the value through the
            // localisation with a count of 100.
            bool found = false;
            for (ui::KvRow* row : section->findChildren<ui::KvRow*>())
                if (row->labelView()->text() == "Bucket capacity")
                    found = row->valueView()->text() ==
                            ui::fill(ui::uiText(texts, "watch.limits.capacity"), "count", "100");
            EXPECT_TRUE(found);
        }
        if (entry == ui::RailEntry::Cloud) {
            // No cloud WebSocket is configured: the card says so, it does not wait.
            ASSERT_TRUE(spinUntil([&] {
                auto* badge = section->findChild<ui::StatusBadge*>("cloudWsBadge");
                return badge && badge->text() == "disconnected";
            }));
        }
        // Removes the section at the end of its pass, before its window goes and the next entry is
        // built.
        delete section;
    }
}

}  // namespace
}  // namespace kelmor
