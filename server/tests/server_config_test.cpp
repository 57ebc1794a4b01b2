// The configuration as the two stores hold it: the defaults of a fresh installation, how each
// stored text is read, the machine's identity kept across loads, and the one-time move of the
// settings an installation kept in the secure storage.
#include "server/core/config/server_config.h"

#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/config/server_config_loader.h"
#include "server/core/config/server_prefs.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QUuid>

#include <algorithm>
#include <functional>
#include <regex>

using namespace kelmor;
namespace keys = kelmor::config_keys;
using std::chrono::seconds;

namespace {

// One simulated machine. A test that needs prepared contents swaps a pointer before its first
// load. Since both stores outlive the call, a second load() on the same object stands for a
// restart of the program.
struct Stores {
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();

    // Runs the loading coroutine to its end, so whatever it stores is in place when this returns.
    // An exception from the loader comes out of this call, which the failure tests rely on.
    ServerConfig load() { return test::runTask(loadServerConfig(secure, prefs)); }
    std::optional<std::string> pref(const std::string& key) const { return prefs->getString(key); }
    // Looks into the stored map directly, with no coroutine to run. A missing key gives nullopt
    // and an entry stored as empty text gives "", two states the loader tests need to tell apart.
    std::optional<std::string> secret(const std::string& key) const {
        const auto it = secure->items().find(key);
        if (it == secure->items().end()) return std::nullopt;
        return it->second;
    }
};

// Goes around the loader: no secure storage and no migration take part, so a test sees only how
// the given values are read. Keys left out of the map show their defaults.
ServerConfig fromTexts(std::map<std::string, PreferenceValue> values) {
    return ServerConfig::fromPreferences(
        ServerPrefs(std::make_shared<InMemoryPreferences>(std::move(values))), "dev");
}

// Uses PrinterConfig's own toJson() for the text, so the sample follows the format the program
// writes instead of a copy kept by hand.
std::string printersJson() {
    PrinterConfig kitchen{.id = "p1", .name = "Oshxona", .role = PrinterRole::kitchen};
    kitchen.transport.settings = TcpPrinterTransport{.host = "10.0.0.7"};
    return OrderedJson::array({kitchen.toJson()}).dump();
}

}  // namespace

TEST(ServerConfigLoad, AFreshInstallationGetsTheDefaultsAndANewIdentity) {
    Stores s;
    const ServerConfig c = s.load();

    EXPECT_EQ(c.port, 28080);
    EXPECT_EQ(c.host, "0.0.0.0");
    EXPECT_EQ(c.branchId, std::nullopt);
    EXPECT_EQ(c.cloudWsUrl, std::nullopt);
    // Compared with the function and not with a literal, so the address can change without
    // touching this test. The next line then guards against both sides being empty.
    EXPECT_EQ(c.cloudBaseUrl, ServerConfig::defaultCloudBaseUrl());
    EXPECT_FALSE(c.cloudBaseUrl.empty());
    EXPECT_EQ(c.mdnsServiceType, "_kelmor-pos._tcp");
    EXPECT_EQ(c.cloudPullInterval, seconds(10));
    EXPECT_EQ(c.outboxDrainInterval, seconds(2));
    EXPECT_EQ(c.wsHeartbeatInterval, seconds(10));
    EXPECT_EQ(c.lockTtl, seconds(30));
    EXPECT_EQ(c.idempotencyTtl, seconds(86400));
    EXPECT_EQ(c.kdsActiveMaxAgeHours, 24);
    EXPECT_TRUE(c.printers.empty());
    EXPECT_FALSE(c.onlyPin);
    EXPECT_TRUE(c.fiscalMandatory);
    EXPECT_TRUE(c.preReceiptEnabled);
    EXPECT_FALSE(c.forceCloseOrders);
    EXPECT_EQ(c.shopPhone, std::nullopt);

    // QUuid::fromString() returns the null UUID for text it cannot parse, so the isNull() check
    // rejects a malformed id as well as an empty one.
    const QUuid id = QUuid::fromString(QString::fromStdString(c.deviceId));
    EXPECT_FALSE(id.isNull()) << c.deviceId;
    EXPECT_EQ(id.version(), QUuid::Random);
    // The new id has to be written back during the same load, or the next start would make another
    // one.
    EXPECT_EQ(s.secret(keys::kDeviceId), c.deviceId);

    const auto serial = s.secret(keys::kVkSerial);
    ASSERT_TRUE(serial);
    EXPECT_TRUE(std::regex_match(*serial, std::regex("^VK-[0-9A-F]{12}$"))) << *serial;
    // Works the serial out again from the id: drop the hyphens, take the first 12 hex digits, put
    // them in capitals. An id that starts with 0f1e2d3c-4b5a gives VK-0F1E2D3C4B5A.
    std::string digits = c.deviceId;
    digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
    EXPECT_EQ(*serial,
              "VK-" + QString::fromStdString(digits.substr(0, 12)).toUpper().toStdString());
    EXPECT_EQ(test::runTask(readVkSerial(*s.secure)), serial);

    // The load stored nothing of its own in the preferences but the finished move.
    EXPECT_EQ(s.prefs->values().size(), 1u);
    // The flag is set even though there was nothing to move. From then on a settings key that
    // turns up in the secure storage is not picked up.
    EXPECT_EQ(s.prefs->getBool(keys::kMigratedToPrefs), true);
}

