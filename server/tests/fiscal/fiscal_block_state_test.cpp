// When fiscal sales are blocked: the decision over its inputs, the module-fault block kept in
// the preferences file across restarts, and the announcements of each flip on the event bus.
#include "server/fiscal/fiscal_block_state.h"

#include "core/utils/logger.h"
#include "host/plugins/ini_preferences.h"
#include "platform/in_memory_preferences.h"
#include "server/core/services/event_bus.h"
#include "server/tests/fiscal/fiscal_outbox_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using test::runTask;

// Pins down how the fiscal block is decided, kept and announced. The decision is a plain function
// of module reachability, the two switches, the manual block and the pending count; the table
// calls it directly. The other state tests build a StateRig, change the state through setters or
// awaited tasks, then read the status, the recorded changes and the bus messages. A module fault
// also goes to the preferences, where a new state sees it once loadPersisted has run. The last
// test joins the outbox service to the state through its fault callback.
const DateTime kAt = DateTime::fromEpochSeconds(1'714'564'800);

TEST(FiscalBlockState, DecisionTable) {
    // Carries the same text and instant as the rejected status below, so a match shows that both
    // pass from the manual block into the status unaltered.
    const ManualBlock manual{.error = "Xotira to'la", .at = kAt};
    const FiscalBlockStatus open{};
    const FiscalBlockStatus offline{
        .blocked = true, .reason = FiscalBlockReason::moduleOffline, .clearable = "auto"};
    const FiscalBlockStatus rejected{.blocked = true,
                                     .reason = FiscalBlockReason::moduleRejected,
                                     .clearable = "manual",
                                     .at = kAt,
                                     .error = "Xotira to'la"};
    // Sets the warning and leaves the other fields as in the open status: a backlog warns but does
    // not stop sales.
    const FiscalBlockStatus backlog{.warning = "PENDING_BACKLOG"};
    struct Case {
        const char* name;
        bool online;
        bool mandatory;
        std::optional<ManualBlock> manual;
        std::int64_t pending;
        bool tax;
        FiscalBlockStatus expected;
    };
    // The rows fix the precedence: tax off beats everything, then mandatory off, the manual block,
    // offline, and last the backlog. With tax off, a manual block, an unreachable module and 50
    // pending still give open. The backlog starts at 20, as 19 gives no warning, and an offline
    // module with 20 pending reports offline alone, without the warning.
    const std::vector<Case> cases = {
        {"tax off", true, true, std::nullopt, 0, false, open},
        {"tax off, manual block, offline", false, true, manual, 50, false, open},
        {"mandatory off", false, false, manual, 50, true, open},
        {"manual block", true, true, manual, 0, true, rejected},
        {"manual block while offline", false, true, manual, 0, true, rejected},
        {"offline", false, true, std::nullopt, 0, true, offline},
        {"19 pending", true, true, std::nullopt, 19, true, open},
        {"20 pending", true, true, std::nullopt, 20, true, backlog},
        {"offline with a backlog", false, true, std::nullopt, 20, true, offline},
        {"manual with a backlog", true, true, manual, 99, true, rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideFiscalBlock(FiscalHealth{.online = c.online}, c.mandatory, c.manual,
                                    c.pending, c.tax),
                  c.expected);
    }
}

// A phrase counts inside a longer text and whatever its case, in Cyrillic as well as in Latin
// letters. Matching that ignores case for ASCII alone would not be enough for the Russian rows.
TEST(FiscalBlockState, ModuleFaultPhrasesInAnyCase) {
    struct Case {
        const char* text;
        bool fault;
    };
    // Mentioning the module does not make a text a fault: the uncertain-result message contains
    // "modulga" and still expects false, because a job with an unknown outcome must not block
    // sales. An empty text is no fault either.
    for (const Case& c : {
             Case{"Xotira to'la", true},
             Case{"Fiskal modul xotirasi to'ldi", true},
             Case{"FISKAL MODUL javob bermadi", true},
             Case{"ПАМЯТЬ ЗАПОЛНЕНА", true},
             Case{"Модуль Заблокирован налоговой", true},
             Case{"МОДУЛЬ НЕИСПРАВЕН", true},
             Case{"Fiscal Memory Full", true},
             Case{"MODULE BLOCKED", true},
             Case{"modul nosoz", true},
             Case{"Код упаковки не найден", false},
             Case{"Server band", false},
             Case{"Noaniq natija — modulga qayta yuborilmadi: commit 2024-05-01 da boshlangan",
                  false},
             Case{"", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isModuleFault(c.text), c.fault);
    }
}

// A state over in-memory preferences whose flips are announced on a bus and whose changes are
// recorded.
struct StateRig {
    // Tests pass their own preferences to prefill them, make writes fail or load them from a file;
    // otherwise each rig gets an empty store. The two lambdas read the rig's fields when called,
    // so changing a field is enough to move a switch. They hold the rig's address, so the rig must
    // stay where it was built.
    explicit StateRig(std::shared_ptr<Preferences> prefs = std::make_shared<InMemoryPreferences>())
        : preferences(std::move(prefs)),
          state(
              preferences, [this] { return tax; }, [this] { return mandatory; },
              FiscalBlockState::announceOn(bus), clock) {
        bus->listen(&context, [this](const WsMessage& m) { messages.push_back(m); });
        QObject::connect(&state, &FiscalBlockState::statusChanged, &context,
                         [this](const FiscalBlockStatus& s) { changes.push_back(s); });
    }
    // Lets the event loop run before copying the messages, so that queued announcements are
    // counted. The wait also gives an unwanted extra message time to appear, which the exact
    // counts in the tests depend on.
    std::vector<WsMessage> settled() {
        test::spinFor(20);
        return messages;
    }

    bool tax = true;
    bool mandatory = true;
    // Stands still at kAt, so the time stamped on a fault can be compared exactly.
    test::FixedClock clock{kAt};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<Preferences> preferences;
    // Must stay below the bus, the clock and the preferences. Members are built in declaration
    // order, whatever the initializer list says, and this constructor uses all three.
    FiscalBlockState state;
    QObject context;
    std::vector<WsMessage> messages;
    std::vector<FiscalBlockStatus> changes;
};

void expectAnnouncement(const WsMessage& m, const std::string& type, const Json& payload) {
    EXPECT_EQ(m.type, type);
    // Guards the dereference below. A failed ASSERT returns from this helper alone, so the calling
    // test goes on to its next message.
    ASSERT_TRUE(m.payload);
    EXPECT_EQ(m.payload->dump(), payload.dump());  // exactly these keys, in this order
}

TEST(FiscalBlockState, EachFlipIsAnnouncedWithItsFourKeys) {
    StateRig rig;
    rig.state.setModuleOnline(false);
    rig.state.setModuleOnline(false);  // no change, nothing said
    rig.state.setModuleOnline(true);
    runTask(rig.state.recordModuleFault("Fiskal modul xotirasi to'ldi"));
    runTask(rig.state.clearManualBlock());
    const auto messages = rig.settled();
    ASSERT_EQ(messages.size(), 4u);
    // An unblock keeps the four keys and sets them to null instead of leaving them out, so both
    // message types have the same shape.
    const Json nulls = {
        {"reason", nullptr}, {"clearable", nullptr}, {"at", nullptr}, {"error", nullptr}};
    expectAnnouncement(
        messages[0], "fiscal.blocked",
        {{"reason", "MODULE_OFFLINE"}, {"clearable", "auto"}, {"at", nullptr}, {"error", nullptr}});
    expectAnnouncement(messages[1], "fiscal.unblocked", nulls);
    // The module is online again by now, so this block comes from the fault alone. Its time is the
    // rig's clock, and it needs a manual clear where the offline block lifts by itself.
    expectAnnouncement(messages[2], "fiscal.blocked",
                       {{"reason", "MODULE_REJECTED"},
                        {"clearable", "manual"},
                        {"at", kAt.toIsoString()},
                        {"error", "Fiskal modul xotirasi to'ldi"}});
    expectAnnouncement(messages[3], "fiscal.unblocked", nulls);
}

// The bus tells terminals only of flips; the window hears of every change of the status.
TEST(FiscalBlockState, ClearingAManualBlockWhileOfflineLeavesItOffline) {
    StateRig rig;
    rig.state.setModuleOnline(false);
    runTask(rig.state.recordModuleFault("Xotira to'la"));
    EXPECT_EQ(rig.state.status(0).reason, FiscalBlockReason::moduleRejected);
    // Removes the manual block but not the remembered offline state, so the decision falls through
    // to the next reason instead of opening sales.
    runTask(rig.state.clearManualBlock());
    const FiscalBlockStatus status = rig.state.status(0);
    EXPECT_TRUE(status.blocked);
    EXPECT_EQ(status.reason, FiscalBlockReason::moduleOffline);
    EXPECT_EQ(status.clearable, "auto");
    const auto messages = rig.settled();
    // Blocked stayed true from the first call on; only the reason moved, and that is no flip.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, "fiscal.blocked");
    // The three changes are offline, rejected and offline again, so index 1 is the fault and index
    // 2 the return after the clear.
    ASSERT_EQ(rig.changes.size(), 3u);
    EXPECT_EQ(rig.changes[1].reason, FiscalBlockReason::moduleRejected);
    EXPECT_EQ(rig.changes[2].reason, FiscalBlockReason::moduleOffline);
}

TEST(FiscalBlockState, SwitchesReadLiveAndAFlipTheyMakeIsAnnouncedWhenReconsidered) {
    StateRig rig;
    rig.tax = false;
    // Remembered although the tax switch hides it: no announcement goes out now, yet the block
    // shows as soon as the switch is turned on.
    rig.state.setModuleOnline(false);
    EXPECT_FALSE(rig.state.status(0).blocked);
    // False while the rig's mandatory field is true, since the answer also depends on the tax
    // switch.
    EXPECT_FALSE(rig.state.mandatory());
    rig.tax = true;
    EXPECT_TRUE(rig.state.status(0).blocked);
    EXPECT_TRUE(rig.state.mandatory());
    // Nothing tells the state that a switch has moved. Reading the status shows the new value, but
    // the announcement waits for this call, which compares the decision with the last known one.
    rig.state.reconsider();
    rig.mandatory = false;
    EXPECT_FALSE(rig.state.mandatory());
    rig.state.reconsider();
    const auto messages = rig.settled();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, "fiscal.blocked");
    EXPECT_EQ(messages[1].type, "fiscal.unblocked");
}

TEST(FiscalBlockState, AModuleFaultBlockOutlivesTheProcess) {
    test::TempDir dir;
    const std::string path = dir.file("preferences.ini");
    // Each call reads the file into a new object, so what one rig passes to the next has to go
    // through the disk.
    auto loaded = [&] {
        auto preferences = std::make_shared<IniPreferences>(path);
        runTask(preferences->load());
        return preferences;
    };
    {
        StateRig first(loaded());
        first.state.loadPersisted();
        runTask(first.state.recordModuleFault("Fiskal modul bloklangan"));
    }
    {
        StateRig second(loaded());
        // Construction does not read the stored block. Until loadPersisted runs, the state is open
        // even though the file holds a fault.
        EXPECT_FALSE(second.state.status(0).blocked);
        second.state.loadPersisted();
        const FiscalBlockStatus status = second.state.status(0);
        EXPECT_TRUE(status.blocked);
        EXPECT_EQ(status.reason, FiscalBlockReason::moduleRejected);
        EXPECT_EQ(status.clearable, "manual");
        EXPECT_EQ(status.error, "Fiskal modul bloklangan");
        EXPECT_EQ(status.at, kAt);
        EXPECT_TRUE(second.settled().empty()) << "loading announces nothing";
        runTask(second.state.clearManualBlock());
    }
    StateRig third(loaded());
    third.state.loadPersisted();
    EXPECT_FALSE(third.state.status(0).blocked);
    // Clearing has to remove the key itself, not just empty its value, and the removal must have
    // reached the file.
    EXPECT_FALSE(third.preferences->contains(FiscalBlockState::kManualBlockKey));
}

TEST(FiscalBlockState, AStoredValueThatDoesNotReadIsNoBlock) {
    struct Case {
        const char* name;
        std::string stored;
        bool warned;
    };
    // Two kinds of bad value are told apart. A JSON object without a readable time is passed over
    // silently, while text that does not parse, or parses to something other than an object,
    // leaves exactly one warning.
    for (const Case& c : {Case{"no date", R"({"error":"x","at":"yesterday"})", false},
                          Case{"no at", R"({"error":"x"})", false},
                          Case{"not JSON", "{broken", true}, Case{"a list", "[1]", true}}) {
        SCOPED_TRACE(c.name);
        auto preferences = std::make_shared<InMemoryPreferences>(
            std::map<std::string, PreferenceValue>{{FiscalBlockState::kManualBlockKey, c.stored}});
        // Set up before the load, so the warning is captured when it is written.
        test::LogCapture log("fiscal_block_state");
        StateRig rig(preferences);
        rig.state.loadPersisted();
        EXPECT_FALSE(rig.state.status(0).blocked);
        EXPECT_EQ(log.messages(LogLevel::Warning, "manualBlock parse xato: ").size(),
                  c.warned ? 1u : 0u);
    }
    // The error may be missing: the block holds with an empty one.
    auto preferences = std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
        {FiscalBlockState::kManualBlockKey, R"({"at":"2024-05-01T10:00:00.000"})"}});
    StateRig rig(preferences);
    rig.state.loadPersisted();
    EXPECT_EQ(rig.state.status(0).error, "");
    EXPECT_TRUE(rig.state.status(0).blocked);
}

