#include "server/ui/server_app.h"

#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/ui/login_screen.h"
#include "server/ui/monitor_window.h"
#include "ui_kit/app_version_overlay.h"

#include <QMainWindow>
#include <QVBoxLayout>

#include <memory>

namespace kelmor::ui {

namespace {

// The bundle the window speaks: the locale controller's, or Uzbek (the default) without one.
std::function<const ServerLocalizations&()> textsOf(std::shared_ptr<LocaleController> locale) {
    return [locale]() -> const ServerLocalizations& {
        static const ServerLocalizationsUz fallback;
        return locale ? locale->localizations() : static_cast<const ServerLocalizations&>(fallback);
    };
}

}  // namespace

BootGate* installServerApp(QWidget* hostWindow, MonitorSources sources,
                           std::function<QWidget*(std::function<void()> done)> migration) {
    hostWindow->setWindowTitle(QString::fromUtf8(kServerAppTitle));
    const QString version = QString::fromStdString(sources.appVersion);
    std::shared_ptr<LocaleController> locale = sources.locale;
    auto texts = textsOf(locale);

    BootGateScreens screens;
    screens.status = [sources](bool signedIn, std::function<void()> signIn) -> QWidget* {
        MonitorSources shown = sources;
        shown.signIn = std::move(signIn);
        return new MonitorWindow(std::move(shown), signedIn);
    };
    screens.login = [texts, login = sources.login](bool, std::function<void()> skip) -> QWidget* {
        auto* screen = new LoginScreen(login, std::move(skip));
        screen->retext(texts());
        return screen;
    };
    screens.migration = std::move(migration);
    auto* gate = new BootGate(texts, std::move(screens));

    if (auto* main = qobject_cast<QMainWindow*>(hostWindow)) {
        main->setCentralWidget(gate);
    } else {
        gate->setParent(hostWindow);
        auto* layout = new QVBoxLayout(hostWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(gate);
    }
    if (locale) {
        QObject::connect(locale.get(), &LocaleController::localeChanged, gate, [gate, texts] {
            gate->retext();
            // The monitoring window re-texts itself; the other screens are told here.
            if (auto* section = qobject_cast<LoginScreen*>(gate->currentScreen()))
                section->retext(texts());
        });
    }
    // Below this the cards' texts and the language segments get cut; a window that was never
    // shown has Qt's 640 x 480, too small to start with.
    hostWindow->setMinimumSize(hostWindow->minimumSize().expandedTo(QSize(820, 560)));
    hostWindow->resize(hostWindow->size().expandedTo(QSize(1100, 760)));
    auto* overlay = new AppVersionOverlay(hostWindow);
    overlay->setVersion(version);
    return gate;
}

}  // namespace kelmor::ui