TEST(ServerConfigLoad, TheIdentityStaysAcrossLoads) {
    Stores s;
    const ServerConfig first = s.load();
    const auto serial = s.secret(keys::kVkSerial);
    const ServerConfig second = s.load();
    EXPECT_EQ(second.deviceId, first.deviceId);
    EXPECT_EQ(s.secret(keys::kVkSerial), serial);
    // Compares the whole configuration, so any other compared field that came out different on
    // each load would show here too.
    EXPECT_EQ(second, first);
}

// Empty text counts as absent for both identity entries, and each is repaired on its own: a good
// id survives a blank serial.
TEST(ServerConfigLoad, AnEmptyStoredSerialOrIdIsMadeAgain) {
    const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    Stores s;
    s.secure = std::make_shared<InMemorySecureStorage>(
        std::map<std::string, std::string>{{keys::kDeviceId, id}, {keys::kVkSerial, ""}});
    EXPECT_EQ(s.load().deviceId, id);
    // The serial comes from the id already stored, not from a new one: the first 12 digits of
    // 0f1e2d3c-4b5a, in capitals.
    EXPECT_EQ(s.secret(keys::kVkSerial), "VK-0F1E2D3C4B5A");

    // A serial already stored is kept as it is, even when it was not derived from the id.
    Stores kept;
    kept.secure = std::make_shared<InMemorySecureStorage>(
        std::map<std::string, std::string>{{keys::kDeviceId, id}, {keys::kVkSerial, "VK-OLD"}});
    kept.load();
    EXPECT_EQ(kept.secret(keys::kVkSerial), "VK-OLD");

    Stores blank;
    blank.secure = std::make_shared<InMemorySecureStorage>(
        std::map<std::string, std::string>{{keys::kDeviceId, ""}});
    const ServerConfig made = blank.load();
    EXPECT_FALSE(QUuid::fromString(QString::fromStdString(made.deviceId)).isNull());
    // The new id has replaced the empty entry, so the next load will find it.
    EXPECT_EQ(blank.secret(keys::kDeviceId), made.deviceId);
}

// A failed read must not be taken for a missing id. If it were, a fresh id would overwrite the
// stored one and the machine would lose its identity over a temporary lock.
TEST(ServerConfigLoad, AnUnreadableSecureStorageFailsTheLoadAndMakesNoNewId) {
    Stores s;
    s.secure = std::make_shared<InMemorySecureStorage>(
        std::map<std::string, std::string>{{keys::kDeviceId, "kept-id"}});
    s.secure->failReads("secure storage locked");
    try {
        s.load();
        FAIL() << "the load went on without the device id";
    } catch (const SecureStorageError& e) {
        EXPECT_STREQ(e.what(), "secure storage locked");
    }
    s.secure->failReads(std::nullopt);
    // The old text is still there, so the failed load wrote nothing over it.
    EXPECT_EQ(s.secret(keys::kDeviceId), "kept-id");

    // A serial that cannot be stored fails the load too.
    Stores unwritable;
    // Both stores are empty here, so the load has to create an identity and store it. Going on
    // after a failed write would mean a different identity at each start.
    unwritable.secure->failWrites("disk full");
    EXPECT_THROW(unwritable.load(), SecureStorageError);
}

// Each row stores one value under one key, builds a configuration from that alone and compares one
// field, printed as text.
TEST(ServerConfig, ReadsEachStoredText) {
    struct Case {
        const char* key;
        // A preference value and not just a string, because the rows cover booleans stored as such
        // beside booleans stored as text.
        PreferenceValue stored;
        // Turns the field under test into text, so that numbers, flags, durations and optional
        // strings fit in one table.
        std::function<std::string(const ServerConfig&)> field;
        std::string expected;
    };
    // The marker keeps an absent value apart from an empty string, which would otherwise print the
    // same.
    const auto text = [](const std::optional<std::string>& v) { return v.value_or("<none>"); };
    const auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
    // Prints durations in seconds whatever unit the key is stored in: 48 under the idempotency
    // key, which counts hours, appears as 172800.
    const auto secs = [](seconds s) { return std::to_string(s.count()); };
    // Flag texts ignore case, but other words do not fall back to the default alike: "no" leaves
    // preReceiptEnabled on, while "yes" turns fiscalMandatory off although its default is on. A
    // number must fill the whole text and fit: "8080x", "" and 99999999999 give the default 28080,
    // yet 70000 passes, as no port range is applied here. One leading plus is accepted, so "+48"
    // is 48 and "+-48" gives 24. The lower limit applies to numbers that were read: a lock time of
    // "2" becomes 5, while "x" gives the default 30.
    const Case cases[] = {
        {keys::kPreReceiptEnabled, "FALSE", [&](auto& c) { return yes(c.preReceiptEnabled); },
         "false"},
        {keys::kPreReceiptEnabled, "no", [&](auto& c) { return yes(c.preReceiptEnabled); }, "true"},
        {keys::kPreReceiptEnabled, false, [&](auto& c) { return yes(c.preReceiptEnabled); },
         "false"},
        {keys::kFiscalMandatory, "yes", [&](auto& c) { return yes(c.fiscalMandatory); }, "false"},
        {keys::kFiscalMandatory, "True", [&](auto& c) { return yes(c.fiscalMandatory); }, "true"},
        {keys::kOnlyPin, "TRUE", [&](auto& c) { return yes(c.onlyPin); }, "true"},
        {keys::kOnlyPin, "1", [&](auto& c) { return yes(c.onlyPin); }, "false"},
        {keys::kForceCloseOrders, true, [&](auto& c) { return yes(c.forceCloseOrders); }, "true"},
        {keys::kPort, "abc", [](auto& c) { return std::to_string(c.port); }, "28080"},
        {keys::kPort, "0", [](auto& c) { return std::to_string(c.port); }, "0"},
        {keys::kPort, "70000", [](auto& c) { return std::to_string(c.port); }, "70000"},
        {keys::kPort, "8080x", [](auto& c) { return std::to_string(c.port); }, "28080"},
        {keys::kPort, "99999999999", [](auto& c) { return std::to_string(c.port); }, "28080"},
        {keys::kPort, "", [](auto& c) { return std::to_string(c.port); }, "28080"},
        {keys::kKdsActiveMaxAgeHr, "0",
         [](auto& c) { return std::to_string(c.kdsActiveMaxAgeHours); }, "0"},
        {keys::kKdsActiveMaxAgeHr, "+48",
         [](auto& c) { return std::to_string(c.kdsActiveMaxAgeHours); }, "48"},
        {keys::kKdsActiveMaxAgeHr, "+-48",
         [](auto& c) { return std::to_string(c.kdsActiveMaxAgeHours); }, "24"},
        {keys::kHost, "192.168.1.10", [](auto& c) { return c.host; }, "192.168.1.10"},
        {keys::kBranchId, "b-7", [&](auto& c) { return text(c.branchId); }, "b-7"},
        {keys::kShopPhone, "   ", [&](auto& c) { return text(c.shopPhone); }, "<none>"},
        {keys::kShopPhone, " +998 90 ", [&](auto& c) { return text(c.shopPhone); }, " +998 90 "},
        {keys::kCloudWsUrl, "", [&](auto& c) { return text(c.cloudWsUrl); }, "<none>"},
        {keys::kCloudWsUrl, "wss://cloud/ws", [&](auto& c) { return text(c.cloudWsUrl); },
         "wss://cloud/ws"},
        // Intervals below what the controller accepts are raised to it: a 0 s timer would spin.
        {keys::kOutboxDrainSec, "0", [&](auto& c) { return secs(c.outboxDrainInterval); }, "1"},
        {keys::kCloudPullSec, "-5", [&](auto& c) { return secs(c.cloudPullInterval); }, "1"},
        {keys::kCloudPullSec, "45", [&](auto& c) { return secs(c.cloudPullInterval); }, "45"},
        {keys::kWsHeartbeatSec, "0", [&](auto& c) { return secs(c.wsHeartbeatInterval); }, "1"},
        {keys::kLockTtlSec, "2", [&](auto& c) { return secs(c.lockTtl); }, "5"},
        {keys::kLockTtlSec, "x", [&](auto& c) { return secs(c.lockTtl); }, "30"},
        {keys::kIdempotencyHr, "0", [&](auto& c) { return secs(c.idempotencyTtl); }, "3600"},
        {keys::kIdempotencyHr, "48", [&](auto& c) { return secs(c.idempotencyTtl); }, "172800"},
    };
    for (const Case& c : cases) {
        // Several rows share a key, so the trace narrows a failure to the key and the expected
        // text tells which row it was.
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(c.field(fromTexts({{c.key, c.stored}})), c.expected);
    }
}

