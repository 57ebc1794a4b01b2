/*
 * Finds the right language bundle, looks texts up in it and fills in their values. A requested
 * locale is first resolved to a supported one and then mapped to one of four shared bundles, whose
 * virtual texts() supplies the table that text() searches. Members with values pass the template
 * they find through fill(). A missing key or an unsupported language throws instead of giving a
 * blank text, while an unknown role name falls back to the names the caller passed in.
 */
#include "server/l10n/server_localizations.h"

#include <stdexcept>

namespace kelmor {

namespace {
// Replaces every "{name}" of the template with its value.
std::string fill(std::string_view pattern,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out(pattern);
    // Pairs are applied one after another, each over the whole text. A name the pattern does not
    // contain changes nothing, and a placeholder with no matching pair stays visible in the
    // result.
    for (const auto& [name, value] : values) {
        const std::string placeholder = "{" + std::string(name) + "}";
        // The search resumes behind the inserted value, so a value that contains its own
        // placeholder is not expanded again and the loop ends. With created = 12, "{created}" at
        // position 0 gives up 9 characters for 2, and the next search starts at 2.
        for (auto at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + value.size())) {
            out.replace(at, placeholder.size(), value);
        }
    }
    return out;
}

std::string asciiLower(std::string text) {
    for (char& c : text) {
        // Only A to Z change. Bytes of non-ASCII letters pass through untouched, and the result
        // does not depend on the process locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}
}  // namespace

std::string ServerLocalizations::text(std::string_view key) const {
    // The virtual call picks the language's table, so this one lookup serves every bundle.
    const auto& all = texts();
    const auto it = all.find(key);
    if (it == all.end()) {
        // The message names both the key and the bundle, because a key may be found in one
        // language and not in another.
        throw std::out_of_range("no text \"" + std::string(key) + "\" in the " +
                                locale().toStoredText() + " bundle");
    }
    return std::string(it->second);
}

std::string ServerLocalizations::splashBootError(const std::string& error) const {
    return fill(text("splash.bootError"), {{"error", error}});
}

std::string ServerLocalizations::splashAuthError(const std::string& error) const {
    return fill(text("splash.authError"), {{"error", error}});
}

// The values are matched by name, not by position, so a translation may put the three counts in
// another order. For 3, 0 and 1 the English text becomes "3 created, 0 skipped, 1 failed".
std::string ServerLocalizations::migrationSummary(int created, int skipped, int errors) const {
    return fill(text("migration.summary"), {{"created", std::to_string(created)},
                                            {"skipped", std::to_string(skipped)},
                                            {"errors", std::to_string(errors)}});
}

std::optional<std::string> ServerLocalizations::roleLabel(std::string_view roleName) const {
    static constexpr std::string_view kRoles[] = {"client_owner", "admin",  "branch_manager",
                                                  "cashier",      "waiter", "cook"};
    // The list is checked before the lookup because text() throws for an unknown key, and a role
    // name from outside must not do that. A role added to the list needs its "role." text in each
    // bundle, or this call throws for it.
    for (std::string_view role : kRoles) {
        if (role == roleName) return text("role." + std::string(role));
    }
    return std::nullopt;
}

bool ServerLocalizationsDelegate::isSupported(const UiLocale& locale) {
    // Script and country play no part here. These languages must match the ones load() can return
    // a bundle for.
    return locale.language == "en" || locale.language == "ru" || locale.language == "uz";
}

const ServerLocalizations& ServerLocalizationsDelegate::load(const UiLocale& locale) {
    // Built on the first call and kept until the program exits, so callers may hold on to the
    // returned reference.
    static const ServerLocalizationsUz uz;
    static const ServerLocalizationsUzCyrl uzCyrl;
    static const ServerLocalizationsRu ru;
    static const ServerLocalizationsEn en;
    // Must come before the plain "uz" test below, which would otherwise catch it. Any script other
    // than exactly "Cyrl" gets the Latin bundle.
    if (locale.language == "uz" && locale.script == "Cyrl") return uzCyrl;
    if (locale.language == "en") return en;
    if (locale.language == "ru") return ru;
    if (locale.language == "uz") return uz;
    throw std::invalid_argument("no texts for the language \"" + locale.language + "\"");
}

const ServerLocalizations& localizationsFor(const UiLocale& locale) {
    // Resolving comes first because load() throws for a language outside its three.
    return ServerLocalizationsDelegate::load(resolveUiLocale(locale));
}

std::string systemRoleLabel(const std::optional<std::string>& roleName,
                            const std::optional<std::string>& roleDisplayName,
                            const ServerLocalizations& bundle) {
    if (roleName) {
        // Lowering the name lets "Cashier" or "CASHIER" match the known role "cashier"; the
        // comparison in roleLabel() is exact.
        if (auto label = bundle.roleLabel(asciiLower(*roleName))) return *label;
    }
    // A display name that is present but empty is still returned; the role name is used only when
    // there is no display name at all.
    if (roleDisplayName) return *roleDisplayName;
    return roleName.value_or("");
}

}  // namespace kelmor
