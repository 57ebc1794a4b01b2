/*
 * Turns a UI locale into its stored text and back, and maps whatever was stored or asked for onto
 * a locale the window has texts for.
 */
#include "server/l10n/ui_locale.h"

namespace kelmor {

std::string UiLocale::toStoredText() const {
    // The country is dropped, so a locale that has one does not compare equal after a round trip.
    return script.empty() ? language : language + "_" + script;
}

std::optional<UiLocale> UiLocale::fromStoredText(std::string_view text) {
    if (text.empty()) return std::nullopt;
    UiLocale locale;
    const auto first = text.find('_');
    // Without "_" the search gives npos, and substr then takes the whole text.
    locale.language = std::string(text.substr(0, first));
    if (first != std::string_view::npos) {
        const std::string_view rest = text.substr(first + 1);
        // For "uz_Cyrl_UZ" the rest is "Cyrl_UZ", cut at its "_" to "Cyrl".
        locale.script = std::string(rest.substr(0, rest.find('_')));
    }
    return locale;
}

const std::vector<UiLocale>& supportedUiLocales() {
    // Order matters: plain "uz" stands before "Cyrl", so an unknown Uzbek script falls back to it.
    static const std::vector<UiLocale> locales = {
        {"en", "", ""}, {"ru", "", ""}, {"uz", "", ""}, {"uz", "Cyrl", ""}};
    return locales;
}

UiLocale resolveUiLocale(const UiLocale& locale) {
    const auto& supported = supportedUiLocales();
    // Exact matches go first; otherwise "uz_Cyrl" would stop at plain "uz".
    for (const UiLocale& s : supported) {
        if (s.language == locale.language && s.script == locale.script) {
            return s;
        }
    }
    for (const UiLocale& s : supported) {
        if (s.language == locale.language) return s;
    }
    return supported.front();
}

}  // namespace kelmor
