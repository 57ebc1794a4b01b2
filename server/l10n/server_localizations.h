// The operator-facing texts of the window in one language. Each language is one bundle: a table
// of texts under keys, the same keys in every language; texts with values in them carry
// "{name}" placeholders that the members fill in.
#pragma once

#include "server/l10n/ui_locale.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

class ServerLocalizations {
public:
    using Texts = std::map<std::string_view, std::string_view>;

    virtual ~ServerLocalizations() = default;

    // The supported locale this bundle speaks.
    virtual UiLocale locale() const = 0;
    // Every text of the bundle by key.
    virtual const Texts& texts() const = 0;

    // The text under the key; throws std::out_of_range for a key the bundle lacks.
    std::string text(std::string_view key) const;

    // Splash of the boot gate.
    std::string splashDetectingBootMode() const { return text("splash.detectingBootMode"); }
    std::string splashBootError(const std::string& error) const;
    std::string splashInitializingAuth() const { return text("splash.initializingAuth"); }
    std::string splashAuthError(const std::string& error) const;

    // Import screen of the old installation's data.
    std::string migrationTitle() const { return text("migration.title"); }
    std::string migrationReadError() const { return text("migration.readError"); }
    std::string migrationContinue() const { return text("migration.continue"); }
    std::string migrationRunning() const { return text("migration.running"); }
    std::string migrationDone() const { return text("migration.done"); }
    std::string migrationRetry() const { return text("migration.retry"); }
    std::string migrationSummary(int created, int skipped, int errors) const;

    // The login screen's offer to go on without signing in.
    std::string loginSkip() const { return text("login.skip"); }
    // The question before the server stops (the window's close, the stop button).
    std::string stopTitle() const { return text("stop.title"); }
    std::string stopBody() const { return text("stop.body"); }
    std::string stopConfirm() const { return text("stop.confirm"); }
    std::string cancel() const { return text("guard.cancel"); }
    // Why a dangerous action is disabled while nobody is signed in.
    std::string signInRequired() const { return text("status.signInRequired"); }

    // The word for one of the cloud's role names (lower case: "cashier"), none for another.
    std::optional<std::string> roleLabel(std::string_view roleName) const;

protected:
    ServerLocalizations() = default;
};

class ServerLocalizationsUz final : public ServerLocalizations {
public:
    UiLocale locale() const override { return {"uz", "", ""}; }
    const Texts& texts() const override;
};

class ServerLocalizationsUzCyrl final : public ServerLocalizations {
public:
    UiLocale locale() const override { return {"uz", "Cyrl", ""}; }
    const Texts& texts() const override;
};

class ServerLocalizationsRu final : public ServerLocalizations {
public:
    UiLocale locale() const override { return {"ru", "", ""}; }
    const Texts& texts() const override;
};

class ServerLocalizationsEn final : public ServerLocalizations {
public:
    UiLocale locale() const override { return {"en", "", ""}; }
    const Texts& texts() const override;
};

// How the window finds a bundle for a locale it has resolved against the supported ones.
struct ServerLocalizationsDelegate {
    // The language is one the window speaks ("en", "ru", "uz").
    static bool isSupported(const UiLocale& locale);
    // uz with the script Cyrl: the Cyrillic bundle; otherwise by language. Throws
    // std::invalid_argument for a language that is not supported.
    static const ServerLocalizations& load(const UiLocale& locale);
    static bool shouldReload() { return false; }
};

// The bundle the window shows for any locale, supported or not (after the fallback).
const ServerLocalizations& localizationsFor(const UiLocale& locale);

// The label of a cloud role: the bundle's word for the six known role names (compared without
// letter case), else the display name, else the role name, else the empty text.
std::string systemRoleLabel(const std::optional<std::string>& roleName,
                            const std::optional<std::string>& roleDisplayName,
                            const ServerLocalizations& bundle);

}  // namespace kelmor
