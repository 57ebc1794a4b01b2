// The fiscal shift against the fake module, kept in a real preferences file: one open at a
// time, refusals that never reach the module, and an open shift that a restart still knows.
#include "fiscal_client/shift_manager.h"

#include "fiscal_client/fiscal_config_service.h"
#include "host/plugins/ini_preferences.h"
#include "platform/in_memory_preferences.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_rahmat.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <memory>
#include <regex>
#include <string>

namespace kelmor {
namespace {

using test::FakeRahmat;
using test::FakeRahmatAnswer;
using test::runTask;

// Builds a new object from the file each time, which is how these tests imitate a restart. load()
// has to finish before the object is handed over, or the manager would find no stored shift in it.
std::shared_ptr<IniPreferences> preferencesAt(const std::string& path) {
    auto preferences = std::make_shared<IniPreferences>(path);
    runTask(preferences->load());
    return preferences;
}

// A config that already knows the module's identity. Both ids show up in the requests that open a
// shift.
std::shared_ptr<FiscalConfigService> knownModule() {
    auto config = std::make_shared<FiscalConfigService>();
    config->setContragents(
        RahmatContragentInfo{.moduleGnkId = "G1", .moduleGnkTerminalId = "UZ-OURS"});
    return config;
}

// A file that cannot be opened reads as "", so looking for a key in it finds nothing, just as in a
// file without that key.
std::string fileText(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return "";
    return file.readAll().toStdString();
}

TEST(ShiftManager, OpensOneShiftAndRefusesASecondWithoutAskingTheModule) {
    FakeRahmat fake;
    auto client = std::make_shared<RahmatClient>(fake.baseUrl());
    ShiftManager shifts(client, knownModule(), std::make_shared<InMemoryPreferences>());

    const auto opened = runTask(shifts.openShift("Ali"));
    ASSERT_TRUE(opened.success) << opened.message.value_or("");
    ASSERT_EQ(fake.operations().size(), 1u);
    const OrderedJson request = fake.operations()[0];
    EXPECT_EQ(request["module_operation_type"], 1);
    EXPECT_EQ(request["receipt_cashier_name"], "Ali");
    // The test fixes the form of the time and not its value. regex_match has to cover the whole
    // text, so a fraction or a time zone at the end would fail.
    EXPECT_TRUE(std::regex_match(request["receipt_gnk_time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << request.dump();
    EXPECT_EQ(request["receipt_gnk_terminalid"], "UZ-OURS");
    EXPECT_EQ(request["module_gnk_terminalid"], "UZ-OURS");
    EXPECT_EQ(request["module_gnk_id"], "G1");
    // The module gives out the shift id, so an opening request cannot carry one. The manager takes
    // it from the answer, as the comparison with the fake's own open shift shows.
    EXPECT_FALSE(request.contains("shift_id"));
    ASSERT_TRUE(shifts.currentShift());
    EXPECT_EQ(shifts.currentShift()->shiftId, fake.openShiftId());
    EXPECT_EQ(shifts.currentShift()->fiscalSn, "FS-TEST-0001");

    // Capturing starts after the first opening, so the list below holds the messages of the
    // refused one alone.
    test::LogCapture log("shift_manager");
    const auto again = runTask(shifts.openShift("Vali"));
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, "Avval smena ochiq. Iltimos, yoping va qayta oching.");
    // Still one operation: the second opening was refused from what the manager itself remembers.
    EXPECT_EQ(fake.operations().size(), 1u);
    EXPECT_EQ(
        log.messages(LogLevel::Warning),
        std::vector<std::string>{"openShift: avval smena ochiq (" + *fake.openShiftId() + ")"});
}

TEST(ShiftManager, ClosingWithNoShiftOpenAsksNothing) {
    FakeRahmat fake;
    ShiftManager shifts(std::make_shared<RahmatClient>(fake.baseUrl()), knownModule(),
                        std::make_shared<InMemoryPreferences>());
    const auto closed = runTask(shifts.closeShift("Ali"));
    EXPECT_FALSE(closed.success);
    EXPECT_EQ(closed.message, "Aktiv smena yo'q");
    // All requests are checked, not just operations, so the manager may not even ask the module
    // whether it has a shift open.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(ShiftManager, AnOpenShiftSurvivesARestartAndIsForgottenOnceClosed) {
    test::TempDir dir;
    const std::string path = dir.file("preferences.ini");
    FakeRahmat fake;
    std::string shiftId;
    {
        // The inner block ends the first manager's life while the fake lives on, so the module
        // still has the shift open when the second manager starts.
        ShiftManager before(std::make_shared<RahmatClient>(fake.baseUrl()), knownModule(),
                            preferencesAt(path));
        ASSERT_TRUE(runTask(before.openShift("Ali")).success);
        shiftId = before.currentShift()->shiftId;
    }
    // Looks at the file on disk and not at a preferences object, which could hold the value in
    // memory alone.
    EXPECT_NE(fileText(path).find("fiscalShift"), std::string::npos);

    // The restarted server does not know the module's identity yet.
    ShiftManager after(std::make_shared<RahmatClient>(fake.baseUrl()),
                       std::make_shared<FiscalConfigService>(), preferencesAt(path));
    ASSERT_TRUE(after.currentShift());
    EXPECT_EQ(after.currentShift()->shiftId, shiftId);
    // The terminal kept with the shift is the one the module answered with, not the "UZ-OURS" that
    // the opening request carried.
    EXPECT_EQ(after.currentShift()->terminalId, FakeRahmat::kTerminalId);
    // A restored shift blocks a new one just like a shift opened in this run, and without a call:
    // the fake counts two operations in the end, one opening and one closing.
    EXPECT_EQ(runTask(after.openShift("Ali")).message,
              "Avval smena ochiq. Iltimos, yoping va qayta oching.");

    const auto closed = runTask(after.closeShift("Vali"));
    ASSERT_TRUE(closed.success) << closed.message.value_or("");
    ASSERT_TRUE(closed.data);
    EXPECT_EQ(closed.data->shiftId, shiftId);
    EXPECT_FALSE(closed.data->closeTime.empty());
    ASSERT_EQ(fake.operations().size(), 2u);
    EXPECT_EQ(fake.operations()[1]["module_operation_type"], 2);
    // The id comes from the stored shift, since this manager never saw the answer to the opening.
    EXPECT_EQ(fake.operations()[1]["shift_id"], shiftId);
    // The config of the restarted manager is empty, so the terminal is left out. The one kept with
    // the shift is not put in its place.
    EXPECT_FALSE(fake.operations()[1].contains("module_gnk_terminalid"));
    EXPECT_FALSE(after.currentShift());
    EXPECT_FALSE(fake.openShiftId());

    // Checked twice because each check can miss something: the raw text would also lack the key if
    // the file were unreadable, and the loaded preferences show only what the parser makes of it.
    EXPECT_EQ(fileText(path).find("fiscalShift"), std::string::npos) << fileText(path);
    EXPECT_FALSE(preferencesAt(path)->contains(ShiftManager::kOpenShiftKey));
    ShiftManager restartedAgain(std::make_shared<RahmatClient>(fake.baseUrl()), knownModule(),
                                preferencesAt(path));
    EXPECT_FALSE(restartedAgain.currentShift());
}

TEST(ShiftManager, AFailedCallChangesNothing) {
    FakeRahmat fake;
    auto preferences = std::make_shared<InMemoryPreferences>();
    ShiftManager shifts(std::make_shared<RahmatClient>(fake.baseUrl()), knownModule(), preferences);

    // One refusal is scripted for one call. With it used up the fake answers normally again, which
    // lets the second opening further down succeed.
    fake.scriptOperations(
        {FakeRahmatAnswer::json(200, R"({"success":false,"message":"FM yo'q"})")});
    const auto open = runTask(shifts.openShift("Ali"));
    EXPECT_FALSE(open.success);
    EXPECT_EQ(open.message, "operation 1: FM yo'q");
    EXPECT_FALSE(shifts.currentShift());
    EXPECT_FALSE(preferences->contains(ShiftManager::kOpenShiftKey));

    ASSERT_TRUE(runTask(shifts.openShift("Ali")).success);
    // A copy of the stored text, taken before the failing close, so that the last check can show
    // it unchanged to the letter.
    const std::string stored = *preferences->getString(ShiftManager::kOpenShiftKey);
    fake.scriptOperations({FakeRahmatAnswer::close()});
    const auto close = runTask(shifts.closeShift("Ali"));
    EXPECT_FALSE(close.success);
    // The module may or may not have closed the shift. The manager keeps it as open, in memory and
    // in the store, because dropping it would lose the id that another close needs.
    EXPECT_EQ(close.outcome, FiscalCallOutcome::inDoubt);
    ASSERT_TRUE(shifts.currentShift());
    EXPECT_EQ(preferences->getString(ShiftManager::kOpenShiftKey), stored);
}

TEST(ShiftManager, AShiftTheStoreCouldNotKeepIsStillOpenNow) {
    FakeRahmat fake;
    auto preferences = std::make_shared<InMemoryPreferences>();
    // Set before the shift is opened, so it is the write of the new shift that fails.
    preferences->failWrites("disk full");
    ShiftManager shifts(std::make_shared<RahmatClient>(fake.baseUrl()), knownModule(), preferences);
    test::LogCapture log("shift_manager");
    const auto open = runTask(shifts.openShift("Ali"));
    // The module has opened the shift by the time the write fails, so reporting a failure would be
    // wrong. The shift is kept in memory and the loss is logged once as severe, since a restart
    // would no longer know of it.
    EXPECT_TRUE(open.success);
    EXPECT_TRUE(shifts.currentShift());
    EXPECT_EQ(log.messages(LogLevel::Severe).size(), 1u);
}

TEST(ShiftManager, AStoredShiftThatCannotBeReadIsNotTakenAsOpen) {
    // Text that is no JSON, an object without an id, one with an empty id, and JSON of the wrong
    // kind. A shift without an id could not be closed, so it is not taken as open.
    for (const char* stored : {"not json", "{}", R"({"shiftId":""})", "[1]"}) {
        SCOPED_TRACE(stored);
        auto preferences =
            std::make_shared<InMemoryPreferences>(std::map<std::string, PreferenceValue>{
                {ShiftManager::kOpenShiftKey, std::string(stored)}});
        // Has to be in place before the manager is built, so that a warning given while the stored
        // shift is read is not missed.
        test::LogCapture log("shift_manager");
        // No module is needed at this address: the test neither opens nor closes a shift.
        ShiftManager shifts(std::make_shared<RahmatClient>("http://127.0.0.1:1"),
                            std::make_shared<FiscalConfigService>(), preferences);
        EXPECT_FALSE(shifts.currentShift());
        EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
    }
}

}  // namespace
}  // namespace kelmor
