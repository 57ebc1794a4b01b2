#include "server/ui/monitor_window.h"

#include "server/l10n/locale_controller.h"
#include "server/ui/clear_data_card.h"
#include "server/ui/language_card.h"
#include "server/ui/section.h"
#include "server/ui/status_app_bar.h"
#include "ui_kit/app_version_overlay.h"

#include <QMainWindow>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kelmor::ui {

MonitorWindow::MonitorWindow(MonitorSources sources, bool signedIn, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)) {
    setObjectName("MonitorWindow");
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    page->setObjectName("MonitorPage");
    page->setStyleSheet("#MonitorPage { background: #F4F6F8; }");
    column_ = new QVBoxLayout(page);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(16);
    column_->addStretch(1);
    scroll->setWidget(page);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const bool dangerous = sources_.dangerous.texts && sources_.dangerous.fullLogout &&
                           sources_.dangerous.clearLocalData;
    if (dangerous) {
        appBar_ = new StatusAppBar(sources_.dangerous, sources_.signedOut);
        appBar_->setSignedIn(signedIn);
        outer->addWidget(appBar_);
    }
    outer->addWidget(scroll);

    if (sources_.locale) {
        languageCard_ = new LanguageCard(*sources_.locale);
        addSection(languageCard_);
        connect(sources_.locale.get(), &LocaleController::localeChanged, this,
                [this] { retextAll(); });
    }
    if (dangerous) {
        clearDataCard_ = new ClearDataCard(sources_.dangerous);
        clearDataCard_->setSignedIn(signedIn);
        addSection(clearDataCard_);
    }
}

void MonitorWindow::addSection(Section* section) {
    column_->insertWidget(column_->count() - 1, section);
    if (sources_.locale) section->retext(sources_.locale->localizations());
}

void MonitorWindow::retextAll() {
    if (!sources_.locale) return;
    const ServerLocalizations& texts = sources_.locale->localizations();
    for (Section* section : findChildren<Section*>())
        section->retext(texts);
}

MonitorWindow* installMonitorWindow(QWidget* hostWindow, MonitorSources sources) {
    const QString version = QString::fromStdString(sources.appVersion);
    auto* window = new MonitorWindow(std::move(sources));
    if (auto* main = qobject_cast<QMainWindow*>(hostWindow)) {
        main->setCentralWidget(window);
    } else {
        window->setParent(hostWindow);
        auto* layout = new QVBoxLayout(hostWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(window);
    }
    // Below this the cards' texts and the language segments get cut; a window that was never
    // shown has Qt's 640 x 480, too small to start with.
    hostWindow->setMinimumSize(hostWindow->minimumSize().expandedTo(QSize(720, 520)));
    hostWindow->resize(hostWindow->size().expandedTo(QSize(960, 720)));
    auto* overlay = new AppVersionOverlay(hostWindow);
    overlay->setVersion(version);
    return window;
}

}  // namespace kelmor::ui