TEST(ServerConfig, DropsTheWholePrinterListWhenAnyPartIsBad) {
    const std::string good = printersJson();
    // Shows first that the sample is accepted. Without this, the empty lists below could come from
    // a bad sample and not from the damage done to it.
    ASSERT_EQ(fromTexts({{keys::kPrinters, good}}).printers.size(), 1u);
    EXPECT_EQ(fromTexts({{keys::kPrinters, good}}).printers[0].id, "p1");

    // The first entry stays valid and only the added one is bad, so an empty result means the good
    // printer was dropped along with it.
    OrderedJson withBad = OrderedJson::parse(good);
    withBad.push_back(OrderedJson{{"id", "p2"}, {"name", "x"}, {"role", "kassa"}});
    // Besides the bad entry: an element that is no object, an object where the list should be,
    // JSON cut short, and empty text. Each has to end in an empty list, not in an exception.
    for (const std::string& stored :
         {withBad.dump(), std::string("[1]"), std::string(R"({"id":"p1"})"), std::string("[{"),
          std::string("")}) {
        SCOPED_TRACE(stored);
        EXPECT_TRUE(fromTexts({{keys::kPrinters, stored}}).printers.empty());
    }
}

TEST(ConfigToPrefsMigration, MovesTheOldKeysOnceAndTheLoadShowsThem) {
    Stores s;
    // A mix on purpose: settings that have to move beside an identity and a token that must not.
    s.secure = std::make_shared<InMemorySecureStorage>(std::map<std::string, std::string>{
        {keys::kPort, "1234"},
        {keys::kBranchId, "b-1"},
        {keys::kThemeMode, "dark"},
        {keys::kDeviceId, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
        {"kelmor.cloud.accessToken", "secret"},
    });
    const ServerConfig c = s.load();
    // The move runs before the preferences are read, so the very load that performs it already
    // returns the moved port.
    EXPECT_EQ(c.port, 1234);
    EXPECT_EQ(c.branchId, "b-1");
    EXPECT_EQ(s.pref(keys::kPort), "1234");
    EXPECT_EQ(s.pref(keys::kThemeMode), "dark");
    EXPECT_EQ(s.prefs->getBool(keys::kMigratedToPrefs), true);
    // A moved key is deleted from its old place, so only one copy of the setting is left.
    EXPECT_EQ(s.secret(keys::kPort), std::nullopt);
    EXPECT_EQ(s.secret(keys::kBranchId), std::nullopt);
    // The identity and the tokens stay where they are.
    EXPECT_EQ(s.secret(keys::kDeviceId), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
    EXPECT_EQ(s.secret("kelmor.cloud.accessToken"), "secret");

    // Once done, a key that shows up in the secure storage later is left alone.
    test::runTask(s.secure->write(keys::kHost, "10.0.0.1"));
    // The host is still the default because the finished flag keeps the move from running again.
    EXPECT_EQ(s.load().host, "0.0.0.0");
    EXPECT_EQ(s.secret(keys::kHost), "10.0.0.1");
}

TEST(ConfigToPrefsMigration, AFailedWriteIsLoggedAndTheNextLoadRepeatsTheMove) {
    Stores s;
    s.secure = std::make_shared<InMemorySecureStorage>(
        std::map<std::string, std::string>{{keys::kPort, "1234"}});
    // Neither the moved value nor the finished flag can be stored from here on.
    s.prefs->failWrites("preferences file is read-only");
    test::LogCapture log("server.config_migration");

    const ServerConfig during = s.load();  // the load goes on with what the preferences hold
    // The default and not 1234, which exists only in the secure storage at this point. Unlike an
    // error of the secure storage during the identity step, this one does not fail the load.
    EXPECT_EQ(during.port, 28080);
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"config→prefs migration failed (best-effort): "
                                       "preferences file is read-only"});
    // The old entry is removed only after its value was written. The other order would lose the
    // setting when the write fails.
    EXPECT_EQ(s.secret(keys::kPort), "1234");
    // With the flag missing, the next load tries the move again.
    EXPECT_EQ(s.prefs->getBool(keys::kMigratedToPrefs), std::nullopt);

    s.prefs->failWrites(std::nullopt);
    EXPECT_EQ(s.load().port, 1234);
    EXPECT_EQ(s.secret(keys::kPort), std::nullopt);
    EXPECT_EQ(s.prefs->getBool(keys::kMigratedToPrefs), true);
    // The capture covers both loads, so a count of one means the second added no warning.
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), 1u);
}

