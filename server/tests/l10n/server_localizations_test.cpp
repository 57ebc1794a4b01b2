/*
 * Checks the four text bundles against each other, and the functions that pick a bundle or a text
 * from one. Uzbek is the reference: the other bundles must have exactly its keys, with the same
 * placeholders in each text. Lookup by locale is tested in a forgiving form that falls back to
 * English and in a strict form that throws. The remaining tests fill values into texts and turn
 * role names into labels.
 */
#include "server/l10n/server_localizations.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace kelmor {
namespace {

// Collects the distinct {name} marks of a text. Being a set, it ignores order and repetition, so a
// translation may move a value or use it twice: "{a} {b} {a}" gives {a} and {b}. Names with digits
// or underscores do not match the pattern.
std::set<std::string> placeholders(std::string_view text) {
    static const std::regex kPlaceholder(R"(\{[a-zA-Z]+\})");
    std::set<std::string> names;
    // The regex iterators point into this string, so it must be a named copy that lives through
    // the loop.
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), kPlaceholder);
         it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    return names;
}

// Every text of the Uzbek bundle exists in the other three, with the same values in it.
TEST(ServerLocalizations, EveryUzbekKeyInEveryBundle) {
    const ServerLocalizationsUz uz;
    const ServerLocalizationsUzCyrl uzCyrl;
    const ServerLocalizationsRu ru;
    const ServerLocalizationsEn en;
    // With an empty Uzbek bundle the key loop below would pass without checking anything.
    ASSERT_FALSE(uz.texts().empty());
    for (const ServerLocalizations* other : {static_cast<const ServerLocalizations*>(&uzCyrl),
                                             static_cast<const ServerLocalizations*>(&ru),
                                             static_cast<const ServerLocalizations*>(&en)}) {
        SCOPED_TRACE(other->locale().toStoredText());
        for (const auto& [key, text] : uz.texts()) {
            SCOPED_TRACE(std::string(key));
            const auto it = other->texts().find(key);
            // A fatal check, because the lines after it dereference the iterator.
            ASSERT_NE(it, other->texts().end()) << "missing";
            EXPECT_FALSE(it->second.empty());
            EXPECT_EQ(placeholders(it->second), placeholders(text));
        }
        // And nothing that Uzbek lacks: the default language has every text.
        for (const auto& [key, text] : other->texts()) {
            // Together with the loop above this makes the key sets equal. It is not fatal, so one
            // run reports all the extra keys of a bundle.
            EXPECT_TRUE(uz.texts().count(key)) << key;
        }
    }
}

TEST(ServerLocalizations, BundleForLocale) {
    struct Case {
        UiLocale locale;
        const char* bundle;  // stored form of the bundle's locale
    };
    // Only the script "Cyrl" selects the Cyrillic bundle; "Latn" and no script both give plain
    // "uz". The country plays no part, and a language without a bundle gets English.
    const Case cases[] = {
        {{"uz", "Cyrl", ""}, "uz_Cyrl"}, {{"uz", "", ""}, "uz"},
        {{"uz", "Latn", ""}, "uz"},      {{"ru", "", ""}, "ru"},
        {{"en", "US", ""}, "en"},        {{"en", "", "GB"}, "en"},
        {{"de", "", ""}, "en"},          {{"uz", "Cyrl", "UZ"}, "uz_Cyrl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.toStoredText());
        EXPECT_EQ(localizationsFor(c.locale).locale().toStoredText(), c.bundle);
    }
    EXPECT_TRUE(ServerLocalizationsDelegate::isSupported({"ru", "", ""}));
    // The delegate has no fallback: "de" is unsupported and load throws, while localizationsFor
    // accepts the same locale.
    EXPECT_FALSE(ServerLocalizationsDelegate::isSupported({"de", "", ""}));
    EXPECT_THROW(ServerLocalizationsDelegate::load({"de", "", ""}), std::invalid_argument);
}

TEST(ServerLocalizations, TextsWithValues) {
    const ServerLocalizationsRu ru;
    const ServerLocalizationsUz uz;
    EXPECT_EQ(ru.migrationSummary(3, 1, 0), "3 создано, 1 пропущено, 0 с ошибкой");
    EXPECT_EQ(uz.migrationSummary(12, 0, 2), "12 ta yaratildi, 0 ta o'tkazildi, 2 ta xato");
    EXPECT_EQ(uz.splashBootError("disk full"), "Boot xato: disk full");
    // A value that looks like a placeholder is shown as it is.
    EXPECT_EQ(ServerLocalizationsEn().splashAuthError("{error} {error}"),
              "Auth error: {error} {error}");
}

TEST(ServerLocalizations, SystemRoleLabel) {
    const ServerLocalizationsRu ru;
    const ServerLocalizationsUz uz;
    const ServerLocalizationsUzCyrl uzCyrl;
    const ServerLocalizationsEn en;
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> display;
        const ServerLocalizations* bundle;
        const char* label;
    };
    // A known role name wins in any letter case, even over a display name: "cashier" with "Cashier
    // person" gives "Kassir". An unknown name such as "manager" falls to the display name, then to
    // the name itself. With neither, the label is empty.
    const Case cases[] = {
        {"CASHIER", std::nullopt, &ru, "Кассир"},
        {"cashier", "Cashier person", &uz, "Kassir"},
        {"Branch_Manager", std::nullopt, &uzCyrl, "Филиал менежери"},
        {"client_owner", std::nullopt, &en, "Owner"},
        {"COOK", std::nullopt, &ru, "Повар"},
        {"manager", "Store boss", &en, "Store boss"},
        {"manager", std::nullopt, &en, "manager"},
        {std::nullopt, "Store boss", &ru, "Store boss"},
        {std::nullopt, std::nullopt, &ru, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.value_or("(none)"));
        EXPECT_EQ(systemRoleLabel(c.name, c.display, *c.bundle), c.label);
    }
}

}  // namespace
}  // namespace kelmor
