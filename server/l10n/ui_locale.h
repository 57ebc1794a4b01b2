// A UI locale as the window and the preferences store know it: a language code, an optional
// script code and an optional country code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

struct UiLocale {
    std::string language;  // "uz", "ru", "en", or whatever was stored
    std::string script;    // "Cyrl", or empty
    std::string country;   // never stored

    bool operator==(const UiLocale&) const = default;

    // The stored form: "uz", or the language and the script joined by "_" ("uz_Cyrl").
    std::string toStoredText() const;
    // Reads the stored form: none for an empty text; the first part is the language, the second
    // (if any) the script, further parts are ignored.
    static std::optional<UiLocale> fromStoredText(std::string_view text);
};

// The locales the window speaks, in the order the fallback searches them: en, ru, uz, uz_Cyrl.
const std::vector<UiLocale>& supportedUiLocales();

// The supported locale shown for any locale: the one of the same language and script, else the
// first of the same language, else the first supported (English).
UiLocale resolveUiLocale(const UiLocale& locale);

}  // namespace kelmor