TEST(ConfigToPrefsMigration, ARemovalThatFailedIsRepeatedByTheNextLoad) {
    // The value reached the preferences but stayed in the secure storage: the next load
    // writes it again (the same value) and removes it then.
    Stores s;
    // The serial is stored beforehand as well as the id. With either missing, the load would have
    // to write it, and the failing writes below would end the load instead of only the move.
    s.secure = std::make_shared<InMemorySecureStorage>(std::map<std::string, std::string>{
        {keys::kBranchId, "b-1"},
        {keys::kPort, "1234"},
        {keys::kDeviceId, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
        {keys::kVkSerial, "VK-0F1E2D3C4B5A"}});
    // This makes removals fail as well as writes, which leaves the moved entries in the secure
    // storage.
    s.secure->failWrites("keychain locked");
    const ServerConfig during = s.load();
    EXPECT_EQ(during.branchId, "b-1");  // written before the removal failed
    EXPECT_EQ(s.secret(keys::kPort), "1234");

    s.secure->failWrites(std::nullopt);
    const ServerConfig after = s.load();
    EXPECT_EQ(after.branchId, "b-1");
    EXPECT_EQ(after.port, 1234);
    // Device id and serial. Both settings are gone, including the one whose removal failed the
    // first time.
    EXPECT_EQ(s.secure->items().size(), 2u);  // the identity only
}