// A fault blocks sales even when the store cannot keep it; a block that could not be removed
// from the store stays.
TEST(FiscalBlockState, StoreFailuresReachTheCaller) {
    auto preferences = std::make_shared<InMemoryPreferences>();
    StateRig rig(preferences);
    preferences->failWrites("disk full");
    // The block is set in memory even though the write throws, so a full disk cannot keep sales
    // open on a faulty module.
    EXPECT_THROW(runTask(rig.state.recordModuleFault("Xotira to'la")), PreferencesError);
    EXPECT_TRUE(rig.state.status(0).blocked);
    // Clearing works the other way round: a failed removal keeps the block in memory too, so
    // memory and store do not disagree after a restart.
    EXPECT_THROW(runTask(rig.state.clearManualBlock()), PreferencesError);
    EXPECT_TRUE(rig.state.status(0).blocked);
    preferences->failWrites(std::nullopt);
    // The same call succeeds once writes work again, so a failed clear can simply be repeated.
    runTask(rig.state.clearManualBlock());
    EXPECT_FALSE(rig.state.status(0).blocked);
}

// A job that dies of a module fault blocks sales; other permanent errors do not.
TEST(FiscalBlockState, AJobDyingOfAModuleFaultSetsTheBlock) {
    struct Case {
        std::string error;
        bool blocks;
    };
    for (const Case& c :
         {Case{"Fiskal modul xotirasi to'ldi", true}, Case{"Код упаковки не найден", false}}) {
        SCOPED_TRACE(c.error);
        // Declared before the outbox rig and the service, so it is destroyed after them and the
        // callback's reference stays valid.
        StateRig blockRig;
        test::OutboxRig rig({.scripted = true});
        rig.scripted->always = {.text = c.error};
        // Both texts are permanent here, so either job fails at its first attempt. What differs is
        // only whether the text is a module fault.
        rig.scripted->permanentTexts = {c.error};
        const auto service = std::make_shared<FiscalOutboxService>(
            rig.database, [&rig](const std::string&) { return rig.scripted; },
            [&blockRig](const std::string& text) {
                // The state and the text are parameters, not captures: a coroutine copies its
                // parameters into its frame, while captures live in the lambda object, which is
                // gone once the callback returns.
                auto recording = [](FiscalBlockState* state, std::string t) -> QCoro::Task<void> {
                    co_await state->recordModuleFault(std::move(t));
                };
                // The callback is not a coroutine and cannot await, so the task is dropped. QCoro
                // starts a task at once and lets it run on without its handle.
                recording(&blockRig.state, text);
            },
            nullptr, FiscalOutboxOptions{}, rig.timers);
        EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
        EXPECT_EQ(rig.job("pay-1").status, "FAILED");
        EXPECT_EQ(blockRig.state.status(0).blocked, c.blocks);
        if (c.blocks) {
            EXPECT_EQ(blockRig.state.manualBlock()->error, c.error);
        }
    }
}

}  // namespace
}  // namespace kelmor
