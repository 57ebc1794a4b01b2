/*
 * Holds the current UI locale in memory and keeps it in step with a preferences store that may
 * open late. Construction starts a background read, while setLocale() switches in memory first and
 * writes afterwards. Both paths go through change(), which updates the locale and emits the
 * signal. The chosen_ flag settles which one wins when the read finishes after a choice, and the
 * shared alive_ flag keeps that read from touching a destroyed controller.
 */
#include "server/l10n/locale_controller.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "platform/preferences.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/config/server_prefs.h"
#include "server/l10n/server_localizations.h"

namespace kelmor {

namespace {
const Logger kLocaleControllerLog{"locale_controller"};
}  // namespace

LocaleController::LocaleController(StoreSource store, QObject* parent)
    : QObject(parent), store_(std::move(store)) {
    // The returned task is dropped and the coroutine runs on by itself, so nobody receives a store
    // error from it; load() has to catch those itself.
    load();
}

LocaleController::~LocaleController() {
    *alive_ = false;
}

const ServerLocalizations& LocaleController::localizations() const {
    return localizationsFor(locale_);
}

void LocaleController::change(UiLocale locale) {
    // Setting the current locale again emits nothing, so listeners run on a real change only.
    if (locale == locale_) return;
    locale_ = std::move(locale);
    emit localeChanged(locale_);
}

QCoro::Task<void> LocaleController::load() {
    // Copied before the first suspension because the controller may be destroyed while the store
    // opens. The copy then reads false, whereas alive_ itself would be gone with the object.
    const auto alive = alive_;
    std::optional<std::string> stored;
    try {
        auto store = co_await store_();
        if (store) stored = ServerPrefs(store).read(config_keys::kLocale);
    } catch (...) {
        if (*alive)
            kLocaleControllerLog.warning("reading the stored UI locale failed",
                                         currentExceptionText());
    }
    if (!*alive) co_return;
    // Reached after a failed read and a null store as well, so a store error does not leave
    // loaded() waiting.
    loaded_->open();
    // Checked after the wait, not before: if "ru" is stored and setLocale() picks English while
    // the store is still opening, chosen_ is true by now and English stays.
    if (chosen_ || !stored) co_return;
    if (auto locale = UiLocale::fromStoredText(*stored)) change(std::move(*locale));
}

QCoro::Task<void> LocaleController::loaded() {
    // The local copy keeps the latch alive for the whole wait, even if the controller goes first.
    auto latch = loaded_;
    co_await latch->wait();
}

QCoro::Task<void> LocaleController::setLocale(UiLocale locale) {
    // Set ahead of the first co_await, so a load() still waiting for the store already sees it
    // when it resumes.
    chosen_ = true;
    // Taken before the move on the next line, after which `locale` no longer holds a dependable
    // value.
    const std::string text = locale.toStoredText();
    change(std::move(locale));
    auto store = co_await store_();
    // The window has already switched by now, so only the storing fails. load() treats a null
    // store differently, as having no stored choice.
    if (!store) throw PreferencesError("no preferences store");
    co_await ServerPrefs(std::move(store)).write(config_keys::kLocale, text);
}

}  // namespace kelmor
