/*
 * Checks how the UI locale is read from preferences at start, changed at run time and written
 * back. A controller receives a function that opens the store asynchronously, so it already has a
 * usable locale before loaded() finishes. Some tests hand over the store at once, others hold it
 * behind a latch to look at the time before it opens. The chosen locale and the text bundle are
 * checked separately, because a locale without its own bundle falls back to another one.
 */
#include "server/l10n/locale_controller.h"

#include "platform/in_memory_preferences.h"
#include "server/core/config/server_config_keys.h"
#include "server/l10n/server_localizations.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelmor {
namespace {

using test::runTask;

constexpr const char* kKey = config_keys::kLocale;

// Every call of the returned source yields the same shared store, so a second controller built
// from it sees what the first one wrote.
LocaleController::StoreSource storeOf(std::shared_ptr<Preferences> prefs) {
    return [prefs]() -> QCoro::Task<std::shared_ptr<Preferences>> { co_return prefs; };
}

TEST(LocaleController, StoredChoice) {
    struct Case {
        std::optional<std::string> stored;
        UiLocale locale;
        const char* bundle;
    };
    // The second part is read as the script whatever it holds, so "en_US" gives script "US" and no
    // country, and a third part is dropped. "de" stays the locale while the texts come from the
    // English bundle. An empty stored text counts as no choice and gives Uzbek.
    const Case cases[] = {
        {"uz_Cyrl", {"uz", "Cyrl", ""}, "uz_Cyrl"},
        {"ru", {"ru", "", ""}, "ru"},
        {"en_US", {"en", "US", ""}, "en"},
        {"de", {"de", "", ""}, "en"},
        {"uz_Cyrl_UZ", {"uz", "Cyrl", ""}, "uz_Cyrl"},
        {"", {"uz", "", ""}, "uz"},
        {std::nullopt, {"uz", "", ""}, "uz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(absent)"));
        // Kept beside the store as the expected content, so the comparison at the end of the loop
        // also catches a key added for the absent case.
        std::map<std::string, PreferenceValue> values;
        if (c.stored) values[kKey] = *c.stored;
        auto prefs = std::make_shared<InMemoryPreferences>(values);
        LocaleController controller(storeOf(prefs));
        runTask(controller.loaded());
        EXPECT_EQ(controller.locale(), c.locale);
        EXPECT_EQ(controller.localizations().locale().toStoredText(), c.bundle);
        // Reading writes nothing.
        EXPECT_EQ(prefs->values(), values);
    }
}

TEST(LocaleController, StartsInUzbekAndSwitchesOnceRead) {
    auto prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{kKey, std::string("ru")}});
    auto opened = std::make_shared<AsyncLatch>();
    // The source suspends on the latch, which keeps the controller in its starting state until the
    // test opens it. Without that, the default could already be replaced when it is checked.
    LocaleController controller([prefs, opened]() -> QCoro::Task<std::shared_ptr<Preferences>> {
        co_await opened->wait();
        co_return prefs;
    });
    std::vector<UiLocale> heard;
    QObject::connect(&controller, &LocaleController::localeChanged, &controller,
                     [&](const UiLocale& l) { heard.push_back(l); });
    EXPECT_EQ(controller.locale(), (UiLocale{"uz", "", ""}));
    EXPECT_EQ(controller.localizations().locale().toStoredText(), "uz");
    opened->open();
    runTask(controller.loaded());
    // Exactly one entry: the Uzbek start is not announced as a change, only the switch to the
    // stored locale.
    EXPECT_EQ(heard, (std::vector<UiLocale>{{"ru", "", ""}}));
}

TEST(LocaleController, SetLocaleStoresLanguageAndScript) {
    struct Case {
        UiLocale chosen;
        const char* stored;
    };
    const Case cases[] = {
        {{"uz", "Cyrl", ""}, "uz_Cyrl"},
        {{"en", "", ""}, "en"},
        {{"ru", "", "RU"}, "ru"},  // the country is never stored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        auto prefs = std::make_shared<InMemoryPreferences>();
        LocaleController controller(storeOf(prefs));
        runTask(controller.loaded());
        runTask(controller.setLocale(c.chosen));
        // The country survives in memory though it is not stored: {"ru", "", "RU"} stays the
        // current locale while the store holds "ru".
        EXPECT_EQ(controller.locale(), c.chosen);
        EXPECT_EQ(prefs->getString(kKey), c.stored);

        // And the next start shows it.
        LocaleController next(storeOf(prefs));
        runTask(next.loaded());
        // Bundles are compared instead of locales, since the restarted controller cannot get the
        // country back.
        EXPECT_EQ(next.localizations().locale().toStoredText(),
                  localizationsFor(c.chosen).locale().toStoredText());
    }
}

TEST(LocaleController, FailedWriteKeepsTheChoiceForThisRun) {
    auto prefs = std::make_shared<InMemoryPreferences>();
    prefs->failWrites("disk full");
    LocaleController controller(storeOf(prefs));
    // The error reaches whoever awaits setLocale, yet the new locale is already in force. As the
    // key stays absent, the choice lasts no longer than this controller.
    EXPECT_THROW(runTask(controller.setLocale({"en", "", ""})), PreferencesError);
    EXPECT_EQ(controller.locale(), (UiLocale{"en", "", ""}));
    EXPECT_FALSE(prefs->contains(kKey));
}

// A choice made while the store was still opening is not undone by the old stored one.
TEST(LocaleController, ChoiceBeforeTheStoreOpenedWins) {
    auto prefs = std::make_shared<InMemoryPreferences>(
        std::map<std::string, PreferenceValue>{{kKey, std::string("ru")}});
    auto opened = std::make_shared<AsyncLatch>();
    LocaleController controller([prefs, opened]() -> QCoro::Task<std::shared_ptr<Preferences>> {
        co_await opened->wait();
        co_return prefs;
    });
    // A QCoro task starts running when it is called, so the choice is made here, before the latch
    // opens. The task is kept and awaited afterwards so that its write is finished before the
    // store is checked.
    auto choice = controller.setLocale({"en", "", ""});
    opened->open();
    runTask(std::move(choice));
    runTask(controller.loaded());
    // Both the shown locale and the stored text must be English: a late load of "ru" could
    // otherwise undo one and leave the other.
    EXPECT_EQ(controller.locale(), (UiLocale{"en", "", ""}));
    EXPECT_EQ(prefs->getString(kKey), "en");
}

}  // namespace
}  // namespace kelmor
