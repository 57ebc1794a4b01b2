// The cached cloud data in the preferences: what each stored text reads as, what a write
// stores, and that clearing the profile leaves the branches and settings.
#include "server/core/services/profile_cache.h"

#include "platform/in_memory_preferences.h"
#include "server/core/config/server_config_keys.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelmor;
namespace keys = kelmor::config_keys;

// Runs ProfileCache over in-memory preferences, where profile, branches and settings are each kept
// as a JSON text under a key of their own. Reading is tolerant: a text that is missing, damaged or
// of the wrong kind reads as no value for profile and settings and as an empty array for branches.
// Writing is strict: the tasks are run to their end with runTask, and a failed store reaches the
// caller as an exception.
TEST(ProfileCache, ReadsOnlyTheKindEachEntryMustBe) {
    struct Case {
        std::optional<std::string> stored;  // none: the key is absent
        const char* profile;                // what readProfile (and readSettings) answer
        const char* branches;
    };
    const Case cases[] = {
        {std::nullopt, "<none>", "[]"},
        {"not json", "<none>", "[]"},
        {R"([{"id":"b-1"},7])", "<none>", R"([{"id":"b-1"},7])"},
        {R"({"id":"u1","fullName":"Aziza"})", R"({"id":"u1","fullName":"Aziza"})", "[]"},
        {"null", "<none>", "[]"},
        {"", "<none>", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        auto prefs = std::make_shared<InMemoryPreferences>();
        // The same text goes under all three keys, so one case shows both rules. For example
        // [{"id":"b-1"},7] is no profile, but it is a branch list, and the 7 stays because the
        // elements are not checked.
        if (c.stored) {
            for (const char* key :
                 {keys::kCacheProfile, keys::kCacheSettings, keys::kCacheBranches})
                test::runTask(prefs->setString(key, *c.stored));
        }
        const ProfileCache cache(prefs);
        const auto text = [](const std::optional<OrderedJson>& v) {
            return v ? v->dump() : std::string("<none>");
        };
        EXPECT_EQ(text(cache.readProfile()), c.profile);
        EXPECT_EQ(text(cache.readSettings()), c.profile);
        EXPECT_EQ(cache.readBranches().dump(), c.branches);
    }
}

TEST(ProfileCache, WritesJsonTextsAndClearsOnlyTheProfile) {
    auto prefs = std::make_shared<InMemoryPreferences>();
    ProfileCache cache(prefs);
    const auto profile = OrderedJson::parse(R"({"id":"u1","fullName":"Aziza","role":"OWNER"})");
    const auto branches = OrderedJson::parse(R"([{"id":"b-1","name":"Chilonzor"}])");
    const auto settings = OrderedJson::parse(R"({"serviceMode":"FASTFOOD","b":1,"a":2})");
    test::runTask(cache.writeProfile(profile));
    test::runTask(cache.writeBranches(branches));
    test::runTask(cache.writeSettings(settings));

    // Key order is kept: the texts are what the cloud sent.
    EXPECT_EQ(prefs->getString(keys::kCacheSettings), R"({"serviceMode":"FASTFOOD","b":1,"a":2})");
    EXPECT_EQ(cache.readProfile(), profile);
    EXPECT_EQ(cache.readBranches(), branches);
    EXPECT_EQ(ProfileCache(prefs).readSettings(), settings);  // a new cache over the same store

    test::runTask(cache.clearProfile());
    EXPECT_EQ(cache.readProfile(), std::nullopt);
    // The key itself is gone, not merely overwritten with a text that reads as nothing.
    EXPECT_FALSE(prefs->contains(keys::kCacheProfile));
    EXPECT_EQ(cache.readBranches(), branches);
    EXPECT_EQ(cache.readSettings(), settings);
}

TEST(ProfileCache, AFailedWriteReachesTheWriterAndKeepsTheOldText) {
    auto prefs = std::make_shared<InMemoryPreferences>();
    ProfileCache cache(prefs);
    test::runTask(cache.writeSettings(OrderedJson{{"v", 1}}));
    prefs->failWrites("disk full");
    EXPECT_THROW(test::runTask(cache.writeSettings(OrderedJson{{"v", 2}})), PreferencesError);
    // Clearing changes the store too, so it reports the same error as a write.
    EXPECT_THROW(test::runTask(cache.clearProfile()), PreferencesError);
    // The value from before the failure is still readable: v stays 1 and the rejected 2 shows
    // nowhere.
    EXPECT_EQ(cache.readSettings(), (OrderedJson{{"v", 1}}));
}
