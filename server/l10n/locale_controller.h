// The window's current UI locale, kept in the preferences store across restarts. Starts as
// Uzbek (Latin) and switches to the stored choice as soon as the store has been read.
#pragma once

#include "server/core/async_latch.h"
#include "server/l10n/ui_locale.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

namespace kelmor {

class Preferences;
class ServerLocalizations;

class LocaleController : public QObject {
    Q_OBJECT
public:
    // The store may still be opening: it is awaited before the first read and each write.
    using StoreSource = std::function<QCoro::Task<std::shared_ptr<Preferences>>()>;

    // Starts reading the stored choice (not awaited).
    explicit LocaleController(StoreSource store, QObject* parent = nullptr);
    ~LocaleController() override;

    const UiLocale& locale() const { return locale_; }
    // The bundle shown for the current locale.
    const ServerLocalizations& localizations() const;

    // Switches at once, then stores the choice (language and script, never the country).
    // Raises the store's error when it could not be stored; the choice then lasts this run.
    QCoro::Task<void> setLocale(UiLocale locale);

    // Completes once the stored choice has been read (or reading it failed).
    QCoro::Task<void> loaded();

signals:
    void localeChanged(const kelmor::UiLocale& locale);

private:
    QCoro::Task<void> load();
    void change(UiLocale locale);

    StoreSource store_;
    UiLocale locale_{"uz", "", ""};
    bool chosen_ = false;  // setLocale ran: a stored choice read later must not undo it
    std::shared_ptr<AsyncLatch> loaded_ = std::make_shared<AsyncLatch>();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelmor
